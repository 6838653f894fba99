// The platform layer against the real file system, loader and process.

#include "platform/platform.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <thread>

namespace QZDL::platform {
namespace {

namespace fs = std::filesystem;

// Owns one uniquely named folder for the length of a test. Tests declare it first, so it is
// destroyed last: handles and streams made after it are closed before the folder is removed.
class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the six X characters in place, so it needs a writable buffer, and path_
    // takes its text before that local string goes away.
    std::string pattern = (fs::temp_directory_path() / "qzdl_platform_XXXXXX").string();
    path_ = mkdtemp(pattern.data());
  }
  ~TempDir() {
    // With the error_code overload a failed removal is ignored; an exception leaving a destructor
    // would end the whole test program.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Stream buffer iterators read raw bytes, so white space and NUL bytes are kept. A file that
// cannot be opened gives an empty string, just as an empty file does.
std::string ReadAll(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(FileHandleTest, AppendModeAddsToTheEnd) {
  TempDir dir;
  fs::path file = dir.path() / "part";
  { std::ofstream(file, std::ios::binary) << "abc"; }
  // The temporary stream above is already closed here, so its three bytes are in the file.
  // Truncating, or writing from offset 0, would leave "def" instead of "abcdef".
  FileHandle handle = FileHandle::Open(file, FileHandle::Mode::kAppend);
  ASSERT_TRUE(handle.IsOpen());
  ASSERT_TRUE(handle.WriteAll("def", 3));
  ASSERT_TRUE(handle.Sync());
  ASSERT_TRUE(handle.Close());
  EXPECT_FALSE(handle.IsOpen());
  EXPECT_EQ(ReadAll(file), "abcdef");
}

TEST(FileHandleTest, CreateAlwaysTruncates) {
  TempDir dir;
  fs::path file = dir.path() / "whole";
  { std::ofstream(file, std::ios::binary) << "old content"; }
  // The old text is longer than the new one, so a missing truncation shows: writing three bytes
  // over "old content" would give "new content".
  FileHandle handle = FileHandle::Open(file, FileHandle::Mode::kCreateAlways);
  ASSERT_TRUE(handle.IsOpen());
  ASSERT_TRUE(handle.WriteAll("new", 3));
  handle = FileHandle();  // move-assigning closes the old handle
  EXPECT_EQ(ReadAll(file), "new");
}

TEST(FileHandleTest, WritesLargeBuffersWhole) {
  TempDir dir;
  fs::path file = dir.path() / "large";
  // The extra 17 bytes make the size, 5242897, no multiple of any usual block size, so a write
  // loop also has to deliver a short last piece.
  std::string data(5 * 1024 * 1024 + 17, '\0');
  // The values run 0, 131, 11 and so on, and repeat only after 251 bytes. As 251 is prime, blocks
  // of a power-of-two size differ from their neighbours, and a lost, doubled or swapped block
  // breaks the comparison.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 % 251);
  FileHandle handle = FileHandle::Open(file, FileHandle::Mode::kCreateAlways);
  ASSERT_TRUE(handle.WriteAll(data.data(), data.size()));
  ASSERT_TRUE(handle.Close());
  EXPECT_EQ(ReadAll(file), data);
}

TEST(FileHandleTest, OpenFailureKeepsTheErrorNumber) {
  TempDir dir;
  // The parent folder does not exist, so the open fails even in a mode that would create the file
  // itself.
  FileHandle handle = FileHandle::Open(dir.path() / "missing" / "file", FileHandle::Mode::kAppend);
  EXPECT_FALSE(handle.IsOpen());
  // The number comes from the handle and not from errno, which later calls are free to change.
  EXPECT_EQ(handle.error(), ENOENT);
  EXPECT_FALSE(handle.WriteAll("x", 1));
}

TEST(FileHandleTest, MovedHandleOwnsTheDescriptor) {
  TempDir dir;
  fs::path file = dir.path() / "moved";
  FileHandle first = FileHandle::Open(file, FileHandle::Mode::kCreateAlways);
  // Exactly one of the two handles may own the descriptor; if both did, the second close could hit
  // a number the system had meanwhile given to another file.
  FileHandle second(std::move(first));
  EXPECT_FALSE(first.IsOpen());  // NOLINT(bugprone-use-after-move): the moved-from state is the point
  ASSERT_TRUE(second.IsOpen());
  EXPECT_TRUE(second.WriteAll("z", 1));
  EXPECT_TRUE(second.Close());
  EXPECT_EQ(ReadAll(file), "z");
}

TEST(FileHandleTest, FullDeviceIsReportedAsDiskFull) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "/dev/full is not available";
  // The Linux device /dev/full can be opened, but each write to it fails with ENOSPC, which gives
  // a full disk without filling a real one.
  FileHandle handle = FileHandle::Open("/dev/full", FileHandle::Mode::kAppend);
  ASSERT_TRUE(handle.IsOpen());
  EXPECT_FALSE(handle.WriteAll("data", 4));
  EXPECT_TRUE(IsDiskFullError(handle.error())) << handle.error();
}

// An exhausted quota (EDQUOT) counts as a full disk too, while 0, no error at all, must not.
TEST(ErrorsTest, DiskFullNumbers) {
  EXPECT_TRUE(IsDiskFullError(ENOSPC));
  EXPECT_TRUE(IsDiskFullError(EDQUOT));
  EXPECT_FALSE(IsDiskFullError(ENOENT));
  EXPECT_FALSE(IsDiskFullError(0));
}

TEST(ErrorsTest, LastErrorAndItsText) {
  // Clearing errno first makes sure that the ENOENT read below comes from this open and is not
  // left over from an earlier call.
  errno = 0;
  EXPECT_LT(::open("/nonexistent/qzdl/file", O_RDONLY), 0);
  EXPECT_EQ(LastError(), ENOENT);
  EXPECT_EQ(ErrorText(ENOENT), std::generic_category().message(ENOENT));
  EXPECT_FALSE(ErrorText(ENOSPC).empty());
}

TEST(MoveFileReplaceTest, ReplacesTheDestination) {
  TempDir dir;
  fs::path from = dir.path() / "from";
  fs::path to = dir.path() / "to";
  std::ofstream(from, std::ios::binary) << "fresh";
  // The old content is longer than the new: writing over it without replacing the file would leave
  // "fresh content".
  std::ofstream(to, std::ios::binary) << "stale content";
  std::error_code ec;
  ASSERT_TRUE(MoveFileReplace(from, to, ec)) << ec.message();
  EXPECT_FALSE(fs::exists(from));
  EXPECT_EQ(ReadAll(to), "fresh");
}

TEST(MoveFileReplaceTest, MissingSourceFails) {
  TempDir dir;
  std::error_code ec;
  EXPECT_FALSE(MoveFileReplace(dir.path() / "none", dir.path() / "to", ec));
  // Comparing with a std::errc condition checks the meaning of the error, whichever category the
  // code was reported in.
  EXPECT_EQ(ec, std::errc::no_such_file_or_directory);
}

// A rename cannot cross file systems, so this move has to copy the data and then remove the
// source.
TEST(MoveFileReplaceTest, CopiesAcrossVolumes) {
  // /dev/shm is a tmpfs of its own on Linux; the temporary folder normally is not.
  TempDir dir;
  if (!fs::is_directory("/dev/shm")) GTEST_SKIP() << "no /dev/shm";
  struct stat a {};
  struct stat b {};
  // Equal device numbers mean one file system, where a plain rename would succeed and the copy
  // would not be exercised.
  if (::stat("/dev/shm", &a) != 0 || ::stat(dir.path().c_str(), &b) != 0 || a.st_dev == b.st_dev) {
    GTEST_SKIP() << "the temporary folder and /dev/shm share a volume";
  }
  // This file lies outside the TempDir, so the test removes it itself; the process id keeps test
  // processes running side by side off each other's file.
  fs::path from = fs::path("/dev/shm") / ("qzdl_move_" + std::to_string(::getpid()));
  std::ofstream(from, std::ios::binary) << "across";
  fs::path to = dir.path() / "to";
  std::ofstream(to, std::ios::binary) << "old";
  std::error_code ec;
  bool moved = MoveFileReplace(from, to, ec);
  std::error_code ignored;
  // Clean-up comes before the assertion, because a failed ASSERT returns at once and would leave
  // the file in /dev/shm. After a successful move there is nothing left to remove, which is no
  // error.
  fs::remove(from, ignored);
  ASSERT_TRUE(moved) << ec.message();
  EXPECT_EQ(ReadAll(to), "across");
  // The copy must not leave its intermediate file beside the destination.
  EXPECT_FALSE(fs::exists(dir.path() / "to.qzdl-move"));
}

TEST(MoveFileReplaceTest, FullVolumeAcrossVolumesIsADiskFullErrorAndKeepsTheDestination) {
  TempDir dir;
  fs::path from = dir.path() / "big";
  // The source is 1 MiB and the volume mounted below holds 256 KiB, so the copy has to run out of
  // space part of the way.
  std::ofstream(from, std::ios::binary) << std::string(1 << 20, 'x');
  fs::path volume = dir.path() / "small";
  fs::create_directory(volume);
  // The mount happens in a child process, so the namespace of the test process stays as it was.
  // The child reports through its exit code: 0 for success, 1 for a failed check, 77 when it may
  // not mount.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // Each path through this block ends in _exit, which runs no destructors. Otherwise the child's
  // copy of the TempDir would delete the folder that the parent is still using.
  if (child == 0) {
    // A private mount namespace, so the small volume disappears with the child.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", volume.c_str(), "tmpfs", 0, "size=256k") != 0) {
      ::_exit(77);
    }
    // This file is created after the mount and so lies on the small volume, not in the folder
    // underneath it.
    fs::path to = volume / "to";
    std::ofstream(to, std::ios::binary) << "old";
    std::error_code ec;
    bool moved = MoveFileReplace(from, to, ec);
    // A failed move must change nothing: the destination keeps its old text, no intermediate file
    // stays behind and the source still exists.
    bool kept = ReadAll(to) == "old" && !fs::exists(volume / "to.qzdl-move") && fs::exists(from);
    ::_exit(!moved && IsDiskFullError(ec.value()) && kept ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // A child killed by a signal has no exit code to read, so that case fails here first.
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "mounting a tmpfs is not permitted here";
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(FreeSpaceTest, ReadsAnExistingVolumeOnly) {
  TempDir dir;
  // Other processes write to the volume meanwhile: a read between two equal readings of the standard
  // library must match them. On a busy machine a quiet moment can take a while, so the readings go on
  // until one comes (bounded by a deadline, not by a count of tries).
  bool matched = false;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!matched && std::chrono::steady_clock::now() < deadline) {
    // This is the space open to unprivileged users, which can be less than all free blocks;
    // FreeSpace has to report the same figure.
    const uintmax_t before = fs::space(dir.path()).available;
    std::optional<uint64_t> free = FreeSpace(dir.path());
    // A missing value is a real failure and not a busy volume, so it ends the test at once instead
    // of being retried until the deadline.
    ASSERT_TRUE(free.has_value());
    const uintmax_t after = fs::space(dir.path()).available;
    matched = before == after && *free == before;
    if (!matched) std::this_thread::yield();
  }
  EXPECT_TRUE(matched);
  EXPECT_FALSE(FreeSpace(dir.path() / "missing").has_value());
}

// Its address lies in the test executable itself, which is all the next test needs of it.
void FunctionOfThisProgram() {}

TEST(ModulePathTest, MainProgramIsItsExecutable) {
  // An address in the main program must give the full path of the executable, the one the /proc
  // link resolves to.
  fs::path path = ModulePathOf(reinterpret_cast<const void*>(&FunctionOfThisProgram));
  EXPECT_EQ(path, fs::read_symlink("/proc/self/exe"));
}

TEST(ModulePathTest, SharedLibraryIsItsFile) {
#ifndef QZDL_EVENTLOG_STUB_FILE
  // Without the library the test fails rather than skips, so a build that lacks it does not pass
  // unnoticed.
  FAIL() << "the event library stand-in is not built";
#else
  Library library = Library::Load(QZDL_EVENTLOG_STUB_FILE);
  ASSERT_TRUE(library.IsLoaded()) << library.error();
  void* entry = library.Symbol("EventLogEvent");
  ASSERT_NE(entry, nullptr);
  // Both sides are made canonical, since the loader and the build may spell one file differently
  // through symbolic links or dot segments.
  EXPECT_EQ(fs::canonical(ModulePathOf(entry)), fs::canonical(QZDL_EVENTLOG_STUB_FILE));
#endif
}

TEST(ModulePathTest, UnmappedAddressGivesEmpty) { EXPECT_TRUE(ModulePathOf(nullptr).empty()); }

TEST(CommandLineTest, FirstArgumentIsTheProgram) {
  std::vector<std::string> arguments = CommandLineArguments();
  ASSERT_FALSE(arguments.empty());
  // Only the file names are compared: the first argument may be a relative path, while the /proc
  // link is absolute.
  EXPECT_EQ(fs::path(arguments[0]).filename(), fs::read_symlink("/proc/self/exe").filename());
}

TEST(LibraryTest, LoadsByPathAndFindsEntryPoints) {
#ifndef QZDL_EVENTLOG_STUB_PARTIAL_FILE
  FAIL() << "the event library stand-in is not built";
#else
  Library library = Library::Load(QZDL_EVENTLOG_STUB_PARTIAL_FILE);
  ASSERT_TRUE(library.IsLoaded()) << library.error();
  EXPECT_NE(library.Symbol("EventLogEvent"), nullptr);
  // This library has no such entry point. The lookup answers null and the library stays loaded, so
  // callers can test for each function on its own.
  EXPECT_EQ(library.Symbol("EventLogSetGlobalProperties"), nullptr);
  Library moved = std::move(library);
  EXPECT_FALSE(library.IsLoaded());  // NOLINT(bugprone-use-after-move)
  EXPECT_TRUE(moved.IsLoaded());
  moved.Unload();
  EXPECT_FALSE(moved.IsLoaded());
  // After Unload a lookup answers null instead of an address in a library that may no longer be
  // mapped.
  EXPECT_EQ(moved.Symbol("EventLogEvent"), nullptr);
#endif
}

TEST(LibraryTest, RefusesBareNamesAndMissingFiles) {
  // A bare name would be searched for on the library path; only exact paths are loaded.
  Library bare = Library::Load("libc.so.6");
  // On glibc systems the loader would find this name, so the refusal has to come from the check of
  // the name.
  EXPECT_FALSE(bare.IsLoaded());
  EXPECT_FALSE(bare.error().empty());
  Library missing = Library::Load("/nonexistent/libqzeventlogsdk.so");
  EXPECT_FALSE(missing.IsLoaded());
  EXPECT_FALSE(missing.error().empty());
}

struct TextCase {
  const char* name;
  std::string utf8;
  std::wstring wide;
};

// The wide literals are encoded by the compiler for its own wchar_t, so the last case holds one
// unit where that type has 32 bits and a surrogate pair where it has 16.
TEST(TextTest, ConvertsBothWays) {
  const TextCase cases[] = {
      {"empty", "", L""},
      {"ascii", "path/file.zip", L"path/file.zip"},
      {"two bytes", "\xC3\xA9t\xC3\xA9", L"\u00E9t\u00E9"},
      {"three bytes", "\xE4\xB8\xAD\xE6\x96\x87", L"\u4E2D\u6587"},
      {"four bytes", "\xF0\x9F\x98\x80", L"\U0001F600"},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Utf8ToWide(c.utf8), c.wide);
    EXPECT_EQ(WideToUtf8(c.wide), c.utf8);
  }
}

TEST(TextTest, InvalidUtf8Raises) {
  const std::string cases[] = {
      "\xFF",              // never valid
      "\xC3",              // cut short
      "a\x80",             // lone continuation
      "\xC0\xAF",          // overlong '/'
      "\xED\xA0\x80",      // a surrogate
      "\xF4\x90\x80\x80",  // beyond U+10FFFF
  };
  for (const std::string& text : cases) {
    // PrintToString escapes the bytes, so the invalid text does not reach the test output raw.
    SCOPED_TRACE(testing::PrintToString(text));
    try {
      Utf8ToWide(text);
      // Reached only when nothing was thrown. It records a failure without leaving the test, so
      // the remaining texts are still tried.
      ADD_FAILURE() << "no error";
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code(), std::errc::illegal_byte_sequence);
    }
  }
}

TEST(TextTest, UnpairedSurrogateRaises) {
  std::wstring wide = L"a";
  // The surrogate is appended as a number because a universal character name in a literal may not
  // denote one.
  wide.push_back(static_cast<wchar_t>(0xD800));
  EXPECT_THROW(WideToUtf8(wide), std::system_error);
}

TEST(ClockTest, SteadyClockNeverGoesBack) {
  int64_t previous = SteadyNowNs();
  for (int i = 0; i < 10000; ++i) {
    int64_t now = SteadyNowNs();
    // Equal readings are allowed, as two calls can fall within one tick of the clock.
    ASSERT_GE(now, previous);
    previous = now;
  }
  int64_t before = SteadyNowNs();
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // The difference is in nanoseconds, so 5 ms are 5000000; sleep_for may sleep longer than asked
  // but not shorter.
  EXPECT_GE(SteadyNowNs() - before, 5 * 1000 * 1000);
}

// Tests drive the clocks: frozen they stand still and move by exactly what was added; unfrozen they run
// on from there, the steady one never going back.
TEST(ClockTest, TestHookDrivesBothClocks) {
  FreezeClockForTest(true);
  const int64_t steady = SteadyNowNs();
  const int64_t wall = WallNowMs();
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(SteadyNowNs(), steady);
  EXPECT_EQ(WallNowMs(), wall);
  // The step is given in nanoseconds: 1500000000 moves the steady clock by that amount and the
  // millisecond wall clock by 1500.
  AdvanceClockForTest(1500LL * 1000 * 1000);
  EXPECT_EQ(SteadyNowNs(), steady + 1500LL * 1000 * 1000);
  EXPECT_EQ(WallNowMs(), wall + 1500);
  // The checks above are EXPECT and not ASSERT, so this line is reached even after a failure and
  // later tests do not inherit a frozen clock.
  FreezeClockForTest(false);
  EXPECT_GE(SteadyNowNs(), steady + 1500LL * 1000 * 1000);
}

}  // namespace
}  // namespace QZDL::platform
