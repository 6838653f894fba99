// QZDL_File on its own: names, types, sizes from disk, the write buffer, checks, retries and the
// unpacking callbacks, with real files in a folder of the build tree.

#include "download/qz_file.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <queue>
#include <thread>

#include "download_test_support.h"
#include "http/test_http_server.h"

namespace QZDL::test {
namespace {

namespace fs = std::filesystem;

// Results that the unpacking callbacks take or report, cast from plain numbers that must stay in
// step with DecompressErr. No test passes kPatchCheckFailed in: QZDL_File reports it by itself
// when a job ended with kOk but its output fails the check.
const DecompressErr kOk = static_cast<DecompressErr>(0);
const DecompressErr kWriteFileFailed = static_cast<DecompressErr>(7);
const DecompressErr kPatchFailed = static_cast<DecompressErr>(11);
const DecompressErr kUserCancel = static_cast<DecompressErr>(12);
const DecompressErr kPatchCheckFailed = static_cast<DecompressErr>(13);

// Whole seconds since the epoch, with the fraction cut off, to match the seconds part of a
// generated download name.
int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Drives QZDL_File directly, without a downloader or a server. A test places files in folder_,
// feeds bytes through WriteData or calls the error and completion callbacks, and then looks at the
// recorded events, the counted bytes and the files left on disk. The observer collects from all
// files that the helpers make, so tests that loop over cases and read events clear it between
// cases.
class QzFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = TestFolder("file");
    observer_ = std::make_shared<RecordingObserver>();
  }

  // The object picks its own download name from the URL, the current second and the id. Two files
  // made here within one second with the same id therefore share one path, so pass another id when
  // a test needs separate files.
  std::shared_ptr<QZDL_File> NewFile(int64_t size, int type = FILE_TYPE_WHOLE,
                                     const std::string& patch_url = "", int32_t id = 7) {
    auto file = std::make_shared<QZDL_File>("http://127.0.0.1/dir/data.bin?sig=1", size, id,
                                            FilePath(folder_.string()), "", patch_url,
                                            FilePath((folder_ / "base.bin").string()), type);
    file->SetObserver(observer_);
    return file;
  }

  // The caller picks the download name and the saved status. Sizes of partial files are read from
  // disk during construction, so the files must be written first.
  std::shared_ptr<QZDL_File> RestoredFile(int64_t size, const std::string& download_path, int type,
                                          int status, const std::string& patch_url = "") {
    auto file = std::make_shared<QZDL_File>("http://127.0.0.1/dir/data.bin", size, 7,
                                            FilePath(folder_.string()), download_path, "", patch_url,
                                            FilePath((folder_ / "base.bin").string()), type, status);
    file->SetObserver(observer_);
    return file;
  }

  // Returns -1 for a missing file, which keeps it apart from an existing empty one with size 0.
  // The error_code overload keeps file_size from throwing.
  static int64_t DiskSize(const FilePath& path) {
    std::error_code ec;
    auto size = fs::file_size(path.ToLongPath(), ec);
    return ec ? -1 : static_cast<int64_t>(size);
  }

  fs::path folder_;
  std::shared_ptr<RecordingObserver> observer_;
};

TEST_F(QzFileTest, DownloadNameIsUrlFileNameSecondsAndIdWithoutQuery) {
  int64_t before = NowSeconds();
  auto file = NewFile(10);
  int64_t after = NowSeconds();
  std::string name = file->GetDownloadPath();
  bool matches = false;
  // The name holds the second in which the file was built, which may be any from before to after.
  // If the clock reads 1700000000, the name is "data.bin_1700000000_7"; the "?sig=1" part is
  // dropped.
  for (int64_t s = before; s <= after; ++s)
    matches = matches || name == "data.bin_" + std::to_string(s) + "_7";
  EXPECT_TRUE(matches) << name;
  EXPECT_EQ(file->GetTempFilePath().ToUtf8(), (folder_ / (name + "_tmp")).string());
  EXPECT_EQ(file->GetFilePath().ToUtf8(), (folder_ / name).string());
}

TEST_F(QzFileTest, SameSecondGivesSameNameAndNextSecondAnother) {
  // The clock is driven: two files in one second, then a second apart.
  platform::FreezeClockForTest(true);
  for (int i = 0; i < 20; ++i) {
    auto a = NewFile(10);
    auto b = NewFile(10);
    // A pair that still falls on two different seconds is thrown away and built again, up to 20
    // times.
    if (a->GetDownloadPath() == b->GetDownloadPath()) break;
    ASSERT_LT(i, 19) << "never two files in one second";
  }
  auto a = NewFile(10);
  // Moves the clock on by exactly one second. URL and id are the same for both files, so only the
  // seconds part can make the names differ.
  platform::AdvanceClockForTest(1000LL * 1000 * 1000);
  auto b = NewFile(10);
  platform::FreezeClockForTest(false);
  EXPECT_NE(a->GetDownloadPath(), b->GetDownloadPath());
}

TEST_F(QzFileTest, PatchTypeNeedsPatchUrl) {
  // Type 1 downloads a patch and so turns into 0 when there is no patch URL, while type 3 is kept
  // without one. Both constructors and SetType follow the same rule.
  struct Case {
    int requested;
    std::string patch_url;
    int expected;
  } cases[] = {
      {1, "", 0}, {1, "http://127.0.0.1/p/x.patch", 1}, {0, "http://127.0.0.1/p/x.patch", 0}, {3, "", 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.requested);
    auto file = NewFile(10, c.requested, c.patch_url);
    EXPECT_EQ(file->GetType(), c.expected);
    auto restored = RestoredFile(10, "r", c.requested, 0, c.patch_url);
    EXPECT_EQ(restored->GetType(), c.expected);
  }
  auto file = NewFile(10, 0, "");
  file->SetType(1);
  EXPECT_EQ(file->GetType(), 0);
  auto patched = NewFile(10, 0, "http://127.0.0.1/p/x.patch?t=1");
  patched->SetType(1);
  EXPECT_EQ(patched->GetType(), 1);
  // The patch name is the URL's file name without the query, plus the id. It has no seconds part,
  // so a file restored later finds the same partial patch. The download URL keeps its query.
  EXPECT_EQ(patched->GetPatchFilePath().ToUtf8(), (folder_ / "x.patch_7").string());
  EXPECT_EQ(patched->GetDownloadUrl(), "http://127.0.0.1/p/x.patch?t=1");
}

TEST_F(QzFileTest, RestoredFileReadsPartialSizesFromDisk) {
  // The name has to be exactly what the object derives from patch URL and id, here "x.patch" and
  // 7, or the partial patch is not found.
  WriteWholeFile(folder_ / "x.patch_7", std::string(1000, 'p'));
  WriteWholeFile(folder_ / "part", std::string(300, 'd'));
  auto file = RestoredFile(5000, "part", 1, 1, "http://127.0.0.1/p/x.patch");
  EXPECT_EQ(file->GetPatchDownloadedSize(), 1000);
  EXPECT_EQ(file->GetDownloadedSize(), 1000);  // patch mode resumes from the patch
  // Patch and whole file keep separate sizes, and GetDownloadedSize follows the current type: 1000
  // for the patch, 300 for the whole file.
  file->SetType(0);
  EXPECT_EQ(file->GetDownloadedSize(), 300);

  auto no_patch = RestoredFile(5000, "none", 1, 0, "http://127.0.0.1/p/other.patch");
  EXPECT_EQ(no_patch->GetPatchDownloadedSize(), 0);
  EXPECT_EQ(no_patch->UpdateDiskSize(), 0);

  // Status 100 marks the file as done, so the full 5000 is reported although "part" holds only 300
  // bytes.
  auto finished = RestoredFile(5000, "part", 0, 100);
  EXPECT_EQ(finished->GetDownloadedSize(), 5000);
}

// WriteData fills a buffer and flushes it only when more bytes arrive than it has room for. With a
// 100-byte buffer, 250 bytes cause two flushes and leave 50 waiting, while exactly 100 bytes stay
// in memory until Close.
TEST_F(QzFileTest, LargeChunkFlushesAsOftenAsNeeded) {
  struct Case {
    int64_t file_size;
    size_t chunk;
    int64_t on_disk_after_write;
  } cases[] = {
      {8 << 20, 5 << 20, 4 << 20},  // 2 MiB buffer: two flushes, 1 MiB left buffered
      {100, 250, 200},              // 100-byte buffer: two flushes, 50 left
      {100, 100, 0},                // exactly fills the buffer: no flush yet
  };
  int32_t id = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.chunk);
    // Each case needs its own id: within one second the names would otherwise be equal, and a case
    // would append to the file of the one before.
    auto file = NewFile(c.file_size, FILE_TYPE_WHOLE, "", id++);
    std::string chunk = MakeContent(c.chunk, 3);
    EXPECT_EQ(file->WriteData(chunk.data(), 1, chunk.size()), chunk.size());
    // Without a flush there may be no file yet, and the -1 from DiskSize is then read as 0 bytes.
    EXPECT_EQ(std::max<int64_t>(DiskSize(file->GetFilePath()), 0), c.on_disk_after_write);
    // Bytes still in the buffer already count as downloaded.
    EXPECT_EQ(file->GetDownloadedSize(), static_cast<int64_t>(c.chunk));
    file->Close();
    EXPECT_TRUE(ReadWholeFile(file->GetFilePath().ToLongPath()) == chunk);
  }
}

TEST_F(QzFileTest, WritesAppendToBytesOnDisk) {
  WriteWholeFile(folder_ / "resume", "0123456789");
  auto file = RestoredFile(20, "resume", 0, 0);
  ASSERT_EQ(file->GetDownloadedSize(), 10);
  std::string rest = "abcdefghij";
  // The arguments follow the curl write callback, item size times item count: 2 * 5 = 10 bytes
  // taken, and the result is in bytes.
  EXPECT_EQ(file->WriteData(rest.data(), 2, 5), 10u);
  // The ten new bytes fit in the buffer, so they reach the disk only here. Reading the file or
  // checking its size before this would miss them.
  file->Close();
  EXPECT_EQ(ReadWholeFile(folder_ / "resume"), "0123456789abcdefghij");
  std::string reason;
  EXPECT_TRUE(file->DownloadCheck(reason)) << reason;
  EXPECT_TRUE(file->Downloaded());
}

// The observer is told only of bytes beyond the highest position counted so far. After 300 patch
// bytes, the whole file adds 0 for its first 200 bytes, 50 on reaching 350 and 650 on reaching
// 1000, so the total ends at the file size and not at 1300.
TEST_F(QzFileTest, PatchBytesGoToPatchFileAndAreNotCountedTwiceAfterFallBack) {
  auto file = NewFile(1000, 1, "http://127.0.0.1/p/x.patch");
  std::string patch(300, 'p');
  file->WriteData(patch.data(), 1, patch.size());
  file->Close();
  EXPECT_EQ(ReadWholeFile(file->GetPatchFilePath().ToLongPath()), patch);
  EXPECT_EQ(observer_->DownloadedBytes(), 300);

  file->SetType(0);
  std::string whole = MakeContent(1000, 9);
  file->WriteData(whole.data(), 1, 200);
  EXPECT_EQ(observer_->DownloadedBytes(), 300);  // inside the 300 bytes already counted
  file->WriteData(whole.data() + 200, 1, 150);
  EXPECT_EQ(observer_->DownloadedBytes(), 350);  // bytes 301-350 count
  file->WriteData(whole.data() + 350, 1, 650);
  EXPECT_EQ(observer_->DownloadedBytes(), 1000);
  file->Close();
  EXPECT_TRUE(ReadWholeFile(file->GetFilePath().ToLongPath()) == whole);
}

TEST_F(QzFileTest, BytesWithoutObserverAreNotCounted) {
  auto file = std::make_shared<QZDL_File>("http://127.0.0.1/a.bin", 100, 1, FilePath(folder_.string()), "",
                                          "", FilePath(), 0);
  std::string chunk(50, 'x');
  EXPECT_EQ(file->WriteData(chunk.data(), 1, 50), 50u);
  // The write itself succeeds and returns the full 50, but without an observer the downloaded size
  // does not move.
  EXPECT_EQ(file->GetDownloadedSize(), 0);
}

// DownloadCheck wants three sizes to agree: the one on disk, the downloaded count and the expected
// size. The steps below break one after the other.
TEST_F(QzFileTest, DownloadCheckReportsMissingAndMismatchedFiles) {
  auto file = NewFile(10);
  std::string reason;
  EXPECT_FALSE(file->DownloadCheck(reason));
  EXPECT_EQ(reason, "Can not find downloaded file.");

  WriteWholeFile(file->GetFilePath().ToLongPath(), std::string(10, 'a'));
  reason.clear();
  // Disk size equals the expected size but downloaded_size_ (0) differs: the text shows two equal numbers.
  EXPECT_FALSE(file->DownloadCheck(reason));
  EXPECT_EQ(reason, "File size not match. Real size in drive is 10. Predicted size is 10");

  // Sets the downloaded count from the file on disk, so all three sizes are now 10.
  file->UpdateDiskSize();
  EXPECT_TRUE(file->DownloadCheck(reason));

  WriteWholeFile(file->GetFilePath().ToLongPath(), std::string(7, 'a'));
  file->UpdateDiskSize();
  EXPECT_FALSE(file->DownloadCheck(reason));
  EXPECT_EQ(reason, "File size not match. Real size in drive is 7. Predicted size is 10");

  auto patch = NewFile(10, 1, "http://127.0.0.1/x.patch");
  EXPECT_TRUE(patch->DownloadCheck(reason));  // a patch is checked after it is applied
}

TEST_F(QzFileTest, DownloadedForDoneStatusesOrCompleteFile) {
  // These two statuses count as done without a look at the disk, where "missing" does not exist.
  for (int status : {99, 100}) {
    auto file = RestoredFile(10, "missing", 0, status);
    EXPECT_TRUE(file->Downloaded());
  }
  auto partial = RestoredFile(10, "missing", 0, 2);
  EXPECT_FALSE(partial->Downloaded());
  WriteWholeFile(folder_ / "complete", std::string(10, 'c'));
  // With status 0 the size on disk decides: 10 of 10 bytes is complete, 9 of 10 is not.
  EXPECT_TRUE(RestoredFile(10, "complete", 0, 0)->Downloaded());
  WriteWholeFile(folder_ / "short", std::string(9, 'c'));
  EXPECT_FALSE(RestoredFile(10, "short", 0, 0)->Downloaded());
}

TEST_F(QzFileTest, PatchedOutputChecks) {
  auto file = NewFile(10, 1, "http://127.0.0.1/x.patch");
  // For type 1 the patched output is expected at GetFilePath with exactly the full size, so a
  // missing file fails just as 9 of 10 bytes do.
  EXPECT_FALSE(file->CheckPatchedSize());
  WriteWholeFile(file->GetFilePath().ToLongPath(), std::string(9, 'o'));
  EXPECT_FALSE(file->CheckPatchedSize());
  WriteWholeFile(file->GetFilePath().ToLongPath(), std::string(10, 'o'));
  EXPECT_TRUE(file->CheckPatchedSize());
  EXPECT_TRUE(file->CheckPatchedFile());
  EXPECT_TRUE(NewFile(10, 0)->CheckPatchedSize());

  // An update file: the temporary output must match md5_ byte for byte.
  auto update = NewFile(3, 3);
  WriteWholeFile(update->GetTempFilePath().ToLongPath(), "abc");
  update->SetMd5("900150983cd24fb0d6963f7d28e17f72");
  EXPECT_TRUE(update->CheckPatchedFile());
  // The same digest in upper case does not match, so SetMd5 must be given lower-case hex digits.
  update->SetMd5("900150983CD24FB0D6963F7D28E17F72");
  EXPECT_FALSE(update->CheckPatchedFile());
  fs::remove(update->GetTempFilePath().ToLongPath());
  EXPECT_FALSE(update->CheckPatchedFile());
}

TEST_F(QzFileTest, ResetForgetsProgressAndDeletesFile) {
  auto file = NewFile(100);
  std::string chunk(40, 'r');
  file->WriteData(chunk.data(), 1, chunk.size());
  // A done status on top of the 40 written bytes shows that Reset clears the status as well as the
  // count.
  file->SetStatus(FILE_STATUS_DOWNLOADED);
  file->Reset();
  EXPECT_EQ(file->GetDownloadedSize(), 0);
  EXPECT_EQ(file->GetStatus(), 0);
  EXPECT_FALSE(fs::exists(file->GetFilePath().ToLongPath()));
  file->Reset();  // nothing on disk: only a warning
  EXPECT_EQ(file->GetDownloadedSize(), 0);
  EXPECT_NE(ReadTestLog().find("Delete file failed with"), std::string::npos);
}

TEST_F(QzFileTest, SecondLiveObserverIsWarnedAboutAndReplacesFirst) {
  auto file = NewFile(10);
  auto second = std::make_shared<RecordingObserver>();
  // NewFile has already attached observer_, and the fixture keeps it alive, so this call replaces
  // a live observer. From here on the bytes go to the new one alone.
  file->SetObserver(second);
  EXPECT_NE(ReadTestLog().find("Observer has already been set!"), std::string::npos);
  std::string chunk(5, 'x');
  file->WriteData(chunk.data(), 1, 5);
  EXPECT_EQ(second->DownloadedBytes(), 5);
  EXPECT_EQ(observer_->DownloadedBytes(), 0);
}

// The first three calls report retries numbered 0, 1 and 2; the fourth passes on the error with
// its code, message and address. It also sets the retry counter back to 0, so the file can be
// started again with a full set of retries.
TEST_F(QzFileTest, RetryableErrorsRetryThreeTimesThenFail) {
  for (int error : {3, 6, 9999}) {
    SCOPED_TRACE(error);
    observer_->Clear();
    auto file = NewFile(10);
    for (int i = 0; i < 4; ++i) file->HandleDownloadErr(error, "m", "1.2.3.4");
    auto events = observer_->Events();
    ASSERT_EQ(events.size(), 4u);
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(events[i].kind, FileEvent::kRetry);
      EXPECT_EQ(events[i].code, i);
    }
    EXPECT_EQ(events[3].kind, FileEvent::kError);
    EXPECT_EQ(events[3].code, error);
    EXPECT_EQ(events[3].message, "m");
    EXPECT_EQ(events[3].remote_ip, "1.2.3.4");
    EXPECT_EQ(file->GetRetryTimes(), 0);
  }
}

// These codes skip the retries. In patch mode they also do not switch to the whole file, so the
// type is still the requested one afterwards.
TEST_F(QzFileTest, FinalErrorsReportAtOnceAlsoInPatchMode) {
  for (int type : {0, 1}) {
    for (int error : {1, 2, 5, 7}) {
      SCOPED_TRACE(std::to_string(type) + "/" + std::to_string(error));
      observer_->Clear();
      auto file = NewFile(10, type, "http://127.0.0.1/x.patch");
      file->HandleDownloadErr(error, "final", "");
      auto events = observer_->Events();
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(events[0].kind, FileEvent::kError);
      EXPECT_EQ(events[0].code, error);
      EXPECT_EQ(file->GetType(), type);
    }
  }
}

TEST_F(QzFileTest, PatchFallsBackToWholeFileAfterThreeRetries) {
  auto file = NewFile(1000, 1, "http://127.0.0.1/x.patch");
  std::string patch(300, 'p');
  file->WriteData(patch.data(), 1, patch.size());
  // Calls one to three retry the patch. The fourth switches to type 0 and reports retry 0 instead
  // of an error, so the whole file starts with a retry count of its own.
  for (int i = 0; i < 4; ++i) file->HandleDownloadErr(3, "timeout", "");
  auto events = observer_->Events();
  ASSERT_EQ(events.size(), 4u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(events[i].code, i);
    EXPECT_EQ(events[i].type_at_report, 1);
  }
  EXPECT_EQ(events[3].kind, FileEvent::kRetry);
  EXPECT_EQ(events[3].code, 0);
  EXPECT_EQ(events[3].type_at_report, 0);
  // After the switch the count is that of the whole file, which has no bytes yet. The 300 patch
  // bytes stay recorded separately.
  EXPECT_EQ(events[3].downloaded_at_report, 0);
  EXPECT_EQ(file->GetPatchDownloadedSize(), 300);
  EXPECT_NE(ReadTestLog().find("Patch file download retry times over limit. Start download full file."),
            std::string::npos);
}

// A file without content gets no WriteData call, so CreateEmptyFile has to do the whole job:
// create the file, set the status and report completion.
TEST_F(QzFileTest, ZeroSizeFileIsCreatedAndCompleted) {
  auto file = NewFile(0);
  file->CreateEmptyFile();
  auto events = observer_->Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, FileEvent::kComplete);
  EXPECT_EQ(file->GetStatus(), FILE_STATUS_DOWNLOADED);
  EXPECT_TRUE(fs::exists(file->GetFilePath().ToLongPath()));
  EXPECT_EQ(DiskSize(file->GetFilePath()), 0);
}

TEST_F(QzFileTest, UncreatableFileFailsWithWriteError) {
  // The folder "no/dir" does not exist and is not created on the way, so opening the file fails
  // with ENOENT. That number ends up in the message, under error code 5.
  auto file = std::make_shared<QZDL_File>("http://127.0.0.1/a.bin", 0, 1,
                                          FilePath((folder_ / "no" / "dir").string()), "", "", FilePath(), 0);
  file->SetObserver(observer_);
  file->CreateEmptyFile();
  auto events = observer_->Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, FileEvent::kError);
  EXPECT_EQ(events[0].code, 5);
  EXPECT_EQ(events[0].message, "Can not create file with " + std::to_string(ENOENT));
}

TEST_F(QzFileTest, PatchCompletionChecksOutputAndCountsWholeFile) {
  auto file = NewFile(1000, 1, "http://127.0.0.1/x.patch");
  std::string patch(300, 'p');
  file->WriteData(patch.data(), 1, patch.size());
  file->Close();
  // Stands for the output of the patch job. It must be in place before OnPatchComplete, which
  // checks its size before it reports success.
  WriteWholeFile(file->GetFilePath().ToLongPath(), std::string(1000, 'n'));
  file->OnPatchComplete(kOk, true, "");
  EXPECT_EQ(observer_->DownloadedBytes(), 1000);  // 300 patch bytes + the 700 the whole file adds
  ASSERT_EQ(observer_->Events().size(), 1u);
  EXPECT_EQ(observer_->Events()[0].kind, FileEvent::kPatchComplete);
}

TEST_F(QzFileTest, PatchWithWrongSizeFailsCheckAndRemovesOutputs) {
  auto file = NewFile(1000, 1, "http://127.0.0.1/x.patch");
  WriteWholeFile(file->GetPatchFilePath().ToLongPath(), "patch");
  WriteWholeFile(file->GetFilePath().ToLongPath(), std::string(999, 'n'));
  // The job claims success, but 999 of 1000 bytes fails the size check and becomes code 13. Output
  // and patch are both deleted, even though the second argument is false.
  file->OnPatchComplete(kOk, false, "msg");
  auto events = observer_->Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, FileEvent::kPatchError);
  EXPECT_EQ(events[0].code, 13);
  EXPECT_FALSE(fs::exists(file->GetFilePath().ToLongPath()));
  EXPECT_FALSE(fs::exists(file->GetPatchFilePath().ToLongPath()));
}

TEST_F(QzFileTest, UpdateFileWithOtherDigestFailsCheckAndKeepsFiles) {
  auto file = NewFile(3, 3);
  file->SetMd5("00000000000000000000000000000000");
  WriteWholeFile(file->GetTempFilePath().ToLongPath(), "abc");
  file->OnPatchComplete(kOk, false, "");
  auto events = observer_->Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].code, static_cast<int>(kPatchCheckFailed));
  // Unlike the output of a type 1 patch, the temporary output of an update file stays after a
  // failed check.
  EXPECT_TRUE(fs::exists(file->GetTempFilePath().ToLongPath()));
}

TEST_F(QzFileTest, FailedUpdatePatchIsDeletedSoTheNextRunFetchesItAgain) {
  // Both a patch that cannot be applied and one whose output has another digest.
  for (DecompressErr error : {kPatchFailed, kOk}) {
    SCOPED_TRACE(static_cast<int>(error));
    observer_->Clear();
    auto file = NewFile(3, 3);
    file->SetMd5("00000000000000000000000000000000");
    // For type 3 the downloaded bytes at GetFilePath are the patch, and its output goes to
    // GetTempFilePath.
    WriteWholeFile(file->GetFilePath().ToLongPath(), "the patch");
    file->UpdateDiskSize();
    ASSERT_EQ(file->GetDownloadedSize(), 9);
    WriteWholeFile(file->GetTempFilePath().ToLongPath(), "abc");
    file->OnPatchComplete(error, false, "");
    ASSERT_EQ(observer_->Events().size(), 1u);
    EXPECT_EQ(observer_->Events()[0].kind, FileEvent::kPatchError);
    EXPECT_FALSE(fs::exists(file->GetFilePath().ToLongPath()));
    // The count drops from 9 to 0 together with the deleted file, so the next run starts at the
    // first byte instead of resuming.
    EXPECT_EQ(file->GetDownloadedSize(), 0);
    EXPECT_FALSE(file->Downloaded());
  }
}

TEST_F(QzFileTest, JobResultsReachTheirSlots) {
  // A cancelled job reports nothing at all. A patch job that could not write its output reports a
  // decompress error, and kPatchFailed gives a patch error. A successful unpack first reports the
  // bytes still missing and then completion.
  struct Case {
    bool patch_job;
    DecompressErr error;
    std::vector<FileEvent::Kind> kinds;
  } cases[] = {
      {true, kPatchFailed, {FileEvent::kPatchError}},
      {true, kUserCancel, {}},
      {true, kWriteFileFailed, {FileEvent::kDecompressError}},
      {false, kOk, {FileEvent::kDecompressed, FileEvent::kDecompressComplete}},
      {false, kUserCancel, {}},
      {false, kWriteFileFailed, {FileEvent::kDecompressError}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.patch_job) + "/" + std::to_string(static_cast<int>(c.error)));
    observer_->Clear();
    auto file = NewFile(1000, 0);
    if (c.patch_job) {
      file->OnPatchComplete(c.error, false, "job message");
    } else {
      file->OnDecompressComplete(c.error, false, "job message");
    }
    auto events = observer_->Events();
    ASSERT_EQ(events.size(), c.kinds.size());
    for (size_t i = 0; i < events.size(); ++i) EXPECT_EQ(events[i].kind, c.kinds[i]);
    // Cancelled jobs leave the list empty, where back() would be undefined. The message is
    // compared only for failures.
    if (!events.empty() && events.back().kind != FileEvent::kDecompressComplete) {
      EXPECT_EQ(events.back().message, "job message");
    }
  }
}

TEST_F(QzFileTest, UnzipFailureDeletesSourceOnlyWhenAsked) {
  for (bool remove_source : {true, false}) {
    auto file = NewFile(10);
    WriteWholeFile(file->GetFilePath().ToLongPath(), "zipdata");
    // The second argument decides whether the source archive goes after the failure, so the file
    // must exist exactly when it was false.
    file->OnDecompressComplete(kWriteFileFailed, remove_source, "");
    EXPECT_EQ(fs::exists(file->GetFilePath().ToLongPath()), !remove_source);
  }
}

TEST_F(QzFileTest, ProgressReportsDeltas) {
  auto file = NewFile(1000);
  // Patch progress is a fraction of the file size, and each report is the difference from the last
  // one: 0.5 of 1000 gives 500, then 0.25 gives 250 - 500 = -250. Listeners must accept negative
  // steps.
  file->OnPatchProgress(0.5f);
  file->OnPatchProgress(0.25f);
  auto events = observer_->Events(FileEvent::kDecompressed);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].bytes, 500);
  EXPECT_EQ(events[1].bytes, -250);

  observer_->Clear();
  auto unzip = NewFile(1000);
  // Unpack progress is an absolute byte count. After 600 bytes, completion reports the other 400,
  // so the steps add up to the file size.
  unzip->OnDecompressProgress(600);
  unzip->OnDecompressComplete(kOk, true, "");
  events = observer_->Events(FileEvent::kDecompressed);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].bytes, 600);
  EXPECT_EQ(events[1].bytes, 400);
}

TEST_F(QzFileTest, UpdateFileInfoKeepsLocalNamesAndType) {
  auto file = NewFile(10, 1, "http://127.0.0.1/p/x.patch");
  std::string name = file->GetDownloadPath();
  // URL, size, id and path are replaced, but the names on disk stay, so bytes already downloaded
  // can still be found. The patch file keeps the old id 7, and type 1 survives although the new
  // patch URL is empty.
  file->UpdateFileInfo("http://127.0.0.1/other/y.bin", 20, 9, "sub/y.bin", "", FilePath("/tmp/base"));
  EXPECT_EQ(file->GetDownloadPath(), name);
  EXPECT_EQ(file->GetType(), 1);
  EXPECT_EQ(file->GetUrl(), "http://127.0.0.1/other/y.bin");
  EXPECT_EQ(file->GetSize(), 20);
  EXPECT_EQ(file->GetFileId(), 9);
  EXPECT_EQ(file->GetPath(), "sub/y.bin");
  EXPECT_EQ(file->GetPatchFilePath().ToUtf8(), (folder_ / "x.patch_7").string());
}

TEST_F(QzFileTest, QueueOrderPutsLargestOnTop) {
  // A priority_queue keeps on top the element that its comparator ranks highest, so Cmp must rank
  // a smaller file below a larger one.
  std::priority_queue<std::shared_ptr<QZDL_File>, std::vector<std::shared_ptr<QZDL_File>>, QZDL_File::Cmp>
      queue;
  for (int64_t size : {5, 50, 1, 20}) queue.push(NewFile(size));
  std::vector<int64_t> order;
  while (!queue.empty()) {
    order.push_back(queue.top()->GetSize());
    queue.pop();
  }
  EXPECT_EQ(order, (std::vector<int64_t>{50, 20, 5, 1}));
}

TEST_F(QzFileTest, CopyKeepsDescriptionWithoutObserver) {
  auto file = NewFile(100, 1, "http://127.0.0.1/x.patch");
  file->SetMd5("abc");
  // The copy has the same download name as the original, so both point at one file on disk. The
  // observer is not taken over, and bytes written through the copy are not counted by the
  // original's observer.
  auto copy = std::make_shared<QZDL_File>(*file);
  EXPECT_EQ(copy->GetDownloadPath(), file->GetDownloadPath());
  EXPECT_EQ(copy->GetType(), 1);
  EXPECT_EQ(copy->GetMd5(), "abc");
  std::string chunk(10, 'c');
  copy->WriteData(chunk.data(), 1, 10);
  EXPECT_EQ(observer_->DownloadedBytes(), 0);
}

}  // namespace
}  // namespace QZDL::test
