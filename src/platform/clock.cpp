// The steady clock.

#include <chrono>

#include "platform/platform.h"

namespace QZDL::platform {

int64_t SteadyNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace QZDL::platform
