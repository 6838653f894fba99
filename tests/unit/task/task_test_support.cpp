/*
 * Gives the task tests a running message loop, a record of sent events and ways to watch a task
 * from the test thread. The loop, the log and the event library are set up once, before the first
 * test. Events are appended as JSON lines to one file, and a reader remembers the file's size when
 * it is made, so it sees only what came later. Work reaches the loop as posted jobs that answer
 * through promises, and waits have time limits. A run joins a task to its folders and its delegate
 * and makes sure that the task goes first.
 */
#include "task_test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <thread>

#include "common/logger.h"
#include "common/message_run_loop.h"
#include "eventlog/eventlog_wrapper.h"
#include "http/test_http_server.h"

namespace QZDL::test {

namespace {

// The path is empty until the environment's SetUp assigns it through this reference. Being local
// to the function, it is constructed on first use, whatever the order of static initialisation.
std::filesystem::path& RecordFile() {
  static std::filesystem::path file;
  return file;
}

// Set up once per test process, before any test runs: the stand-in records into a file of this
// process, the log goes to the build tree, and the run loop runs.
class TaskEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    const std::filesystem::path folder = MakeTestFolder("task-env");
    // Assigned first, because the environment variable set next takes its value from here, and
    // that variable has to be in place before the event library is loaded.
    RecordFile() = folder / "events.jsonl";
    ::setenv("QZDL_EVENTLOG_RECORD", RecordFile().c_str(), 1);
    // The stand-in is copied beside the test executable, which is the module this address lies in.
    EventLogWrapper::InitLoad(reinterpret_cast<const void*>(&EventLibraryLoaded));
    InitFileLogger(folder / "task_test.log", 50 * 1024 * 1024, 3);
    // Started last, so no job runs before the log and the event library are ready.
    StartMessageRunLoop(GetMessageRunLoop());
  }
};

// The initialiser is what matters: it registers the environment before main runs, so no test has
// to ask for it.
[[maybe_unused]] ::testing::Environment* const environment =
    ::testing::AddGlobalTestEnvironment(new TaskEnvironment);  // gtest owns it

// The offset must lie at the start of a line, since each line is parsed as one JSON record. A file
// that does not exist yet gives an empty list.
std::vector<RecordedEvent> ReadEvents(std::uintmax_t offset) {
  std::vector<RecordedEvent> events;
  std::ifstream in(RecordFile(), std::ios::binary);
  if (!in) return events;
  in.seekg(static_cast<std::streamoff>(offset));
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    nlohmann::json record = nlohmann::json::parse(line);
    if (record.at("entry") != "EventLogEvent") continue;
    RecordedEvent event;
    event.name = record.at("args").at(1).get<std::string>();
    // The properties are JSON text inside a JSON string, so they are parsed a second time below.
    // The raw text is kept as well, for tests that compare it exactly, such as {"version":0}.
    event.properties = record.at("args").at(2).get<std::string>();
    event.json = nlohmann::json::parse(event.properties);
    events.push_back(std::move(event));
  }
  return events;
}

}  // namespace

bool WaitUntil(const std::function<bool()>& predicate, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!predicate()) {
    // The predicate is asked once more at the deadline, so a condition that came true during the
    // last sleep still counts.
    if (std::chrono::steady_clock::now() >= deadline) return predicate();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Must not be called from the run loop itself: the job could not start while its caller waits, and
// the call would end in a timeout.
bool RunOnLoop(const std::function<void()>& fn, std::chrono::milliseconds timeout) {
  // After a timeout the job may still run later, so it shares ownership of the promise and holds
  // its own copy of fn. Whatever fn refers to must live until then.
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> future = done->get_future();
  PostToMessageRunLoop(
      GetMessageRunLoop(),
      [fn, done] {
        fn();
        done->set_value();
      },
      false);
  return future.wait_for(timeout) == std::future_status::ready;
}

RunLoopBlocker::RunLoopBlocker() : release_(std::make_shared<std::promise<void>>()) {
  // Signals that the job has begun. The constructor waits for it, so jobs posted earlier have run
  // and later ones are held back when it returns.
  auto started = std::make_shared<std::promise<void>>();
  std::future<void> running = started->get_future();
  // A plain future cannot be copied into the job; a shared one can.
  std::shared_future<void> released = release_->get_future().share();
  PostToMessageRunLoop(
      GetMessageRunLoop(),
      [started, released] {
        started->set_value();
        released.wait_for(std::chrono::seconds(30));
      },
      false);
  running.wait_for(std::chrono::seconds(20));
}

RunLoopBlocker::~RunLoopBlocker() { Release(); }

void RunLoopBlocker::Release() {
  // Setting a promise twice throws, and the destructor calls this again after an explicit release.
  if (released_) return;
  released_ = true;
  release_->set_value();
}

EventReader::EventReader() {
  std::error_code ec;
  const std::uintmax_t size = std::filesystem::file_size(RecordFile(), ec);
  // On an error file_size returns a huge value, so the error code decides: with no file yet,
  // reading starts at 0.
  offset_ = ec ? 0 : size;
}

std::vector<RecordedEvent> EventReader::Events() const { return ReadEvents(offset_); }

std::vector<RecordedEvent> EventReader::Events(const std::string& name) const {
  std::vector<RecordedEvent> selected;
  for (RecordedEvent& event : ReadEvents(offset_)) {
    if (event.name == name) selected.push_back(std::move(event));
  }
  return selected;
}

std::vector<std::string> EventReader::Names() const {
  std::vector<std::string> names;
  for (const RecordedEvent& event : ReadEvents(offset_)) names.push_back(event.name);
  return names;
}

bool EventLibraryLoaded() { return !EventLogWrapper::GetInstance().library_path().empty(); }

void RecordingDelegate::OnTaskDecompressed(const std::string&, int64_t) { ++decompressed; }

void RecordingDelegate::OnErrorPause(const std::string&, int64_t, const std::string& message) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    error_messages_.push_back(message);
  }
  // Raised after the message is stored, so a test that waits for the counter finds the message in
  // the list.
  ++error_pauses;
}

void RecordingDelegate::OnTaskCanceled(const std::string&, int64_t, bool clean) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    cancel_cleans_.push_back(clean);
  }
  // Called without the lock, so the callback may read CancelCleans(); the mutex is not recursive.
  if (on_canceled) on_canceled();
  ++canceled;
}

std::vector<std::string> RecordingDelegate::ErrorMessages() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return error_messages_;
}

std::vector<bool> RecordingDelegate::CancelCleans() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return cancel_cleans_;
}

TaskRun::TaskRun(const std::string& name, bool need_decompress, const std::string& decompress_folder)
    : folder_(MakeTestFolder(name)), download_root_(folder_ / "root"), decompress_folder_(decompress_folder) {
  // The controller makes the task's folder before it parses; the files keep their local files there.
  std::filesystem::create_directories(task_folder());
  // The version id "v1_file" has to match the folder name in task_folder(), which was created just
  // before.
  task = std::make_shared<Task>("v1_file", FilePath(decompress_path().string()), need_decompress, false,
                                FilePath((folder_ / "installed").string()), false, false, &delegate);
}

TaskRun::~TaskRun() {
  // The canceling status means that the task was already stopped, for instance by the test itself,
  // and a test may also have reset the pointer.
  if (task && task->GetStateHolder().GetStatusCode() != TASK_STATUS_CANCELING) task->StopAndWait();
  // A job that was still running (an unpack that ends after the stop) may post a report holding the
  // task; the delegate it calls, a member of this run, must outlive the task.
  std::weak_ptr<Task> weak = task;
  task.reset();
  WaitUntil([&] { return weak.expired(); });
}

int TaskRun::Parse(const nlohmann::json& list) {
  return task->ParseFiles(list.dump(), FilePath(download_root_.string()));
}

nlohmann::json FileEntry(const std::string& url, int64_t size, int32_t file_id, const std::string& path) {
  return nlohmann::json{{"url", url},
                        {"size", size},
                        {"fileId", file_id},
                        {"path", path.empty() ? "file_" + std::to_string(file_id) : path}};
}

std::string ContentOf(const QZDL_File& file, const std::filesystem::path& decompress_path) {
  std::error_code ec;
  const std::filesystem::path downloaded = file.GetFilePath().ToLongPath();
  // An error from the check counts as "not there" and leads to the decompress path. The file must
  // not be moved between the check and the read.
  if (std::filesystem::exists(downloaded, ec)) return ReadWholeFile(downloaded);
  return ReadWholeFile(decompress_path / HostRelativePath(file.GetPath()).native());
}

}  // namespace QZDL::test
