#pragma once
// A check that members owned by one thread (the run loop's, the download thread's) are touched only
// there. Such a member is GUARDED_BY its owner's checker, so clang's analysis demands a Check() in every
// function that touches it; in debug builds Check() asserts that it runs on the thread of the first
// Check(). With NDEBUG the checker is empty and Check() does nothing (declare the member
// [[no_unique_address]] so that it takes no space either).

#include <atomic>
#include <cassert>
#include <thread>

#include "common/mutex.h"

namespace QZDL {

class CAPABILITY("sequence") SequenceChecker {
 public:
  SequenceChecker() = default;
  SequenceChecker(const SequenceChecker&) = delete;
  SequenceChecker& operator=(const SequenceChecker&) = delete;

#ifdef NDEBUG
  void Check() const ASSERT_CAPABILITY(this) {}
  void Detach() {}
#else
  // Binds the checker to this thread on the first call; asserts on any other thread afterwards.
  void Check() const ASSERT_CAPABILITY(this) {
    std::thread::id expected;
    const std::thread::id current = std::this_thread::get_id();
    if (thread_.compare_exchange_strong(expected, current)) return;
    assert(expected == current && "touched off the thread that owns it");
  }
  // Forgets the thread, so that the next Check binds the thread it runs on (a loop started anew).
  void Detach() { thread_.store(std::thread::id()); }

 private:
  mutable std::atomic<std::thread::id> thread_{};
#endif
};

}  // namespace QZDL
