/*
 * Lets a test wait for the library, read what it left on disk and run a second host process. The
 * waits compare against a steady clock deadline and report a timeout through their result, so the
 * test decides what it means. A store that is missing or half written reads as a discarded value,
 * which lets a predicate given to WaitUntil retry. A ChildHost goes from Start to Ended, WaitFor
 * or KillAndReap; these share the pid, the reaped flag and the saved status, so the process is
 * reaped once and its status can be asked for again.
 */
#include "road_support.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "http/test_process.h"

extern char** environ;

namespace qzdl_test::road {

// Watching begins here, so the object must exist before the action under test: files already
// present are not reported, nor are files renamed into the folder.
CreationWatch::CreationWatch(const std::filesystem::path& folder)
    : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
  if (fd_ >= 0 && ::inotify_add_watch(fd_, folder.c_str(), IN_CREATE) < 0) {
    ::close(fd_);
    // Marks the watch as failed for ok() and keeps the destructor from closing the descriptor
    // twice.
    fd_ = -1;
  }
}

CreationWatch::~CreationWatch() {
  if (fd_ >= 0) ::close(fd_);
}

// Events read here are used up, including those behind a match in the same buffer, so a later call
// does not see them.
bool CreationWatch::WaitFor(const std::string& name, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  // The buffer is read through inotify_event pointers and therefore needs that type's alignment.
  alignas(inotify_event) char buffer[4096];
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd ready{fd_, POLLIN, 0};
    // Slices of 50 ms keep the overrun past the deadline small; an interrupted poll just goes
    // round again.
    if (::poll(&ready, 1, 50) <= 0) continue;
    const ssize_t got = ::read(fd_, buffer, sizeof buffer);
    for (ssize_t at = 0; at < got;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      if (event->len > 0 && (name.empty() || name == event->name)) return true;
      // Records vary in length: a 16-byte header with a 16-byte padded name puts the next one at
      // offset 32.
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
  }
  return false;
}

namespace fs = std::filesystem;
using nlohmann::json;

std::string FileListJson(const std::vector<RemoteFile>& files) {
  json list = json::array();
  for (const RemoteFile& f : files) {
    json entry = {{"url", f.url}, {"size", f.size}, {"fileId", f.file_id}};
    if (!f.path.empty()) entry["path"] = f.path;
    list.push_back(entry);
  }
  return list.dump();
}

StateTrace PollTaskState(const SdkLibrary& sdk, int64_t task_id, const std::vector<int>& ends, int timeout_ms,
                         const std::function<void(int)>& on_sample) {
  StateTrace trace;
  auto get_state = SDK_FN(sdk, QZDLSDKGetTaskState);
  if (get_state == nullptr) return trace;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (true) {
    const int state = get_state(task_id);
    trace.last = state;
    if (trace.seen.empty() || trace.seen.back() != state) trace.seen.push_back(state);
    if (on_sample) on_sample(state);
    for (int end : ends) {
      if (state == end) return trace;
    }
    // Tested after the read, so even a timeout of 0 yields one sample, and an end state is already
    // in the trace when the loop returns.
    if (std::chrono::steady_clock::now() >= deadline) return trace;
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
}

bool FollowsOrder(const std::vector<int>& seen, const std::vector<int>& order) {
  // Entries of order may be skipped but not revisited. With order 1 2 3, seen 1 3 passes, while 2
  // 1 and 1 1 fail; an empty seen passes.
  size_t next = 0;
  for (int value : seen) {
    while (next < order.size() && order[next] != value) ++next;
    if (next == order.size()) return false;
    ++next;
  }
  return true;
}

std::string Describe(const std::vector<int>& values) {
  std::string text;
  for (int v : values) text += (text.empty() ? "" : " ") + std::to_string(v);
  return "[" + text + "]";
}

std::string TaskInfo(const SdkLibrary& sdk, int64_t task_id) {
  char* block = SDK_FN(sdk, QZDLSDKGetTaskInfo)(task_id);
  std::string text = block != nullptr ? block : "<null>";
  // The text is already copied, so the library's block can be given back.
  SDK_FN(sdk, QZDLSDKFree)(block);
  return text;
}

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

bool WaitUntil(const std::function<bool()>& check, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!check()) {
    // One last look, so a condition that came true during the final sleep still counts.
    if (std::chrono::steady_clock::now() >= deadline) return check();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

fs::path StorePath(const fs::path& root) { return root / "download_sdk_config"; }

json ReadStore(const fs::path& root) {
  std::error_code ec;
  if (!fs::exists(StorePath(root), ec)) return json(json::value_t::discarded);
  return json::parse(ReadFile(StorePath(root)), nullptr, false);
}

void WriteFile(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

int64_t FileSize(const fs::path& path) {
  std::error_code ec;
  auto size = fs::file_size(path, ec);
  return ec ? -1 : static_cast<int64_t>(size);
}

Listing ListFolder(const fs::path& folder) {
  Listing listing;
  // Throws when the folder does not exist, so callers must create it first.
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(folder)) {
    const bool directory = entry.is_directory();
    // Directories get size 0, because file_size has no portable meaning for them.
    listing[fs::relative(entry.path(), folder).string()] = {directory, directory ? 0 : entry.file_size(),
                                                            entry.last_write_time()};
  }
  return listing;
}

ChildHost::~ChildHost() {
  if (pid_ > 0 && !reaped_) KillAndReap();
}

bool ChildHost::Start(const std::string& filter,
                      const std::vector<std::pair<std::string, std::string>>& environment,
                      const fs::path& output_file) {
  // Everything the child needs is built before fork: only async-signal-safe calls follow it.
  std::vector<std::string> args = {QZDL::test::SelfExecutable().string(), "--gtest_filter=" + filter,
                                   "--gtest_also_run_disabled_tests"};
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    bool replaced = false;
    // The "=" belongs to the comparison: replacing A must drop "A=1" but keep "AB=1".
    for (const auto& [name, value] : environment) replaced = replaced || entry.rfind(name + "=", 0) == 0;
    if (!replaced) env.push_back(entry);
  }
  for (const auto& [name, value] : environment) env.push_back(name + "=" + value);
  std::vector<char*> argv;
  // These pointers refer into args and env, so neither vector may change from here until execve.
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string output = output_file.string();

  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl took effect, no death signal would come; the changed parent
    // pid reveals that case.
    if (::getppid() != parent) ::_exit(127);
    const int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      ::close(fd);
    }
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  pid_ = pid;
  reaped_ = false;
  // True means only that the fork worked. A failed execve shows later as exit code 127.
  return true;
}

bool ChildHost::Ended(int* status) {
  if (pid_ <= 0) return true;
  // WNOHANG returns 0 while the child runs. Once reaped, the pid is not waited for again and the
  // saved status answers later calls.
  if (!reaped_ && ::waitpid(pid_, &status_, WNOHANG) == pid_) reaped_ = true;
  if (reaped_ && status != nullptr) *status = status_;
  return reaped_;
}

int ChildHost::KillAndReap() {
  if (pid_ <= 0) return -1;
  // A reaped pid may already belong to another process, so it must not be signalled.
  if (!reaped_) {
    ::kill(pid_, SIGKILL);
    while (::waitpid(pid_, &status_, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
  }
  // This is the raw wait status, not the exit code: a child that exits with 3 gives 768.
  return status_;
}

int ChildHost::WaitFor(int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  int status = 0;
  while (!Ended(&status)) {
    if (std::chrono::steady_clock::now() >= deadline) {
      KillAndReap();
      // The status of the kill stays saved, so a later KillAndReap still returns it.
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return status;
}

}  // namespace qzdl_test::road
