#pragma once
// A callable that runs its lambda only while its owner (held by std::shared_ptr) is still alive,
// keeping the owner alive for the length of the call. Callable on any thread; owns the lambda and a
// weak reference to the owner.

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
