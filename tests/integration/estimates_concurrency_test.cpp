// Every estimate export called from several host threads while another host thread creates, pauses,
// preempts, resumes and finishes tasks: each answer is one the export documents, and every download
// still runs to its end.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "http/test_http_server.h"
#include "road_support.h"
#include "sdk_library.h"

namespace qzdl_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr int WAIT_MS = 30000;
// With two files a list comes to 600000 bytes. At the 1500000 bytes per second set on the server
// below, 300000 bytes take about 0.2 s, which leaves a window in which a task can be paused or
// preempted before it is done.
constexpr int64_t FILE_SIZE = 300000;
constexpr int FILES = 2;
constexpr int ROUNDS = 3;

// Calls every estimate export in turn until stopped and counts the answers no export documents.
class Estimators {
 public:
  // Takes copies of the lists but keeps only a reference to the library, so the SdkLibrary must
  // outlive this object. The threads start in the constructor body, when every member they use is
  // already built.
  Estimators(const SdkLibrary& sdk, std::vector<std::string> versions, std::vector<std::string> lists,
             std::string root_json, int threads)
      : sdk_(sdk),
        versions_(std::move(versions)),
        lists_(std::move(lists)),
        root_json_(std::move(root_json)) {
    for (int t = 0; t < threads; ++t) threads_.emplace_back([this, t] { Run(t); });
  }
  ~Estimators() { Stop(); }
  // May be called more than once: joinable() is false after the first join, so the destructor's
  // call does nothing if the test has already stopped. The flag is read only at the head of the
  // loop in Run, so each thread completes its current pass before it is joined.
  void Stop() {
    stop_ = true;
    for (std::thread& thread : threads_) {
      if (thread.joinable()) thread.join();
    }
  }
  int bad() const { return bad_.load(); }
  int calls() const { return calls_.load(); }
  std::string first_bad() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return first_bad_;
  }

 private:
  // Shared by all worker threads. A passing check touches only the atomic counter, so the workers
  // don't queue up on the mutex between calls.
  void Check(bool ok, const std::string& what) {
    ++calls_;
    if (ok) return;
    std::lock_guard<std::mutex> lock(mutex_);
    // Incrementing and storing under one lock lets exactly one failure, the first to get here, set
    // the text.
    if (bad_++ == 0) first_bad_ = what;
  }

  void Run(int t) {
    const int64_t list_size = FILES * FILE_SIZE;
    const std::string folders = R"([{"patchUrl":"http://h/p1","path":"a","folderId":1,"patchSize":10},)"
                                R"({"patchUrl":"http://h/p2","path":"b","folderId":2,"patchSize":20}])";
    // Starting at t spreads the threads: with four of them and six versions, thread 3 visits c3,
    // c4, c5 and then c0. Version and list use the same index, so both vectors must be non-empty
    // and of equal length to stay paired.
    for (size_t i = static_cast<size_t>(t); !stop_.load(); ++i) {
      const std::string& version = versions_[i % versions_.size()];
      const std::string& list = lists_[i % lists_.size()];
      // A version's own list: its task counts what it lacks (0 to the whole list), else the whole list.
      const int64_t files = SDK_FN(sdk_, QZDLSDKGetEstimatedDownloadSize)(version.c_str(), list.c_str());
      // Only a range can be checked, because the version's task may start, advance or finish at
      // any moment around the call.
      Check(files >= 0 && files <= list_size, "file estimate " + version + ": " + std::to_string(files));
      Check(SDK_FN(sdk_, QZDLSDKGetEstimatedDownloadSize)(version.c_str(), "[{") == -104, "bad file list");
      const int64_t folder =
          SDK_FN(sdk_, QZDLSDKGetEstimatedDownloadFolderSize)(version.c_str(), folders.c_str());
      // The test creates no folder tasks, so this is the plain sum of the two patch sizes, 10 +
      // 20, whatever the downloads are doing.
      Check(folder == 30, "folder estimate " + std::to_string(folder));
      const int64_t with_path = SDK_FN(sdk_, QZDLSDKEstimatedDownloadSizeWithPath)(
          root_json_.c_str(), version.c_str(), list.c_str());
      Check(with_path >= 0 && with_path <= list_size, "estimate with path " + std::to_string(with_path));
      // Update estimates plan a scratch task on this thread (one target not in place here), or refuse.
      const int64_t update = SDK_FN(sdk_, QZDLSDKGetEstimatedUpdateSize)(
          version.c_str(), "[]", "/tmp/qzdl-none", "http://h/u",
          R"({"files":[{"name":"t.dat","size":77,"md5":"0123456789abcdef0123456789abcdef","fileId":1}]})");
      Check(update == 77, "update estimate " + std::to_string(update));
      Check(SDK_FN(sdk_, QZDLSDKGetEstimatedUpdateSize)(version.c_str(), "[]", "/tmp/qzdl-none", "http://h/u",
                                                        "") == -118,
            "update estimate without targets");
      const int64_t update_v2 = SDK_FN(sdk_, QZDLSDKGetEstimatedUpdateSizeV2)(
          version.c_str(), "[]", "/tmp/qzdl-none", "http://h/f", "http://h/p", "", "");
      Check(update_v2 == 0, "second update estimate " + std::to_string(update_v2));
      Check(SDK_FN(sdk_, QZDLSDKGetEstimatedUpdateSizeV2)(version.c_str(), "[]", "/tmp/qzdl-none",
                                                          "http://h/f", "", "", "") == -121,
            "second update estimate without patch prefix");
    }
  }

  const SdkLibrary& sdk_;
  const std::vector<std::string> versions_;
  const std::vector<std::string> lists_;
  const std::string root_json_;
  std::atomic<bool> stop_{false};
  std::atomic<int> bad_{0};
  std::atomic<int> calls_{0};
  // Guards first_bad_; mutable so that the const getter can lock it.
  mutable std::mutex mutex_;
  std::string first_bad_;
  std::vector<std::thread> threads_;
};

TEST(EstimatesConcurrencyTest, EstimatesFromManyThreadsAnswerWhileTasksComeAndGo) {
  QZDL::test::TestHttpServer server;
  QZDL::test::Fault slow;
  // Throttles every file, so that state 112 lasts long enough for the polls below to see it.
  slow.bytes_per_second = 1500000;
  SdkLibrary sdk;
  ASSERT_TRUE(sdk.loaded()) << sdk.load_error();
  const fs::path root = sdk.MakeFolder("downloads");
  const fs::path out = sdk.MakeFolder("out");
  const std::string init = json{{"downloadPath", root.string()}, {"taskSize", 3}}.dump();
  ASSERT_EQ(SDK_FN(sdk, QZDLSDKInit)(init.c_str()), 0);
  ASSERT_EQ(sdk.WaitForState(100), 100);

  // Two versions per round: the first is paused and preempted by the second, then resumed.
  std::vector<std::string> versions;
  std::vector<std::string> lists;
  for (int v = 0; v < 2 * ROUNDS; ++v) {
    std::vector<road::RemoteFile> files;
    for (int f = 0; f < FILES; ++f) {
      const std::string path = "/v" + std::to_string(v) + "_" + std::to_string(f) + ".bin";
      // The seed v * 7 + f is different for each file as long as FILES is at most 7: version 0
      // uses 0 and 1, version 1 uses 7 and 8.
      server.AddFile(
          path, QZDL::test::MakeContent(static_cast<size_t>(FILE_SIZE), static_cast<uint32_t>(v * 7 + f)),
          slow);
      files.push_back(
          {server.Url(path) + "?sig=" + std::to_string(v), FILE_SIZE, f + 1, "f" + std::to_string(f)});
    }
    versions.push_back("c" + std::to_string(v));
    lists.push_back(road::FileListJson(files));
  }
  // Declared after the server and the library, so it is destroyed first: when an ASSERT leaves the
  // test early, the threads are joined while the library still exists.
  Estimators estimators(sdk, versions, lists, json{{"downloadPath", root.string()}}.dump(), 4);

  // Each version gets its own output folder, since the file names f0 and f1 repeat in every
  // version.
  auto download = [&](int v) {
    const std::string& version = versions[static_cast<size_t>(v)];
    return SDK_FN(sdk, QZDLSDKDownload)(version.c_str(), lists[static_cast<size_t>(v)].c_str(),
                                        (out / version).c_str(), false);
  };
  for (int round = 0; round < ROUNDS; ++round) {
    SCOPED_TRACE(round);
    const int64_t first = download(2 * round);
    ASSERT_GT(first, 0);
    // Pausing waits for 112, so that it hits a running task rather than one not yet started.
    ASSERT_EQ(road::PollTaskState(sdk, first, {112}, WAIT_MS).last, 112);
    EXPECT_EQ(SDK_FN(sdk, QZDLSDKPause)(first), 0);
    EXPECT_EQ(road::PollTaskState(sdk, first, {113}, WAIT_MS).last, 113);
    EXPECT_EQ(SDK_FN(sdk, QZDLSDKResume)(first), 0);
    // Has to hold before the second download starts, otherwise there would be no running task to
    // preempt.
    ASSERT_EQ(road::PollTaskState(sdk, first, {112}, WAIT_MS).last, 112);
    // A newer version preempts the running one, finishes, and the first is resumed and finishes too.
    const int64_t second = download(2 * round + 1);
    ASSERT_GT(second, 0);
    // No pause was requested since the resume, so reaching 113 here comes from the second
    // download.
    EXPECT_EQ(road::PollTaskState(sdk, first, {113}, WAIT_MS).last, 113);
    EXPECT_EQ(road::PollTaskState(sdk, second, {105}, WAIT_MS).last, 105);
    EXPECT_EQ(SDK_FN(sdk, QZDLSDKFinish)(second), 0);
    EXPECT_EQ(SDK_FN(sdk, QZDLSDKResume)(first), 0);
    EXPECT_EQ(road::PollTaskState(sdk, first, {105}, WAIT_MS).last, 105);
    EXPECT_EQ(SDK_FN(sdk, QZDLSDKFinish)(first), 0);
  }
  // Joining first makes the counters and the stored text final before they are read.
  estimators.Stop();
  EXPECT_EQ(estimators.bad(), 0) << estimators.first_bad();
  // Keeps the test from passing when no estimate was ever checked.
  EXPECT_GT(estimators.calls(), 0);
  for (int v = 0; v < 2 * ROUNDS; ++v) {
    for (int f = 0; f < FILES; ++f) {
      // Compares sizes only, for all 12 files, including those of the tasks that were interrupted
      // twice.
      EXPECT_EQ(road::FileSize(out / versions[static_cast<size_t>(v)] / ("f" + std::to_string(f))),
                FILE_SIZE);
    }
  }
}

}  // namespace
}  // namespace qzdl_test
