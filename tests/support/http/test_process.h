#pragma once
// Child processes for tests: run a command with extra environment variables, bounded by time, and
// collect its exit code and output. The child dies with the test (PR_SET_PDEATHSIG).
//
//   auto r = QZDL::test::RunProcess({SelfExecutable(), "--gtest_filter=X.*",
//   "--gtest_also_run_disabled_tests"},
//                                   {{"MY_VAR", "1"}}, std::chrono::seconds(60));
//   EXPECT_EQ(r.exit_code, 0) << r.output;

#include <chrono>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace QZDL::test {

struct ProcessResult {
  int exit_code = -1;      // the exit status; 128 + signal when killed; -1 when it could not start
  bool timed_out = false;  // killed after the time-out
  std::string output;      // stdout and stderr together
};

ProcessResult RunProcess(const std::vector<std::string>& argv,
                         const std::vector<std::pair<std::string, std::string>>& environment,
                         std::chrono::milliseconds timeout);
// The running test executable (/proc/self/exe resolved).
std::filesystem::path SelfExecutable();

}  // namespace QZDL::test
