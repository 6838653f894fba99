// Timers on the process-wide timer thread. Time is only ever a bound that holds however slowly the
// machine runs (a deadline set at a firing can only be nearer after a sleep), never a pass window.

#include "common/timer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "test_dir.h"

namespace QZDL {
namespace {

// Drives Timer through real firings: a test sets an interval and a callback, starts the timer,
// then waits on a condition variable, a promise or a polling loop until the callback reports back.
// Results cross from the timer thread through Firings, atomics, promises or a mutex-guarded
// vector. Most waits are capped by WAIT_LIMIT, so a timer that does not fire ends in a failed
// check instead of a hang. Callbacks capture locals by reference, which is why many tests call
// Stop(true) before they read the results and leave the scope.
constexpr auto WAIT_LIMIT = std::chrono::seconds(20);

// Collects firing moments (callbacks run on the timer thread; the test thread reads).
class Firings {
 public:
  void Add(int64_t now_ns) {
    std::lock_guard<std::mutex> lock(mutex_);
    times_.push_back(now_ns);
    cv_.notify_all();
  }
  // The predicate is tested before sleeping, so firings that arrived before the call count too.
  // Returns false if WAIT_LIMIT passes with fewer than count firings.
  bool WaitFor(size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, WAIT_LIMIT, [&] { return times_.size() >= count; });
  }
  // Hands out a copy made under the lock, so the caller can index it while a repeating timer keeps
  // adding.
  std::vector<int64_t> Get() {
    std::lock_guard<std::mutex> lock(mutex_);
    return times_;
  }

 private:
  std::mutex mutex_;  // guards times_
  std::condition_variable cv_;
  std::vector<int64_t> times_;
};

// SetSingleShot is not called here, so the test relies on single shot being the default. A
// remaining time of -1 means the timer is inactive.
TEST(TimerConcurrencyTest, SingleShotFiresOnceAndDisarms) {
  Firings firings;
  Timer timer;
  timer.SetInterval(10);
  timer.SetCallback([&] { firings.Add(platform::SteadyNowNs()); });
  EXPECT_EQ(timer.GetRemainingTime(), -1);
  timer.Start();
  ASSERT_TRUE(firings.WaitFor(1));
  // WaitFor can return while the callback is still unwinding; waiting for it here means the state
  // and the count below are final.
  timer.Stop(true);
  EXPECT_EQ(timer.GetRemainingTime(), -1);
  EXPECT_EQ(firings.Get().size(), 1u);
}

TEST(TimerConcurrencyTest, RepeatingPeriodCountsFromTheFiring) {
  constexpr int INTERVAL = 400;
  constexpr int CALLBACK_MS = 150;
  Firings firings;
  // -2 marks a reading that was not taken and fails the lower bound of 0 below, just as -1 for an
  // inactive timer would.
  std::atomic<int32_t> at_start{-2};
  std::atomic<int32_t> after_work{-2};
  Timer timer;
  timer.SetSingleShot(false);
  timer.SetInterval(INTERVAL);
  timer.SetCallback([&] {
    int64_t now = platform::SteadyNowNs();
    // The readings and the long sleep belong to the first firing; later ones just record their
    // time.
    if (firings.Get().empty()) {
      // Re-armed before the callback runs: already active again, due at most one period away.
      at_start = timer.GetRemainingTime();
      std::this_thread::sleep_for(std::chrono::milliseconds(CALLBACK_MS));
      after_work = timer.GetRemainingTime();
    }
    // Records the moment taken on entry, before the sleep, so the gap below is measured from start
    // to start.
    firings.Add(now);
  });
  timer.Start();
  ASSERT_TRUE(firings.WaitFor(2));
  timer.Stop(true);
  EXPECT_GE(at_start.load(), 0);
  EXPECT_LE(at_start.load(), INTERVAL);
  EXPECT_GE(after_work.load(), 0);
  // The sleep lasts at least 150 ms of the 400 ms period, so at most 250 ms may be left. A slow
  // machine makes the value smaller, which still passes.
  EXPECT_LE(after_work.load(), INTERVAL - CALLBACK_MS);
  std::vector<int64_t> times = firings.Get();
  // The next firing comes a period after the previous one began, not after its callback ended...
  EXPECT_GE(times[1] - times[0], (INTERVAL - 1) * 1000000LL);
}

TEST(TimerConcurrencyTest, StartOnAnActiveTimerKeepsItsDeadline) {
  Timer timer;
  timer.SetInterval(10000);
  timer.SetCallback([] {});
  timer.Start();
  // After at least 30 ms a kept deadline leaves at most 10000 - 30 = 9970 ms, while a restarted
  // one would read close to 10000.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  timer.Start();
  int32_t remaining = timer.GetRemainingTime();
  timer.Stop(false);
  EXPECT_GE(remaining, 0);
  EXPECT_LE(remaining, 9970);
}

TEST(TimerConcurrencyTest, SetIntervalOnAnInactiveTimerOnlyStoresIt) {
  Timer timer;
  timer.SetCallback([] {});
  timer.SetInterval(30000);
  EXPECT_EQ(timer.GetRemainingTime(), -1);
  timer.Start();
  int32_t remaining = timer.GetRemainingTime();
  timer.Stop(false);
  EXPECT_LE(remaining, 30000);
  // The lower bound leaves 10 seconds of slack for a slow machine between Start and the reading.
  EXPECT_GT(remaining, 20000);
}

TEST(TimerConcurrencyTest, SetIntervalOnAnActiveTimerRestartsWithTheNewPeriod) {
  std::atomic<int> calls{0};
  Timer timer;
  timer.SetSingleShot(false);
  timer.SetInterval(5000);
  timer.SetCallback([&calls] { ++calls; });
  timer.Start();
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  // The first period was 5000 ms, so a remaining time above 20000 can come from nothing but the
  // new interval.
  timer.SetInterval(30000);
  int32_t remaining = timer.GetRemainingTime();
  EXPECT_GT(remaining, 20000);  // counted from the call, not from the first start
  EXPECT_LE(remaining, 30000);
  // The callback moved over to the new record.
  timer.SetInterval(10);
  auto deadline = std::chrono::steady_clock::now() + WAIT_LIMIT;
  // Polls because the callback just increments an atomic; the deadline keeps a lost callback from
  // looping forever.
  while (calls.load() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  timer.Stop(true);
  EXPECT_GT(calls.load(), 0);
}

TEST(TimerConcurrencyTest, StoppedAndRestartedTimerFiresOncePerPeriod) {
  constexpr int INTERVAL = 100;
  Firings firings;
  Timer timer;
  timer.SetSingleShot(false);
  timer.SetInterval(INTERVAL);
  timer.SetCallback([&] { firings.Add(platform::SteadyNowNs()); });
  timer.Start();
  timer.Stop(false);
  timer.Start();  // the old entry is still scheduled: it serves the new deadline, no second entry
  ASSERT_TRUE(firings.WaitFor(4));
  timer.Stop(true);
  std::vector<int64_t> times = firings.Get();
  for (size_t i = 1; i < times.size(); ++i) {
    // With two entries scheduled, firings would come closer together than one period. The bound is
    // 99 ms, one millisecond under the interval, and four firings give at least three gaps to
    // check.
    EXPECT_GE(times[i] - times[i - 1], (INTERVAL - 1) * 1000000LL) << i;
  }
}

TEST(TimerConcurrencyTest, RemainingTimeOfAStoppedTimerAndOfOneDueNow) {
  // Hold the timer thread in a callback so the second timer stays due without firing.
  std::promise<void> gate;
  std::shared_future<void> opened = gate.get_future().share();
  std::promise<void> holding;
  Timer blocker;
  blocker.SetCallback([&] {
    holding.set_value();
    opened.wait();
  });
  // An interval of 0 makes the blocker due at once.
  blocker.SetInterval(0);
  blocker.Start();
  // The second timer may be started once the timer thread is known to sit inside the blocker;
  // before that it could fire ahead of the reading below.
  ASSERT_EQ(holding.get_future().wait_for(WAIT_LIMIT), std::future_status::ready);

  Firings firings;
  Timer due;
  due.SetInterval(0);
  due.SetCallback([&] { firings.Add(platform::SteadyNowNs()); });
  due.Start();
  // A deadline that has been reached but not served reads as 0, which keeps it apart from the -1
  // of a stopped timer.
  EXPECT_EQ(due.GetRemainingTime(), 0);
  Timer stopped;
  stopped.SetInterval(1000);
  stopped.Start();
  stopped.Stop(false);
  EXPECT_EQ(stopped.GetRemainingTime(), -1);
  // Releases the timer thread, which can then get to the second timer.
  gate.set_value();
  EXPECT_TRUE(firings.WaitFor(1));
  blocker.Stop(true);
}

TEST(TimerConcurrencyTest, CallbackMayStopItsOwnTimer) {
  std::atomic<int> calls{0};
  std::promise<void> third;
  Timer timer;
  timer.SetSingleShot(false);
  timer.SetInterval(5);
  timer.SetCallback([&] {
    if (++calls == 3) {
      // Stops without waiting, since the callback that is running is this one.
      timer.Stop(false);
      third.set_value();
    }
  });
  timer.Start();
  ASSERT_EQ(third.get_future().wait_for(WAIT_LIMIT), std::future_status::ready);
  // Ten periods of 5 ms, enough room for an unwanted fourth firing to show up.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(calls.load(), 3);
  EXPECT_EQ(timer.GetRemainingTime(), -1);
}

TEST(TimerConcurrencyTest, StopWithWaitReturnsAfterTheRunningCallback) {
  std::promise<void> started;
  std::atomic<bool> finished{false};
  Timer timer;
  timer.SetInterval(0);
  timer.SetCallback([&] {
    started.set_value();
    // Keeps the callback busy while the test thread calls Stop(true); the flag is set after the
    // sleep, so a Stop that returned early would find it false.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    finished = true;
  });
  timer.Start();
  ASSERT_EQ(started.get_future().wait_for(WAIT_LIMIT), std::future_status::ready);
  timer.Stop(true);
  EXPECT_TRUE(finished.load());
}

TEST(TimerConcurrencyTest, TimersFireInDeadlineOrder) {
  std::mutex mutex;  // guards order
  std::vector<int> order;
  std::promise<void> all;
  // Held by pointer, so the vector can grow without moving a Timer.
  std::vector<std::unique_ptr<Timer>> timers;
  const int intervals[] = {80, 20, 60, 40, 0};
  for (int i = 0; i < 5; ++i) {
    auto timer = std::make_unique<Timer>();
    timer->SetInterval(intervals[i]);
    // i is captured by value because the loop variable changes and then goes away before the
    // callbacks run.
    timer->SetCallback([&, i] {
      std::lock_guard<std::mutex> lock(mutex);
      order.push_back(intervals[i]);
      if (order.size() == 5) all.set_value();
    });
    timers.push_back(std::move(timer));
  }
  // Started from the longest to the shortest, so order of starting cannot explain the result.
  for (int i : {0, 2, 3, 1, 4}) timers[static_cast<size_t>(i)]->Start();
  ASSERT_EQ(all.get_future().wait_for(WAIT_LIMIT), std::future_status::ready);
  for (auto& timer : timers) timer->Stop(true);
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ(order, (std::vector<int>{0, 20, 40, 60, 80}));
}

// Six threads run 200 rounds each on a timer of their own, all sharing the one timer thread. The
// number of callbacks depends on scheduling, so it is printed and not checked.
TEST(TimerConcurrencyTest, ManyThreadsStartAndStopTimers) {
  std::atomic<int> calls{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&calls] {
      Timer timer;
      timer.SetSingleShot(false);
      timer.SetCallback([&calls] { ++calls; });
      for (int k = 0; k < 200; ++k) {
        timer.SetInterval(k % 3);
        timer.Start();
        // On even rounds the interval changes while the timer is active, which takes the restart
        // path; k = 6 gives 1 + 6 % 5 = 2 ms.
        if (k % 2 == 0) timer.SetInterval(1 + k % 5);
        timer.Stop(k % 4 == 0);
      }
      // The last round, k = 199, stops without waiting, so a callback may still be running when
      // the loop ends.
      timer.Stop(true);
    });
  }
  for (std::thread& thread : threads) thread.join();
  SUCCEED() << calls.load() << " callbacks";  // the sanitizers judge this test
}

TEST(TimerDeathTest, ExitEndsTheThreadWithoutFiringTimersNotYetDue) {
  // In this style the child runs the test binary afresh instead of continuing from a bare fork, so
  // it has its own timer thread. The timers in the child are static because std::exit destroys
  // statics but not locals.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child is this program started again: it finds the record by its parent's process id.
  auto record_of = [](pid_t pid) {
    return (std::filesystem::temp_directory_path() / ("qzdl_timer_exit_" + std::to_string(pid))).string();
  };
  std::string parent_record = record_of(::getpid());
  // Clears a record left by an earlier process with the same id; removing a missing file is no
  // error.
  std::filesystem::remove(parent_record);
  EXPECT_EXIT(
      {
        std::string record = record_of(::getppid());
        static Timer due;
        static Timer later;
        due.SetCallback([record] {
          // Append mode keeps a line for each firing, so a second firing or one by the other timer
          // would show in the final comparison.
          FILE* out = std::fopen(record.c_str(), "a");
          std::fputs("due\n", out);
          std::fclose(out);
        });
        later.SetCallback([record] {
          FILE* out = std::fopen(record.c_str(), "a");
          std::fputs("later\n", out);
          std::fclose(out);
        });
        later.SetInterval(15000);
        later.Start();
        due.SetInterval(0);
        due.Start();
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!std::filesystem::exists(record) && std::chrono::steady_clock::now() < deadline) {
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        std::exit(0);
      },
      testing::ExitedWithCode(0), "");
  EXPECT_EQ(test::ReadFile(parent_record), "due\n");
  std::filesystem::remove(parent_record);
}

}  // namespace
}  // namespace QZDL
