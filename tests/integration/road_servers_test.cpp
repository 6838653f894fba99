// The download road against servers that nobody here wrote, as a host sees it through the exports:
// resumes from servers that ignore Range (Debian's `python3 -m http.server`, and the test server set to
// do so), and lighttpd in its Debian default configuration, which offers the cleartext HTTP/2 upgrade.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "http/lighttpd_server.h"
#include "http/test_http_server.h"
#include "http/test_process.h"
#include "road_support.h"
#include "sdk_library.h"

namespace qzdl_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using road::RemoteFile;

constexpr int DOWNLOADING = 112;
constexpr int PAUSED = 113;
constexpr int DECOMPRESSED = 105;
constexpr int INVALID_URL_OR_STATUS = 205;
constexpr int ALL_DOWNLOADED = 103;
constexpr int WAIT_MS = 120000;
// The end of a download road: in place, or any error pause.
const std::vector<int> ROAD_ENDS = {DECOMPRESSED, 202, 203, 204, 205, 206, 207, 208, 209,
                                    210,          301, 302, 303, 304, 305, 306, 308};

// Debian's python3 (the python3 on PATH may be a shim that CI does not have).
constexpr char PYTHON[] = "/usr/bin/python3";

class RoadServersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sdk_.loaded()) << sdk_.load_error();
    www_ = sdk_.MakeFolder("www");
    root_ = sdk_.MakeFolder("downloads");
    out_ = sdk_.MakeFolder("out");
    const std::string init = json{{"downloadPath", root_.string()}}.dump();
    ASSERT_EQ(SDK_FN(sdk_, QZDLSDKInit)(init.c_str()), 0);
    ASSERT_EQ(sdk_.WaitForState(100), 100);
  }

  int State(int64_t id) const { return SDK_FN(sdk_, QZDLSDKGetTaskState)(id); }
  int64_t Downloaded(int64_t id) const { return SDK_FN(sdk_, QZDLSDKGetDownloadedSize)(id); }

  // The bytes of the one partial file in the task's folder; -1 when there is none.
  int64_t PartialSize(const std::string& version) const {
    for (const auto& entry : fs::directory_iterator(root_ / (version + "_file"))) {
      if (entry.is_regular_file()) return static_cast<int64_t>(entry.file_size());
    }
    return -1;
  }

  // The downloaded size the last "leave_download" event reported, -1 when none did.
  int64_t LeaveDownloadSize() const {
    int64_t size = -1;
    for (const auto& [name, props] : sdk_.Events()) {
      if (name == "leave_download" && props.value("state", 0) == ALL_DOWNLOADED)
        size = props.value("downloaded_size", int64_t{-1});
    }
    return size;
  }

  // Downloads url (content) as f.bin, pauses in the middle, resumes and waits for the end. The speed
  // limit makes sure the pause comes in the middle; it is lifted for the resume. The bytes on disk at
  // the pause, or -1 when the road broke before the resume (a failure has been recorded then).
  int64_t PauseInTheMiddleAndResume(const std::string& version, const std::string& url,
                                    const std::string& content) {
    const int64_t size = static_cast<int64_t>(content.size());
    SDK_FN(sdk_, QZDLSDKDownloadSpeedLimit)(1 << 20);
    const std::string list = road::FileListJson({{url, size, 1, "f.bin"}});
    const int64_t id =
        SDK_FN(sdk_, QZDLSDKDownload)(version.c_str(), list.c_str(), (out_ / version).c_str(), false);
    EXPECT_GT(id, 0);
    if (id <= 0) return -1;
    const bool started = road::WaitUntil([&] { return Downloaded(id) >= (1 << 20); }, WAIT_MS);
    EXPECT_TRUE(started) << State(id);
    EXPECT_EQ(SDK_FN(sdk_, QZDLSDKPause)(id), 0);
    const road::StateTrace paused = road::PollTaskState(sdk_, id, {PAUSED}, WAIT_MS);
    EXPECT_EQ(paused.last, PAUSED) << road::Describe(paused.seen) << " " << road::TaskInfo(sdk_, id);
    const int64_t partial = PartialSize(version);
    EXPECT_GT(partial, 0);
    EXPECT_LT(partial, size);
    if (!started || paused.last != PAUSED || partial <= 0 || partial >= size) return -1;

    SDK_FN(sdk_, QZDLSDKDownloadSpeedLimit)(0);
    EXPECT_EQ(SDK_FN(sdk_, QZDLSDKResume)(id), 0);
    // The bytes dropped for the start over are not counted twice.
    int64_t most = 0;
    const road::StateTrace done = road::PollTaskState(sdk_, id, ROAD_ENDS, WAIT_MS, [&](int state) {
      if (state == DOWNLOADING) most = std::max(most, Downloaded(id));
    });
    EXPECT_EQ(done.last, DECOMPRESSED) << road::Describe(done.seen) << " " << road::TaskInfo(sdk_, id);
    EXPECT_LE(most, size);
    EXPECT_EQ(LeaveDownloadSize(), size);
    EXPECT_TRUE(ReadFile(out_ / version / "f.bin") == content) << "the file is byte for byte the server's";
    return partial;
  }

  SdkLibrary sdk_;
  fs::path www_;
  fs::path root_;
  fs::path out_;
};

TEST_F(RoadServersTest, AResumeFromTheTestServerIgnoringRangeStartsTheFileOver) {
  QZDL::test::TestHttpServer server;
  const std::string content = QZDL::test::MakeContent(8 << 20, 31);
  server.AddFile("/norange.bin", content, QZDL::test::Fault{.ignore_range = true});
  const int64_t partial = PauseInTheMiddleAndResume("norange", server.Url("/norange.bin"), content);
  ASSERT_GT(partial, 0);
  // The first transfer, the resume's range request answered whole, and one start over from byte 0.
  std::vector<std::string> ranges;
  for (const auto& request : server.Requests("/norange.bin")) ranges.push_back(request.range);
  EXPECT_EQ(ranges, (std::vector<std::string>{"", "bytes=" + std::to_string(partial) + "-", ""}));
}

TEST_F(RoadServersTest, AResumeFromPythonHttpServerStartsTheFileOver) {
  const std::string content = QZDL::test::MakeContent(8 << 20, 32);
  QZDL::test::WriteWholeFile(www_ / "big.bin", content);
  const fs::path log = sdk_.MakeFolder("python") / "python.log";
  QZDL::test::ServerProcess python({SIGTERM, SIGKILL});
  int port = 0;
  for (int attempt = 0; attempt < 5 && !python.running(); ++attempt) {
    port = QZDL::test::UnusedLoopbackPort();
    python.Start({PYTHON, "-u", "-m", "http.server", "--bind", "127.0.0.1", std::to_string(port),
                  "--directory", www_.string()},
                 {}, port, log);
  }
  ASSERT_TRUE(python.running()) << ReadFile(log);
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/big.bin";
  ASSERT_GT(PauseInTheMiddleAndResume("python", url, content), 0) << ReadFile(log);
  python.Stop();
  // It answers every request with 200 and the whole file: the first transfer, the resume, the start over.
  int whole_answers = 0;
  std::istringstream lines(ReadFile(log));
  for (std::string line; std::getline(lines, line);) {
    if (line.find("\"GET /big.bin HTTP/1.1\" 200") != std::string::npos) ++whole_answers;
  }
  EXPECT_EQ(whole_answers, 3) << ReadFile(log);
}

// A resume whose range request is refused with an HTTP error, as by an expired signed URL (403), a file
// taken away for a while (404) or a busy server (503): each ends in an error pause that keeps the bytes
// on disk, and once the server is well again a resume continues from them.
TEST_F(RoadServersTest, AResumeAnsweredWithHttpErrorsKeepsTheBytesAndCompletesLater) {
  constexpr int FORBIDDEN = 210;
  constexpr int BUSY_MS = 3000;
  QZDL::test::TestHttpServer server;
  const std::string content = QZDL::test::MakeContent(8 << 20, 33);
  server.AddFile("/busy.bin", content);
  const int64_t size = static_cast<int64_t>(content.size());
  SDK_FN(sdk_, QZDLSDKDownloadSpeedLimit)(1 << 20);
  const std::string list = road::FileListJson({{server.Url("/busy.bin"), size, 1, "f.bin"}});
  const int64_t id = SDK_FN(sdk_, QZDLSDKDownload)("busy", list.c_str(), (out_ / "busy").c_str(), false);
  ASSERT_GT(id, 0);
  ASSERT_TRUE(road::WaitUntil([&] { return Downloaded(id) >= (1 << 20); }, WAIT_MS)) << State(id);
  ASSERT_EQ(SDK_FN(sdk_, QZDLSDKPause)(id), 0);
  ASSERT_EQ(road::PollTaskState(sdk_, id, {PAUSED}, WAIT_MS).last, PAUSED);
  const int64_t partial = PartialSize("busy");
  ASSERT_GT(partial, 0);
  ASSERT_LT(partial, size);
  SDK_FN(sdk_, QZDLSDKDownloadSpeedLimit)(0);

  struct Step {
    int status;
    int state;
  };
  for (const Step& step : {Step{403, FORBIDDEN}, Step{404, INVALID_URL_OR_STATUS}}) {
    SCOPED_TRACE(step.status);
    server.SetFault("/busy.bin", QZDL::test::Fault{.status = step.status});
    ASSERT_EQ(SDK_FN(sdk_, QZDLSDKResume)(id), 0);
    const road::StateTrace paused = road::PollTaskState(sdk_, id, ROAD_ENDS, WAIT_MS);
    EXPECT_EQ(paused.last, step.state) << road::Describe(paused.seen) << " " << road::TaskInfo(sdk_, id);
    EXPECT_EQ(PartialSize("busy"), partial) << "the bytes on disk survive the error";
  }
  // Busy for a few seconds: the host resumes now and then until the server answers again.
  server.SetFault("/busy.bin", QZDL::test::Fault{.status = 503, .for_ms = BUSY_MS});
  int busy_answers = 0;
  int last = 0;
  for (int attempt = 0; attempt < 100 && last != DECOMPRESSED; ++attempt) {
    ASSERT_EQ(SDK_FN(sdk_, QZDLSDKResume)(id), 0) << road::TaskInfo(sdk_, id);
    const road::StateTrace trace = road::PollTaskState(sdk_, id, ROAD_ENDS, WAIT_MS);
    last = trace.last;
    if (last == DECOMPRESSED) break;
    ASSERT_EQ(last, INVALID_URL_OR_STATUS) << road::Describe(trace.seen) << " " << road::TaskInfo(sdk_, id);
    ++busy_answers;
    EXPECT_EQ(PartialSize("busy"), partial) << "the bytes on disk survive the error";
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  ASSERT_EQ(last, DECOMPRESSED);
  EXPECT_GT(busy_answers, 0);
  EXPECT_TRUE(ReadFile(out_ / "busy" / "f.bin") == content) << "the file is byte for byte the server's";
  // Only the first transfer went without a Range: every resume continued after the bytes on disk.
  const std::string range = "bytes=" + std::to_string(partial) + "-";
  const std::vector<QZDL::test::RecordedRequest> requests = server.Requests("/busy.bin");
  ASSERT_GE(requests.size(), 4u);
  EXPECT_EQ(requests.front().range, "");
  for (size_t i = 1; i < requests.size(); ++i) EXPECT_EQ(requests[i].range, range) << "request " << i;
}

// lighttpd as Debian configures it, a 64 MiB file and 50 small ones (a few above 64 KiB), and, when
// missing_id is set, one more file that the server does not have.
class RoadLighttpdTest : public RoadServersTest {
 protected:
  static constexpr int64_t BIG_SIZE = 64 << 20;
  static constexpr int SMALL_FILES = 50;

  void SetUp() override {
    RoadServersTest::SetUp();
    if (HasFatalFailure()) return;
    contents_["big.bin"] = QZDL::test::MakeContent(BIG_SIZE, 40);
    for (int i = 1; i <= SMALL_FILES; ++i) {
      // 1 KiB up to about 100 KiB.
      contents_["small/s" + std::to_string(i) + ".bin"] = QZDL::test::MakeContent(1024 + i * 2000, 40 + i);
    }
    for (const auto& [name, content] : contents_) road::WriteFile(www_ / name, content);
    lighttpd_ = std::make_unique<QZDL::test::LighttpdServer>(sdk_.MakeFolder("lighttpd"), www_);
  }

  // The list of every served file (fileIds 1 up) and, with missing_id, the missing one under that id.
  std::vector<RemoteFile> Files(int missing_id = 0) const {
    std::vector<RemoteFile> files;
    int id = 1;
    for (const auto& [name, content] : contents_) {
      if (id == missing_id) ++id;
      files.push_back({lighttpd_->Url("/" + name), static_cast<int64_t>(content.size()), id++, name});
    }
    if (missing_id > 0) files.push_back({lighttpd_->Url("/missing.bin"), 5000, missing_id, "missing.bin"});
    return files;
  }

  std::map<std::string, std::string> contents_;
  std::unique_ptr<QZDL::test::LighttpdServer> lighttpd_;
};

TEST_F(RoadLighttpdTest, ALargeFileAndFiftySmallOnesArriveWhole) {
  const std::string list = road::FileListJson(Files());
  const fs::path out = out_ / "all";
  const int64_t id = SDK_FN(sdk_, QZDLSDKDownload)("lighttpd", list.c_str(), out.c_str(), false);
  ASSERT_GT(id, 0);
  const road::StateTrace trace = road::PollTaskState(sdk_, id, ROAD_ENDS, WAIT_MS);
  ASSERT_EQ(trace.last, DECOMPRESSED) << road::Describe(trace.seen) << " " << road::TaskInfo(sdk_, id);
  for (const auto& [name, content] : contents_) EXPECT_TRUE(ReadFile(out / name) == content) << name;
  lighttpd_->Stop();
  const auto log = lighttpd_->AccessLog();
  EXPECT_EQ(log.size(), contents_.size());
  for (const auto& record : log) {
    SCOPED_TRACE(record.uri);
    EXPECT_EQ(record.status, 200);
    EXPECT_EQ(record.protocol, "HTTP/1.1") << "no upgrade to HTTP/2 on cleartext";
  }
}

TEST_F(RoadLighttpdTest, AMissingFileNamesItsOwnIdInTheErrorPause) {
  // The missing file among the small ones, so that it fails while other transfers still run.
  constexpr int MISSING_ID = 20;
  const std::string list = road::FileListJson(Files(MISSING_ID));
  const int64_t id =
      SDK_FN(sdk_, QZDLSDKDownload)("missing", list.c_str(), (out_ / "missing").c_str(), false);
  ASSERT_GT(id, 0);
  const road::StateTrace trace = road::PollTaskState(sdk_, id, ROAD_ENDS, WAIT_MS);
  ASSERT_EQ(trace.last, INVALID_URL_OR_STATUS)
      << road::Describe(trace.seen) << " " << road::TaskInfo(sdk_, id);
  const json info = json::parse(road::TaskInfo(sdk_, id), nullptr, false);
  EXPECT_EQ(info.value("fileId", -1), MISSING_ID) << info;
  EXPECT_EQ(info.value("state", -1), INVALID_URL_OR_STATUS) << info;
  lighttpd_->Stop();
  for (const auto& record : lighttpd_->AccessLog()) {
    SCOPED_TRACE(record.uri);
    EXPECT_EQ(record.status, record.uri == "/missing.bin" ? 404 : 200);
    EXPECT_EQ(record.protocol, "HTTP/1.1");
  }
}

}  // namespace
}  // namespace qzdl_test
