#pragma once
// Periodic and single-shot callbacks on one process-wide timer thread, on a steady nanosecond clock.
// A Timer is the handle its owner keeps (any thread may call it); Timer::TimerImpl is the record the
// handle and TimerManager share. Callbacks run on the timer thread with no timer lock held.

#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "common/mutex.h"

namespace QZDL {

class TimerManager;

// Constant-initialised: it exists before the manager and outlives it. Guards the timer ids and the
// manager's map and heap; the manager's condition variable waits on it. Taken after a handle's mutex and
// before a record's lock_ (the heap's order reads the records).
extern Mutex timer_mutex_;

class Timer {
 public:
  class TimerImpl : public std::enable_shared_from_this<TimerImpl> {
    struct QuitTag {};

   public:
    TimerImpl();
    // The manager's quit record: does not reach for the manager while it is being destroyed.
    explicit TimerImpl(QuitTag);
    TimerImpl(const TimerImpl&) = delete;
    TimerImpl& operator=(const TimerImpl&) = delete;

    int32_t id() const { return id_; }
    bool IsActive() const;
    // Milliseconds until due (truncated toward zero); -1 when not active.
    int32_t GetRemainingTime() const;

   private:
    friend class Timer;
    friend class TimerManager;
    // Arms the record: active, due interval_ms_ from now.
    void Arm();
    // Runs on the timer thread: re-arms a repeating timer (period measured from now), then the callback.
    void Fire(TimerManager& manager);

    int32_t id_ = 0;
    bool single_shot_ GUARDED_BY(lock_) = true;
    int64_t interval_ms_ GUARDED_BY(lock_) = 0;
    bool active_ GUARDED_BY(lock_) = false;
    bool callback_running_ GUARDED_BY(lock_) = false;
    std::shared_ptr<std::promise<bool>> running_promise_ GUARDED_BY(lock_);
    std::shared_future<bool> running_future_ GUARDED_BY(lock_);
    int64_t deadline_ns_ GUARDED_BY(lock_) = 0;
    // exclusive for writing, shared for reading: the flags, the deadline, the interval, the promise
    // and callback_
    mutable SharedMutex lock_;
    std::function<void()> callback_ GUARDED_BY(lock_);
  };

  Timer();
  ~Timer();
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  void SetSingleShot(bool single_shot);
  void SetCallback(std::function<void()> callback);
  // Inactive: stores the period for the next Start. Active: restarts under a new record (new id) due
  // ms from now.
  void SetInterval(int ms);
  // Arms the timer unless it is already active (then nothing changes).
  void Start();
  // Disarms; with wait, also waits (outside every lock) for a running callback to return. A callback
  // must not stop its own timer with wait.
  void Stop(bool wait);
  int32_t GetRemainingTime() const;

 private:
  std::shared_ptr<TimerImpl> CurrentImpl() const;

  // Taken before the records' lock_ (SetInterval holds it while it reads and disarms the old record).
  mutable Mutex handle_mutex_ ACQUIRED_BEFORE(TimerImpl::lock_);
  std::shared_ptr<TimerImpl> impl_ GUARDED_BY(handle_mutex_);  // replaced by SetInterval
};

// Orders the heap so that its top is the timer due first; a stopped timer (-1) rises above all.
struct TimerImplLess {
  bool operator()(const std::shared_ptr<Timer::TimerImpl>& a,
                  const std::shared_ptr<Timer::TimerImpl>& b) const;
};

class TimerManager {
 public:
  // The process-wide instance, made on first use and destroyed at exit.
  static TimerManager& GetInstance();

  // Schedules the record unless its id already has an entry (which then serves its new deadline).
  void AddTimer(std::shared_ptr<Timer::TimerImpl> timer);

  TimerManager(const TimerManager&) = delete;
  TimerManager& operator=(const TimerManager&) = delete;

 private:
  TimerManager();
  ~TimerManager();
  void Run();

  std::unique_ptr<std::thread> thread_;
  std::map<int32_t, std::shared_ptr<Timer::TimerImpl>> timers_ GUARDED_BY(timer_mutex_);
  std::vector<std::shared_ptr<Timer::TimerImpl>> heap_ GUARDED_BY(timer_mutex_);
  CondVar cv_;           // waited on with timer_mutex_
  bool running_ = true;  // read and cleared on the timer thread
};

}  // namespace QZDL
