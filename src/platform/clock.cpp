// The steady and the wall clock, and the hook through which tests drive both.

#include <atomic>
#include <chrono>

#include "common/mutex.h"  // header only: the platform layer links nothing of common
#include "platform/platform.h"

namespace QZDL::platform {

namespace {

int64_t SystemSteadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

int64_t SystemWallNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The test hook's state, under hook_mutex. Until a test first uses the hook the clocks are the system's
// and take no lock.
std::atomic<bool> hooked{false};
Mutex hook_mutex;
int64_t offset_ns GUARDED_BY(hook_mutex) = 0;  // added to both system clocks
bool frozen GUARDED_BY(hook_mutex) = false;
int64_t frozen_steady_ns GUARDED_BY(hook_mutex) = 0;  // the system readings the clocks stand at while frozen
int64_t frozen_wall_ns GUARDED_BY(hook_mutex) = 0;

}  // namespace

int64_t SteadyNowNs() {
  if (!hooked.load(std::memory_order_acquire)) return SystemSteadyNs();
  MutexLock lock(hook_mutex);
  return (frozen ? frozen_steady_ns : SystemSteadyNs()) + offset_ns;
}

int64_t WallNowMs() {
  constexpr int64_t NS_PER_MS = 1000000;
  if (!hooked.load(std::memory_order_acquire)) return SystemWallNs() / NS_PER_MS;
  MutexLock lock(hook_mutex);
  return ((frozen ? frozen_wall_ns : SystemWallNs()) + offset_ns) / NS_PER_MS;
}

void FreezeClockForTest(bool freeze) {
  MutexLock lock(hook_mutex);
  hooked.store(true, std::memory_order_release);
  if (freeze == frozen) return;
  frozen = freeze;
  if (freeze) {
    frozen_steady_ns = SystemSteadyNs();
    frozen_wall_ns = SystemWallNs();
    return;
  }
  // Runs on from the frozen reading: the time that passed meanwhile is taken off the offset.
  offset_ns -= SystemSteadyNs() - frozen_steady_ns;
}

void AdvanceClockForTest(int64_t ns) {
  MutexLock lock(hook_mutex);
  hooked.store(true, std::memory_order_release);
  if (ns > 0) offset_ns += ns;
}

}  // namespace QZDL::platform
