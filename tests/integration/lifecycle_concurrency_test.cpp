// Host threads racing into initialisation, and unloading the library while its threads run.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "sdk_library.h"

namespace qzdl_test {
namespace {

namespace fs = std::filesystem;

// Loads the library anew for each scenario and drives its start and end from several threads.
// InitJson builds the smallest init text, a downloadPath alone, which must name an existing
// folder. The tests cover competing initialisers, pollers that call in while the state moves from
// 114 to 100, and unloading both after readiness and straight after init. Results are collected in
// per-thread slots or atomics and judged after the threads have been joined.
std::string InitJson(const fs::path& root) { return nlohmann::json{{"downloadPath", root.string()}}.dump(); }

TEST(LifecycleConcurrencyTest, ExactlyOneOfConcurrentInitsSucceeds) {
  constexpr int ROUNDS = 5;
  constexpr int THREADS = 8;
  for (int round = 0; round < ROUNDS; ++round) {
    // Each round needs a fresh instance, because after one successful init every later one is
    // refused.
    SdkLibrary sdk;
    ASSERT_TRUE(sdk.loaded()) << sdk.load_error();
    auto init = SDK_FN(sdk, QZDLSDKInit);
    std::vector<std::string> jsons;
    for (int i = 0; i < THREADS; ++i) jsons.push_back(InitJson(sdk.MakeFolder("root" + std::to_string(i))));
    // The initial 1 is neither success nor -301, so a slot that was never written fails the check
    // below.
    std::vector<int> results(THREADS, 1);
    std::latch start(THREADS);
    std::vector<std::thread> threads;
    for (int i = 0; i < THREADS; ++i) {
      threads.emplace_back([&, i] {
        // No thread passes until all eight have arrived, which makes the init calls overlap
        // instead of running one after another.
        start.arrive_and_wait();
        // Each thread writes only its own element, so no lock is needed, and join makes the values
        // visible to the checks.
        results[i] = init(jsons[i].c_str());
      });
    }
    for (auto& thread : threads) thread.join();
    int successes = 0;
    for (int result : results) {
      if (result == 0) {
        ++successes;
      } else {
        EXPECT_EQ(result, -301);
      }
    }
    EXPECT_EQ(successes, 1) << "round " << round;
    EXPECT_EQ(sdk.WaitForState(100), 100);
    int starts = 0;
    for (const auto& call : sdk.EventCalls()) starts += call.function == "EventLogInitInstance";
    // The losing calls must not have started the event instance a second time.
    EXPECT_EQ(starts, 1);
  }
}

TEST(LifecycleConcurrencyTest, HostThreadsCallingDuringInitSeeOnlyValidAnswers) {
  SdkLibrary sdk;
  ASSERT_TRUE(sdk.loaded()) << sdk.load_error();
  auto get_state = SDK_FN(sdk, QZDLSDKGetSDKState);
  auto get_info = SDK_FN(sdk, QZDLSDKGetTaskInfo);
  auto free_block = SDK_FN(sdk, QZDLSDKFree);
  auto pause = SDK_FN(sdk, QZDLSDKPause);
  std::atomic<bool> stop{false};
  // Counts the wrong answers of all pollers, hence atomic.
  std::atomic<int> bad{0};
  std::vector<std::thread> pollers;
  for (int i = 0; i < 4; ++i) {
    pollers.emplace_back([&] {
      // The bound ends a poller even if stop is never set.
      for (int n = 0; n < 200000 && !stop.load(); ++n) {
        int state = get_state();
        if (state != 114 && state != 115 && state != 100) ++bad;
        int paused = pause(1);
        // No task exists, so id 1 is answered with -300 until the SDK is ready and with -100
        // afterwards.
        if (paused != -300 && paused != -100) ++bad;
        char* info = get_info(1);
        // The text is copied before the block is freed, as the comparison comes later.
        std::string text = info != nullptr ? info : "";
        free_block(info);
        if (text != R"({"code":0,"fileId":0,"state":-300})" &&
            text != R"({"code":0,"fileId":0,"state":-100})")
          ++bad;
      }
    });
  }
  std::string json = InitJson(sdk.MakeFolder("root"));
  EXPECT_EQ(SDK_FN(sdk, QZDLSDKInit)(json.c_str()), 0);
  EXPECT_EQ(sdk.WaitForState(100), 100);
  stop = true;
  // The pollers call into the library, so they must have ended before sdk is destroyed.
  for (auto& thread : pollers) thread.join();
  EXPECT_EQ(bad.load(), 0);
}

// Unloading stops the run loop and every thread of the library and frees the event library.
TEST(LifecycleConcurrencyTest, UnloadWithTheRunLoopRunningEndsCleanly) {
  for (bool wait_ready : {true, false}) {
    SCOPED_TRACE(wait_ready ? "ready" : "right after init");
    // A sanitizer runtime starts a helper thread of its own with the first thread of the process.
    std::thread([] {}).join();
    // The baseline is taken before the library is loaded, so that any thread it starts counts as
    // extra.
    int threads_before = ThreadCount();
    SdkLibrary sdk;
    ASSERT_TRUE(sdk.loaded()) << sdk.load_error();
    // Shows that IsMapped does find both libraries while loaded, which gives the negative checks
    // after the unload their meaning.
    EXPECT_TRUE(IsMapped(sdk.library_path()));
    EXPECT_TRUE(IsMapped(sdk.event_library_path()));
    std::string json = InitJson(sdk.MakeFolder("root"));
    ASSERT_EQ(SDK_FN(sdk, QZDLSDKInit)(json.c_str()), 0);
    if (wait_ready) {
      ASSERT_EQ(sdk.WaitForState(100), 100);
      EXPECT_EQ(SDK_FN(sdk, QZDLSDKDownloadSpeedLimit)(1048576), 0);
    }
    EXPECT_GT(ThreadCount(), threads_before) << "the run loop runs";
    sdk.Unload();
    EXPECT_FALSE(IsMapped(sdk.library_path()));
    EXPECT_FALSE(IsMapped(sdk.event_library_path()));
    // Equality with the baseline means that no thread of the library outlives the unload.
    EXPECT_EQ(ThreadCount(), threads_before);
    // The posted restoration ran before the loop stopped: its event was reported.
    bool finished = false;
    // The recorded events are still readable after the unload. In the second pass nothing waited
    // for readiness, so the event shows that work already queued was completed.
    for (const auto& [name, properties] : sdk.Events()) finished |= name == "finish_sdk_init";
    EXPECT_TRUE(finished);
  }
}

}  // namespace
}  // namespace qzdl_test
