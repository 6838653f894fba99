#pragma once
// The exported functions' guard: nothing may unwind into a host (which may be written in C), so every
// export runs its body through GuardExport, which answers the export's failure result for any exception
// and logs it. Stateless; any thread.

#include <exception>
#include <utility>

#include "common/logger.h"

namespace QZDL {

inline void LogExportFailure(const char* function, const char* what) noexcept {
  try {
    QZLOG_ERROR("{} failed with exception {}.", function, what);
  } catch (...) {
    // The log is the only report there is; the host still gets its result.
  }
}

// call() when it returns; failure, with an error line naming the function, when it throws.
template <typename Result, typename Call>
Result GuardExport(const char* function, Result failure, Call&& call) noexcept {
  try {
    return std::forward<Call>(call)();
  } catch (const std::exception& e) {
    LogExportFailure(function, e.what());
  } catch (...) {
    LogExportFailure(function, "of an unknown type");
  }
  return failure;
}

}  // namespace QZDL
