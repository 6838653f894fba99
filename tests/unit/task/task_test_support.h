#pragma once
// Fixture pieces for the task tests: the process-wide run loop, a log file and the event library
// stand-in are set up once per test process (TaskEnvironment); a recording delegate; a reader of the
// recorded events; and bounded waits.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "task/task.h"

namespace QZDL::test {

// Polls the predicate every few milliseconds until it holds or the time is up; returns its last value.
bool WaitUntil(const std::function<bool()>& predicate,
               std::chrono::milliseconds timeout = std::chrono::seconds(20));

// Runs fn on the run loop and waits for it (bounded); false when it did not run in time. Also a way to
// let every job posted before it run first.
bool RunOnLoop(const std::function<void()>& fn, std::chrono::milliseconds timeout = std::chrono::seconds(20));

// Holds the run loop inside one job from construction until Release (or destruction), so that a test
// can look at a task between a request and the jobs it posts. The hold ends by itself after 30 s.
class RunLoopBlocker {
 public:
  RunLoopBlocker();
  ~RunLoopBlocker();
  RunLoopBlocker(const RunLoopBlocker&) = delete;
  RunLoopBlocker& operator=(const RunLoopBlocker&) = delete;
  void Release();

 private:
  std::shared_ptr<std::promise<void>> release_;
  bool released_ = false;
};

// One event as the stand-in recorded it.
struct RecordedEvent {
  std::string name;
  std::string properties;  // the text as sent
  nlohmann::json json;     // the same, parsed
};

// Events recorded since this reader was made (the stand-in appends to one file per test process).
class EventReader {
 public:
  EventReader();
  std::vector<RecordedEvent> Events() const;
  std::vector<RecordedEvent> Events(const std::string& name) const;
  // Names in order, for order checks.
  std::vector<std::string> Names() const;

 private:
  std::uintmax_t offset_ = 0;
};

// Whether the event library stand-in is loaded (false when it was not found beside the test).
bool EventLibraryLoaded();

// Records the delegate calls; every member may be read from any thread.
class RecordingDelegate : public Task::Delegate {
 public:
  void OnTaskDownloaded() override {
    files_at_handover = file_downloaded.load();
    if (on_downloaded) on_downloaded();
    ++downloaded;
  }
  void OnTaskPatchStage() override {
    if (on_patch_stage) on_patch_stage();
    ++patch_stage;
  }
  void OnTaskFilePatched() override { ++file_patched; }
  void OnTaskFilePatchFailed() override { ++file_patch_failed; }
  void OnTaskFileDownloaded() override {
    ++file_downloaded;
    if (on_file_downloaded) on_file_downloaded(file_downloaded.load());
  }
  void OnTaskDecompressed(const std::string& version_id, int64_t task_id) override;
  void OnErrorPause(const std::string& version_id, int64_t task_id, const std::string& message) override;
  void OnTaskCanceled(const std::string& version_id, int64_t task_id, bool clean) override;

  std::vector<std::string> ErrorMessages() const;
  std::vector<bool> CancelCleans() const;

  // Set before the task starts: called on the run loop with the number of files downloaded so far.
  std::function<void(int)> on_file_downloaded;
  // Set before the task starts: called on the run loop at the hand-over to the next stage.
  std::function<void()> on_downloaded;
  // Set before the task starts: called on the run loop when a patch task's patch stage begins.
  std::function<void()> on_patch_stage;
  // Set before the task starts: called on the run loop when a cancel has finished.
  std::function<void()> on_canceled;

  std::atomic<int> downloaded{0};
  std::atomic<int> files_at_handover{-1};
  std::atomic<int> patch_stage{0};
  std::atomic<int> file_downloaded{0};
  std::atomic<int> file_patched{0};
  std::atomic<int> file_patch_failed{0};
  std::atomic<int> decompressed{0};
  std::atomic<int> error_pauses{0};
  std::atomic<int> canceled{0};

 private:
  mutable std::mutex mutex_;  // guards the two lists
  std::vector<std::string> error_messages_;
  std::vector<bool> cancel_cleans_;
};

// A task with its own folders (download root with the task folder, decompress path, root path) and a
// recording delegate; a task that is not already being cancelled is stopped with StopAndWait at the end.
class TaskRun {
 public:
  // A move task by default (files are moved into the decompress path by the next stage); the decompress
  // path is the given folder below the run's own folder.
  explicit TaskRun(const std::string& name, bool need_decompress = false,
                   const std::string& decompress_folder = "out");
  ~TaskRun();
  TaskRun(const TaskRun&) = delete;
  TaskRun& operator=(const TaskRun&) = delete;

  int Parse(const nlohmann::json& list);
  const std::filesystem::path& download_root() const { return download_root_; }
  std::filesystem::path task_folder() const { return download_root_ / "v1_file"; }
  std::filesystem::path decompress_path() const { return folder_ / decompress_folder_; }
  // The run's own folder (all of the above lie in it).
  const std::filesystem::path& folder() const { return folder_; }

  RecordingDelegate delegate;
  std::shared_ptr<Task> task;

 private:
  std::filesystem::path folder_;
  std::filesystem::path download_root_;
  std::string decompress_folder_;
};

// A JSON file list entry; its "path" is the given one or "file_<id>".
nlohmann::json FileEntry(const std::string& url, int64_t size, int32_t file_id, const std::string& path = "");

// The bytes of a file of a move task: in the task folder, or already moved into the decompress path.
std::string ContentOf(const QZDL_File& file, const std::filesystem::path& decompress_path);

}  // namespace QZDL::test
