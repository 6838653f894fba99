#pragma once
// Helpers of the end-to-end tests: download file lists as the host writes them, bounded polls of a
// task's state through the exports, the task store read from disk, and child host processes that a
// test can kill at any moment. Used from the test thread only; nothing here is shared between tests.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "sdk_library.h"

namespace qzdl_test::road {

// Reports the files created in one folder as they appear (inotify).
class CreationWatch {
 public:
  explicit CreationWatch(const std::filesystem::path& folder);
  ~CreationWatch();
  CreationWatch(const CreationWatch&) = delete;
  CreationWatch& operator=(const CreationWatch&) = delete;

  bool ok() const { return fd_ >= 0; }

  // Waits until a file of this name (any name when empty) is created in the folder; false after
  // timeout_ms.
  bool WaitFor(const std::string& name, int timeout_ms);

 private:
  int fd_;
};

// One element of a download file list; path empty leaves the key out.
struct RemoteFile {
  std::string url;
  int64_t size = 0;
  int file_id = 0;
  std::string path;
};
std::string FileListJson(const std::vector<RemoteFile>& files);

// The states a poll saw, each run of equal values once, in order.
struct StateTrace {
  std::vector<int> seen;
  int last = 0;
};
// Polls QZDLSDKGetTaskState every millisecond or so until it returns one of `ends` or timeout_ms has
// passed; on_sample (when set) is called with every state read, right after the read.
StateTrace PollTaskState(const SdkLibrary& sdk, int64_t task_id, const std::vector<int>& ends, int timeout_ms,
                         const std::function<void(int)>& on_sample = {});
// True when every value of seen occurs in order, in that order, each at most once in a row.
bool FollowsOrder(const std::vector<int>& seen, const std::vector<int>& order);
std::string Describe(const std::vector<int>& values);

// QZDLSDKGetTaskInfo as text ("<null>" for a null block).
std::string TaskInfo(const SdkLibrary& sdk, int64_t task_id);

// The value of an environment variable, empty when it is not set.
std::string Env(const char* name);

// Calls check every few milliseconds until it returns true or timeout_ms has passed; its last answer.
bool WaitUntil(const std::function<bool()>& check, int timeout_ms);

// The task store of a download root, parsed; a discarded value when it is missing or not JSON.
nlohmann::json ReadStore(const std::filesystem::path& root);
std::filesystem::path StorePath(const std::filesystem::path& root);
void WriteFile(const std::filesystem::path& path, const std::string& content);
// Size of a file, -1 when it does not exist.
int64_t FileSize(const std::filesystem::path& path);

// Every entry below a folder (relative path) with its kind, size and modification time, for checks that
// an operation changed nothing there.
using Listing = std::map<std::string, std::tuple<bool, uintmax_t, std::filesystem::file_time_type>>;
Listing ListFolder(const std::filesystem::path& folder);

// A child process of this test executable running one test, its output going to a file.
class ChildHost {
 public:
  ChildHost() = default;
  ~ChildHost();
  ChildHost(const ChildHost&) = delete;
  ChildHost& operator=(const ChildHost&) = delete;

  // Runs this executable with --gtest_filter=filter (disabled tests allowed) and the extra
  // environment; false when fork fails. The child gets SIGKILL when the test process dies.
  bool Start(const std::string& filter, const std::vector<std::pair<std::string, std::string>>& environment,
             const std::filesystem::path& output_file);
  // Whether the child has ended by itself; its wait status in *status.
  bool Ended(int* status);
  // SIGKILL and reap; the wait status (or the one it had already ended with).
  int KillAndReap();
  // Waits at most timeout_ms for the child to end; its wait status, or -1 (then it is killed).
  int WaitFor(int timeout_ms);
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int status_ = 0;
  bool reaped_ = false;
};

}  // namespace qzdl_test::road
