#pragma once
// Shared pieces of the unpacking tests: a capture of the process-wide log, temporary folders, awaited
// completion callbacks, waiting for the worker to be free, and running a test body again inside a
// private mount namespace with a small tmpfs.

#include <spdlog/common.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "decompress/decompress_controller.h"

namespace QZDL::test {

namespace fs = std::filesystem;

inline constexpr std::chrono::seconds WAIT_LIMIT{60};

// Every line logged through the process-wide logger, with its level. Installed on first use.
class LogCapture {
 public:
  struct Line {
    spdlog::level::level_enum level;
    std::string text;
  };
  static LogCapture& Instance();
  void Clear();
  std::vector<Line> Lines() const;
  // Lines at this level whose text equals text exactly.
  size_t Count(spdlog::level::level_enum level, const std::string& text) const;
  // Lines at this level whose text contains part.
  size_t CountContaining(spdlog::level::level_enum level, const std::string& part) const;
  void Add(spdlog::level::level_enum level, std::string text);
  // Runs watch on the logging thread for every line logged from now on, until cleared with an empty one;
  // it sees the line before the logging call returns.
  void Watch(std::function<void(const Line&)> watch);

 private:
  mutable std::mutex mutex_;  // guards lines_ and watch_
  std::vector<Line> lines_;
  std::function<void(const Line&)> watch_;
};

// A fresh folder under the system's temporary folder, removed with its contents at destruction.
class TempDir {
 public:
  TempDir();
  explicit TempDir(const fs::path& parent);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& name) const { return path_ / name; }

 private:
  fs::path path_;
};

void WriteFile(const fs::path& file, const std::string& bytes);
std::string ReadFile(const fs::path& file);
// Lower-case hex MD5 of the bytes.
std::string Md5Of(const std::string& bytes);
// The names directly inside a folder, sorted.
std::vector<std::string> ListNames(const fs::path& folder);

// Records the calls of a DecompressCallback; Wait bounds the wait.
class Completion {
 public:
  struct Call {
    DecompressErr kind;
    bool remove_source;
    std::string message;
  };
  DecompressCallback Callback();
  // Waits until at least one call arrived (false after WAIT_LIMIT).
  bool Wait();
  std::vector<Call> Calls() const;
  Call First() const;

 private:
  struct State {
    std::mutex mutex;  // guards calls
    std::condition_variable arrived;
    std::vector<Call> calls;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Records progress reports of the zip job.
class ProgressLog {
 public:
  UnzipProgressCallback Callback();
  std::vector<uint32_t> Reports() const;

 private:
  struct State {
    std::mutex mutex;  // guards reports
    std::vector<uint32_t> reports;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

std::shared_ptr<std::atomic<bool>> NewStopFlag();

// Extracts and waits for the report.
Completion ExtractAndWait(const fs::path& zip, const fs::path& dest, bool without_path = false,
                          ProgressLog* progress = nullptr);

// Waits until the worker is free, by admitting an MD5 job and waiting for its callback; false when
// nothing was admitted within WAIT_LIMIT. The job checks an empty file of its own.
bool WaitUntilWorkerFree();

// Runs the current test again in a child process inside a private mount namespace, with a tmpfs of
// the given size mounted at mount_dir and then the shell commands of setup (may be empty). The child
// sees QZDL_DECOMPRESS_CHILD set to mount_dir. Returns the child's exit status, or nullopt when such
// a mount is not permitted here.
std::optional<int> RunInPrivateTmpfs(const fs::path& mount_dir, const std::string& size,
                                     const std::string& setup);
// The mount folder inside the child, or nullopt in the parent.
std::optional<fs::path> ChildMountDir();
// Writes filler into folder until the volume is full.
void FillVolume(const fs::path& folder);
// Single-quoted for sh.
std::string ShellQuote(const std::string& text);

}  // namespace QZDL::test
