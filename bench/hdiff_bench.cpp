// Patch benchmark: makes a large old file and an HDIFF13 patch for it (moved blocks with scattered byte
// changes plus inserted literal data), applies the patch with hpatch() in a child process, and prints the
// output rate, the child's wall and CPU time and its peak memory (the last line, "bench: key=value ...",
// is for scripts). Usage: hdiff_bench [--old-mb N] [--dir PATH] [--cache-mb N] [--change-every N]
// (one changed byte per N bytes of each moved block; 4096 by default, smaller for denser changes)

#include <openssl/evp.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "hdiff/hpatch.h"

namespace fs = std::filesystem;

namespace {

constexpr uint64_t BLOCK = 1u << 20;     // moved unit of the old file
constexpr uint64_t INSERT = 256u << 10;  // literal bytes before each moved block
uint64_t CHANGE_EVERY = 4096;            // one changed byte per this many in a block (--change-every)

uint64_t SplitMix(uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

// Byte p of a pseudo-random stream; lets the old data and the literals be generated at any position.
uint8_t StreamByte(uint64_t seed, uint64_t p) {
  return static_cast<uint8_t>(SplitMix(seed ^ (p >> 3)) >> (8 * (p & 7)));
}

void Fill(uint64_t seed, uint64_t pos, uint8_t* dst, size_t n) {
  for (size_t i = 0; i < n; ++i) dst[i] = StreamByte(seed, pos + i);
}

void PutUvarint(std::string* out, uint64_t v) {
  char groups[10];
  int n = 0;
  do {
    groups[n++] = static_cast<char>(v & 0x7F);
    v >>= 7;
  } while (v != 0);
  while (n-- > 0) out->push_back(static_cast<char>(groups[n] | (n > 0 ? 0x80 : 0)));
}

// First byte: tag in the top tag_bits, then a "more" bit, then the value's leading bits.
void PutTagged(std::string* out, int tag_bits, uint32_t tag, uint64_t v) {
  const int lead_bits = 7 - tag_bits;
  int groups = 0;
  while ((v >> (7 * groups)) >= (1ull << lead_bits)) ++groups;
  uint8_t first = static_cast<uint8_t>((tag << (8 - tag_bits)) | (v >> (7 * groups)));
  if (groups > 0) first |= static_cast<uint8_t>(1u << lead_bits);
  out->push_back(static_cast<char>(first));
  for (int g = groups - 1; g >= 0; --g)
    out->push_back(static_cast<char>(((v >> (7 * g)) & 0x7F) | (g > 0 ? 0x80 : 0)));
}

struct Plan {
  uint64_t blocks = 0;
  std::vector<uint64_t> source;  // old block copied into new block k
  uint64_t OldSize() const { return blocks * BLOCK; }
  uint64_t NewSize() const { return blocks * (INSERT + BLOCK); }
};

Plan MakePlan(uint64_t old_mb) {
  Plan plan;
  plan.blocks = old_mb;
  for (uint64_t k = 0; k < plan.blocks; ++k) plan.source.push_back((k * 7 + 3) % plan.blocks);
  // Make it a permutation even when 7 divides the block count.
  if (plan.blocks % 7 == 0) {
    for (uint64_t k = 0; k < plan.blocks; ++k) plan.source[k] = plan.blocks - 1 - k;
  }
  return plan;
}

constexpr uint64_t OLD_SEED = 1;
constexpr uint64_t LITERAL_SEED = 2;

bool WriteOld(const Plan& plan, const fs::path& path) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::vector<uint8_t> buf(BLOCK);
  for (uint64_t pos = 0; pos < plan.OldSize(); pos += BLOCK) {
    Fill(OLD_SEED, pos, buf.data(), buf.size());
    out.write(reinterpret_cast<const char*>(buf.data()), static_cast<std::streamsize>(buf.size()));
  }
  return static_cast<bool>(out);
}

// The new file's bytes in order, handed to sink in pieces.
template <class Sink>
void GenerateNew(const Plan& plan, Sink&& sink) {
  std::vector<uint8_t> buf(BLOCK);
  for (uint64_t k = 0; k < plan.blocks; ++k) {
    Fill(LITERAL_SEED, k * INSERT, buf.data(), INSERT);
    sink(buf.data(), INSERT);
    Fill(OLD_SEED, plan.source[k] * BLOCK, buf.data(), BLOCK);
    for (uint64_t j = 0; j < BLOCK; j += CHANGE_EVERY) buf[j] = static_cast<uint8_t>(buf[j] + 1);
    sink(buf.data(), BLOCK);
  }
}

bool WriteDiff(const Plan& plan, const fs::path& path) {
  std::string covers;
  std::string ctrl;
  std::string code;
  uint64_t last_old_end = 0;
  for (uint64_t k = 0; k < plan.blocks; ++k) {
    uint64_t old_pos = plan.source[k] * BLOCK;
    if (old_pos >= last_old_end)
      PutTagged(&covers, 1, 0, old_pos - last_old_end);
    else
      PutTagged(&covers, 1, 1, last_old_end - old_pos);
    PutUvarint(&covers, INSERT);
    PutUvarint(&covers, BLOCK);
    last_old_end = old_pos + BLOCK;
    PutTagged(&ctrl, 2, 0, INSERT - 1);  // no delta at literal positions
    for (uint64_t j = 0; j < BLOCK; j += CHANGE_EVERY) {
      PutTagged(&ctrl, 2, 3, 0);  // one literal delta byte
      code.push_back(1);
      PutTagged(&ctrl, 2, 0, CHANGE_EVERY - 2);
    }
  }
  std::string head = "HDIFF13&";
  head.push_back('\0');
  PutUvarint(&head, plan.NewSize());
  PutUvarint(&head, plan.OldSize());
  PutUvarint(&head, plan.blocks);
  for (uint64_t size :
       {uint64_t{covers.size()}, uint64_t{ctrl.size()}, uint64_t{code.size()}, plan.blocks * INSERT}) {
    PutUvarint(&head, size);
    PutUvarint(&head, 0);
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << head << covers << ctrl << code;
  std::vector<uint8_t> buf(INSERT);
  for (uint64_t k = 0; k < plan.blocks; ++k) {
    Fill(LITERAL_SEED, k * INSERT, buf.data(), INSERT);
    out.write(reinterpret_cast<const char*>(buf.data()), static_cast<std::streamsize>(buf.size()));
  }
  return static_cast<bool>(out);
}

std::string Hex(const unsigned char* p, unsigned n) {
  std::string s;
  char b[3];
  for (unsigned i = 0; i < n; ++i) {
    std::snprintf(b, sizeof(b), "%02x", p[i]);
    s += b;
  }
  return s;
}

class Md5 {
 public:
  Md5() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_md5(), nullptr); }
  ~Md5() { EVP_MD_CTX_free(ctx_); }
  Md5(const Md5&) = delete;
  Md5& operator=(const Md5&) = delete;
  void Update(const void* p, size_t n) { EVP_DigestUpdate(ctx_, p, n); }
  std::string Hex() {
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned n = 0;
    EVP_DigestFinal_ex(ctx_, d, &n);
    return ::Hex(d, n);
  }

 private:
  EVP_MD_CTX* ctx_;
};

std::string FileMd5(const fs::path& path) {
  Md5 md5;
  std::ifstream in(path, std::ios::binary);
  std::vector<char> buf(1 << 20);
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    md5.Update(buf.data(), static_cast<size_t>(in.gcount()));
  }
  return md5.Hex();
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t old_mb = 64;
  uint64_t cache_mb = 4;
  fs::path dir;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string opt = argv[i];
    if (opt == "--old-mb")
      old_mb = std::strtoull(argv[i + 1], nullptr, 10);
    else if (opt == "--cache-mb")
      cache_mb = std::strtoull(argv[i + 1], nullptr, 10);
    else if (opt == "--dir")
      dir = argv[i + 1];
    else if (opt == "--change-every")
      CHANGE_EVERY = std::strtoull(argv[i + 1], nullptr, 10);
  }
  if (old_mb == 0) old_mb = 1;
  if (CHANGE_EVERY < 2 || CHANGE_EVERY > BLOCK) CHANGE_EVERY = 4096;
  bool own_dir = dir.empty();
  if (own_dir) {
    std::string tmpl = (fs::temp_directory_path() / "hdiff_bench_XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) return 1;
    dir = tmpl;
  }
  fs::create_directories(dir);
  const Plan plan = MakePlan(old_mb);
  const fs::path old_path = dir / "old.bin";
  const fs::path diff_path = dir / "patch.hdiff";
  const fs::path out_path = dir / "new.bin";
  if (!WriteOld(plan, old_path) || !WriteDiff(plan, diff_path)) {
    std::fprintf(stderr, "could not write the inputs in %s\n", dir.c_str());
    return 1;
  }
  Md5 expected;
  GenerateNew(plan, [&](const uint8_t* p, size_t n) { expected.Update(p, n); });
  const std::string expected_md5 = expected.Hex();
  std::printf("old %.1f MiB, new %.1f MiB, patch %.1f MiB (HDIFF13, %llu moved blocks), cache %llu MiB\n",
              plan.OldSize() / 1048576.0, plan.NewSize() / 1048576.0, fs::file_size(diff_path) / 1048576.0,
              static_cast<unsigned long long>(plan.blocks), static_cast<unsigned long long>(cache_mb));
  std::fflush(stdout);

  // The patch runs in a child so that its peak memory is not the generator's.
  pid_t pid = ::fork();
  if (pid < 0) return 1;
  if (pid == 0) {
    struct rusage before {};
    ::getrusage(RUSAGE_SELF, &before);
    auto start = std::chrono::steady_clock::now();
    int rc = QZDL::hdiff::hpatch(old_path.string(), diff_path.string(), out_path.string(), false,
                                 cache_mb << 20, 0, 0, true, true);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    struct rusage after {};
    ::getrusage(RUSAGE_SELF, &after);
    std::printf("hpatch rc %d in %.3f s: %.1f MB/s of new data, %.1f MB/s of patch read\n", rc, seconds,
                plan.NewSize() / 1e6 / seconds, fs::file_size(diff_path) / 1e6 / seconds);
    std::printf("peak RSS %.1f MiB (grew by %.1f MiB while patching)\n", after.ru_maxrss / 1024.0,
                (after.ru_maxrss - before.ru_maxrss) / 1024.0);
    auto cpu_ms = [](const struct rusage& u) {
      return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
    };
    std::printf("bench: wall_ms=%.1f cpu_ms=%.1f peak_rss_kib=%ld cache_mib=%llu rc=%d\n", seconds * 1e3,
                cpu_ms(after) - cpu_ms(before), after.ru_maxrss, static_cast<unsigned long long>(cache_mb),
                rc);
    std::fflush(stdout);
    ::_exit(rc == 0 ? 0 : 2);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  bool ok = WIFEXITED(status) && WEXITSTATUS(status) == 0 && FileMd5(out_path) == expected_md5;
  std::printf("output %s (md5 %s)\n", ok ? "matches" : "DIFFERS", expected_md5.c_str());
  if (own_dir) fs::remove_all(dir);
  return ok ? 0 : 1;
}
