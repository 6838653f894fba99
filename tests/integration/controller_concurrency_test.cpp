// Host threads polling a task while another host thread pauses, resumes, preempts and cancels it: every
// answer is one the exports may give, and nothing deadlocks (the run loop's jobs take the controller's
// mutex that the host threads hold in turn).

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "http/test_http_server.h"
#include "sdk_library.h"

namespace qzdl_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Both tests download one throttled file from a local server, slow enough for the task to stay in
// progress while other calls hit it. The first runs four polling threads against a task whose
// state the main thread keeps changing, and gathers wrong answers in atomic counters that are
// judged after the threads are joined. The second unloads the library with a stop still pending
// and compares the thread count before and after.
constexpr size_t FILE_SIZE = 4 << 20;
constexpr int WAIT_MS = 15000;

// Returns the last state seen, so a failed comparison shows where the task got stuck. Polls are 2
// ms apart and can miss a state that passes quickly, so wait only for states that last. The 15 s
// deadline ends the loop long before the cap of 1,000,000 turns.
int WaitForTaskState(const SdkLibrary& sdk, int64_t id, int state) {
  auto get_state = SDK_FN(sdk, QZDLSDKGetTaskState);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(WAIT_MS);
  int seen = get_state(id);
  for (int i = 0; i < 1000000 && seen != state && std::chrono::steady_clock::now() < deadline; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    seen = get_state(id);
  }
  return seen;
}

TEST(ControllerConcurrencyTest, PollsDuringPauseResumePreemptionAndCancelSeeOnlyValidAnswers) {
  QZDL::test::TestHttpServer server;
  QZDL::test::Fault slow;
  // At this rate the 4,194,304 bytes take about 14 s, so the download does not end by itself while
  // the rounds below run.
  slow.bytes_per_second = 300000;
  server.AddFile("/slow.bin", QZDL::test::MakeContent(FILE_SIZE, 9), slow);
  SdkLibrary sdk;
  ASSERT_TRUE(sdk.loaded()) << sdk.load_error();
  const fs::path root = sdk.MakeFolder("downloads");
  const fs::path out = sdk.MakeFolder("out");
  // Room for more than one task is needed: the second version must pause the first and not cancel
  // it, because the first is resumed afterwards.
  const std::string init = json{{"downloadPath", root.string()}, {"taskSize", 3}}.dump();
  ASSERT_EQ(SDK_FN(sdk, QZDLSDKInit)(init.c_str()), 0);
  ASSERT_EQ(sdk.WaitForState(100), 100);

  const std::string list =
      json::array({{{"url", server.Url("/slow.bin")}, {"size", FILE_SIZE}, {"fileId", 1}, {"path", "f.bin"}}})
          .dump();
  auto download = [&](const char* version) {
    return SDK_FN(sdk, QZDLSDKDownload)(version, list.c_str(), (out / version).c_str(), false);
  };
  const int64_t first = download("first");
  ASSERT_GT(first, 0);
  ASSERT_EQ(WaitForTaskState(sdk, first, 112), 112);
  // The parsed list is installed by a run-loop job, which may come just after the start.
  for (int i = 0;
       i < 5000 && SDK_FN(sdk, QZDLSDKGetTotalDownloadSize)(first) != static_cast<int64_t>(FILE_SIZE); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // The pollers count any total other than the full size or -100 as wrong, so they must not start
  // before the size is in place.
  ASSERT_EQ(SDK_FN(sdk, QZDLSDKGetTotalDownloadSize)(first), static_cast<int64_t>(FILE_SIZE));

  // Every code a poll of a live or removed task may return in this test.
  const std::set<int> states = {-100, 106, 107, 108, 109, 110, 112, 113};
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::atomic<int> polls{0};
  std::vector<std::thread> pollers;
  for (int t = 0; t < 4; ++t) {
    pollers.emplace_back([&] {
      // The cap ends a poller even if stop is never set; with 200 microseconds of sleep per turn
      // it is reached after 40 s at the earliest.
      for (int i = 0; i < 200000 && !stop.load(); ++i) {
        const int state = SDK_FN(sdk, QZDLSDKGetTaskState)(first);
        if (states.count(state) == 0) ++bad;
        const int64_t speed = SDK_FN(sdk, QZDLSDKGetDownloadSpeed)(first);
        // The calls of one turn are separate, so the task may change between them: state 112 can
        // be followed by -204 when a pause lands in between. That is why the refusals for a paused
        // and for a removed task count as valid here.
        if (speed < 0 && speed != -204 && speed != -100) ++bad;
        const int64_t size = SDK_FN(sdk, QZDLSDKGetDownloadedSize)(first);
        if ((size < 0 && size != -205 && size != -100) || size > static_cast<int64_t>(FILE_SIZE)) ++bad;
        const int64_t total = SDK_FN(sdk, QZDLSDKGetTotalDownloadSize)(first);
        if (total != static_cast<int64_t>(FILE_SIZE) && total != -100) ++bad;
        char* info = SDK_FN(sdk, QZDLSDKGetTaskInfo)(first);
        // Parsing with exceptions off turns bad text into a value that is not an object, so it is
        // counted; an exception leaving the thread would end the whole process.
        if (info == nullptr || !json::parse(info, nullptr, false).is_object()) ++bad;
        SDK_FN(sdk, QZDLSDKFree)(info);
        ++polls;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
  }

  for (int round = 0; round < 5; ++round) {
    EXPECT_EQ(SDK_FN(sdk, QZDLSDKPause)(first), 0) << round;
    // Pause returns before the task has stopped. Without waiting for 113 the Resume below could
    // meet a task that is still downloading and be refused.
    EXPECT_EQ(WaitForTaskState(sdk, first, 113), 113) << round;
    EXPECT_EQ(SDK_FN(sdk, QZDLSDKResume)(first), 0) << round;
    EXPECT_EQ(WaitForTaskState(sdk, first, 112), 112) << round;
  }
  const int64_t second = download("second");
  ASSERT_GT(second, 0);
  EXPECT_EQ(WaitForTaskState(sdk, second, 112), 112);
  EXPECT_EQ(WaitForTaskState(sdk, first, 113), 113);
  EXPECT_EQ(SDK_FN(sdk, QZDLSDKResume)(first), 0);
  EXPECT_EQ(WaitForTaskState(sdk, first, 112), 112);
  EXPECT_EQ(SDK_FN(sdk, QZDLSDKCancelAndClear)(first), 0);
  EXPECT_EQ(WaitForTaskState(sdk, first, -100), -100);

  // The pollers call into the library, so they must be joined before it goes, and their counters
  // are final only then.
  stop = true;
  for (auto& thread : pollers) thread.join();
  EXPECT_EQ(bad.load(), 0);
  // Without this the test would pass even if no poll had been completed.
  EXPECT_GT(polls.load(), 0);
  EXPECT_EQ(SDK_FN(sdk, QZDLSDKClearAllTasks)(), 0);
  EXPECT_EQ(SDK_FN(sdk, QZDLSDKGetTaskState)(second), -100);
}

// Unloading right after a pause and a preemption were asked for: the queued stop jobs still reach a
// live downloader and timer thread, because the run loop stops before either goes.
TEST(ControllerConcurrencyTest, UnloadWithStopsQueuedEndsCleanly) {
  QZDL::test::TestHttpServer server;
  QZDL::test::Fault slow;
  slow.bytes_per_second = 300000;
  server.AddFile("/slow.bin", QZDL::test::MakeContent(FILE_SIZE, 5), slow);
  const std::string list =
      json::array({{{"url", server.Url("/slow.bin")}, {"size", FILE_SIZE}, {"fileId", 1}, {"path", "f.bin"}}})
          .dump();
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    std::thread([] {}).join();
    // The server lives outside the loop, so whatever threads it keeps are part of this baseline.
    const int threads_before = ThreadCount();
    {
      SdkLibrary sdk;
      ASSERT_TRUE(sdk.loaded()) << sdk.load_error();
      const fs::path root = sdk.MakeFolder("downloads");
      const fs::path out = sdk.MakeFolder("out");
      // With room for two tasks, starting "u2" in the odd rounds pauses "u1" and does not cancel
      // it.
      const std::string init = json{{"downloadPath", root.string()}, {"taskSize", 2}}.dump();
      ASSERT_EQ(SDK_FN(sdk, QZDLSDKInit)(init.c_str()), 0);
      ASSERT_EQ(sdk.WaitForState(100), 100);
      const int64_t first = SDK_FN(sdk, QZDLSDKDownload)("u1", list.c_str(), (out / "u1").c_str(), false);
      ASSERT_GT(first, 0);
      ASSERT_EQ(WaitForTaskState(sdk, first, 112), 112);
      // Rounds 0 and 2 ask for the stop through a pause, rounds 1 and 3 through a preemption.
      // Neither waits for the task to stop, so the unload below can meet the stop still queued.
      if (round % 2 == 0) {
        EXPECT_EQ(SDK_FN(sdk, QZDLSDKPause)(first), 0);
      } else {
        EXPECT_GT(SDK_FN(sdk, QZDLSDKDownload)("u2", list.c_str(), (out / "u2").c_str(), false), 0);
      }
      sdk.Unload();
      EXPECT_FALSE(IsMapped(sdk.library_path()));
    }
    // Checked after the block, when the library object is gone too: a thread that outlived the
    // unload would raise the count.
    EXPECT_EQ(ThreadCount(), threads_before);
  }
}

}  // namespace
}  // namespace qzdl_test
