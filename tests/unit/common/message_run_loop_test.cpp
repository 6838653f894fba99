// The message run loop: order, urgent posts, stop semantics, the process-wide pointer.

#include "common/message_run_loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "log_capture.h"

namespace QZDL {
namespace {

// Bounds the waits on futures, so a job that does not run gives a failed assertion and not an
// endless wait.
constexpr auto WAIT_LIMIT = std::chrono::seconds(20);

// Records the order in which jobs ran (written only on the loop thread, read after a join or a wait).
struct Order {
  std::mutex mutex;  // guards ids
  std::vector<int> ids;
  void Add(int id) {
    std::lock_guard<std::mutex> lock(mutex);
    ids.push_back(id);
  }
  // Returns a copy made under the lock, so the caller can compare it without holding the mutex.
  std::vector<int> Get() {
    std::lock_guard<std::mutex> lock(mutex);
    return ids;
  }
};

TEST(MessageRunLoopConcurrencyTest, JobsRunInPostingOrder) {
  Order order;
  {
    MessageRunLoop loop;
    loop.Start();
    for (int i = 0; i < 100; ++i) loop.PostTask([&order, i] { order.Add(i); }, false);
    // The quit job goes behind the 100 jobs, so they all run first.
    loop.Stop(false);
  }
  std::vector<int> expected(100);
  for (int i = 0; i < 100; ++i) expected[static_cast<size_t>(i)] = i;
  EXPECT_EQ(order.Get(), expected);
}

TEST(MessageRunLoopConcurrencyTest, UrgentPostRunsBeforeTheWaitingJobs) {
  Order order;
  std::promise<void> gate;
  std::shared_future<void> opened = gate.get_future().share();
  std::promise<void> blocked;
  MessageRunLoop loop;
  loop.Start();
  // Holds the loop thread until the gate opens. Without it the loop could run job 0 before the
  // urgent post arrives, and the expected order would depend on timing.
  loop.PostTask(
      [opened, &blocked] {
        blocked.set_value();
        opened.wait();
      },
      false);
  // From here on the loop thread is inside the blocking job, so everything posted below stays in
  // the queue until the gate opens.
  ASSERT_EQ(blocked.get_future().wait_for(WAIT_LIMIT), std::future_status::ready);
  for (int i = 0; i < 10; ++i) loop.PostTask([&order, i] { order.Add(i); }, false);
  loop.PostTask([&order] { order.Add(-1); }, true);
  gate.set_value();
  loop.Stop(false);
  EXPECT_EQ(order.Get(), (std::vector<int>{-1, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
}

TEST(MessageRunLoopConcurrencyTest, StopRunsEveryJobQueuedBeforeIt) {
  std::atomic<int> ran{0};
  MessageRunLoop loop;
  loop.Start();
  for (int i = 0; i < 5; ++i) {
    loop.PostTask(
        [&ran] {
          // The pause makes it likely that jobs are still waiting when Stop is called, and the
          // count is read straight after Stop, so Stop must not return before they have run.
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
          ++ran;
        },
        false);
  }
  loop.Stop(false);
  EXPECT_EQ(ran.load(), 5);
}

TEST(MessageRunLoopConcurrencyTest, UrgentStopSkipsTheWaitingJobs) {
  std::atomic<int> ran{0};
  {
    MessageRunLoop loop;
    // Queued before any thread exists, so the order of the queue is settled before the first job
    // can run.
    for (int i = 0; i < 5; ++i) loop.PostTask([&ran] { ++ran; }, false);
    loop.Stop(true);  // no thread yet: only puts the quit job in front of the five
    loop.Start();
  }
  EXPECT_EQ(ran.load(), 0);
}

// Follows the life of a job's captures through a weak pointer: a job that is not run must still be
// destroyed with the loop, or whatever it holds would leak.
TEST(MessageRunLoopConcurrencyTest, JobPostedBehindTheQuitJobIsReleasedUnrun) {
  auto held = std::make_shared<int>(7);
  std::weak_ptr<int> watch = held;
  std::atomic<int> ran{0};
  std::atomic<bool> late_ran{false};
  std::promise<void> fifth_done;
  {
    MessageRunLoop loop;
    for (int i = 0; i < 4; ++i) loop.PostTask([&ran] { ++ran; }, false);
    // The fifth job posts one more: it lands behind the quit job queued below.
    loop.PostTask(
        [&, held] {
          ++ran;
          // Posted before fifth_done is set, so once the test sees that signal the late job is
          // already in the queue, behind the quit job.
          loop.PostTask([&late_ran, held] { late_ran = true; }, false);
          fifth_done.set_value();
        },
        false);
    // Leaves the jobs' copies as the sole owners, so watch expires when the last of these jobs is
    // destroyed.
    held.reset();
    loop.Stop(false);  // no thread yet: only queues the quit job
    loop.Start();
    ASSERT_EQ(fifth_done.get_future().wait_for(WAIT_LIMIT), std::future_status::ready);
  }
  EXPECT_EQ(ran.load(), 5);
  EXPECT_FALSE(late_ran.load());
  EXPECT_TRUE(watch.expired());
}

TEST(MessageRunLoopConcurrencyTest, AThrowingJobIsLoggedAndTheLoopGoesOn) {
  // Declared before the loop, so it outlives the loop thread that logs into it.
  test::LogCapture log;
  std::atomic<bool> next_ran{false};
  {
    MessageRunLoop loop;
    loop.Start();
    loop.PostTask([] { throw std::runtime_error("job broke"); }, false);
    // An int is not a std::exception and has no what(), so the loop needs a catch for everything
    // else, which logs "unknown exception".
    loop.PostTask([] { throw 42; }, false);
    loop.PostTask([&next_ran] { next_ran = true; }, false);
    loop.Stop(false);
  }
  EXPECT_TRUE(next_ran.load());
  EXPECT_NE(log.Text().find("[error] A run loop job failed: job broke"), std::string::npos) << log.Text();
  EXPECT_NE(log.Text().find("unknown exception"), std::string::npos) << log.Text();
}

TEST(MessageRunLoopConcurrencyTest, RestartRunsOnANewThread) {
  Order order;
  MessageRunLoop loop;
  loop.Start();
  loop.PostTask([&order] { order.Add(1); }, false);
  loop.Start();  // stops the first thread (after its jobs), then starts again
  loop.PostTask([&order] { order.Add(2); }, false);
  loop.Stop(false);
  // Job 1 is neither lost nor run again by the second Start.
  EXPECT_EQ(order.Get(), (std::vector<int>{1, 2}));
}

TEST(MessageRunLoopConcurrencyTest, PostBeforeStartDropsTheJob) {
  std::unique_ptr<MessageRunLoop> loop;
  auto held = std::make_shared<int>(1);
  std::weak_ptr<int> watch = held;
  bool ran = false;
  // The loop pointer is empty: the job must be destroyed unrun before the call returns, and no
  // loop may be created on the way.
  PostToMessageRunLoop(
      loop, [&ran, held] { ran = true; }, false);
  held.reset();
  EXPECT_FALSE(ran);
  EXPECT_TRUE(watch.expired());
  EXPECT_FALSE(loop);
}

TEST(MessageRunLoopConcurrencyTest, ProcessWideLoopStartsPostsAndStops) {
  std::unique_ptr<MessageRunLoop>& loop = GetMessageRunLoop();
  EXPECT_EQ(&loop, &GetMessageRunLoop());
  // The pointer is shared by the whole process, so this test needs any earlier user to have
  // stopped the loop again.
  ASSERT_FALSE(loop);
  StartMessageRunLoop(loop);
  ASSERT_TRUE(loop);
  std::promise<std::thread::id> ran_on;
  PostToMessageRunLoop(
      loop, [&ran_on] { ran_on.set_value(std::this_thread::get_id()); }, false);
  std::future<std::thread::id> result = ran_on.get_future();
  ASSERT_EQ(result.wait_for(WAIT_LIMIT), std::future_status::ready);
  // The job reports the id of the thread it ran on; a different id shows it was not simply called
  // in place.
  EXPECT_NE(result.get(), std::this_thread::get_id());
  StopMessageRunLoop(loop);
  EXPECT_FALSE(loop);
  StopMessageRunLoop(loop);  // a second stop finds nothing to do
}

TEST(MessageRunLoopConcurrencyTest, PostsFromManyThreadsKeepEachThreadsOrder) {
  constexpr int THREADS = 8;
  constexpr int POSTS = 2000;
  std::vector<std::vector<int>> seen(THREADS);  // written on the loop thread only, read after the join
  {
    MessageRunLoop loop;
    loop.Start();
    std::vector<std::thread> producers;
    for (int t = 0; t < THREADS; ++t) {
      producers.emplace_back([&loop, &seen, t] {
        for (int k = 0; k < POSTS; ++k) {
          loop.PostTask([&seen, t, k] { seen[static_cast<size_t>(t)].push_back(k); }, false);
        }
      });
    }
    // The producers must finish before Stop, or their remaining posts would land behind the quit
    // job and not run.
    for (std::thread& producer : producers) producer.join();
    loop.Stop(false);
  }
  // Only the order within one producer is fixed; how the 16,000 posts of the eight threads mix is
  // left open. The size is compared first so that the indexing below stays in range.
  for (int t = 0; t < THREADS; ++t) {
    const std::vector<int>& got = seen[static_cast<size_t>(t)];
    ASSERT_EQ(got.size(), static_cast<size_t>(POSTS)) << t;
    for (int k = 0; k < POSTS; ++k) ASSERT_EQ(got[static_cast<size_t>(k)], k) << t;
  }
}

TEST(MessageRunLoopConcurrencyTest, JobsNeverOverlapAndMayPostMore) {
  std::atomic<int> running{0};
  std::atomic<int> overlaps{0};
  std::atomic<int> done{0};
  std::promise<void> all_done;
  // 4 producers with 500 posts each, and body runs twice per post: once directly and once through
  // the job posted from it, 4000 in all.
  constexpr int TOTAL = 4 * 500 * 2;
  MessageRunLoop loop;
  loop.Start();
  auto body = [&] {
    // fetch_add returns the value before the addition, so anything but 0 means another job is
    // inside body at the same moment.
    if (running.fetch_add(1) != 0) ++overlaps;
    running.fetch_sub(1);
    // Exactly one call reaches TOTAL, so the promise is set once; setting it a second time would
    // throw.
    if (done.fetch_add(1) + 1 == TOTAL) all_done.set_value();
  };
  std::vector<std::thread> producers;
  for (int t = 0; t < 4; ++t) {
    producers.emplace_back([&] {
      for (int k = 0; k < 500; ++k) {
        loop.PostTask(
            [&] {
              body();
              loop.PostTask(body, false);  // a job that posts from the loop thread itself
            },
            false);
      }
    });
  }
  for (std::thread& producer : producers) producer.join();
  // Wait before stopping: jobs posted by other jobs could otherwise end up behind the quit job and
  // be dropped.
  ASSERT_EQ(all_done.get_future().wait_for(WAIT_LIMIT), std::future_status::ready);
  loop.Stop(false);
  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(done.load(), TOTAL);
}

}  // namespace
}  // namespace QZDL
