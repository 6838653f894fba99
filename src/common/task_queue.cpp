// The run loop's blocking queue.

#include "common/task_queue.h"

#include <utility>

namespace QZDL {

void TaskQueue::Push(Job job, bool to_front) {
  MutexLock lock(mutex_);
  if (jobs_.empty()) was_empty_ = true;
  if (to_front) {
    jobs_.push_front(std::move(job));
  } else {
    jobs_.push_back(std::move(job));
  }
  // The one consumer waits only on an empty queue, so only a push onto an empty queue needs to wake it.
  if (was_empty_) {
    was_empty_ = false;
    not_empty_.NotifyOne();
  }
}

void TaskQueue::Pop(Job& out) {
  MutexLock lock(mutex_);
  while (jobs_.empty()) not_empty_.Wait(lock);
  out = std::move(jobs_.front());
  jobs_.pop_front();
}

}  // namespace QZDL
