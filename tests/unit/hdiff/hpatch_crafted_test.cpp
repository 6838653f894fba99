// Cases the shared vectors do not cover, with patches written by the tests: paths that leave the output,
// bounded memory and open files, the diff window, VCDIFF target copies and Adler-32, and output cleanup.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "diff_builder.h"
#include "hdiff/dir_patch.h"
#include "hdiff/hpatch.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace QZDL::hdiff::test {
namespace {

// Cache size PatchFile passes to the file patcher: 4 MiB.
constexpr size_t FILE_CACHE = 4u << 20;

// A multiplicative generator, so the same size and seed give the same bytes on each run. The top
// byte of the state is used because the low bits of such a generator repeat after short periods.
std::string Pattern(size_t n, unsigned seed) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (char& c : s) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

// Offset and size both 0 mean that the whole diff file is the patch; other values select a window
// inside it. The second-to-last flag switches the checksum test on.
int PatchFile(const fs::path& old, const fs::path& diff, const fs::path& out, uint64_t offset = 0,
              uint64_t size = 0) {
  return hpatch(old.string(), diff.string(), out.string(), false, FILE_CACHE, offset, size, true, true);
}

// Runs the folder patch with a default checksum set and no diff window. Tests vary only the
// open-file limit and the listener.
int PatchDir(const fs::path& old, const fs::path& diff, const fs::path& out, size_t max_open = 5,
             DirPatchListener* listener = nullptr) {
  return hpatch_dir(old.string(), diff.string(), out.string(), false, 0, max_open, CheckSumSet{}, listener, 0,
                    0);
}

// Waits at most two minutes for a child; kills it when it takes longer. Returns waitpid's status or -1.
int WaitChild(pid_t pid) {
  // 12000 polls of 10 ms make up the two minutes. Polling with WNOHANG keeps a stuck child from
  // blocking the whole test program.
  for (int i = 0; i < 12000; ++i) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return status;
    if (r < 0) return -1;
    ::usleep(10000);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  // Callers must compare with -1 before using WIFEXITED, since this is not a status that waitpid
  // reported.
  return -1;
}

TEST(PathRuleTest, AcceptsOnlyPathsInsideTheRoot) {
  // The empty path is the root itself and a trailing slash marks a folder. Dots inside a longer
  // name, as in "a..b" or ".hidden", are harmless because only whole components "." and ".."
  // matter.
  for (const char* good : {"", "a", "a/", "a/b.txt", "a/b/", "naïve.txt", "a..b", ".hidden", "a/.b/"}) {
    EXPECT_TRUE(IsSafeRelativePath(good)) << good;
  }
  // Besides absolute paths and "..", the list has "." components and empty ones, which would give
  // one file several spellings. "a/.." is refused too, although it resolves to the root.
  for (const char* bad :
       {"/", "/etc/passwd", "..", "../x", "a/../../x", "a/..", "./x", "a/./b", "a//b", "//"}) {
    EXPECT_FALSE(IsSafeRelativePath(bad)) << bad;
  }
}

class CraftedPatchTest : public testing::Test {
 protected:
  fs::path Work() const { return tmp_.Path(); }
  TempDir tmp_;
};

TEST_F(CraftedPatchTest, FolderDiffWithEscapingPathIsRefusedBeforeWriting) {
  const std::vector<std::vector<std::string>> lists = {
      {"", "../evil.txt"}, {"", "/tmp/evil.txt"}, {"", "a/", "a/../../evil.txt"},
      {"", "./evil.txt"},  {"", "sub/evil.txt"},  // its folder is not listed
  };
  fs::create_directories(Work() / "old");
  fs::create_directories(Work() / "out");
  for (const auto& paths : lists) {
    SCOPED_TRACE(paths.back());
    DirDiffSpec spec;
    spec.new_paths = paths;
    // The reference points at the last path of the list, the offending one: index 2 in the list of
    // three and 1 in the others. Its size of 5 matches the five bytes of embedded data, so the
    // path is the only thing wrong with the diff.
    spec.new_refs = {paths.size() - 1};
    spec.new_ref_sizes = {5};
    spec.embedded = MakeHdiff13(0, "evil!", {}, [](uint64_t) { return uint8_t{0}; });
    WriteFile(Work() / "diff.bin", MakeDirDiff(spec));
    EXPECT_EQ(PatchDir(Work() / "old", Work() / "diff.bin", Work() / "out" / "new"),
              DIRPATCH_LAOD_DIRDIFFDATA_ERROR);
    EXPECT_EQ(Entries(Work()), (std::vector<std::string>{"diff.bin", "old", "out"}));
    EXPECT_FALSE(fs::exists("/tmp/evil.txt"));
  }
}

TEST_F(CraftedPatchTest, FolderDiffCannotCopyFromOutsideTheOldFolder) {
  fs::create_directories(Work() / "old");
  WriteFile(Work() / "secret.txt", "secret");
  DirDiffSpec spec;
  spec.old_paths = {"", "../secret.txt"};
  spec.new_paths = {"", "copy.txt"};
  // New path 1 is to be copied from old path 1, which lies above the old folder. The same_size of
  // 6 is the length of "secret", so the sizes are consistent and the refusal must come from the
  // path.
  spec.pairs = {{1, 1}};
  spec.same_size = 6;
  spec.embedded = MakeHdiff13(0, "", {}, [](uint64_t) { return uint8_t{0}; });
  WriteFile(Work() / "diff.bin", MakeDirDiff(spec));
  EXPECT_EQ(PatchDir(Work() / "old", Work() / "diff.bin", Work() / "new"), DIRPATCH_LAOD_DIRDIFFDATA_ERROR);
  EXPECT_FALSE(fs::exists(Work() / "new" / "copy.txt"));
}

TEST_F(CraftedPatchTest, FolderPatchDoesNotFollowALinkInTheOutput) {
  fs::create_directories(Work() / "old");
  fs::create_directories(Work() / "new");
  fs::create_directories(Work() / "elsewhere");
  // The listed paths are harmless as text, but the folder "d" already exists in the output as a
  // link. Following it would create the file in "elsewhere".
  fs::create_directory_symlink(Work() / "elsewhere", Work() / "new" / "d");
  DirDiffSpec spec;
  spec.new_paths = {"", "d/", "d/f.txt"};
  spec.new_refs = {2};
  spec.new_ref_sizes = {3};
  spec.embedded = MakeHdiff13(0, "abc", {}, [](uint64_t) { return uint8_t{0}; });
  WriteFile(Work() / "diff.bin", MakeDirDiff(spec));
  // The path rule accepts this list, so the failure comes while writing and not while loading the
  // header. That is why the code differs from the tests with escaping paths.
  EXPECT_EQ(PatchDir(Work() / "old", Work() / "diff.bin", Work() / "new"), DIRPATCH_PATCH_FILE_ERROR);
  EXPECT_TRUE(fs::is_empty(Work() / "elsewhere"));
}

// The old folder is the user's installation: a file or a folder there that the user replaced by a link
// is read through it, both as old reference data and as the source of a copied file.
TEST_F(CraftedPatchTest, FolderPatchReadsTheOldFolderThroughLinksItsUserMade) {
  const std::string old_data = "0123456789";
  fs::create_directories(Work() / "elsewhere" / "d");
  WriteFile(Work() / "elsewhere" / "a.txt", old_data);
  WriteFile(Work() / "elsewhere" / "d" / "c.txt", "copied through a folder link");
  fs::create_directories(Work() / "old");
  // A relative link target is resolved from the folder holding the link, so this leads from "old"
  // to its sibling "elsewhere".
  fs::create_symlink("../elsewhere/a.txt", Work() / "old" / "a.txt");
  fs::create_directory_symlink(Work() / "elsewhere" / "d", Work() / "old" / "d");
  DirDiffSpec spec;
  spec.old_paths = {"", "a.txt", "d/", "d/c.txt"};
  spec.old_refs = {1};
  spec.old_ref_size = old_data.size();
  spec.new_paths = {"", "b.txt", "copy.txt"};
  spec.new_refs = {1};
  spec.new_ref_sizes = {4};
  // New path 2, copy.txt, is a plain copy of old path 3, d/c.txt, whose 28 bytes are the same_size
  // below. The other file, b.txt, is built from reference data instead, so both ways of reading
  // the old folder are used.
  spec.pairs = {{2, 3}};
  spec.same_size = 28;
  // The cover takes four bytes from old position 3, which are exactly "3456", so neither delta
  // bytes nor literals are needed.
  spec.embedded = MakeHdiff13(old_data.size(), "3456", {{3, 0, 4}},
                              [&](uint64_t p) { return static_cast<uint8_t>(old_data[p]); });
  WriteFile(Work() / "diff.bin", MakeDirDiff(spec));
  ASSERT_EQ(PatchDir(Work() / "old", Work() / "diff.bin", Work() / "new"), 0);
  EXPECT_EQ(ReadFile(Work() / "new" / "b.txt"), "3456");
  EXPECT_EQ(ReadFile(Work() / "new" / "copy.txt"), "copied through a folder link");
  EXPECT_TRUE(fs::is_symlink(Work() / "old" / "a.txt"));
  EXPECT_TRUE(fs::is_symlink(Work() / "old" / "d"));
}

// Counts this process's open descriptors whenever the patch starts a new path.
class OpenFileCounter : public DirPatchListener {
 public:
  // The baseline must come from OpenFds(), which counts in the same way as OnNewPath. Listing
  // /proc/self/fd opens a descriptor of its own, and being in both counts it cancels out.
  explicit OpenFileCounter(size_t baseline) : baseline_(baseline) {}
  void OnNewPath(const std::string& path) override {
    paths.push_back(path);
    size_t n = 0;
    for (auto it = fs::directory_iterator("/proc/self/fd"); it != fs::directory_iterator(); ++it) ++n;
    // Clamped at zero: if fewer descriptors are open than at the start, the unsigned difference
    // would otherwise wrap to a huge peak.
    peak = std::max(peak, n - std::min(n, baseline_));
  }
  // Paths in the order the patch announced them; tests check both their number and their order.
  std::vector<std::string> paths;
  // Largest number of descriptors above the baseline, sampled only at the moments a new path
  // starts.
  size_t peak = 0;

 private:
  size_t baseline_;
};

size_t OpenFds() {
  size_t n = 0;
  for (auto it = fs::directory_iterator("/proc/self/fd"); it != fs::directory_iterator(); ++it) ++n;
  return n;
}

// 24 old and 24 new files pass through a patch allowed five open files. Reading the old ones in
// reverse makes the patcher close and reopen files instead of walking the list once.
TEST_F(CraftedPatchTest, FolderPatchKeepsAtMostTheGivenNumberOfFilesOpen) {
  constexpr size_t FILES = 24;
  constexpr size_t SIZE = 3000;
  fs::create_directories(Work() / "old");
  std::string old_stream;
  DirDiffSpec spec;
  std::string new_stream;
  std::vector<TestCover> covers;
  for (size_t i = 0; i < FILES; ++i) {
    std::string name = "f" + std::to_string(100 + i) + ".bin";
    std::string content = Pattern(SIZE, static_cast<unsigned>(i));
    WriteFile(Work() / "old" / name, content);
    old_stream += content;
    spec.old_paths.push_back(name);
    // DirDiffSpec starts both path lists with the root as entry 0, so file i has index i + 1 in
    // the references and in the final comparison.
    spec.new_paths.push_back(name);
    spec.old_refs.push_back(i + 1);
    spec.new_refs.push_back(i + 1);
    spec.new_ref_sizes.push_back(SIZE);
  }
  // New file i is old file FILES-1-i with a changed byte: the old files are read out of order.
  for (size_t i = 0; i < FILES; ++i) {
    std::string content = old_stream.substr((FILES - 1 - i) * SIZE, SIZE);
    // XOR with a nonzero value changes the byte whatever it was, so each file has one delta byte
    // between two zero runs and cannot pass as a plain copy.
    content[10] = static_cast<char>(content[10] ^ 0x55);
    new_stream += content;
    // New file 0 takes the 3000 bytes at old position 69000, new file 1 those at 66000, and so on.
    // The covers ascend in the new file while their old positions move backwards.
    covers.push_back({(FILES - 1 - i) * SIZE, i * SIZE, SIZE});
  }
  spec.old_ref_size = old_stream.size();
  spec.embedded = MakeHdiff13(old_stream.size(), new_stream, covers,
                              [&](uint64_t p) { return static_cast<uint8_t>(old_stream[p]); });
  WriteFile(Work() / "diff.bin", MakeDirDiff(spec));
  OpenFileCounter counter(OpenFds());
  ASSERT_EQ(PatchDir(Work() / "old", Work() / "diff.bin", Work() / "new", 5, &counter), 0);
  EXPECT_LE(counter.peak, 5u);
  // The root is not announced, so the count equals the number of files and not the length of the
  // path list.
  EXPECT_EQ(counter.paths.size(), FILES);
  for (size_t i = 0; i < FILES; ++i) {
    EXPECT_EQ(ReadFile(Work() / "new" / spec.new_paths[i + 1]), new_stream.substr(i * SIZE, SIZE)) << i;
  }
}

TEST_F(CraftedPatchTest, OneGibOldFileIsReadAtRandomNotLoaded) {
  constexpr uint64_t OLD_SIZE = 1ull << 30;
  const fs::path old = Work() / "old.bin";
  {
    int fd = ::open(old.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(OLD_SIZE)), 0);  // sparse: reads as zeros
    ASSERT_EQ(::pwrite(fd, "tail", 4, static_cast<off_t>(OLD_SIZE - 4)), 4);
    ::close(fd);
  }
  // Computes the old file's bytes instead of reading them, so building the diff needs no gigabyte
  // of memory either.
  auto old_at = [](uint64_t p) -> uint8_t { return p >= OLD_SIZE - 4 ? "tail"[p - (OLD_SIZE - 4)] : 0; };
  // The end of the old file, then its start, with literal bytes between.
  std::string expected = std::string("tail") + "+middle+" + std::string(1 << 20, '\0');
  // The last byte differs from the zero in the old file, so the long cover ends in one nonzero
  // delta byte after 1048575 zero ones.
  expected[expected.size() - 1] = 'Z';
  // Four bytes from the very end of the old file, then one MiB from its start. The gap from new
  // position 4 to 12 is the literal "+middle+".
  std::vector<TestCover> covers = {{OLD_SIZE - 4, 0, 4}, {0, 12, (1 << 20)}};
  WriteFile(Work() / "diff.bin", MakeHdiff13(OLD_SIZE, expected, covers, old_at));

  fflush(stdout);
  // The patch runs in a child so that its memory is measured apart from the rest of the test
  // program, and a crash or hang there becomes a failed status.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    struct rusage before {};
    ::getrusage(RUSAGE_SELF, &before);
    int rc = PatchFile(old, Work() / "diff.bin", Work() / "out.bin");
    struct rusage after {};
    ::getrusage(RUSAGE_SELF, &after);
    // Linux reports ru_maxrss in KiB, so the limit of 64 * 1024 is 64 MiB. Reading the whole old
    // file into memory would exceed it many times over.
    long grown_kib = after.ru_maxrss - before.ru_maxrss;
    ::_exit(rc != 0 ? 1 : grown_kib > 64 * 1024 ? 2 : 0);
  }
  int status = WaitChild(pid);
  ASSERT_TRUE(status != -1 && WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: patch failed, 2: memory grew by more than 64 MiB";
  EXPECT_EQ(ReadFile(Work() / "out.bin"), expected);
}

TEST_F(CraftedPatchTest, DiffWindowSelectsThePatchInsideALargerFile) {
  const std::string old_data = Pattern(5000, 1);
  // Bytes 0 to 2999 come from old position 1000, "inserted" fills 3000 to 3007, and 500 bytes from
  // the old start follow at 3008. The two covers below state the same layout.
  std::string new_data = old_data.substr(1000, 3000) + "inserted" + old_data.substr(0, 500);
  new_data[7] = 'x';
  WriteFile(Work() / "old.bin", old_data);
  std::string diff = MakeHdiff13(old_data.size(), new_data, {{1000, 0, 3000}, {0, 3008, 500}},
                                 [&](uint64_t p) { return static_cast<uint8_t>(old_data[p]); });
  WriteFile(Work() / "wrapped.bin", "PREFIX-BYTES" + diff + "SUFFIX");
  // The offset 12 is the length of "PREFIX-BYTES". The size stops right before the suffix, which
  // matters because HDIFF13 data must end exactly.
  ASSERT_EQ(PatchFile(Work() / "old.bin", Work() / "wrapped.bin", Work() / "out.bin", 12, diff.size()), 0);
  EXPECT_EQ(ReadFile(Work() / "out.bin"), new_data);
  // Without the window the prefix hides the format; a window past the end of the file is refused.
  EXPECT_EQ(PatchFile(Work() / "old.bin", Work() / "wrapped.bin", Work() / "out.bin"),
            HPATCH_HDIFFINFO_ERROR);
  // The suffix has six bytes, so a window seven bytes longer than the diff reaches one byte past
  // the end of the file.
  EXPECT_EQ(PatchFile(Work() / "old.bin", Work() / "wrapped.bin", Work() / "out.bin", 12, diff.size() + 7),
            HPATCH_OPTIONS_ERROR);
}

TEST_F(CraftedPatchTest, FailedPatchRemovesTheOutputItWasWriting) {
  const std::string old_data = Pattern(4000, 2);
  WriteFile(Work() / "old.bin", old_data);
  std::string diff = MakeHdiff13(old_data.size(), old_data, {{0, 0, 4000}},
                                 [&](uint64_t p) { return static_cast<uint8_t>(old_data[p]); });
  WriteFile(Work() / "diff.bin", diff + "X");  // HDIFF13 must end exactly
  // An earlier file at the output path is not kept or restored: the patch opens it for writing,
  // and after the failure it is gone.
  WriteFile(Work() / "out.bin", "previous content");
  EXPECT_EQ(PatchFile(Work() / "old.bin", Work() / "diff.bin", Work() / "out.bin"), HPATCH_HPATCH_ERROR);
  EXPECT_FALSE(fs::exists(Work() / "out.bin"));
}

TEST_F(CraftedPatchTest, OutputThatIsTheOldFileIsRefused) {
  const std::string old_data = Pattern(4000, 3);
  WriteFile(Work() / "old.bin", old_data);
  WriteFile(Work() / "diff.bin", MakeHdiff13(old_data.size(), old_data, {{0, 0, 4000}},
                                             [&](uint64_t p) { return static_cast<uint8_t>(old_data[p]); }));
  // The old data is still needed while the output is written, so sharing one path would destroy
  // the input. The refusal must come before the file is truncated, which the comparison below
  // confirms.
  EXPECT_EQ(PatchFile(Work() / "old.bin", Work() / "diff.bin", Work() / "old.bin"), HPATCH_OPENWRITE_ERROR);
  EXPECT_EQ(ReadFile(Work() / "old.bin"), old_data);
}

// Two windows: literal data, then a copy from the first window (VCD_TARGET) and an overlapping copy
// inside the target, each window with its Adler-32.
std::string TwoWindowVcdiff(uint32_t second_adler) {
  // Lays out a window as indicator, optional source length and position, length of the delta part,
  // then the delta part. The length is taken from the finished bytes, so it cannot disagree with
  // them.
  auto window = [](uint8_t indicator, const std::string& source, const std::string& target_len_and_rest) {
    std::string w(1, static_cast<char>(indicator));
    w += source;
    std::string delta = target_len_and_rest;
    std::string len;
    PutUvarint(&len, delta.size());
    return w + len + delta;
  };
  auto be32 = [](uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                       static_cast<char>(v)};
  };
  // The magic is "VCD" with the top bit set in each letter. The zero bytes are appended separately
  // because a C string literal would end at them.
  std::string d = "\xD6\xC3\xC4";
  d += '\0';
  d += '\0';  // no header options
  // Window 1: ADD 5 "hello" (code 6 = ADD size 5).
  std::string w1;
  // The delta part starts with the target length, 5, and a zero for uncompressed sections. Then
  // come the lengths of data, instructions and addresses: 5, 1 and 0.
  PutUvarint(&w1, 5);
  w1 += '\0';
  w1 += "\x05\x01";
  w1 += '\0';
  w1 += be32(0x062C0215);  // Adler-32 of "hello"
  w1 += "hello";
  w1 += '\x06';
  d += window(0x04, "", w1);
  // Window 2: source = target bytes [0, 5); COPY 5 from address 0 (code 19 = COPY size 0 mode 0), then
  // COPY 10 from address 5 (the window's own start) while it is being written.
  std::string src;
  PutUvarint(&src, 5);
  PutUvarint(&src, 0);
  // Two instructions of two bytes: code 19 followed by its explicit size, first 5 and then 10.
  std::string inst = "\x13\x05\x13\x0A";
  // The addresses of the two copies. The source segment occupies 0 to 4, so address 5 is the first
  // byte this window produces.
  std::string addr = std::string(1, '\0') + "\x05";
  std::string w2;
  // The window yields 5 + 10 bytes. The second copy starts only five bytes behind its own output,
  // so it must go forward byte by byte: it reads "hello" and then the "hello" it has just written.
  PutUvarint(&w2, 15);
  w2 += '\0';
  PutUvarint(&w2, 0);
  PutUvarint(&w2, inst.size());
  PutUvarint(&w2, addr.size());
  w2 += be32(second_adler);
  w2 += inst + addr;
  d += window(0x02 | 0x04, src, w2);
  return d;
}

TEST_F(CraftedPatchTest, VcdiffCopiesFromEarlierAndOverlappingTargetAndChecksAdler) {
  WriteFile(Work() / "empty.bin", "");
  const uint32_t adler = 0x31B0063D;  // Adler-32 of "hellohellohello"
  WriteFile(Work() / "good.vcdiff", TwoWindowVcdiff(adler));
  ASSERT_EQ(PatchFile(Work() / "empty.bin", Work() / "good.vcdiff", Work() / "out.bin"), 0);
  // Five bytes from the first window and fifteen from the second. The checksum above covers only
  // the fifteen, since each window has its own.
  EXPECT_EQ(ReadFile(Work() / "out.bin"), "hellohellohellohello");
  // Only the stored checksum differs, by one bit, so the error can come from nothing but the
  // Adler-32 comparison.
  WriteFile(Work() / "bad.vcdiff", TwoWindowVcdiff(adler ^ 1));
  EXPECT_EQ(PatchFile(Work() / "empty.bin", Work() / "bad.vcdiff", Work() / "out.bin"), HPATCH_VCPATCH_ERROR);
  // With the check off the same data patches.
  EXPECT_EQ(hpatch((Work() / "empty.bin").string(), (Work() / "bad.vcdiff").string(),
                   (Work() / "out.bin").string(), false, FILE_CACHE, 0, 0, false, true),
            0);
}

TEST_F(CraftedPatchTest, FolderPatchWritesIntoAnExistingFolderAndReportsEachPath) {
  fs::path vectors = VectorsDir();
  fs::path trees = UnpackedTrees();
  if (vectors.empty() || trees.empty()) GTEST_SKIP() << "patch vectors not found: set QZDL_SHARED_DIR";
  fs::create_directories(Work() / "new");
  // A file the diff does not mention. The patch adds to an existing folder and must not clear it
  // first.
  WriteFile(Work() / "new" / "unrelated.txt", "stays");
  OpenFileCounter listener(OpenFds());
  ASSERT_EQ(PatchDir(trees / "dir/identical/old", vectors / "dir/identical/fadler64_none.hdiff",
                     Work() / "new", 5, &listener),
            0);
  EXPECT_EQ(ReadFile(Work() / "new" / "unrelated.txt"), "stays");
  // Folders are announced with their trailing slash, and "y/" comes before the file inside it. The
  // root is not reported.
  EXPECT_EQ(listener.paths, (std::vector<std::string>{"e/", "x.txt", "y/", "y/z.txt"}));
}

}  // namespace
}  // namespace QZDL::hdiff::test

namespace QZDL::hdiff::test {
namespace {

TEST_F(CraftedPatchTest, FullDiskGivesNoSpaceAndRemovesTheOutput) {
  const std::string old_data = Pattern(4000, 4);
  // Three MiB of literal data against a disk of one MiB, so the space runs out in the middle of
  // writing and not when the file is opened.
  const std::string new_data = Pattern(3u << 20, 5);  // literal data, larger than the disk
  WriteFile(Work() / "old.bin", old_data);
  WriteFile(Work() / "diff.bin",
            MakeHdiff13(old_data.size(), new_data, {}, [](uint64_t) { return uint8_t{0}; }));
  fs::create_directories(Work() / "disk");
  fflush(stdout);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // A private mount namespace keeps the small disk from being seen (or left) anywhere else.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", (Work() / "disk").c_str(), "tmpfs", 0, "size=1m") != 0) {
      ::_exit(100);
    }
    int rc = PatchFile(Work() / "old.bin", Work() / "diff.bin", Work() / "disk" / "out.bin");
    // Looked up inside the child, because the mount exists only in its namespace and the parent
    // sees an empty folder there.
    bool left = fs::exists(Work() / "disk" / "out.bin");
    ::_exit(left ? 101 : rc);
  }
  int status = WaitChild(pid);
  ASSERT_TRUE(status != -1 && WIFEXITED(status));
  // Status 100 means that the namespace or the mount was not permitted, so nothing was tested and
  // the case is skipped instead of failed.
  if (WEXITSTATUS(status) == 100) GTEST_SKIP() << "needs root for a private tmpfs";
  EXPECT_EQ(WEXITSTATUS(status), HPATCH_FILEWRITE_NO_SPACE_ERROR) << "101: the partial output was left";
}

// Removing a failed output is meant for regular files. A pipe or another special file existed
// before the patch, so it has to survive the same error that deletes a partial file.
TEST_F(CraftedPatchTest, FailedPatchLeavesANonRegularOutputInPlace) {
  WriteFile(Work() / "old.bin", "");
  const std::string diff = MakeHdiff13(0, "abc", {}, [](uint64_t) { return uint8_t{0}; });
  WriteFile(Work() / "diff.bin", diff + "X");  // fails after the output is opened
  ASSERT_EQ(::mkfifo((Work() / "pipe").c_str(), 0600), 0);
  ASSERT_EQ(PatchFile(Work() / "old.bin", Work() / "diff.bin", Work() / "pipe"), HPATCH_HPATCH_ERROR);
  EXPECT_TRUE(fs::is_fifo(Work() / "pipe"));
}

}  // namespace
}  // namespace QZDL::hdiff::test

namespace QZDL::hdiff::test {
namespace {

TEST_F(CraftedPatchTest, EachEntryPointRefusesTheOthersFormat) {
  fs::path vectors = VectorsDir();
  fs::path trees = UnpackedTrees();
  if (vectors.empty() || trees.empty()) GTEST_SKIP() << "patch vectors not found: set QZDL_SHARED_DIR";
  // A folder diff given to the file patcher, then a file diff given to the folder patcher. Both
  // are valid in their own format, so only the format check can refuse them, and each entry point
  // has its own error code for it.
  EXPECT_EQ(
      PatchFile(vectors / "single/mid_edit/old.bin", vectors / "dir/tree/default.hdiff", Work() / "out.bin"),
      HPATCH_HDIFFINFO_ERROR);
  EXPECT_EQ(PatchDir(trees / "dir/tree/old", vectors / "single/mid_edit/hdiff13_none.diff", Work() / "out"),
            DIRPATCH_DIRDIFFINFO_ERROR);
  // The refusals must come before any output file or folder is created.
  EXPECT_EQ(Entries(Work()), std::vector<std::string>{});
}

}  // namespace
}  // namespace QZDL::hdiff::test

namespace QZDL::hdiff::test {
namespace {

TEST_F(CraftedPatchTest, FolderPatchReturnCodesForHeaderAndSetupFailures) {
  struct Case {
    const char* what;
    std::string checksum;
    uint64_t digest_size;
    // Null means that the caller names no checksum and the one in the diff's header is used.
    const char* set_name;  // CheckSumSet::checksum_name
    bool checks;
    uint64_t old_ref_size;  // the old file has 10 bytes
    bool old_is_file;       // pass the old file where the diff wants a folder
    bool new_under_file;    // the output folder would be below a regular file
    int want;
  };
  // The first row patches successfully, and the others change one aspect of it, so each error code
  // can be traced to that change. With the checks off, even an unknown checksum name is accepted,
  // since its digests are not needed.
  const Case cases[] = {
      {"patches", "", 0, nullptr, true, 10, false, false, 0},
      {"digest size differs from the named checksum", "crc32", 8, nullptr, true, 10, false, false,
       DIRPATCH_CHECKSUMSET_ERROR},
      {"caller names another checksum", "crc32", 4, "md5", true, 10, false, false,
       DIRPATCH_CHECKSUMTYPE_ERROR},
      {"unknown checksum", "md6", 4, nullptr, true, 10, false, false, DIRPATCH_CHECKSUMTYPE_ERROR},
      {"unknown checksum, checks off", "md6", 4, nullptr, false, 10, false, false, 0},
      {"old reference files shorter than the diff says", "", 0, nullptr, true, 11, false, false,
       DIRPATCH_OPEN_OLDPATH_ERROR},
      {"old is a file, the diff wants a folder", "", 0, nullptr, true, 10, true, false,
       HPATCH_PATHTYPE_ERROR},
      {"output folder cannot be made", "", 0, nullptr, true, 10, false, true, DIRPATCH_OPEN_NEWPATH_ERROR},
  };
  fs::create_directories(Work() / "old");
  const std::string old_data = "0123456789";
  WriteFile(Work() / "old" / "a.txt", old_data);
  WriteFile(Work() / "file", "x");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DirDiffSpec spec;
    spec.old_paths = {"", "a.txt"};
    spec.old_refs = {1};
    spec.old_ref_size = c.old_ref_size;
    spec.new_paths = {"", "b.txt"};
    spec.new_refs = {1};
    spec.new_ref_sizes = {4};
    spec.checksum = c.checksum;
    spec.digest_size = c.digest_size;
    // One row claims 11 old bytes where the file has 10. Positions past the real data read as zero
    // here, although the cover itself only touches positions 3 to 6.
    spec.embedded = MakeHdiff13(c.old_ref_size, "3456", {{3, 0, 4}}, [&](uint64_t p) {
      return p < old_data.size() ? static_cast<uint8_t>(old_data[p]) : uint8_t{0};
    });
    WriteFile(Work() / "diff.bin", MakeDirDiff(spec));
    CheckSumSet set;
    set.checksum_name = c.set_name;
    // The four checks are switched together. When they are on, the header's checksum has to be
    // known and its digest size has to fit.
    set.check_old_ref_data = set.check_new_ref_data = set.check_copy_file_data = set.check_dir_diff_data =
        c.checks;
    // "file" is a regular file, so no folder can be made below it and opening the output fails.
    fs::path out = c.new_under_file ? Work() / "file" / "new" : Work() / "new";
    fs::path old = c.old_is_file ? Work() / "old" / "a.txt" : Work() / "old";
    EXPECT_EQ(hpatch_dir(old.string(), (Work() / "diff.bin").string(), out.string(), false, 0, 5, set,
                         nullptr, 0, 0),
              c.want);
    if (c.want == 0) {
      EXPECT_EQ(ReadFile(out / "b.txt"), "3456");
    }
    // Removes the output of a row that succeeded, so the next one starts without it and cannot
    // pass on leftover files.
    fs::remove_all(Work() / "new");
  }
}

}  // namespace
}  // namespace QZDL::hdiff::test
