#pragma once
// The mutex, lock and condition variable every part of the engine uses, annotated so that clang's
// -Wthread-safety checks the lock rules: a field says its mutex (GUARDED_BY), a function that expects
// the lock held says REQUIRES, one that takes it itself may say EXCLUDES. Other compilers see plain
// std::mutex wrappers; the annotations expand to nothing there.
//
// Lock order (a lock is only ever taken while holding locks above it, never one below it):
//   1. MainController::mutex_ (the controller's mutex): the registry, the download root, the task limit.
//   2. MainController::removals_mutex_: folder removals owed by finished tasks; never held while
//      waiting on the controller's mutex.
//   3. QZDL_File::mutex_ (a file's own mutex): held while the file calls its task's observer
//      operations, so it comes before any lock of that task.
//   4. Task::job_reports_mutex_: held while a worker job's report is delivered.
//   5. Task::mutex_: the task's sizes, speed and error fields and the replacement of its file map.
//   6. TaskStateHolder::mutex_: the task's current state; innermost, nothing is called out while held.
// Timers: Timer::handle_mutex_, then the timer thread's lock (timer_mutex_), then a record's
// Timer::TimerImpl::lock_; no timer lock is held while a timer callback runs.
// Leaf locks, under which nothing else is taken except posting to the run loop and logging: the
// downloader's queue (HttpDownloader::mutex_; its queued callables run after it is released), the
// admission limit (DownloadLimiter::mutex_, never held while a waiter is called), the unpacking
// admission (its callbacks run without it; a job is queued into the worker pool under it), the worker
// pool's queue, the event library's entry points, the logger slot, the run loop pointer and its queue.
// No lock is held across a wait on another thread: the only wait of a host thread on the run loop
// (Task::StopAndWait) runs with none of the locks above held.
//
// Members that only one thread touches (the run loop's, the download thread's) say so with a
// SequenceChecker (common/sequence_checker.h) instead of a mutex.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>

#if defined(__clang__)
#define QZDL_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define QZDL_THREAD_ANNOTATION(x)
#endif

// On a class: its objects are capabilities (locks) of that kind.
#define CAPABILITY(kind) QZDL_THREAD_ANNOTATION(capability(kind))
// On a class: its objects hold a capability from construction to destruction.
#define SCOPED_CAPABILITY QZDL_THREAD_ANNOTATION(scoped_lockable)
// On a field: read only with the capability held (shared or exclusive), written only exclusively.
#define GUARDED_BY(x) QZDL_THREAD_ANNOTATION(guarded_by(x))
// On a pointer field: the pointed-to data is guarded by x.
#define PT_GUARDED_BY(x) QZDL_THREAD_ANNOTATION(pt_guarded_by(x))
// On a mutex field: the order in which it is taken relative to the named ones.
#define ACQUIRED_BEFORE(...) QZDL_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) QZDL_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
// On a function: the caller holds the capabilities (exclusively, or at least shared).
#define REQUIRES(...) QZDL_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) QZDL_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
// On a function: it takes or gives back the capabilities.
#define ACQUIRE(...) QZDL_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) QZDL_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) QZDL_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) QZDL_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
// On a function: it takes the capabilities itself, so the caller must not hold them.
#define EXCLUDES(...) QZDL_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// On a function: it checks (at run time) that the capability is held; from there on the analysis
// takes it as held.
#define ASSERT_CAPABILITY(x) QZDL_THREAD_ANNOTATION(assert_capability(x))
// On a function: it returns a reference to the capability x.
#define RETURN_CAPABILITY(x) QZDL_THREAD_ANNOTATION(lock_returned(x))
// On a function: the analysis skips its body. Only with a one-line reason beside it.
#define NO_THREAD_SAFETY_ANALYSIS QZDL_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace QZDL {

class MutexLock;
class CondVar;

// A non-recursive mutex. Constant-initialisable, so a global one exists before any code runs.
class CAPABILITY("mutex") Mutex {
 public:
  constexpr Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() ACQUIRE() { mutex_.lock(); }
  void Unlock() RELEASE() { mutex_.unlock(); }

 private:
  friend class MutexLock;
  std::mutex mutex_;
};

// Holds a Mutex for its scope. Unlock and Lock let a scope give the mutex up for a stretch (a call
// that must run without it) and take it again; the destructor releases it only when held.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : lock_(mutex.mutex_) {}
  ~MutexLock() RELEASE() = default;
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void Unlock() RELEASE() { lock_.unlock(); }
  void Lock() ACQUIRE() { lock_.lock(); }

 private:
  friend class CondVar;
  std::unique_lock<std::mutex> lock_;
};

// A condition variable waited on through a MutexLock, which holds its mutex again when a wait returns.
// Waits take no predicate: a caller loops on its condition, so the analysis sees the guarded reads
// inside the scope that holds the lock.
class CondVar {
 public:
  CondVar() = default;
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  void Wait(MutexLock& lock) { cond_.wait(lock.lock_); }
  // false when the time ran out.
  template <class Rep, class Period>
  bool WaitFor(MutexLock& lock, const std::chrono::duration<Rep, Period>& timeout) {
    return cond_.wait_for(lock.lock_, timeout) == std::cv_status::no_timeout;
  }
  void NotifyOne() { cond_.notify_one(); }
  void NotifyAll() { cond_.notify_all(); }

 private:
  std::condition_variable cond_;
};

// A reader-writer mutex: shared for reading, exclusive for writing.
class CAPABILITY("mutex") SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

 private:
  friend class ReaderLock;
  friend class WriterLock;
  std::shared_mutex mutex_;
};

// Holds a SharedMutex shared for its scope.
class SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex& mutex) ACQUIRE_SHARED(mutex) : lock_(mutex.mutex_) {}
  ~ReaderLock() RELEASE() = default;
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  std::shared_lock<std::shared_mutex> lock_;
};

// Holds a SharedMutex exclusively for its scope.
class SCOPED_CAPABILITY WriterLock {
 public:
  explicit WriterLock(SharedMutex& mutex) ACQUIRE(mutex) : lock_(mutex.mutex_) {}
  ~WriterLock() RELEASE() = default;
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

 private:
  std::unique_lock<std::shared_mutex> lock_;
};

}  // namespace QZDL
