// The zip job through DecompressController::Extract, with archives made here by libzip's writer.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zip.h>

#include <cerrno>
#include <cstdint>
#include <numeric>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "close_fault.h"
#include "decompress_test_support.h"
#include "zip_writer.h"

namespace QZDL::test {
namespace {

using spdlog::level::err;
using spdlog::level::info;

// LogCapture belongs to the whole process, so SetUp clears it and the counts in a test cover its
// own job. googletest builds a new fixture for each test, which gives each one a fresh dir_.
// Archives go beside dest_, not into it, so a listing of dest_ shows what extraction left there.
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
  // Zip fields are little-endian: the bytes 50 4b read as 0x4b50. The cast to uint8_t comes first
  // because a char of 0x80 or more may be negative and would spread its sign bits into the result.
  // Both bytes must lie inside the string.
  return static_cast<uint16_t>(static_cast<uint8_t>(bytes[at]) | static_cast<uint8_t>(bytes[at + 1]) << 8);
}
uint32_t Read32(const std::string& bytes, size_t at) {
  // The high half is widened before the shift: as a promoted int it could overflow. The bytes 50
  // 4b 05 06 give 0x06054b50.
  return Read16(bytes, at) | uint32_t{Read16(bytes, at + 2)} << 16;
}

// Sum of the compressed sizes the archive's central directory gives its entries.
uint64_t TotalCompressedSize(const fs::path& zip) {
  uint64_t total = 0;
  for (const StoredEntry& entry : ReadZipEntries(zip)) total += entry.compressed_size;
  return total;
}

// No entry names the folders deep, deep/er, win or win/style, so extraction has to create parents
// itself; in the last entry the backslashes count as separators.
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
  // The false marks random.bin as stored. Its 70000 bytes are 8 * 8191 + 4472, hence nine reads,
  // and the three file entries add one closing 0 each, which gives the lower bound of 12 reports
  // checked below.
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
  // 16384 is 8191 + 8191 + 2, and the 0 comes from the read at the end. Chunks of the full 8192
  // bytes would give 8192, 8192, 0 instead, so this size tells the two apart.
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
  EXPECT_FALSE(fs::exists(dest_ / "bad.txt"));
  EXPECT_FALSE(fs::exists(dest_ / "third.txt"));
  EXPECT_EQ(LogCapture::Instance().Count(err, "close file failed, errcode : " + std::to_string(ZIP_ER_CRC)),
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
  // 0xe9 opens a three-byte sequence in UTF-8, but a plain '.' follows, so the name cannot be
  // decoded.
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
  // Both x.txt entries map to dest_/x.txt and are written in archive order, so b's text replaces
  // a's. The folder entry a/ leaves nothing behind.
  fs::path zip = Zip({{"a/", ""}, {"a/x.txt", "first"}, {"b/x.txt", "second"}, {"b/c/y.txt", "y"}});

  Completion done = ExtractAndWait(zip, dest_, true);

  EXPECT_EQ(done.First().kind, DECOMPRESS_OK);
  EXPECT_EQ(ListNames(dest_), (std::vector<std::string>{"x.txt", "y.txt"}));
  EXPECT_EQ(ReadFile(dest_ / "x.txt"), "second");
}

TEST_F(ExtractJobTest, ExistingFilesAreReplaced) {
  // The old text is longer than the new one, so a target opened without truncation would keep a
  // tail of it and fail the comparison.
  WriteFile(dest_ / "x.txt", "an older and longer content");
  fs::path zip = Zip({{"x.txt", "new"}});

  Completion done = ExtractAndWait(zip, dest_);

  EXPECT_EQ(done.First().kind, DECOMPRESS_OK);
  EXPECT_EQ(ReadFile(dest_ / "x.txt"), "new");
}

// On this platform a target that cannot be created (here: a folder is in its place) is what a sharing
// violation is on Windows.
TEST_F(ExtractJobTest, TargetThatCannotBeCreatedReportsWriteFileFailed) {
  // Opening a folder for writing fails with EISDIR, which holds for root too, unlike a folder made
  // read-only.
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
  // 255 bytes is also the longest single file name common Linux file systems accept, so the
  // fitting name can really be created. The refused name counts 258 bytes with its a/ in front.
  const std::string longest(255, 'n');
  const std::string too_long(256, 'n');
  Completion fits = ExtractAndWait(Zip({{longest, "fits"}}, "fits.zip"), dest_);
  EXPECT_EQ(fits.First().kind, DECOMPRESS_OK);
  EXPECT_EQ(ReadFile(dest_ / longest), "fits");

  // Removed so that the empty folder at the end speaks for the second archive alone: not even the
  // parent a may be left.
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

// The first entry's local header is said to lie where the archive has ended.
void BreakFirstLocalHeader(std::string& bytes);
void BreakFirstDeflateBlock(std::string& bytes) {
  const size_t data = 30 + Read16(bytes, 26) + Read16(bytes, 28);
  bytes[data] = static_cast<char>(0xff);  // a block of the reserved type
}
size_t FirstCentralEntry(const std::string& bytes) {
  const size_t end = bytes.size() - 22;
  EXPECT_EQ(Read32(bytes, end), 0x06054b50u);
  return Read32(bytes, end + 16);
}
void BreakFirstLocalHeader(std::string& bytes) {
  const size_t first = FirstCentralEntry(bytes);
  for (size_t i = 0; i < 4; ++i) bytes[first + 42 + i] = static_cast<char>(0xf0);
}
void BreakFirstCentralEntry(std::string& bytes) {
  const size_t first = FirstCentralEntry(bytes);
  ASSERT_EQ(Read32(bytes, first), 0x02014b50u);
  bytes[first] = 'X';
}
// Only the end record is left, saying the archive holds nothing.
void RemoveAllEntries(std::string& bytes) {
  std::string end = bytes.substr(bytes.size() - 22);
  for (size_t at = 8; at < 20; ++at) end[at] = 0;
  bytes = end;
}
void BreakSecondCentralEntry(std::string& bytes) {
  const size_t first = FirstCentralEntry(bytes);
  const size_t second =
      first + 46 + Read16(bytes, first + 28) + Read16(bytes, first + 30) + Read16(bytes, first + 32);
  ASSERT_EQ(Read32(bytes, second), 0x02014b50u);
  bytes[second] = 'X';
}

// The whole central directory is read when the archive opens, so damage there fails the open before
// anything is written; a local header that cannot be read fails its entry, damaged data the entry it
// belongs to.
TEST_F(ExtractJobTest, DamagedArchivesReportTheFailingStep) {
  // libzip's code for a seek past the end of the archive.
  const std::string open_log = "Open current file failed, errcode : " + std::to_string(ZIP_ER_INVAL);
  const char* const OPEN_PAST_THE_END_LOG = open_log.c_str();
  const Damage damages[] = {
      {"first central entry", BreakFirstCentralEntry, OPEN_ZIP_FAILED, "Decompress open file failed", nullptr,
       "Decompress open file failed, filepath: ", false},
      {"local header", BreakFirstLocalHeader, OPEN_ENTRY_FAILED, "decompress error: 3", OPEN_PAST_THE_END_LOG,
       nullptr, false},
      {"deflate data", BreakFirstDeflateBlock, READ_ENTRY_FAILED, "decompress error: 9", nullptr, nullptr,
       false},
      {"second central entry", BreakSecondCentralEntry, OPEN_ZIP_FAILED, "Decompress open file failed",
       nullptr, "Decompress open file failed, filepath: ", false},
      {"no entries", RemoveAllEntries, ITERATE_ZIP_FAILED, "Decompress goto first file failed", nullptr,
       "Decompress goto first file failed, filepath: ", false},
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

void Write16(std::string& bytes, size_t at, uint16_t value) {
  bytes[at] = static_cast<char>(value & 0xff);
  bytes[at + 1] = static_cast<char>(value >> 8);
}
void Write32(std::string& bytes, size_t at, uint32_t value) {
  Write16(bytes, at, static_cast<uint16_t>(value & 0xffff));
  Write16(bytes, at + 2, static_cast<uint16_t>(value >> 16));
}

// Headers that lie about the data: a method this build does not decode, bytes said to be bzip2 that are
// not, or more bytes than the data holds (with the data's own checksum). The first entry's local header
// and its central entry are edited alike, so that the archive opens.
TEST_F(ExtractJobTest, EntriesWhoseHeadersLieAboutTheirDataAreRefused) {
  struct Case {
    const char* what;
    bool deflate;
    uint16_t method;        // 0 keeps the method the entry was written with
    uint32_t size_surplus;  // added to the uncompressed size in the headers
    DecompressErr kind;
    std::string log;  // an error line that must appear, or empty
    bool file_kept;
  };
  const std::string data = RandomBytes(20000, 31);
  const std::string sizes = "Entry gave 20000 bytes, its header says 20010";
  const std::vector<Case> cases = {
      {"stored bytes said to be lzma", false, 14, 0, OPEN_ENTRY_FAILED,
       "Entry lying.bin is compressed with method 14, which is not decoded here", false},
      {"stored bytes said to be bzip2", false, 12, 0, READ_ENTRY_FAILED, "", true},
      {"stored entry whose header promises 10 more bytes", false, 0, 10, CLOSE_ENTRY_FAILED, "", false},
      {"deflated entry whose header promises 10 more bytes", true, 0, 10, CLOSE_ENTRY_FAILED, sizes, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture::Instance().Clear();
    TempDir dest;
    fs::path zip = Zip({{"lying.bin", data, c.deflate}, {"after.txt", "after"}}, "lying.zip");
    std::string bytes = ReadFile(zip);
    const size_t central = FirstCentralEntry(bytes);
    ASSERT_EQ(Read32(bytes, 0), 0x04034b50u);
    ASSERT_EQ(Read32(bytes, central), 0x02014b50u);
    if (c.method != 0) {
      Write16(bytes, 8, c.method);
      Write16(bytes, central + 10, c.method);
    }
    Write32(bytes, 22, Read32(bytes, 22) + c.size_surplus);
    Write32(bytes, central + 24, Read32(bytes, central + 24) + c.size_surplus);
    WriteFile(zip, bytes);

    Completion done = ExtractAndWait(zip, dest.path());

    ASSERT_EQ(done.Calls().size(), 1u);
    EXPECT_EQ(done.First().kind, c.kind);
    EXPECT_TRUE(done.First().remove_source);
    EXPECT_EQ(done.First().message, "decompress error: " + std::to_string(c.kind));
    if (!c.log.empty()) {
      EXPECT_EQ(LogCapture::Instance().Count(err, c.log), 1u);
    }
    // A lying size fails like a checksum mismatch, with libzip's code for an inconsistent archive, and
    // its file goes; a read that fails leaves what was written.
    EXPECT_EQ(
        LogCapture::Instance().Count(err, "close file failed, errcode : " + std::to_string(ZIP_ER_INCONS)),
        c.kind == CLOSE_ENTRY_FAILED ? 1u : 0u);
    EXPECT_EQ(fs::exists(dest / "lying.bin"), c.file_kept);
    EXPECT_FALSE(fs::exists(dest / "after.txt"));
  }
}

// The archive with its bytes edited: every occurrence of from (an entry name, in the local header and
// the central directory) becomes to, of the same length; names with bytes libzip's writer refuses.
fs::path EditNames(const fs::path& zip, const std::string& from, const std::string& to) {
  // Equal lengths keep the stored name lengths and the offsets in the archive valid.
  EXPECT_EQ(from.size(), to.size());
  std::string bytes = ReadFile(zip);
  size_t edits = 0;
  // The search resumes behind the replacement, so a new name that contains the old one cannot be
  // matched again.
  for (size_t at = bytes.find(from); at != std::string::npos; at = bytes.find(from, at + to.size())) {
    bytes.replace(at, from.size(), to);
    ++edits;
  }
  EXPECT_EQ(edits, 2u) << "the name is in the local header and in the central directory";
  WriteFile(zip, bytes);
  return zip;
}

// Entries whose names leave the destination or are not UTF-8 are never written; the job ends with
// FILESYSTEM_EXCEPTION. libzip reads a NUL in a name as a space, so the name that is checked is the name
// that is used.
TEST_F(ExtractJobTest, EntriesThatEscapeTheDestinationWriteNothingOutsideIt) {
  const fs::path sandbox = dir_ / "sandbox";
  const fs::path inside = sandbox / "dest";
  const std::string absolute = (sandbox / "abs" / "x").string();
  const std::string outside = "would be written outside the destination folder, not extracted";
  const std::string not_utf8 =
      std::string("file system error, reason : ") +
      std::system_error(std::make_error_code(std::errc::illegal_byte_sequence), "invalid UTF-8 in a path")
          .what();
  struct Case {
    std::string name;     // as the archive stores it
    std::string written;  // as libzip's writer takes it ('#' stands for a NUL), empty when name
    std::string log;
  };
  std::vector<Case> cases;
  for (const std::string& name :
       {std::string("../x"), std::string("/abs/x"), absolute, std::string("a/../../x"), std::string("..\\x"),
        std::string("a\\..\\..\\x"), std::string("a/b/../../../x"), std::string("../"),
        std::string("a/../../")}) {
    cases.push_back({name, "", "Entry " + name + " " + outside});
  }
  // A NUL cannot cut the name short of what the rules check.
  cases.push_back({std::string("a.txt\0/../../x", 14), "a.txt#/../../x", "Entry a.txt /../../x " + outside});
  cases.push_back({std::string("../\0", 4), "../#", "Entry ../  " + outside});
  // Overlong encodings of "..", and a stray byte in a name that climbs out.
  cases.push_back({"\xc0\xae\xc0\xae/x", "", not_utf8});
  cases.push_back({"a/\xc0\xae\xc0\xae/\xc0\xae\xc0\xae/x", "", not_utf8});
  cases.push_back({"../\xff.txt", "", not_utf8});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.log);
    LogCapture::Instance().Clear();
    fs::remove_all(sandbox);
    fs::create_directories(inside);
    fs::path zip = Zip({{"ok.txt", "fine"}, {c.written.empty() ? c.name : c.written, "evil"}}, "slip.zip");
    if (!c.written.empty()) EditNames(zip, c.written, c.name);

    Completion done = ExtractAndWait(zip, inside);

    EXPECT_EQ(done.First().kind, FILESYSTEM_EXCEPTION);
    EXPECT_TRUE(done.First().remove_source);
    EXPECT_EQ(done.First().message, "decompress error: 14");
    EXPECT_EQ(LogCapture::Instance().Count(err, c.log), 1u);
    EXPECT_EQ(ListNames(sandbox), std::vector<std::string>{"dest"});
    EXPECT_EQ(ListNames(inside), std::vector<std::string>{"ok.txt"});
    EXPECT_FALSE(fs::exists("/abs/x"));
  }
}

// Links already in the destination were made by the user: entries land behind them, and they stay links.
TEST_F(ExtractJobTest, SymbolicLinksAlreadyInTheDestinationAreFollowed) {
  const fs::path outside = dir_ / "outside";
  fs::create_directories(outside / "data");
  WriteFile(outside / "target.txt", "an older, longer content");
  fs::create_directory_symlink(outside / "data", dest_ / "linked_dir");
  fs::create_symlink("../outside/target.txt", dest_ / "linked_file.txt");
  // A relative target is resolved from the link's own folder, so ../outside is the sibling of
  // dest_. created.txt does not exist yet: writing through the link has to create it.
  fs::create_symlink("../outside/created.txt", dest_ / "dangling.txt");

  Completion done = ExtractAndWait(Zip({{"linked_dir/", ""},
                                        {"linked_dir/x.txt", "x"},
                                        {"linked_dir/new/deep.txt", "deep"},
                                        {"linked_dir/empty/", ""},
                                        {"linked_file.txt", "new"},
                                        {"dangling.txt", "made behind the link"}},
                                       "link.zip"),
                                   dest_);

  ASSERT_EQ(done.Calls().size(), 1u);
  EXPECT_EQ(done.First().kind, DECOMPRESS_OK);
  EXPECT_EQ(done.First().message, "");
  EXPECT_EQ(ListNames(dest_), (std::vector<std::string>{"dangling.txt", "linked_dir", "linked_file.txt"}));
  for (const char* link : {"linked_dir", "linked_file.txt", "dangling.txt"})
    EXPECT_TRUE(fs::is_symlink(dest_ / link)) << link;
  EXPECT_EQ(ListNames(outside / "data"), (std::vector<std::string>{"empty", "new", "x.txt"}));
  EXPECT_EQ(ReadFile(outside / "data" / "x.txt"), "x");
  EXPECT_EQ(ReadFile(outside / "data" / "new" / "deep.txt"), "deep");
  EXPECT_EQ(ReadFile(outside / "target.txt"), "new");
  EXPECT_EQ(ReadFile(outside / "created.txt"), "made behind the link");
}

// The library never makes a link: an entry that an archiver on Unix stored as one is a plain file here.
TEST_F(ExtractJobTest, EntryStoredAsASymbolicLinkLandsAsAPlainFileHoldingTheLinkText) {
  WriteFile(dir_ / "secret.txt", "secret");
  const std::string absolute = (dir_ / "secret.txt").string();
  std::vector<ZipEntry> entries = {{"to_secret", absolute, false},
                                   {"sub/relative", "../../secret.txt", false},
                                   {"folder_link", "sub", false},
                                   {"after.txt", "after the links"}};
  for (size_t i = 0; i < 3; ++i) entries[i].unix_mode = S_IFLNK | 0777;
  fs::path zip = Zip(entries, "links.zip");
  // The archive really carries the link mode, as unzip on Unix reads it.
  const std::vector<StoredEntry> stored = ReadZipEntries(zip);
  ASSERT_EQ(stored.size(), entries.size());
  EXPECT_EQ(stored[0].opsys, ZIP_OPSYS_UNIX);
  EXPECT_TRUE(S_ISLNK(stored[0].attributes >> 16));

  Completion done = ExtractAndWait(zip, dest_);

  EXPECT_EQ(done.First().kind, DECOMPRESS_OK);
  const std::vector<std::pair<fs::path, std::string>> files = {
      {dest_ / "to_secret", absolute},
      {dest_ / "sub" / "relative", "../../secret.txt"},
      {dest_ / "folder_link", "sub"},
      {dest_ / "after.txt", "after the links"}};
  for (const auto& [file, text] : files) {
    EXPECT_FALSE(fs::is_symlink(file)) << file;
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file))) << file;
    EXPECT_EQ(ReadFile(file), text) << file;
  }
  EXPECT_EQ(ReadFile(dir_ / "secret.txt"), "secret");
}

// The entry's verdict is read first: a checksum mismatch decides the report even when the file's close
// failed too. A file whose bytes are wrong or whose write failed (its close reported the failure) is
// deleted, behind a link too.
TEST_F(ExtractJobTest, EntryVerdictDecidesOverFileCloseAndAnUnfinishedFileIsDeleted) {
  const fs::path outside = dir_ / "outside";
  fs::create_directories(outside);
  struct Case {
    std::string what;
    bool bad_checksum;
    bool close_fails;
    bool through_link;
    DecompressErr kind;
    bool kept;
  };
  const std::vector<Case> cases = {
      {"both closes fail", true, true, false, CLOSE_ENTRY_FAILED, false},
      {"both closes fail, file behind a link", true, true, true, CLOSE_ENTRY_FAILED, false},
      {"only the checksum is wrong", true, false, false, CLOSE_ENTRY_FAILED, false},
      {"only the checksum is wrong, file behind a link", true, false, true, CLOSE_ENTRY_FAILED, false},
      {"only the file's close fails", false, true, false, WRITE_FILE_FAILED, false},
      {"only the file's close fails, file behind a link", false, true, true, WRITE_FILE_FAILED, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LogCapture::Instance().Clear();
    fs::remove_all(dest_);
    fs::remove_all(outside);
    fs::create_directories(dest_);
    fs::create_directories(outside);
    fs::path written = fs::canonical(dest_) / "bad.txt";
    if (c.through_link) {
      written = fs::canonical(outside) / "real.txt";
      WriteFile(written, "old");
      fs::create_symlink(written, dest_ / "bad.txt");
    }
    std::optional<uint32_t> crc;
    if (c.bad_checksum) crc = 0x12345678u;
    fs::path zip = Zip({{"first.txt", "first"}, {"bad.txt", "payload", false, crc}, {"third.txt", "third"}});

    std::optional<CloseFailure> fault;
    if (c.close_fails) fault.emplace(written);
    Completion done = ExtractAndWait(zip, dest_);
    const int failed_closes = fault ? fault->Failures() : 0;
    fault.reset();

    ASSERT_EQ(done.Calls().size(), 1u);
    EXPECT_EQ(done.First().kind, c.kind);
    EXPECT_TRUE(done.First().remove_source);
    EXPECT_EQ(done.First().message, "decompress error: " + std::to_string(c.kind));
    EXPECT_EQ(failed_closes, c.close_fails ? 1 : 0);
    EXPECT_EQ(LogCapture::Instance().Count(err, "close file failed, errcode : " + std::to_string(ZIP_ER_CRC)),
              c.bad_checksum ? 1u : 0u);
    EXPECT_EQ(
        LogCapture::Instance().Count(err, "Can not create file in decompress " + std::to_string(EIO) + "."),
        c.close_fails ? 1u : 0u);
    EXPECT_EQ(fs::exists(written), c.kept);
    if (c.kept) {
      EXPECT_EQ(ReadFile(written), "payload");
    }
    if (c.through_link) {
      EXPECT_TRUE(fs::is_symlink(dest_ / "bad.txt"));
    }
    EXPECT_EQ(ReadFile(dest_ / "first.txt"), "first");
    EXPECT_FALSE(fs::exists(dest_ / "third.txt"));
  }
}

TEST_F(ExtractJobTest, FullVolumeReportsDiskFullAndRemovesTheUnfinishedFile) {
  // Taken in the child run, where the tmpfs is already mounted; the return below keeps the child
  // from starting a child of its own.
  if (std::optional<fs::path> mount = ChildMountDir()) {
    const fs::path dest = *mount / "dest";
    fs::create_directory(dest);
    fs::path zip = dir_ / "big.zip";
    // Stored random data keeps 512 KiB as 512 KiB, twice the 256k volume, so big.bin cannot fit,
    // while small.txt goes in first.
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
  // No status means the probe mount was refused, so nothing was tested and the test is skipped,
  // not failed.
  if (!status) GTEST_SKIP() << "a tmpfs in a private mount namespace cannot be mounted here";
  EXPECT_EQ(*status, 0) << "the child run of this test failed (its output is above)";
}

}  // namespace
}  // namespace QZDL::test
