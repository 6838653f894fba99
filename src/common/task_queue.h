#pragma once
// The run loop's blocking job queue: any number of producer threads push, one consumer pops.
// The mutex is held only for the push or pop itself, never while a job runs. Owns the queued jobs.

#include <deque>
#include <functional>

#include "common/mutex.h"

namespace QZDL {

class TaskQueue {
 public:
  using Job = std::function<void()>;

  // Puts the job at the front (to_front) or the back; wakes the consumer when the queue was empty.
  void Push(Job job, bool to_front);
  // Waits while the queue is empty, then moves the front job into out.
  void Pop(Job& out);

 private:
  Mutex mutex_;
  std::deque<Job> jobs_ GUARDED_BY(mutex_);
  bool was_empty_ GUARDED_BY(mutex_) = false;
  CondVar not_empty_;
};

}  // namespace QZDL
