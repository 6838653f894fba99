#pragma once
// A callable that runs its lambda only while its owner (held by std::shared_ptr) is still alive,
// keeping the owner alive for the length of the call. Callable on any thread; owns the lambda and a
// weak reference to the owner.
//
// How callbacks are bound. A callback is a lambda that is stored, posted or handed to another thread;
// one that runs before the function that made it returns may capture anything by reference.
// - Weak, through WeakLambda, for anything a stop may outlive: reports of transfers and jobs, timer ticks,
//   wake-ups of the worker slot and of the admission limit, the posted install of a file list. Once its
//   owner is gone such a callback does nothing, and it never keeps the owner (and its files) alive.
// - Strong, a std::shared_ptr copy, only where the callee must keep the owner alive until it has run:
//   the jobs of a stop, whose end and continuation must come (a host thread may wait on them), and the
//   controller's jobs that decide themselves what a stopped task gets. The capture says why beside it.
// - Raw `this` only for objects that outlive the queue the callback waits in: the controller singleton
//   (it stops the run loop before it goes), the run loop, the timer thread and the downloader (each
//   joins its own thread).
// - What the callback works on (a file, a promise, a plan) is captured by value. A file holds its
//   observer weakly, so capturing a file never keeps its task.

#include <memory>
#include <utility>

namespace common {

template <typename T, typename F>
class WeakLambda {
 public:
  // Throws std::bad_weak_ptr when no std::shared_ptr holds the owner.
  WeakLambda(T* owner, F lambda) : lambda_(std::move(lambda)), owner_(owner->shared_from_this()) {}

  template <typename... Args>
  void operator()(Args&&... args) const {
    if (std::shared_ptr<T> alive = owner_.lock()) {
      lambda_(std::forward<Args>(args)...);
    }
  }

 private:
  F lambda_;
  std::weak_ptr<T> owner_;
};

template <typename T, typename F>
WeakLambda(T*, F) -> WeakLambda<T, F>;

}  // namespace common
