// HttpDownloader against the in-process test server on 127.0.0.1: resume, status and error mapping,
// retries, the patch fall back, admissions, removal, the speed limit and the proxy switch.

#include "download/http_downloader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>

#include "download_test_support.h"
#include "http/test_http_server.h"
#include "http/test_process.h"

namespace QZDL::test {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Drives a real HttpDownloader against a local server and checks both ends: what the observer was
// told and what the server recorded. Each test builds its file with NewFile or RestoredFile, which
// attach the shared observer, and then usually hands it to Fetch, which plays the task's part
// until a final report. GoogleTest builds a new fixture for each test, so server, observer and
// file ids start afresh, but inside one test the recorded events and counts add up until Clear is
// called.
class HttpDownloaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = TestFolder("http");
    observer_ = std::make_shared<RecordingObserver>();
    downloader_ = std::make_unique<HttpDownloader>();
  }
  // Destroys the downloader while the observer and the server are still members of a living
  // fixture, so a transfer that is still open at the end of a test has both to talk to.
  void TearDown() override { downloader_.reset(); }

  // Makes a file that starts from nothing, with no download path given. Each call uses up one id,
  // and type decides whether url or patch_url is fetched first.
  std::shared_ptr<QZDL_File> NewFile(const std::string& url, int64_t size, const std::string& patch_url = "",
                                     int type = FILE_TYPE_WHOLE) {
    auto file = std::make_shared<QZDL_File>(url, size, next_id_++, FilePath(folder_.string()), "", patch_url,
                                            FilePath((folder_ / "base").string()), type);
    file->SetObserver(observer_);
    return file;
  }

  // Makes a file that picks up an earlier download under a known download_path. A test must write
  // the partial file before calling this, because the file takes its starting size from disk. In
  // patch mode the id is part of the partial file's name, so such a test reads next_id_ before the
  // call, which then increments it.
  std::shared_ptr<QZDL_File> RestoredFile(const std::string& url, int64_t size,
                                          const std::string& download_path, const std::string& patch_url = "",
                                          int type = FILE_TYPE_WHOLE) {
    auto file = std::make_shared<QZDL_File>(url, size, next_id_++, FilePath(folder_.string()), download_path,
                                            "", patch_url, FilePath((folder_ / "base").string()), type, 0);
    file->SetObserver(observer_);
    return file;
  }

  // Keeps one entry per request in the order received, so a single comparison checks the number of
  // requests as well as where each one started.
  static std::vector<std::string> Ranges(const std::vector<RecordedRequest>& requests) {
    std::vector<std::string> ranges;
    for (const RecordedRequest& r : requests) ranges.push_back(r.range);
    return ranges;
  }

  TestHttpServer server_;
  fs::path folder_;
  std::shared_ptr<RecordingObserver> observer_;
  std::unique_ptr<HttpDownloader> downloader_;
  // Ids count up from 1 within a test; tests that predict a patch file's name rely on the next
  // file taking exactly this value.
  int32_t next_id_ = 1;
};

TEST_F(HttpDownloaderTest, CompletesWholeFile) {
  const std::string content = MakeContent(300000, 1);
  server_.AddFile("/whole.bin", content);
  auto file = NewFile(server_.Url("/whole.bin"), content.size());
  FetchResult result = Fetch(*downloader_, file, *observer_);
  ASSERT_TRUE(result.finished);
  EXPECT_TRUE(result.completed) << result.error << " " << result.message;
  EXPECT_TRUE(result.retries.empty());
  EXPECT_TRUE(ReadWholeFile(file->GetFilePath().ToLongPath()) == content);
  // The observer is told about increments, so their sum has to equal the size with nothing counted
  // twice.
  EXPECT_EQ(observer_->DownloadedBytes(), static_cast<int64_t>(content.size()));
  EXPECT_EQ(file->GetStatus(), FILE_STATUS_DOWNLOADED);
  EXPECT_EQ(file->GetRemoteIp(), "127.0.0.1");
  EXPECT_EQ(Ranges(server_.Requests("/whole.bin")), std::vector<std::string>{""});
  std::string reason;
  EXPECT_TRUE(file->DownloadCheck(reason)) << reason;
}

TEST_F(HttpDownloaderTest, ResumesFromBytesOnDisk) {
  const std::string content = MakeContent(200000, 2);
  server_.AddFile("/resume.bin", content);
  WriteWholeFile(folder_ / "resume.bin_part", content.substr(0, 1000));
  auto file = RestoredFile(server_.Url("/resume.bin"), content.size(), "resume.bin_part");
  ASSERT_EQ(file->GetDownloadedSize(), 1000);
  FetchResult result = Fetch(*downloader_, file, *observer_);
  ASSERT_TRUE(result.completed) << result.error << " " << result.message;
  EXPECT_EQ(Ranges(server_.Requests("/resume.bin")), std::vector<std::string>{"bytes=1000-"});
  EXPECT_TRUE(ReadWholeFile(folder_ / "resume.bin_part") == content);
  // Only newly received bytes are reported: 200000 in all less the 1000 already on disk makes
  // 199000.
  EXPECT_EQ(observer_->DownloadedBytes(), static_cast<int64_t>(content.size()) - 1000);
}

TEST_F(HttpDownloaderTest, PatchModeFetchesPatchUrlFromPatchFileSize) {
  const std::string patch = MakeContent(50000, 3);
  server_.AddFile("/p/data.patch", patch);
  server_.AddFile("/f/data.bin", MakeContent(90000, 4));
  // The restored file reads the size of its patch file, named after the patch URL and the file id.
  WriteWholeFile(folder_ / ("data.patch_" + std::to_string(next_id_)), patch.substr(0, 300));
  auto file =
      RestoredFile(server_.Url("/f/data.bin"), 90000, "data.bin_1_1", server_.Url("/p/data.patch?sig=2"), 1);
  ASSERT_EQ(file->GetDownloadedSize(), 300);
  FetchResult result = Fetch(*downloader_, file, *observer_);
  ASSERT_TRUE(result.completed) << result.error << " " << result.message;
  EXPECT_EQ(Ranges(server_.Requests("/p/data.patch")), std::vector<std::string>{"bytes=300-"});
  // With a patch that succeeds, the whole file's URL is not touched at all; it is only the fall
  // back.
  EXPECT_TRUE(server_.Requests("/f/data.bin").empty());
  EXPECT_TRUE(ReadWholeFile(file->GetPatchFilePath().ToLongPath()) == patch);
  EXPECT_EQ(file->GetPatchDownloadedSize(), static_cast<int64_t>(patch.size()));
}

// An unwanted status ends the file at the first answer, with no retry, because asking again is not
// expected to help. 403 has its own error code, while 302, 404 and 500 share one. Both file types
// are run to show that the patch URL follows the same rule.
TEST_F(HttpDownloaderTest, UnwantedStatusesAreFinalAtOnce) {
  struct Case {
    int status;
    int error;
  } cases[] = {{302, 2}, {403, 7}, {404, 2}, {500, 2}};
  for (int type : {0, 1}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::to_string(type) + "/" + std::to_string(c.status));
      const std::string path = "/status/" + std::to_string(type) + "/" + std::to_string(c.status);
      server_.AddFile(path, MakeContent(1000, 5), Fault{.status = c.status});
      auto file = type == 0 ? NewFile(server_.Url(path), 1000)
                            : NewFile(server_.Url("/unused.bin"), 1000, server_.Url(path), 1);
      FetchResult result = Fetch(*downloader_, file, *observer_);
      ASSERT_TRUE(result.finished);
      EXPECT_FALSE(result.completed);
      EXPECT_EQ(result.error, c.error);
      EXPECT_EQ(result.message, "Maybe file invalid, curl status code: " + std::to_string(c.status));
      EXPECT_TRUE(result.retries.empty());
      EXPECT_EQ(server_.Requests(path).size(), 1u);
      // A status error does not trigger the fall back: a patch file stays a patch file. Only
      // broken transfers that use up their retries switch it to the whole file.
      EXPECT_EQ(file->GetType(), type);
      // The observer is not cleared between cases, so the error of the current case is the last
      // one in the list.
      auto errors = observer_->Events(FileEvent::kError);
      ASSERT_FALSE(errors.empty());
      EXPECT_EQ(errors.back().remote_ip, "127.0.0.1");
    }
  }
}

// The server cuts every answer after 1000 of 10000 bytes, so no attempt can finish. The first
// attempt and three retries make four requests, and they move forward from 0 to 1000, 2000 and
// 3000. Progress does not earn more retries: the fourth failure is final although each attempt
// brought new bytes.
TEST_F(HttpDownloaderTest, DroppedConnectionIsRetriedThreeTimesThenFinal) {
  server_.AddFile("/drop.bin", MakeContent(10000, 6), Fault{.drop_after_bytes = 1000});
  auto file = NewFile(server_.Url("/drop.bin"), 10000);
  FetchResult result = Fetch(*downloader_, file, *observer_);
  ASSERT_TRUE(result.finished);
  EXPECT_FALSE(result.completed);
  // OnRetry passes the number of retries used before this one, so the values run from 0 to 2 and
  // not from 1 to 3.
  EXPECT_EQ(result.retries, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(result.error, 9999);
  EXPECT_EQ(result.message, "curl error code: 18");
  // Each attempt resumes from the bytes the one before left on disk.
  EXPECT_EQ(Ranges(server_.Requests("/drop.bin")),
            (std::vector<std::string>{"", "bytes=1000-", "bytes=2000-", "bytes=3000-"}));
  // The counter is back at zero after the final error, so the same file object could be added
  // again with its full set of retries.
  EXPECT_EQ(file->GetRetryTimes(), 0);
}

// The fault applies to one request only. The first answer leaves 40000 bytes, and the retry asks
// for the remaining 60000 and completes.
TEST_F(HttpDownloaderTest, DroppedConnectionResumesAndCompletesOnRetry) {
  const std::string content = MakeContent(100000, 7);
  server_.AddFile("/once.bin", content, Fault{.drop_after_bytes = 40000, .times = 1});
  auto file = NewFile(server_.Url("/once.bin"), content.size());
  FetchResult result = Fetch(*downloader_, file, *observer_);
  ASSERT_TRUE(result.completed) << result.error << " " << result.message;
  EXPECT_EQ(result.retries, std::vector<int>{0});
  EXPECT_EQ(Ranges(server_.Requests("/once.bin")), (std::vector<std::string>{"", "bytes=40000-"}));
  EXPECT_TRUE(ReadWholeFile(file->GetFilePath().ToLongPath()) == content);
  // 40000 bytes from the first attempt and 60000 from the second add up to the size, so the resume
  // counts no byte again.
  EXPECT_EQ(observer_->DownloadedBytes(), static_cast<int64_t>(content.size()));
}

// A connection that is refused brings no status and no bytes, yet it goes through the same three
// retries as a transfer that breaks off midway. Code 7 is libcurl's failure to connect.
TEST_F(HttpDownloaderTest, RefusedConnectIsRetriedThreeTimesThenFinal) {
  const RefusingPort refusing;
  ASSERT_GT(refusing.port(), 0);
  auto file = NewFile("http://127.0.0.1:" + std::to_string(refusing.port()) + "/x.bin", 1000);
  FetchResult result = Fetch(*downloader_, file, *observer_);
  ASSERT_TRUE(result.finished);
  EXPECT_EQ(result.retries, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(result.error, 9999);
  EXPECT_EQ(result.message, "curl error code: 7");
}

// Checks the mapping directly, since several of these failures are hard to bring about with a
// server. The last entries show that codes without a kind of their own all become
// DOWNLOAD_ERR_OTHER.
TEST(HttpDownloaderErrorTest, CurlFailuresMapToTheirKinds) {
  const std::vector<std::pair<CURLcode, int>> cases = {
      {CURLE_URL_MALFORMAT, DOWNLOAD_ERR_INVALID},   {CURLE_WRITE_ERROR, DOWNLOAD_ERR_WRITE_FAILED},
      {CURLE_OUT_OF_MEMORY, DOWNLOAD_ERR_DISK_FULL}, {CURLE_OPERATION_TIMEDOUT, DOWNLOAD_ERR_TIMEOUT},
      {CURLE_COULDNT_CONNECT, DOWNLOAD_ERR_OTHER},   {CURLE_PARTIAL_FILE, DOWNLOAD_ERR_OTHER},
      {CURLE_RANGE_ERROR, DOWNLOAD_ERR_OTHER},       {CURLE_RECV_ERROR, DOWNLOAD_ERR_OTHER},
  };
  for (const auto& [code, kind] : cases) EXPECT_EQ(HttpDownloader::MapCurlError(code), kind) << code;
}

TEST_F(HttpDownloaderTest, MalformedUrlIsFinalAtOnce) {
  // A port beyond 65535 is a URL curl cannot use; nothing is sent.
  auto file = NewFile("http://127.0.0.1:99999/x.bin", 1000);
  FetchResult result = Fetch(*downloader_, file, *observer_);
  ASSERT_TRUE(result.finished);
  EXPECT_FALSE(result.completed);
  EXPECT_EQ(result.error, DOWNLOAD_ERR_INVALID);
  EXPECT_EQ(result.message, "curl error code: 3");
  // Unlike a refused or timed-out connect, a malformed URL would fail the same way each time, so
  // no retry is spent on it.
  EXPECT_TRUE(result.retries.empty());
}

TEST_F(HttpDownloaderTest, ConnectTimeOutIsRetriedThreeTimesThenFinal) {
  // Lives until the end of the test so that all four attempts meet the same silent port.
  const UnansweringPort unanswering;
  ASSERT_GT(unanswering.port(), 0);
  // Four attempts have to run into the time-out, so it is cut to 200 ms, which keeps the waiting
  // to about 0.8 s plus the time between attempts.
  HttpDownloader::SetConnectTimeoutForTest(200);
  auto file = NewFile("http://127.0.0.1:" + std::to_string(unanswering.port()) + "/x.bin", 1000);
  FetchResult result = Fetch(*downloader_, file, *observer_);
  // The setter is static and its value outlives this fixture. The default is put back before the
  // first assertion that can leave the test, so a failure here does not shorten the time-out of
  // later tests.
  HttpDownloader::SetConnectTimeoutForTest(CONNECT_TIMEOUT_MS);
  ASSERT_TRUE(result.finished);
  EXPECT_FALSE(result.completed);
  EXPECT_EQ(result.retries, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(result.error, DOWNLOAD_ERR_TIMEOUT);
  EXPECT_EQ(result.message, "curl error code: 28");
}

// A server may answer a resume with the whole body. Appending that body to the partial file would
// give a file of wrong content and size, so the downloader must drop what it has and fetch again
// without a range. Both forms of such an answer are tried for both file types.
TEST_F(HttpDownloaderTest, ServerIgnoringRangeOnAResumeStartsTheFileOver) {
  const std::string content = MakeContent(200000, 12);
  // A whole body answers the range: with 200, or with 206 and a Content-Range from byte 0.
  const std::vector<std::pair<std::string, Fault>> answers = {{"norange", Fault{.ignore_range = true}},
                                                              {"fromzero", Fault{.range_from_start = true}}};
  for (const auto& [name, fault] : answers) {
    server_.AddFile("/" + name + ".bin", content, fault);
    server_.AddFile("/" + name + ".patch", content, fault);
  }
  for (const auto& [name, fault] : answers) {
    for (int type : {FILE_TYPE_WHOLE, FILE_TYPE_PATCH}) {
      SCOPED_TRACE(name + " " + std::to_string(type));
      // The counts and events below are exact, so each pass has to start with an empty record.
      observer_->Clear();
      const std::string route = type == FILE_TYPE_WHOLE ? "/" + name + ".bin" : "/" + name + ".patch";
      const int32_t id = next_id_;
      // A restored patch file reads the size of its patch file, named after the patch URL and the file id.
      const fs::path partial =
          folder_ / (type == FILE_TYPE_WHOLE ? name + ".bin_part" : name + ".patch_" + std::to_string(id));
      // The partial content is wrong on purpose. If any of it survived the start over, the
      // comparison with content below would fail, which a correct prefix would not show.
      WriteWholeFile(partial, "these bytes are not the file's first ones");
      auto file =
          type == FILE_TYPE_WHOLE
              ? RestoredFile(server_.Url(route), content.size(), name + ".bin_part")
              : RestoredFile(server_.Url("/unused.bin"), 300000, name + ".bin_1_1", server_.Url(route), 1);
      // Read before the fetch, because the start over resets it; the expected range and the byte
      // count below both need the old value.
      const int64_t on_disk = file->GetDownloadedSize();
      ASSERT_GT(on_disk, 0);
      FetchResult result = Fetch(*downloader_, file, *observer_);
      ASSERT_TRUE(result.completed) << result.error << " " << result.message;
      // The whole body that answered the range is not appended: the file is fetched again from byte 0,
      // once, without spending a retry.
      EXPECT_EQ(result.retries, std::vector<int>{0});
      auto retries = observer_->Events(FileEvent::kRetry);
      ASSERT_EQ(retries.size(), 1u);
      // The partial bytes are already gone when the retry is reported, so whoever adds the file
      // again starts it from byte 0.
      EXPECT_EQ(retries[0].downloaded_at_report, 0);
      EXPECT_EQ(Ranges(server_.Requests(route)),
                (std::vector<std::string>{"bytes=" + std::to_string(on_disk) + "-", ""}));
      EXPECT_TRUE(ReadWholeFile(partial) == content);
      // Starting over is not a failure of the patch, so a patch file does not fall back to the
      // whole file.
      EXPECT_EQ(file->GetType(), type);
      // The dropped bytes are taken back from the count: it ends at the file's size.
      EXPECT_EQ(on_disk + observer_->DownloadedBytes(), static_cast<int64_t>(content.size()));
    }
  }
}

// libcurl fails a range request answered with an error status and a body with the same range error as
// one answered whole. The bytes on disk stay; the status is reported as without a range, and the next
// resume continues after those bytes.
TEST_F(HttpDownloaderTest, AnErrorAnswerToAResumeKeepsTheBytesOnDisk) {
  const std::string content = MakeContent(200000, 15);
  constexpr size_t ON_DISK = 50000;
  struct Case {
    int status;
    int error;
  } cases[] = {{302, 2}, {403, 7}, {404, 2}, {500, 2}, {503, 2}};
  for (int type : {FILE_TYPE_WHOLE, FILE_TYPE_PATCH}) {
    for (const Case& c : cases) {
      // Every combination gets its own route and partial file, so requests and bytes from one case
      // cannot be mistaken for those of another.
      SCOPED_TRACE(std::to_string(type) + "/" + std::to_string(c.status));
      observer_->Clear();
      const std::string name = "kept" + std::to_string(type) + "_" + std::to_string(c.status) + ".bin";
      server_.AddFile("/" + name, content, Fault{.status = c.status});
      // Taken before RestoredFile uses the id, since the patch file's name on disk ends with it.
      const int32_t id = next_id_;
      const fs::path partial =
          folder_ / (type == FILE_TYPE_WHOLE ? name + "_part" : name + "_" + std::to_string(id));
      WriteWholeFile(partial, content.substr(0, ON_DISK));
      auto file = type == FILE_TYPE_WHOLE
                      ? RestoredFile(server_.Url("/" + name), content.size(), name + "_part")
                      : RestoredFile(server_.Url("/unused.bin"), 300000, "unused.bin_1_1",
                                     server_.Url("/" + name), 1);
      ASSERT_EQ(file->GetDownloadedSize(), static_cast<int64_t>(ON_DISK));
      const std::string range = "bytes=" + std::to_string(ON_DISK) + "-";

      FetchResult result = Fetch(*downloader_, file, *observer_);
      ASSERT_TRUE(result.finished);
      EXPECT_FALSE(result.completed);
      EXPECT_EQ(result.error, c.error);
      EXPECT_EQ(result.message, "Maybe file invalid, curl status code: " + std::to_string(c.status));
      // This separates an error answer from a whole body: here there is no start over and no
      // retry, although libcurl reports the same failure for both.
      EXPECT_TRUE(result.retries.empty());
      EXPECT_EQ(Ranges(server_.Requests("/" + name)), std::vector<std::string>{range});
      EXPECT_TRUE(ReadWholeFile(partial) == content.substr(0, ON_DISK)) << "the bytes on disk are kept";
      EXPECT_EQ(file->GetDownloadedSize(), static_cast<int64_t>(ON_DISK));
      EXPECT_EQ(file->GetType(), type);

      // The server is well again: the resume continues after the kept bytes.
      server_.SetFault("/" + name, Fault{});
      observer_->Clear();
      // The same file object is added a second time. Fetch removed it after the final error, and
      // its size on disk still stands, so it can go on from there.
      result = Fetch(*downloader_, file, *observer_);
      ASSERT_TRUE(result.completed) << result.error << " " << result.message;
      // Both requests ask for the same range, which shows that the error answer's body was neither
      // appended nor counted.
      EXPECT_EQ(Ranges(server_.Requests("/" + name)), (std::vector<std::string>{range, range}));
      EXPECT_TRUE(ReadWholeFile(partial) == content);
    }
  }
}

// Tests the choice behind the two tests above without a server. 200 and 206 mean that a whole body
// came, so the bytes on disk must go; statuses from 300 up are HTTP errors and the bytes stay. The
// edge lies between 299 and 300, and 0, libcurl's value when no status was received, belongs to
// neither group.
TEST(HttpDownloaderErrorTest, TheStatusDecidesWhatARefusedRangeAnswerMeans) {
  using Answer = HttpDownloader::RangeAnswer;
  const std::vector<std::pair<long, Answer>> cases = {
      {200, Answer::kWholeBody}, {206, Answer::kWholeBody}, {300, Answer::kHttpError},
      {302, Answer::kHttpError}, {403, Answer::kHttpError}, {404, Answer::kHttpError},
      {416, Answer::kHttpError}, {503, Answer::kHttpError}, {0, Answer::kOther},
      {204, Answer::kOther},     {299, Answer::kOther},
  };
  for (const auto& [status, answer] : cases)
    EXPECT_EQ(HttpDownloader::ClassifyRangeAnswer(status), answer) << status;
}

TEST_F(HttpDownloaderTest, StartOverThatCannotDropTheBytesIsAFinalWriteError) {
  server_.AddFile("/norange-kept.bin", MakeContent(20000, 14), Fault{.ignore_range = true});
  WriteWholeFile(folder_ / "kept_part", "partial");
  auto file = RestoredFile(server_.Url("/norange-kept.bin"), 20000, "kept_part");
  // The 7 bytes of "partial" must be counted before the file is swapped below; without them no
  // range would be sent and no start over would come.
  ASSERT_EQ(file->GetDownloadedSize(), 7);
  // Something that cannot be removed now stands where the partial file was: a folder with a file in it.
  fs::remove(folder_ / "kept_part");
  fs::create_directory(folder_ / "kept_part");
  WriteWholeFile(folder_ / "kept_part" / "x", "x");
  FetchResult result = Fetch(*downloader_, file, *observer_);
  ASSERT_TRUE(result.finished);
  EXPECT_FALSE(result.completed);
  EXPECT_TRUE(result.retries.empty());
  // The failed removal decides the outcome: going on would mix old bytes with new ones, so the
  // file ends as a write error and is not queued again. ENOTEMPTY is the system's answer to
  // removing a folder that still has something in it.
  EXPECT_EQ(result.error, DOWNLOAD_ERR_WRITE_FAILED);
  EXPECT_EQ(result.message, "io failure with system error " + std::to_string(ENOTEMPTY));
  EXPECT_EQ(server_.Requests("/norange-kept.bin").size(), 1u);
}

TEST_F(HttpDownloaderTest, StartingOverIsNoRetryAndFailuresStillEndTheFile) {
  // Every answer ignores the range and breaks off after 1000 bytes: each attempt starts over once, and
  // the fourth broken transfer is final as without the start overs.
  server_.AddFile("/norange-drop.bin", MakeContent(10000, 13),
                  Fault{.drop_after_bytes = 1000, .ignore_range = true});
  auto file = NewFile(server_.Url("/norange-drop.bin"), 10000);
  FetchResult result = Fetch(*downloader_, file, *observer_);
  ASSERT_TRUE(result.finished);
  EXPECT_FALSE(result.completed);
  // The list mixes two kinds of report. The first, third and fifth values, 0, 1 and 2, are real
  // retries after a broken transfer; the 0 after each of them is the start over that follows when
  // the resume is answered whole. A start over neither raises nor resets the count, so the fourth
  // broken transfer is final.
  EXPECT_EQ(result.retries, (std::vector<int>{0, 0, 1, 0, 2, 0}));
  EXPECT_EQ(result.error, 9999);
  EXPECT_EQ(result.message, "curl error code: 18");
  EXPECT_EQ(Ranges(server_.Requests("/norange-drop.bin")),
            (std::vector<std::string>{"", "bytes=1000-", "", "bytes=1000-", "", "bytes=1000-", ""}));
  // Each broken transfer adds 1000 and each start over takes 1000 back. Four of the first and
  // three of the second leave 1000.
  EXPECT_EQ(observer_->DownloadedBytes(), 1000);
}

// The patch breaks off after 100 bytes on each of four attempts. The fourth failure, which would
// be final for a whole file, turns the file into one of type 0 and reports one more retry with the
// count back at 0.
TEST_F(HttpDownloaderTest, FailingPatchFallsBackToWholeFile) {
  const std::string content = MakeContent(120000, 8);
  server_.AddFile("/fb/data.bin", content);
  server_.AddFile("/fb/data.patch", MakeContent(5000, 9), Fault{.drop_after_bytes = 100});
  auto file = NewFile(server_.Url("/fb/data.bin"), content.size(), server_.Url("/fb/data.patch"), 1);
  FetchResult result = Fetch(*downloader_, file, *observer_);
  ASSERT_TRUE(result.completed) << result.error << " " << result.message;
  EXPECT_EQ(result.retries, (std::vector<int>{0, 1, 2, 0}));
  auto retries = observer_->Events(FileEvent::kRetry);
  ASSERT_EQ(retries.size(), 4u);
  // The type is recorded at the time of the report: the third retry is still for the patch, and
  // the fourth already belongs to the whole file.
  EXPECT_EQ(retries[2].type_at_report, 1);
  EXPECT_EQ(retries[3].type_at_report, 0);
  EXPECT_EQ(file->GetType(), 0);
  EXPECT_EQ(server_.Requests("/fb/data.patch").size(), 4u);
  EXPECT_EQ(Ranges(server_.Requests("/fb/data.bin")), std::vector<std::string>{""});
  EXPECT_TRUE(ReadWholeFile(file->GetFilePath().ToLongPath()) == content);
  // The 400 patch bytes already counted are not counted again for the whole file.
  EXPECT_EQ(observer_->DownloadedBytes(), static_cast<int64_t>(content.size()));
}

TEST_F(HttpDownloaderTest, UnwritableLocalFileIsFinalWriteError) {
  // The task folder is a regular file, so the download file cannot be opened (ENOTDIR).
  WriteWholeFile(folder_ / "not-a-folder", "x");
  struct Case {
    const char* name;
    int64_t size;  // below the buffer size the first write to disk comes at completion
  } cases[] = {{"flushed at completion", 5000}, {"flushed while receiving", 3000000}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = "/unwritable" + std::to_string(n++) + ".bin";
    server_.AddFile(path, MakeContent(c.size, 60));
    // Built by hand because the fixture's helpers always use folder_, while this file needs a
    // folder that cannot exist.
    auto file = std::make_shared<QZDL_File>(server_.Url(path), c.size, 1,
                                            FilePath((folder_ / "not-a-folder" / "task").string()), "", "",
                                            FilePath(), 0);
    file->SetObserver(observer_);
    // One round is enough, since a write error must be final at once.
    FetchResult result = Fetch(*downloader_, file, *observer_, seconds(60), 1);
    ASSERT_TRUE(result.finished);
    EXPECT_FALSE(result.completed);
    EXPECT_EQ(result.error, 5);
    EXPECT_EQ(result.message, "io failure with system error " + std::to_string(ENOTDIR));
    EXPECT_TRUE(result.retries.empty());
    // curl ends the failed transfer with its own write error; the file still reports only once.
    ASSERT_TRUE(DrainDownloadThread(*downloader_));
    // The observer is not cleared between the cases, and n has already been increased, so it
    // equals the number of errors expected so far. A second report for either file would make the
    // count too high.
    EXPECT_EQ(observer_->Events(FileEvent::kError).size(), static_cast<size_t>(n));
  }
}

// Nothing has to be transferred, so the file completes inside AddDownloadFile itself: the event is
// checked right after the call, with no wait. The empty file is still created on disk for whoever
// opens it next.
TEST_F(HttpDownloaderTest, ZeroSizeFileCompletesWithoutTransferOrAdmission) {
  auto file = NewFile(server_.Url("/empty.bin"), 0);
  EXPECT_TRUE(downloader_->AddDownloadFile(file));
  auto events = observer_->Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, FileEvent::kComplete);
  EXPECT_EQ(downloader_->GetLimiter()->GetCount(), 0);
  EXPECT_TRUE(fs::exists(file->GetFilePath().ToLongPath()));
  // Removing a file that never took an admission must not give one back, or the count would fall
  // below zero.
  downloader_->RemoveDownloadFile(file);
  EXPECT_EQ(downloader_->GetLimiter()->GetCount(), 0);
  EXPECT_TRUE(server_.Requests().empty());
}

// Two files of 3000000 bytes use up what the limiter lets in, so even a file of 10000 bytes is
// refused. Size matters here, not only the number: the next test gets three files of 200000 bytes
// in at once. The stalls keep the big files running while the counts are checked.
TEST_F(HttpDownloaderTest, AdmissionsAreTakenAndGivenBack) {
  server_.AddFile("/big1.bin", MakeContent(3000000, 10), Fault{.stall_ms = 60000});
  server_.AddFile("/big2.bin", MakeContent(3000000, 11), Fault{.stall_ms = 60000});
  server_.AddFile("/small.bin", MakeContent(10000, 12));
  auto big1 = NewFile(server_.Url("/big1.bin"), 3000000);
  auto big2 = NewFile(server_.Url("/big2.bin"), 3000000);
  auto small = NewFile(server_.Url("/small.bin"), 10000);
  EXPECT_TRUE(downloader_->AddDownloadFile(big1));
  EXPECT_TRUE(downloader_->AddDownloadFile(big2));
  EXPECT_FALSE(downloader_->AddDownloadFile(small));
  // A refused file is left as it was, so the caller can simply offer it again later, as happens
  // below.
  EXPECT_EQ(small->GetStatus(), FILE_STATUS_NEW);
  EXPECT_EQ(downloader_->GetLimiter()->GetCount(), 2);
  EXPECT_EQ(big1->GetStatus(), FILE_STATUS_DOWNLOADING);
  // The admission is given back within the call, so the count can be checked without waiting for
  // the download thread.
  downloader_->RemoveDownloadFile(big1);
  EXPECT_EQ(downloader_->GetLimiter()->GetCount(), 1);
  downloader_->RemoveDownloadFile(big1);  // given back once only
  EXPECT_EQ(downloader_->GetLimiter()->GetCount(), 1);
  FetchResult result = Fetch(*downloader_, small, *observer_);
  EXPECT_TRUE(result.completed);
  EXPECT_EQ(downloader_->GetLimiter()->GetCount(), 1);
  // Ends the stalls now instead of letting the server sit out the 60 seconds.
  server_.ReleaseStalls();
}

TEST_F(HttpDownloaderTest, RemovingFilesStopsTheirTransfersAndCallsBack) {
  std::unordered_set<std::shared_ptr<QZDL_File>> files;
  std::vector<std::weak_ptr<QZDL_File>> watched;
  for (int i = 0; i < 3; ++i) {
    const std::string path = "/stall" + std::to_string(i) + ".bin";
    server_.AddFile(path, MakeContent(200000, 20 + i), Fault{.stall_ms = 60000, .stall_after_bytes = 50000});
    auto file = NewFile(server_.Url(path), 200000);
    ASSERT_TRUE(downloader_->AddDownloadFile(file));
    files.insert(file);
    // Held weakly, so that the test itself does not keep the files alive when it later checks that
    // the downloader released them.
    watched.push_back(file);
  }
  // Two run (at most two connections per host); the third waits for a connection.
  ASSERT_TRUE(WaitUntil([&] { return server_.BytesSent() >= 100000; }, seconds(30)));
  // A file that was never added is skipped without a word.
  files.insert(NewFile(server_.Url("/never.bin"), 10));
  std::promise<void> called;
  // The callback must come exactly once: a second set_value on the same promise would throw.
  downloader_->RemoveDownloadFiles(files, [&] { called.set_value(); });
  ASSERT_EQ(called.get_future().wait_for(seconds(30)), std::future_status::ready);
  EXPECT_EQ(downloader_->GetLimiter()->GetCount(), 0);
  // Drops the test's own references; otherwise the weak pointers could never expire.
  files.clear();
  // The downloader lets go of the files it held (the queued removal drops its copy of the set last).
  EXPECT_TRUE(WaitUntil(
      [&] { return std::all_of(watched.begin(), watched.end(), [](auto& w) { return w.expired(); }); },
      seconds(10)));
  // A removal is not reported as an error or a completion; the callback is the only sign of it.
  EXPECT_TRUE(observer_->Events().empty());

  std::promise<void> empty_called;
  // An empty set has nothing to stop but must still call back, or a caller waiting for it would
  // hang.
  downloader_->RemoveDownloadFiles({}, [&] { empty_called.set_value(); });
  EXPECT_EQ(empty_called.get_future().wait_for(seconds(30)), std::future_status::ready);
  server_.ReleaseStalls();
}

TEST_F(HttpDownloaderTest, RemovingFileWithoutHandleOnlyWarns) {
  auto file = NewFile(server_.Url("/gone.bin?token=abc"), 10);
  downloader_->RemoveDownloadFile(file);
  // The removal is queued without a wake-up: it runs within the idle wait.
  const std::string line = "The file: " + server_.Url("/gone.bin") + " has alreay benn removed";
  EXPECT_TRUE(WaitUntil([&] { return ReadTestLog().find(line) != std::string::npos; }, seconds(15)));
  EXPECT_EQ(downloader_->GetLimiter()->GetCount(), 0);
  EXPECT_TRUE(observer_->Events().empty());
}

TEST_F(HttpDownloaderTest, SpeedLimitBoundsTheRate) {
  const int64_t limit = 100000;
  const std::string content = MakeContent(350000, 30);
  server_.AddFile("/limited.bin", content);
  ASSERT_TRUE(downloader_->SetSpeedLimit(limit));
  EXPECT_TRUE(downloader_->SetSpeedLimit(limit));  // unchanged
  auto file = NewFile(server_.Url("/limited.bin"), content.size());
  const auto start = std::chrono::steady_clock::now();
  FetchResult result = Fetch(*downloader_, file, *observer_);
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ASSERT_TRUE(result.completed) << result.error << " " << result.message;
  EXPECT_TRUE(ReadWholeFile(file->GetFilePath().ToLongPath()) == content);
  // One refill per second at most, each letting through the limit plus at most one chunk per transfer.
  const int64_t refills = static_cast<int64_t>(elapsed) + 1;
  // With libcurl's usual chunk limit of 16384 bytes, a refill lets through at most 116384. Three
  // refills give 349152, just short of 350000, so a fourth is needed and the transfer must take at
  // least three seconds to pass.
  EXPECT_LE(static_cast<int64_t>(content.size()), refills * (limit + CURL_MAX_WRITE_SIZE)) << elapsed << " s";
}

TEST_F(HttpDownloaderTest, LiftingTheLimitResumesPausedTransfers) {
  const std::string content = MakeContent(2000000, 31);
  server_.AddFile("/paused.bin", content);
  ASSERT_TRUE(downloader_->SetSpeedLimit(1));
  // The clock is driven: it stands still but for one second, so exactly two refills come.
  platform::FreezeClockForTest(true);
  auto file = NewFile(server_.Url("/paused.bin"), content.size());
  ASSERT_TRUE(downloader_->AddDownloadFile(file));
  // Waits for the first refill's chunk. With the clock standing still, nothing more can be let
  // through until the test moves it.
  ASSERT_TRUE(WaitUntil([&] { return observer_->DownloadedBytes() > 0; }, seconds(30)));
  const int64_t first_refill = observer_->DownloadedBytes();
  // The interval is in milliseconds and the clock moves in nanoseconds, hence the factor of one
  // million.
  platform::AdvanceClockForTest(int64_t{REFILL_INTERVAL_MS} * 1000 * 1000);
  const bool second_refill =
      WaitUntil([&] { return observer_->DownloadedBytes() > first_refill; }, seconds(30));
  // The clock runs again before the assertion, so a second refill that fails to come does not
  // leave it frozen for later tests.
  platform::FreezeClockForTest(false);
  ASSERT_TRUE(second_refill);
  // A limit of 1 byte per second lets one chunk through per refill.
  EXPECT_LE(observer_->DownloadedBytes(), 3 * CURL_MAX_WRITE_SIZE);
  EXPECT_TRUE(observer_->Events().empty());
  // A limit of 0 means none. Lifting it has to wake a transfer that is paused in the middle; if it
  // only affected new ones, the completion awaited below would not come.
  ASSERT_TRUE(downloader_->SetSpeedLimit(0));
  ASSERT_TRUE(observer_->WaitForEvents(1, seconds(60)));
  EXPECT_EQ(observer_->Events()[0].kind, FileEvent::kComplete);
  EXPECT_TRUE(ReadWholeFile(file->GetFilePath().ToLongPath()) == content);
}

TEST_F(HttpDownloaderTest, LogLinesShowUrlsWithoutQuery) {
  server_.AddFile("/secret.bin", MakeContent(5000, 40));
  server_.AddFile("/secret404.bin", "", Fault{.status = 404});
  auto ok = NewFile(server_.Url("/secret.bin?token=SECRET-TOKEN-1"), 5000);
  auto bad = NewFile(server_.Url("/secret404.bin?token=SECRET-TOKEN-2"), 5000);
  EXPECT_TRUE(Fetch(*downloader_, ok, *observer_).completed);
  EXPECT_TRUE(Fetch(*downloader_, bad, *observer_).finished);
  // These two calls come before the log is read, so that anything they write is searched for the
  // tokens as well.
  ok->SetSkipDownload(1);
  std::string reason;
  bad->DownloadCheck(reason);
  const std::string log = ReadTestLog();
  // Shows that the URL was logged at all; without this, the check for the tokens would also pass
  // on an empty log.
  EXPECT_NE(log.find("/secret.bin"), std::string::npos);
  EXPECT_EQ(log.find("SECRET-TOKEN"), std::string::npos);
}

// An argument that contains the switch anywhere is split at its equals signs, and exactly two
// pieces give the proxy. Any other number of pieces ends the scan and keeps what was found before.
// So "=a=b" makes three pieces and stops, "==a" also makes three because the empty middle one
// counts, and a trailing equals sign adds none.
TEST(HttpDownloaderProxyTest, ProxyArgumentFollowsSplittingRule) {
  const std::string s = HttpDownloader::GetProxySwitch();
  // The literal is pinned here because the cases below are built from s and would pass with any
  // spelling.
  EXPECT_EQ(s, "--qzdownloadsdk-use-proxy");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string proxy;
  } cases[] = {
      {"none", {"host.exe", "--other=1"}, ""},
      {"one", {"host.exe", s + "=http://127.0.0.1:8080"}, "http://127.0.0.1:8080"},
      {"substring match", {"host.exe", "x" + s + "y=socks5://127.0.0.1:1"}, "socks5://127.0.0.1:1"},
      {"final equals adds no piece", {"host.exe", s + "=http://a:1="}, "http://a:1"},
      {"two equals stop the scan", {"host.exe", s + "=a=b", s + "=c"}, ""},
      {"adjacent equals count", {"host.exe", s + "==a"}, ""},
      {"bare switch stops and keeps earlier", {"host.exe", s + "=first", s, s + "=later"}, "first"},
      {"later replaces earlier", {"host.exe", s + "=first", s + "=second"}, "second"},
      {"program name counts", {"/opt/" + s + "=p/host", "x"}, "p/host"},
      {"case-sensitive", {"host.exe", "--QZDOWNLOADSDK-use-proxy=x"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(HttpDownloader::FindProxy(c.args), c.proxy);
  }
}

// Runs in a child process (see the two tests below): fetches QZDL_CHILD_URL into QZDL_CHILD_FOLDER and
// checks the proxy the downloader took from this process's command line.
TEST(HttpDownloaderProxyChild, DISABLED_FetchesThroughConfiguredProxy) {
  const char* url = std::getenv("QZDL_CHILD_URL");
  const char* folder = std::getenv("QZDL_CHILD_FOLDER");
  const char* expected_proxy = std::getenv("QZDL_CHILD_EXPECT_PROXY");
  // getenv returns null for a variable that is not set. An expected proxy that is set but empty
  // passes, and stands for a run without the switch.
  ASSERT_TRUE(url && folder && expected_proxy);
  // Built in the child because the proxy comes from the command line of the process that creates
  // the downloader.
  HttpDownloader downloader;
  EXPECT_EQ(downloader.GetProxy(), expected_proxy);
  auto observer = std::make_shared<RecordingObserver>();
  auto file =
      std::make_shared<QZDL_File>(url, 64000, 1, FilePath(folder), "proxied.bin", "", "", FilePath(), 0, 0);
  file->SetObserver(observer);
  FetchResult result = Fetch(downloader, file, *observer, seconds(60), 1);
  EXPECT_TRUE(result.completed) << result.error << " " << result.message;
  // Skipped when no proxy is expected, since a search for an empty string matches any log.
  if (*expected_proxy != '\0') {
    EXPECT_EQ(ReadTestLog().find(expected_proxy), std::string::npos);
  }
}

// Starts this same test program again as a child, since the switch must be on a real command line.
// The server stays in the parent, so the parent can check which requests the child sent, while the
// child's exit code carries the result of its own checks.
class HttpDownloaderProxySwitchTest : public ::testing::Test {
 protected:
  ProcessResult RunChild(const std::string& url, const std::string& proxy, bool with_switch) {
    // The filter picks the one child test, so the child does not run these parent tests and start
    // children of its own. The last flag is needed because the DISABLED_ prefix keeps that test
    // out of normal runs.
    std::vector<std::string> argv = {
        SelfExecutable().string(),
        "--gtest_filter=HttpDownloaderProxyChild.DISABLED_FetchesThroughConfiguredProxy",
        "--gtest_also_run_disabled_tests"};
    if (with_switch) argv.push_back(HttpDownloader::GetProxySwitch() + "=" + proxy);
    // The 120 seconds leave room for the child's own limit of 60, so a slow fetch shows up as a
    // failed check in its output and not as a killed process.
    return RunProcess(argv,
                      {{"QZDL_CHILD_URL", url},
                       {"QZDL_CHILD_FOLDER", folder_.string()},
                       {"QZDL_CHILD_EXPECT_PROXY", with_switch ? proxy : ""}},
                      seconds(120));
  }

  void SetUp() override {
    folder_ = TestFolder("proxy");
    // The size must match the 64000 that the child gives its file.
    content_ = MakeContent(64000, 50);
    server_.AddFile("/p.bin", content_);
  }

  TestHttpServer server_;
  fs::path folder_;
  std::string content_;
};

TEST_F(HttpDownloaderProxySwitchTest, SwitchOnCommandLineSendsTransfersThroughProxy) {
  // The host name does not resolve: only the proxy can answer.
  ProcessResult r = RunChild("http://proxied.invalid/p.bin?sig=1",
                             "http://127.0.0.1:" + std::to_string(server_.port()), true);
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 0) << r.output;
  auto requests = server_.Requests("/p.bin");
  ASSERT_EQ(requests.size(), 1u);
  // A client sends the full URL on the request line only when it talks to a proxy, so this form
  // shows that the test server was used as one.
  EXPECT_TRUE(requests[0].absolute_form);
  EXPECT_EQ(requests[0].target, "http://proxied.invalid/p.bin?sig=1");
  // The exit code alone would not be enough, since a filter that matches no test also ends with 0;
  // the file on disk shows that the child really fetched it.
  EXPECT_TRUE(ReadWholeFile(folder_ / "proxied.bin") == content_);
}

TEST_F(HttpDownloaderProxySwitchTest, WithoutSwitchNoProxyIsUsed) {
  ProcessResult r = RunChild(server_.Url("/p.bin"), "", false);
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 0) << r.output;
  auto requests = server_.Requests("/p.bin");
  ASSERT_EQ(requests.size(), 1u);
  // Without a proxy the request line holds just the path, which shows that the child went straight
  // to the server.
  EXPECT_FALSE(requests[0].absolute_form);
  EXPECT_EQ(requests[0].target, "/p.bin");
  EXPECT_TRUE(ReadWholeFile(folder_ / "proxied.bin") == content_);
}

}  // namespace
}  // namespace QZDL::test
