#pragma once
// Child processes for tests: run a command with extra environment variables, bounded by time, and
// collect its exit code and output. The child dies with the test (PR_SET_PDEATHSIG).
//
//   auto r = QZDL::test::RunProcess({SelfExecutable(), "--gtest_filter=X.*",
//   "--gtest_also_run_disabled_tests"},
//                                   {{"MY_VAR", "1"}}, std::chrono::seconds(60));
//   EXPECT_EQ(r.exit_code, 0) << r.output;

#include <sys/types.h>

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

// The full path of a program on PATH or in /usr/sbin, /sbin; throws std::runtime_error when it is missing.
std::string FindProgram(const std::string& name);

// A server running in the foreground as a child of the test (it gets SIGTERM when the test dies).
//
//   ServerProcess server({SIGQUIT, SIGTERM, SIGKILL});      // the stop signals, in order
//   if (!server.Start(argv, dir / "x.pid", port, dir / "out.log")) ...  // ended or not ready in 5 s
class ServerProcess {
 public:
  explicit ServerProcess(std::vector<int> stop_signals) : stop_signals_(std::move(stop_signals)) {}
  ~ServerProcess() { Stop(); }
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // Runs argv (stdout and stderr into output_file, when given) and waits until the port accepts
  // connections and pid_file (when given) holds the child's pid. A server writes its pid file once its
  // socket is bound, so one that took the port meanwhile is never mistaken for this one: this one then
  // fails to bind and ends, and Start answers false.
  bool Start(const std::vector<std::string>& argv, const std::filesystem::path& pid_file, int port,
             const std::filesystem::path& output_file = {});
  // Sends the stop signals in order, each given 3 s, and reaps the child. Nothing when none runs.
  void Stop();
  bool running() const { return pid_ > 0; }

 private:
  // Whether the child has ended (it is then reaped).
  bool Ended();

  std::vector<int> stop_signals_;
  pid_t pid_ = -1;
};

}  // namespace QZDL::test
