// The worker pool: order, futures, exceptions, stop, and the one-worker unpacking pool.

#include "common/thread_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace QZDL {
namespace {

// Bounds the waits for a job, so one that does not run fails the test and does not hang it.
constexpr auto WAIT_LIMIT = std::chrono::seconds(20);

TEST(ThreadPoolConcurrencyTest, OneWorkerRunsJobsInOrderNeverTwoAtOnce) {
  std::mutex mutex;  // guards order
  std::vector<int> order;
  std::atomic<int> running{0};
  std::atomic<int> overlaps{0};
  std::vector<std::future<void>> results;
  {
    // Leaving this block destroys the pool, which finishes its jobs first; order can then be read
    // without the lock.
    ThreadPool pool(1);
    for (int i = 0; i < 3; ++i) {
      results.push_back(pool.enqueue([&, i] {
        if (running.fetch_add(1) != 0) ++overlaps;
        // Stretches each job, so a second worker would very likely be caught inside at the same
        // time.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        {
          std::lock_guard<std::mutex> lock(mutex);
          order.push_back(i);
        }
        running.fetch_sub(1);
      }));
    }
  }
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(overlaps.load(), 0);
}

TEST(ThreadPoolConcurrencyTest, FutureCarriesTheResult) {
  ThreadPool pool(2);
  std::future<int> sum = pool.enqueue([](int a, int b) { return a + b; }, 2, 3);
  std::future<bool> flag = pool.enqueue([] { return true; });
  // A lambda that owns a unique_ptr cannot be copied, so enqueue must move the job all the way
  // through.
  auto moved = std::make_unique<std::string>("move-only");
  std::future<std::string> text = pool.enqueue([p = std::move(moved)] { return *p; });
  ASSERT_EQ(sum.wait_for(WAIT_LIMIT), std::future_status::ready);
  EXPECT_EQ(sum.get(), 5);
  EXPECT_TRUE(flag.get());
  EXPECT_EQ(text.get(), "move-only");
}

TEST(ThreadPoolConcurrencyTest, AThrowingJobDoesNotEndTheWorker) {
  ThreadPool pool(1);
  // The exception is kept in the future and comes out at get(). If it left the worker's thread
  // function, the whole process would be terminated.
  std::future<bool> broken = pool.enqueue([]() -> bool { throw std::runtime_error("job failed"); });
  std::future<int> next = pool.enqueue([] { return 7; });
  ASSERT_EQ(next.wait_for(WAIT_LIMIT), std::future_status::ready);
  // The pool has a single worker, so this result shows that it outlived the failed job.
  EXPECT_EQ(next.get(), 7);
  EXPECT_THROW(broken.get(), std::runtime_error);
}

TEST(ThreadPoolConcurrencyTest, DestructionFinishesTheRunningAndTheQueuedJob) {
  std::atomic<int> finished{0};
  std::promise<void> started;
  {
    ThreadPool pool(1);
    pool.enqueue([&] {
      started.set_value();
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      ++finished;
    });
    pool.enqueue([&] { ++finished; });
    // The first job is now running and sleeping, with the second queued behind it, so destruction
    // meets one of each.
    ASSERT_EQ(started.get_future().wait_for(WAIT_LIMIT), std::future_status::ready);
  }
  EXPECT_EQ(finished.load(), 2);
}

TEST(ThreadPoolConcurrencyTest, EnqueueAfterStopThrowsAndQueuesNothing) {
  std::atomic<int> accepted{0};
  std::atomic<int> ran{0};
  std::string message;
  std::promise<void> started;
  std::unique_ptr<ThreadPool> pool = std::make_unique<ThreadPool>(1);
  // The job cannot go through pool, because reset() empties the unique_ptr before it destroys the
  // object.
  ThreadPool* raw = pool.get();
  pool->enqueue([&] {
    started.set_value();
    // Keep queueing until the destructor, running on the test thread, has set stop.
    auto deadline = std::chrono::steady_clock::now() + WAIT_LIMIT;
    // The deadline ends the job even if enqueue does not throw; message then stays empty and the
    // check below fails.
    while (std::chrono::steady_clock::now() < deadline) {
      try {
        raw->enqueue([&ran] { ++ran; });
        // Reached only when enqueue did not throw, so it counts the jobs that were really taken.
        ++accepted;
      } catch (const std::runtime_error& e) {
        message = e.what();
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  ASSERT_EQ(started.get_future().wait_for(WAIT_LIMIT), std::future_status::ready);
  // Returns after the worker has ended, so message can be read here without a lock.
  pool.reset();
  EXPECT_EQ(message, "enqueue on stopped ThreadPool");
  EXPECT_EQ(ran.load(), accepted.load());
}

TEST(ThreadPoolConcurrencyTest, ManyProducersEveryJobRunsOnce) {
  std::atomic<int> ran{0};
  {
    ThreadPool pool(3);
    std::vector<std::thread> producers;
    for (int t = 0; t < 4; ++t) {
      producers.emplace_back([&] {
        for (int k = 0; k < 250; ++k) pool.enqueue([&ran] { ++ran; });
      });
    }
    // The producers use the pool by reference, so they must be done before it is destroyed. Their
    // 4 * 250 posts give the 1000 below.
    for (std::thread& producer : producers) producer.join();
  }
  EXPECT_EQ(ran.load(), 1000);
}

TEST(ThreadPoolConcurrencyTest, UnpackingPoolHasOneWorker) {
  ASSERT_TRUE(decompress_pool_);
  std::atomic<int> running{0};
  std::atomic<int> overlaps{0};
  std::vector<std::future<std::thread::id>> ids;
  for (int i = 0; i < 4; ++i) {
    ids.push_back(decompress_pool_->enqueue([&] {
      if (running.fetch_add(1) != 0) ++overlaps;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      running.fetch_sub(1);
      return std::this_thread::get_id();
    }));
  }
  std::thread::id first = ids[0].get();
  for (auto& id : ids) {
    // get() empties a future, so ids[0], already read above, is skipped here; calling get() on it
    // again would be an error.
    if (id.valid()) {
      EXPECT_EQ(id.get(), first);
    }
  }
  EXPECT_NE(first, std::this_thread::get_id());
  EXPECT_EQ(overlaps.load(), 0);
}

}  // namespace
}  // namespace QZDL
