// Timers on one process-wide thread, ordered by their next due time on the steady clock.

#include "common/timer.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "platform/platform.h"

namespace QZDL {

// Runs timer callbacks on one thread that sleeps until the nearest deadline. A handle call changes
// its shared record under that record's lock, and starting or re-timing the timer then passes the
// record to the manager, whose map blocks duplicate ids while its heap orders by due time. The
// loop takes due records out one by one, drops the disarmed ones and fires the rest with no lock
// held. Locks are taken in the order handle, timer_mutex_, record, so a record's lock is released
// before the manager is called.
Mutex timer_mutex_;

namespace {

int32_t next_timer_id_ GUARDED_BY(timer_mutex_) = 0;

int32_t TakeTimerId() {
  MutexLock lock(timer_mutex_);
  return next_timer_id_++;
}

// Multiplied with the 64-bit interval_ms_, so the product does not overflow for any int period:
// 3000 ms gives 3,000,000,000 ns, already more than 32 bits hold.
constexpr int64_t NS_PER_MS = 1000000;

}  // namespace

// ---- Timer::TimerImpl ----

Timer::TimerImpl::TimerImpl() {
  // The timer thread must exist before the first timer does.
  TimerManager::GetInstance();
  id_ = TakeTimerId();
}

Timer::TimerImpl::TimerImpl(QuitTag) : id_(TakeTimerId()) {}

bool Timer::TimerImpl::IsActive() const {
  ReaderLock lock(lock_);
  return active_;
}

int32_t Timer::TimerImpl::GetRemainingTime() const {
  ReaderLock lock(lock_);
  if (!active_) return -1;
  // With 2,500,000 ns left the result is 2; with 900,000 ns left it is 0, which the loop treats as
  // due. An overdue record gives zero or a negative number.
  return static_cast<int32_t>((deadline_ns_ - platform::SteadyNowNs()) / NS_PER_MS);
}

void Timer::TimerImpl::Arm() {
  WriterLock lock(lock_);
  active_ = true;
  deadline_ns_ = platform::SteadyNowNs() + interval_ms_ * NS_PER_MS;
}

void Timer::TimerImpl::Fire(TimerManager& manager) {
  bool repeat = false;
  {
    WriterLock lock(lock_);
    if (single_shot_) {
      // Cleared before the callback runs, so the callback can call Start on its own timer and have
      // it armed again.
      active_ = false;
    } else {
      // The period counts from this firing, whatever the callback's duration.
      deadline_ns_ = platform::SteadyNowNs() + interval_ms_ * NS_PER_MS;
      repeat = true;
    }
  }
  // Done after lock_ is released, because AddTimer takes timer_mutex_, which must come before any
  // record's lock. The loop has already erased this id, so the record is accepted again.
  if (repeat) manager.AddTimer(shared_from_this());

  std::function<void()> callback;
  {
    WriterLock lock(lock_);
    if (!callback_) return;
    // A copy runs, so another thread may replace or move the callback while this one runs.
    callback = callback_;
    // Set under the same lock as the copy, so a waiting Stop sees either no run or one with a
    // future to wait on.
    callback_running_ = true;
    running_promise_ = std::make_shared<std::promise<bool>>();
    running_future_ = running_promise_->get_future().share();
  }
  callback();
  WriterLock lock(lock_);
  callback_running_ = false;
  // Wakes the callers blocked in Stop. They hold their own copy of the shared future, so the
  // promise can be dropped right after.
  running_promise_->set_value(true);
  running_promise_.reset();
}

// The standard heap puts the greatest element on top, so the comparison is reversed: with a due in
// 50 ms and b in 20 ms, a counts as less and b rises.
bool TimerImplLess::operator()(const std::shared_ptr<Timer::TimerImpl>& a,
                               const std::shared_ptr<Timer::TimerImpl>& b) const {
  return b->GetRemainingTime() < a->GetRemainingTime();
}

// ---- Timer ----

Timer::Timer() : impl_(std::make_shared<TimerImpl>()) {}

// Only disarms: the manager may still hold the record and discards it later. A callback already
// running is not waited for; Stop with wait does that.
Timer::~Timer() {
  std::shared_ptr<TimerImpl> impl = CurrentImpl();
  WriterLock lock(impl->lock_);
  impl->active_ = false;
}

// The returned copy keeps the record alive after the mutex is released, even if SetInterval
// replaces it meanwhile.
std::shared_ptr<Timer::TimerImpl> Timer::CurrentImpl() const {
  MutexLock lock(handle_mutex_);
  return impl_;
}

void Timer::SetSingleShot(bool single_shot) {
  std::shared_ptr<TimerImpl> impl = CurrentImpl();
  WriterLock lock(impl->lock_);
  impl->single_shot_ = single_shot;
}

void Timer::SetCallback(std::function<void()> callback) {
  std::shared_ptr<TimerImpl> impl = CurrentImpl();
  WriterLock lock(impl->lock_);
  impl->callback_ = std::move(callback);
}

void Timer::SetInterval(int ms) {
  std::shared_ptr<TimerImpl> replacement;
  {
    MutexLock handle_lock(handle_mutex_);
    {
      WriterLock lock(impl_->lock_);
      if (!impl_->active_) {
        impl_->interval_ms_ = ms;
        return;
      }
    }
    // A restart with a new period: the old record is disarmed and dropped when it reaches the heap's top.
    replacement = std::make_shared<TimerImpl>();
    {
      // The new record is built before this lock is taken, because its constructor takes
      // timer_mutex_ to get an id.
      WriterLock lock(impl_->lock_);
      // No other thread sees the new record yet; its lock only keeps the rule of its fields.
      WriterLock new_lock(replacement->lock_);
      impl_->active_ = false;
      replacement->single_shot_ = impl_->single_shot_;
      replacement->callback_ = std::move(impl_->callback_);
      replacement->interval_ms_ = ms;
    }
    replacement->Arm();
    impl_ = replacement;
  }
  TimerManager::GetInstance().AddTimer(std::move(replacement));
}

void Timer::Start() {
  std::shared_ptr<TimerImpl> impl = CurrentImpl();
  {
    WriterLock lock(impl->lock_);
    if (impl->active_) return;
    impl->active_ = true;
    // Armed here rather than through Arm, which would take lock_ a second time; the check and the
    // arming must share one lock.
    impl->deadline_ns_ = platform::SteadyNowNs() + impl->interval_ms_ * NS_PER_MS;
  }
  TimerManager::GetInstance().AddTimer(std::move(impl));
}

void Timer::Stop(bool wait) {
  std::shared_ptr<TimerImpl> impl = CurrentImpl();
  std::shared_future<bool> running;
  {
    WriterLock lock(impl->lock_);
    impl->active_ = false;
    if (wait && impl->callback_running_) running = impl->running_future_;
  }
  // Waits without the lock, since Fire needs it to report the end. The future is invalid when
  // nothing was running, and Stop returns at once.
  if (running.valid()) running.wait();
}

int32_t Timer::GetRemainingTime() const { return CurrentImpl()->GetRemainingTime(); }

// ---- TimerManager ----

TimerManager& TimerManager::GetInstance() {
  static TimerManager manager;
  return manager;
}

// The thread starts in the body, once every member is initialised, because Run reads running_
// immediately.
TimerManager::TimerManager() { thread_ = std::make_unique<std::thread>(&TimerManager::Run, this); }

TimerManager::~TimerManager() {
  auto quit = std::make_shared<Timer::TimerImpl>(Timer::TimerImpl::QuitTag{});
  // Runs on the timer thread like any callback, so running_ needs no lock. The default interval of
  // 0 makes the record due at once.
  quit->callback_ = [this] { running_ = false; };
  quit->Arm();
  AddTimer(quit);
  cv_.NotifyOne();
  if (thread_ && thread_->joinable()) thread_->join();
  MutexLock lock(timer_mutex_);
  timers_.clear();
  heap_.clear();
}

void TimerManager::AddTimer(std::shared_ptr<Timer::TimerImpl> timer) {
  {
    MutexLock lock(timer_mutex_);
    if (timers_.count(timer->id_) != 0) return;
    timers_.emplace(timer->id_, timer);
    heap_.push_back(std::move(timer));
    std::push_heap(heap_.begin(), heap_.end(), TimerImplLess());
  }
  cv_.NotifyOne();
}

void TimerManager::Run() {
  while (running_) {
    {
      MutexLock lock(timer_mutex_);
      if (heap_.empty()) {
        cv_.Wait(lock);
      } else {
        // Stopped and re-armed records keep their place, so the heap is put in order again before
        // its top is trusted.
        std::make_heap(heap_.begin(), heap_.end(), TimerImplLess());
        int32_t remaining = heap_.front()->GetRemainingTime();
        // AddTimer's notify ends this wait early, so a record due sooner is noticed. A spurious
        // wake is harmless, as the loop below checks the deadlines again.
        if (remaining > 0) cv_.WaitFor(lock, std::chrono::milliseconds(remaining));
      }
    }
    for (;;) {
      std::shared_ptr<Timer::TimerImpl> due;
      {
        MutexLock lock(timer_mutex_);
        if (heap_.empty()) break;
        std::make_heap(heap_.begin(), heap_.end(), TimerImplLess());
        if (heap_.front()->GetRemainingTime() > 0) break;
        std::pop_heap(heap_.begin(), heap_.end(), TimerImplLess());
        due = std::move(heap_.back());
        heap_.pop_back();
        // Must precede Fire, or AddTimer would take a repeating record for a duplicate and ignore
        // it.
        timers_.erase(due->id_);
      }
      if (due->IsActive()) due->Fire(*this);
    }
  }
}

}  // namespace QZDL
