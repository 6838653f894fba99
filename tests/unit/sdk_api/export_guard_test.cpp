// The guard of the exported functions: a call that returns passes its result through; one that throws
// answers the failure result and leaves an error line naming the function and the exception.

#include "sdk_api/export_guard.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>

#include "log_capture.h"

namespace QZDL {
namespace {

TEST(ExportGuardTest, AResultPassesThroughUnlogged) {
  test::LogCapture log;
  EXPECT_EQ(GuardExport("QZDLSDKPause", -200, [] { return 0; }), 0);
  EXPECT_EQ(GuardExport("QZDLSDKDownload", int64_t{-1}, [] { return int64_t{1700000000123}; }),
            1700000000123);
  EXPECT_EQ(log.Text(), "");
}

TEST(ExportGuardTest, EveryKindOfExceptionAnswersTheFailureResultAndIsLogged) {
  struct Case {
    const char* what;
    void (*thrower)();
    std::string line;
  };
  const Case cases[] = {
      {"runtime error", [] { throw std::runtime_error("boom"); },
       "[error] QZDLSDKFinish failed with exception boom.\n"},
      {"out of memory", [] { throw std::bad_alloc(); },
       "[error] QZDLSDKFinish failed with exception std::bad_alloc.\n"},
      {"system error",
       [] {
         throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again), "thread");
       },
       "[error] QZDLSDKFinish failed with exception thread: Resource temporarily unavailable.\n"},
      {"not a standard exception", [] { throw 7; },
       "[error] QZDLSDKFinish failed with exception of an unknown type.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::LogCapture log;
    EXPECT_EQ(GuardExport("QZDLSDKFinish", -203,
                          [&]() -> int {
                            c.thrower();
                            return 0;
                          }),
              -203);
    EXPECT_EQ(log.Text(), c.line);
  }
  // Pointer results too (QZDLSDKGetTaskInfo answers null).
  test::LogCapture log;
  EXPECT_EQ(GuardExport("QZDLSDKGetTaskInfo", static_cast<char*>(nullptr),
                        []() -> char* { throw std::bad_alloc(); }),
            nullptr);
  EXPECT_NE(log.Text().find("QZDLSDKGetTaskInfo failed with exception"), std::string::npos);
}

}  // namespace
}  // namespace QZDL
