#pragma once
// A fixed set of worker threads taking jobs from one first-in, first-out queue; each caller gets a
// future for its job's result (an escaping exception is stored there, never reaching the worker).
// enqueue may be called from any thread; the destructor runs queued jobs, then joins the workers.

#include <functional>
#include <future>
#include <memory>
#include <queue>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/mutex.h"

class ThreadPool {
 public:
  // Starts threads workers; throws std::system_error when a thread cannot be started.
  explicit ThreadPool(size_t threads);
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // Queues the job and wakes one worker. Throws std::runtime_error "enqueue on stopped ThreadPool"
  // once the destructor has begun.
  template <class F, class... Args>
  auto enqueue(F&& f, Args&&... args)
      -> std::future<std::invoke_result_t<std::decay_t<F>, std::decay_t<Args>...>> {
    using Result = std::invoke_result_t<std::decay_t<F>, std::decay_t<Args>...>;
    auto task = std::make_shared<std::packaged_task<Result()>>(
        [f = std::forward<F>(f), ... args = std::forward<Args>(args)]() mutable -> Result {
          return std::invoke(std::move(f), std::move(args)...);
        });
    std::future<Result> result = task->get_future();
    {
      QZDL::MutexLock lock(queue_mutex_);
      if (stop_) throw std::runtime_error("enqueue on stopped ThreadPool");
      tasks_.emplace([task]() { (*task)(); });
    }
    condition_.NotifyOne();
    return result;
  }

 private:
  void WorkerLoop();

  std::vector<std::thread> workers_;
  QZDL::Mutex queue_mutex_;
  std::queue<std::function<void()>> tasks_ GUARDED_BY(queue_mutex_);
  QZDL::CondVar condition_;
  bool stop_ GUARDED_BY(queue_mutex_) = false;
};

namespace QZDL {

// The one-worker pool on which every unpacking, patching, moving and MD5-checking job runs; made when
// the library is loaded, released (after its queued jobs have run) at unload.
extern std::shared_ptr<ThreadPool> decompress_pool_;

}  // namespace QZDL
