// The worker pool and the process-wide one-worker pool of the unpacking jobs.

#include "common/thread_pool.h"

ThreadPool::ThreadPool(size_t threads) {
  workers_.reserve(threads);
  try {
    for (size_t i = 0; i < threads; ++i) {
      workers_.emplace_back(&ThreadPool::WorkerLoop, this);
    }
  } catch (...) {
    // The workers already started must end before the exception leaves the constructor.
    {
      QZDL::MutexLock lock(queue_mutex_);
      stop_ = true;
    }
    condition_.NotifyAll();
    for (std::thread& worker : workers_) worker.join();
    throw;
  }
}

ThreadPool::~ThreadPool() {
  {
    QZDL::MutexLock lock(queue_mutex_);
    stop_ = true;
  }
  condition_.NotifyAll();
  for (std::thread& worker : workers_) {
    if (worker.joinable()) worker.join();
  }
}

void ThreadPool::WorkerLoop() {
  for (;;) {
    std::function<void()> job;
    {
      QZDL::MutexLock lock(queue_mutex_);
      while (!stop_ && tasks_.empty()) condition_.Wait(lock);
      if (stop_ && tasks_.empty()) return;
      job = std::move(tasks_.front());
      tasks_.pop();
    }
    // The packaged task keeps any exception in its future; nothing escapes here.
    job();
  }
}

namespace QZDL {

std::shared_ptr<ThreadPool> decompress_pool_ = std::make_shared<ThreadPool>(1);

}  // namespace QZDL
