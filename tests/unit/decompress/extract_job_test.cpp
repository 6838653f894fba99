// The zip job through DecompressController::Extract, with archives made here by minizip's writer.

#include <gtest/gtest.h>
#include <unzip.h>

#include <cstdint>
#include <numeric>
#include <string>
#include <vector>

#include "decompress_test_support.h"
#include "zip_writer.h"

namespace QZDL::test {
namespace {

using spdlog::level::err;
using spdlog::level::info;

class ExtractJobTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LogCapture::Instance().Clear();
    dest_ = dir_.path() / "dest";
    fs::create_directory(dest_);
  }
  fs::path Zip(const std::vector<ZipEntry>& entries, const std::string& name = "archive.zip") {
    fs::path zip = dir_ / name;
    EXPECT_TRUE(WriteZip(zip, entries));
    return zip;
  }

  TempDir dir_;
  fs::path dest_;
};

uint16_t Read16(const std::string& bytes, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(bytes[at]) | static_cast<uint8_t>(bytes[at + 1]) << 8);
}
uint32_t Read32(const std::string& bytes, size_t at) {
  return Read16(bytes, at) | uint32_t{Read16(bytes, at + 2)} << 16;
}

// Sum of the compressed sizes the archive's central directory gives its entries.
uint64_t TotalCompressedSize(const fs::path& zip) {
  unzFile archive = unzOpen64(zip.c_str());
  uint64_t total = 0;
  for (int r = unzGoToFirstFile(archive); r == UNZ_OK; r = unzGoToNextFile(archive)) {
    unz_file_info64 info{};
    unzGetCurrentFileInfo64(archive, &info, nullptr, 0, nullptr, 0, nullptr, 0);
    total += info.compressed_size;
  }
  unzClose(archive);
  return total;
}

TEST_F(ExtractJobTest, FoldersAndNestedFilesLandUnderTheDestination) {
  const std::string a = "alpha text";
  const std::string b = RandomBytes(20000, 1);
  const std::string c = "written on windows";
  fs::path zip = Zip({{"docs/", ""}, {"docs/a.txt", a}, {"deep/er/b.bin", b}, {"win\\style\\c.txt", c}});

  Completion done = ExtractAndWait(zip, dest_);

  ASSERT_EQ(done.Calls().size(), 1u);
  EXPECT_EQ(done.First().kind, DECOMPRESS_OK);
  EXPECT_FALSE(done.First().remove_source);
  EXPECT_EQ(done.First().message, "");
  EXPECT_TRUE(fs::is_directory(dest_ / "docs"));
  EXPECT_EQ(ReadFile(dest_ / "docs" / "a.txt"), a);
  EXPECT_EQ(ReadFile(dest_ / "deep" / "er" / "b.bin"), b);
  EXPECT_EQ(ReadFile(dest_ / "win" / "style" / "c.txt"), c);
  EXPECT_EQ(ListNames(dest_), (std::vector<std::string>{"deep", "docs", "win"}));
}

TEST_F(ExtractJobTest, EmptyEntryGivesEmptyFileAndOneProgressReportOfZero) {
  fs::path zip = Zip({{"empty.txt", ""}});
  ProgressLog progress;

  Completion done = ExtractAndWait(zip, dest_, false, &progress);

  EXPECT_EQ(done.First().kind, DECOMPRESS_OK);
  ASSERT_TRUE(fs::is_regular_file(dest_ / "empty.txt"));
  EXPECT_EQ(fs::file_size(dest_ / "empty.txt"), 0u);
  EXPECT_EQ(progress.Reports(), std::vector<uint32_t>{0});
}

TEST_F(ExtractJobTest, ProgressReportsAddUpToAboutTheCompressedSize) {
  std::string text;
  for (int i = 0; text.size() < 300000; ++i)
    text += "line " + std::to_string(i) + " of a compressible text\n";
  const std::vector<ZipEntry> entries = {
      {"text.txt", text}, {"random.bin", RandomBytes(70000, 2), false}, {"folder/", ""}, {"small.txt", "x"}};
  fs::path zip = Zip(entries);
  ProgressLog progress;

  Completion done = ExtractAndWait(zip, dest_, false, &progress);

  ASSERT_EQ(done.First().kind, DECOMPRESS_OK);
  const std::vector<uint32_t> reports = progress.Reports();
  const uint64_t sum = std::accumulate(reports.begin(), reports.end(), uint64_t{0});
  const uint64_t compressed = TotalCompressedSize(zip);
  // Each report is truncated, so the sum falls short by less than one byte per report.
  EXPECT_LE(sum, compressed);
  EXPECT_GT(sum + reports.size(), compressed);
  // Every file entry read to its end closes with one report of 0; folder entries report nothing.
  EXPECT_EQ(std::count(reports.begin(), reports.end(), 0u), 3);
  EXPECT_EQ(reports.back(), 0u);
  // A chunk is at most 8191 bytes: the stored entry of 70000 bytes takes at least 9 reads.
  EXPECT_GE(reports.size(), 9u + 3u);
  EXPECT_EQ(ReadFile(dest_ / "text.txt"), text);
}

TEST_F(ExtractJobTest, StoredEntryIsReadInChunksOneByteShortOfTheBuffer) {
  // Stored, so each report is exactly the bytes of its chunk.
  const std::string data = RandomBytes(16384, 12);
  fs::path zip = Zip({{"two_buffers.bin", data, false}});
  ProgressLog progress;

  Completion done = ExtractAndWait(zip, dest_, false, &progress);

  EXPECT_EQ(done.First().kind, DECOMPRESS_OK);
  EXPECT_EQ(progress.Reports(), (std::vector<uint32_t>{8191, 8191, 2, 0}));
  EXPECT_EQ(ReadFile(dest_ / "two_buffers.bin"), data);
}

TEST_F(ExtractJobTest, ChecksumMismatchReportsCloseEntryFailedAndKeepsEarlierEntries) {
  fs::path zip =
      Zip({{"first.txt", "first"}, {"bad.txt", "payload", false, 0x12345678u}, {"third.txt", "third"}});

  Completion done = ExtractAndWait(zip, dest_);

  ASSERT_EQ(done.Calls().size(), 1u);
  EXPECT_EQ(done.First().kind, CLOSE_ENTRY_FAILED);
  EXPECT_TRUE(done.First().remove_source);
  EXPECT_EQ(done.First().message, "decompress error: 6");
  EXPECT_EQ(ReadFile(dest_ / "first.txt"), "first");
  EXPECT_FALSE(fs::exists(dest_ / "third.txt"));
  EXPECT_EQ(LogCapture::Instance().Count(err, "close file failed, errcode : " + std::to_string(UNZ_CRCERROR)),
            1u);
}

TEST_F(ExtractJobTest, FileThatIsNotAZipReportsOpenZipFailed) {
  const fs::path not_zip = dir_ / "plain.txt";
  WriteFile(not_zip, "this is not an archive at all");
  for (const fs::path& zip : {not_zip, dir_ / "missing.zip"}) {
    SCOPED_TRACE(zip.string());
    LogCapture::Instance().Clear();

    Completion done = ExtractAndWait(zip, dest_);

    EXPECT_EQ(done.First().kind, OPEN_ZIP_FAILED);
    EXPECT_TRUE(done.First().remove_source);
    EXPECT_EQ(done.First().message, "Decompress open file failed");
    EXPECT_EQ(LogCapture::Instance().Count(err, "Decompress open file failed, filepath: " + zip.string()),
              1u);
  }
  EXPECT_TRUE(fs::is_empty(dest_));
}

TEST_F(ExtractJobTest, EntryNameThatIsNotUtf8ReportsFilesystemException) {
  fs::path zip = Zip({{"caf\xe9.txt", "latin-1 name"}});

  Completion done = ExtractAndWait(zip, dest_);

  EXPECT_EQ(done.First().kind, FILESYSTEM_EXCEPTION);
  EXPECT_TRUE(done.First().remove_source);
  EXPECT_EQ(done.First().message, "decompress error: 14");
  EXPECT_EQ(LogCapture::Instance().CountContaining(err, "file system error, reason : "), 1u);
  EXPECT_TRUE(fs::is_empty(dest_));
  // The job has left the count: the next job is admitted at once.
  Completion next;
  auto stop = NewStopFlag();
  EXPECT_TRUE(
      DecompressController::Extract(FilePath(zip), FilePath(dest_), false, next.Callback(), nullptr, stop));
  EXPECT_TRUE(next.Wait());
}

TEST_F(ExtractJobTest, WithoutPathFlattensFilesAndTheLaterEntryWins) {
  fs::path zip = Zip({{"a/", ""}, {"a/x.txt", "first"}, {"b/x.txt", "second"}, {"b/c/y.txt", "y"}});

  Completion done = ExtractAndWait(zip, dest_, true);

  EXPECT_EQ(done.First().kind, DECOMPRESS_OK);
  EXPECT_EQ(ListNames(dest_), (std::vector<std::string>{"x.txt", "y.txt"}));
  EXPECT_EQ(ReadFile(dest_ / "x.txt"), "second");
}

TEST_F(ExtractJobTest, ExistingFilesAreReplaced) {
  WriteFile(dest_ / "x.txt", "an older and longer content");
  fs::path zip = Zip({{"x.txt", "new"}});

  Completion done = ExtractAndWait(zip, dest_);

  EXPECT_EQ(done.First().kind, DECOMPRESS_OK);
  EXPECT_EQ(ReadFile(dest_ / "x.txt"), "new");
}

// On this platform a target that cannot be created (here: a folder is in its place) is what a sharing
// violation is on Windows.
TEST_F(ExtractJobTest, TargetThatCannotBeCreatedReportsWriteFileFailed) {
  fs::create_directories(dest_ / "x.txt");
  fs::path zip = Zip({{"x.txt", "data"}});

  Completion done = ExtractAndWait(zip, dest_);

  EXPECT_EQ(done.First().kind, WRITE_FILE_FAILED);
  EXPECT_TRUE(done.First().remove_source);
  EXPECT_EQ(done.First().message, "decompress error: 7");
  EXPECT_EQ(
      LogCapture::Instance().Count(err, "Can not create file in decompress " + std::to_string(EISDIR) + "."),
      1u);
  EXPECT_EQ(
      LogCapture::Instance().Count(err, "Decompress files write failed with: " + std::to_string(EISDIR)), 1u);
}

TEST_F(ExtractJobTest, FolderEntryThatCannotBeCreatedReportsWriteFileFailed) {
  WriteFile(dest_ / "docs", "a file where the folder should go");
  fs::path zip = Zip({{"docs/", ""}});

  Completion done = ExtractAndWait(zip, dest_);

  EXPECT_EQ(done.First().kind, WRITE_FILE_FAILED);
  EXPECT_EQ(done.First().message, "decompress error: 7");
  EXPECT_EQ(LogCapture::Instance().CountContaining(err, "Create directories failed "), 1u);
}

TEST_F(ExtractJobTest, EntryNamesOfTheBufferSizeOrMoreAreRefused) {
  const std::string longest(255, 'n');
  const std::string too_long(256, 'n');
  Completion fits = ExtractAndWait(Zip({{longest, "fits"}}, "fits.zip"), dest_);
  EXPECT_EQ(fits.First().kind, DECOMPRESS_OK);
  EXPECT_EQ(ReadFile(dest_ / longest), "fits");

  fs::remove(dest_ / longest);
  Completion refused = ExtractAndWait(Zip({{"a/" + too_long, "cut"}}, "long.zip"), dest_);
  EXPECT_EQ(refused.First().kind, FILESYSTEM_EXCEPTION);
  EXPECT_EQ(refused.First().message, "decompress error: 14");
  EXPECT_TRUE(fs::is_empty(dest_));
}

// Archives damaged after writing: the damage decides which step fails.
struct Damage {
  const char* name;
  void (*apply)(std::string& bytes);
  DecompressErr kind;
  const char* message;
  const char* log;       // an error line that must appear, or null
  const char* path_log;  // an error line that must appear followed by the archive's path, or null
  bool first_entry_written;
};

void BreakFirstLocalHeader(std::string& bytes) { bytes[0] = 'X'; }
void BreakFirstDeflateBlock(std::string& bytes) {
  const size_t data = 30 + Read16(bytes, 26) + Read16(bytes, 28);
  bytes[data] = static_cast<char>(0xff);  // a block of the reserved type
}
size_t FirstCentralEntry(const std::string& bytes) {
  const size_t end = bytes.size() - 22;
  EXPECT_EQ(Read32(bytes, end), 0x06054b50u);
  return Read32(bytes, end + 16);
}
void BreakFirstCentralEntry(std::string& bytes) {
  const size_t first = FirstCentralEntry(bytes);
  ASSERT_EQ(Read32(bytes, first), 0x02014b50u);
  bytes[first] = 'X';
}
void BreakSecondCentralEntry(std::string& bytes) {
  const size_t first = FirstCentralEntry(bytes);
  const size_t second =
      first + 46 + Read16(bytes, first + 28) + Read16(bytes, first + 30) + Read16(bytes, first + 32);
  ASSERT_EQ(Read32(bytes, second), 0x02014b50u);
  bytes[second] = 'X';
}

TEST_F(ExtractJobTest, DamagedArchivesReportTheFailingStep) {
  const Damage damages[] = {
      {"first central entry", BreakFirstCentralEntry, ITERATE_ZIP_FAILED, "Decompress goto first file failed",
       nullptr, "Decompress goto first file failed, filepath: ", false},
      {"local header", BreakFirstLocalHeader, OPEN_ENTRY_FAILED, "decompress error: 3",
       "Open current file failed, errcode : -103", nullptr, false},
      {"deflate data", BreakFirstDeflateBlock, READ_ENTRY_FAILED, "decompress error: 9", nullptr, nullptr,
       false},
      {"second central entry", BreakSecondCentralEntry, ITERATE_ZIP_FAILED, "Extract file failed error: -103",
       "errcode : -103", "Extract file failed, filepath: ", true},
  };
  std::string text;
  for (int i = 0; i < 1000; ++i) text += "some compressible words ";
  for (const Damage& damage : damages) {
    SCOPED_TRACE(damage.name);
    LogCapture::Instance().Clear();
    TempDir dest;
    fs::path zip = Zip({{"one.txt", text}, {"two.txt", "second"}}, std::string(damage.name) + ".zip");
    std::string bytes = ReadFile(zip);
    damage.apply(bytes);
    WriteFile(zip, bytes);

    Completion done = ExtractAndWait(zip, dest.path());

    ASSERT_EQ(done.Calls().size(), 1u);
    EXPECT_EQ(done.First().kind, damage.kind);
    EXPECT_TRUE(done.First().remove_source);
    EXPECT_EQ(done.First().message, damage.message);
    if (damage.log != nullptr) {
      EXPECT_EQ(LogCapture::Instance().Count(err, damage.log), 1u);
    }
    EXPECT_EQ(fs::exists(dest / "one.txt") && ReadFile(dest / "one.txt") == text, damage.first_entry_written);
    EXPECT_FALSE(fs::exists(dest / "two.txt"));
    if (damage.path_log != nullptr) {
      EXPECT_EQ(LogCapture::Instance().Count(err, damage.path_log + zip.string()), 1u);
    }
  }
}

// Entries whose path leaves the destination are never written; the job ends with FILESYSTEM_EXCEPTION.
TEST_F(ExtractJobTest, EntriesThatEscapeTheDestinationWriteNothingOutsideIt) {
  const fs::path sandbox = dir_ / "sandbox";
  const fs::path inside = sandbox / "dest";
  const std::string absolute = (sandbox / "abs" / "x").string();
  const std::vector<std::string> names = {"../x",         "/abs/x",         absolute, "a/../../x", "..\\x",
                                          "a\\..\\..\\x", "a/b/../../../x", "../",    "a/../../"};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    LogCapture::Instance().Clear();
    fs::remove_all(sandbox);
    fs::create_directories(inside);
    fs::path zip = Zip({{"ok.txt", "fine"}, {name, "evil"}}, "slip.zip");

    Completion done = ExtractAndWait(zip, inside);

    EXPECT_EQ(done.First().kind, FILESYSTEM_EXCEPTION);
    EXPECT_TRUE(done.First().remove_source);
    EXPECT_EQ(done.First().message, "decompress error: 14");
    EXPECT_EQ(LogCapture::Instance().Count(
                  err, "Entry " + name + " would be written outside the destination folder, not extracted"),
              1u);
    EXPECT_EQ(ListNames(sandbox), std::vector<std::string>{"dest"});
    EXPECT_EQ(ListNames(inside), std::vector<std::string>{"ok.txt"});
    EXPECT_FALSE(fs::exists("/abs/x"));
  }
}

TEST_F(ExtractJobTest, SymbolicLinksAlreadyInTheDestinationAreNotFollowed) {
  const fs::path outside = dir_ / "outside";
  fs::create_directories(outside);
  WriteFile(outside / "target.txt", "keep me");
  fs::create_directory_symlink(outside, dest_ / "linked_dir");
  fs::create_symlink(outside / "target.txt", dest_ / "linked_file.txt");

  for (const std::string name : {"linked_dir/x.txt", "linked_file.txt", "linked_dir/new/"}) {
    SCOPED_TRACE(name);
    Completion done = ExtractAndWait(Zip({{name, "evil"}}, "link.zip"), dest_);

    EXPECT_EQ(done.First().kind, FILESYSTEM_EXCEPTION);
    EXPECT_EQ(done.First().message, "decompress error: 14");
  }
  EXPECT_EQ(ListNames(outside), std::vector<std::string>{"target.txt"});
  EXPECT_EQ(ReadFile(outside / "target.txt"), "keep me");
}

TEST_F(ExtractJobTest, FullVolumeReportsDiskFullAndRemovesTheUnfinishedFile) {
  if (std::optional<fs::path> mount = ChildMountDir()) {
    const fs::path dest = *mount / "dest";
    fs::create_directory(dest);
    fs::path zip = dir_ / "big.zip";
    ASSERT_TRUE(WriteZip(zip, {{"small.txt", "fits"}, {"big.bin", RandomBytes(512 * 1024, 3), false}}));

    Completion done = ExtractAndWait(zip, dest);

    EXPECT_EQ(done.First().kind, DISK_FULL);
    EXPECT_TRUE(done.First().remove_source);
    EXPECT_EQ(done.First().message, "decompress error: 1");
    EXPECT_EQ(
        LogCapture::Instance().Count(err, "Decompress files write failed with: " + std::to_string(ENOSPC)),
        1u);
    EXPECT_EQ(ListNames(dest), std::vector<std::string>{"small.txt"});
    return;
  }
  std::optional<int> status = RunInPrivateTmpfs(dir_ / "volume", "256k", "");
  if (!status) GTEST_SKIP() << "a tmpfs in a private mount namespace cannot be mounted here";
  EXPECT_EQ(*status, 0) << "the child run of this test failed (its output is above)";
}

}  // namespace
}  // namespace QZDL::test
