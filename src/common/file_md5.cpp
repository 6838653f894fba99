// File digests with OpenSSL's MD5, read in fixed chunks so memory stays one buffer whatever the size.

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <exception>
#include <fstream>
#include <memory>

#include "common/logger.h"
#include "common/utils.h"

namespace QZDL {

namespace {

// OpenSSL's exit handler would free its state while our threads that hashed still run (they stop in static
// destructors later), leaving their per-thread state behind; the process's end frees it anyway.
[[maybe_unused]] const bool crypto_ready = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;

struct alignas(32) Md5Chunk {
  char bytes[MD5_CHUNK_SIZE];
};

struct DigestContextDeleter {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

enum class DigestOutcome { kDone, kFailed, kStopped };

// Reads the whole file into the digest. A stop flag (when given) is looked at before every chunk.
DigestOutcome ComputeDigest(const FilePath& path, const std::weak_ptr<std::atomic<bool>>* stop,
                            std::string& text) {
  std::filesystem::path file = path.ToLongPath();
  std::error_code ec;
  if (std::filesystem::is_directory(file, ec)) return DigestOutcome::kFailed;
  std::ifstream in(file, std::ios::binary);
  if (!in.is_open() || !in.good()) return DigestOutcome::kFailed;

  std::unique_ptr<EVP_MD_CTX, DigestContextDeleter> context(EVP_MD_CTX_new());
  if (!context || EVP_DigestInit_ex(context.get(), EVP_md5(), nullptr) != 1) return DigestOutcome::kFailed;

  auto chunk = std::make_unique<Md5Chunk>();
  while (in.good()) {
    if (stop != nullptr) {
      std::shared_ptr<std::atomic<bool>> flag = stop->lock();
      if (!flag || flag->load()) {
        QZLOG_INFO("Break current md5 check.");
        return DigestOutcome::kStopped;
      }
    }
    in.read(chunk->bytes, MD5_CHUNK_SIZE);
    if (in.bad()) return DigestOutcome::kFailed;
    if (EVP_DigestUpdate(context.get(), chunk->bytes, static_cast<size_t>(in.gcount())) != 1) {
      return DigestOutcome::kFailed;
    }
  }
  if (in.bad()) return DigestOutcome::kFailed;

  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context.get(), digest, &length) != 1) return DigestOutcome::kFailed;
  static constexpr char HEX[] = "0123456789abcdef";
  text.clear();
  for (unsigned int i = 0; i < length; ++i) {
    text.push_back(HEX[digest[i] >> 4]);
    text.push_back(HEX[digest[i] & 0x0F]);
  }
  return DigestOutcome::kDone;
}

}  // namespace

std::string GetFileMD5(const FilePath& path) {
  try {
    std::string text;
    if (ComputeDigest(path, nullptr, text) != DigestOutcome::kDone) return "";
    return text;
  } catch (const std::exception&) {
    return "";
  }
}

bool FileMD5Compare(const FilePath& path, const std::string& expected,
                    std::weak_ptr<std::atomic<bool>> stop) {
  try {
    std::string text;
    switch (ComputeDigest(path, &stop, text)) {
      case DigestOutcome::kStopped:
        return true;
      case DigestOutcome::kFailed:
        return false;
      case DigestOutcome::kDone:
        return text == expected;
    }
    return false;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace QZDL
