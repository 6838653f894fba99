/*
 * Gives the download tests a real log file, an observer that records callbacks, and helpers that
 * drive a downloader to an outcome. Callbacks become events in a list guarded by a mutex, and each
 * new event wakes the waiters. Fetch follows that list by index: it adds a file, waits for the
 * next event, and answers a retry by removing and adding the file again. Test folders are
 * collected in a shared list, which the global environment empties from disk after a passing run.
 */
#include "download_test_support.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "common/logger.h"
#include "http/test_http_server.h"

namespace QZDL::test {

namespace {

// Function-local statics are built on first use, so the mutex and the list do not depend on the
// initialisation order of other source files.
std::mutex& FoldersMutex() {
  static std::mutex mutex;
  return mutex;
}
// Guarded by FoldersMutex().
std::vector<std::filesystem::path>& Folders() {
  static std::vector<std::filesystem::path> folders;
  return folders;
}

// Every test process logs through the real logger into its own file, so that tests can read the lines.
class LogEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    // Transfers in these tests go straight to 127.0.0.1; a proxy from the environment must not apply.
    for (const char* name :
         {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
      ::unsetenv(name);
    }
    // The folder has to exist before the logger opens its file in it.
    std::filesystem::create_directories(TestLogFile().parent_path());
    InitFileLogger(TestLogFile(), 52428800, 3);
  }
  // Folders of a passing run are removed; those of a failing one stay for a look.
  void TearDown() override {
    if (!::testing::UnitTest::GetInstance()->Passed()) return;
    std::lock_guard<std::mutex> lock(FoldersMutex());
    for (const std::filesystem::path& folder : Folders()) {
      // With an error code the removal does not throw, so one folder that cannot be deleted does
      // not stop the others from being tried.
      std::error_code ec;
      std::filesystem::remove_all(folder, ec);
    }
  }
};

// The initialiser registers the environment before main runs, so no test has to do it. The
// variable itself is never read.
[[maybe_unused]] ::testing::Environment* const log_environment =
    ::testing::AddGlobalTestEnvironment(new LogEnvironment);  // gtest takes ownership

}  // namespace

void RecordingObserver::Push(FileEvent event) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(std::move(event));
  }
  // Notifying after the lock is released lets a woken waiter take the mutex at once.
  cond_.notify_all();
}

// Only adds to the sum and pushes no event, so size updates neither wake WaitForEvents nor shift
// the positions that Fetch counts.
void RecordingObserver::OnUpdateDownloadedSize(int64_t bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  downloaded_bytes_ += bytes;
}

void RecordingObserver::OnFileDownloadComplete(std::shared_ptr<QZDL_File> file) {
  Push({FileEvent::kComplete, 0, 0, "", "", file->GetType(), file->GetDownloadedSize(), file});
}

void RecordingObserver::OnFileDownloadError(std::shared_ptr<QZDL_File> file, int error,
                                            const std::string& message, const std::string& remote_ip) {
  Push({FileEvent::kError, error, 0, message, remote_ip, file->GetType(), file->GetDownloadedSize(), file});
}

void RecordingObserver::OnRetry(std::shared_ptr<QZDL_File> file, int retry_times) {
  // The retry number travels in the code field, from which Fetch copies it into its retries list.
  Push({FileEvent::kRetry, retry_times, 0, "", "", file->GetType(), file->GetDownloadedSize(), file});
}

void RecordingObserver::OnDecompressedSize(int64_t bytes) {
  Push({FileEvent::kDecompressed, 0, bytes, "", "", 0, 0, {}});
}

void RecordingObserver::OnFileDecompressError(std::shared_ptr<QZDL_File> file, DecompressErr error,
                                              const std::string& message) {
  Push({FileEvent::kDecompressError, static_cast<int>(error), 0, message, "", file->GetType(), 0, file});
}

void RecordingObserver::OnFileDecompressComplete(std::shared_ptr<QZDL_File> file) {
  Push({FileEvent::kDecompressComplete, 0, 0, "", "", file->GetType(), 0, file});
}

void RecordingObserver::OnFilePatchComplete(std::shared_ptr<QZDL_File> file) {
  Push({FileEvent::kPatchComplete, 0, 0, "", "", file->GetType(), 0, file});
}

void RecordingObserver::OnFilePatchError(std::shared_ptr<QZDL_File> file, DecompressErr error,
                                         const std::string& message) {
  Push({FileEvent::kPatchError, static_cast<int>(error), 0, message, "", file->GetType(), 0, file});
}

// Returns a copy taken under the lock, so a test can look through it while callbacks keep
// arriving.
std::vector<FileEvent> RecordingObserver::Events() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return events_;
}

std::vector<FileEvent> RecordingObserver::Events(FileEvent::Kind kind) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<FileEvent> result;
  for (const FileEvent& e : events_) {
    if (e.kind == kind) result.push_back(e);
  }
  return result;
}

// Counts every event since the last Clear, so it returns at once if enough are already there. The
// result is false if the timeout passes first.
bool RecordingObserver::WaitForEvents(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return cond_.wait_for(lock, timeout, [&] { return events_.size() >= count; });
}

int64_t RecordingObserver::DownloadedBytes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return downloaded_bytes_;
}

void RecordingObserver::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  events_.clear();
  downloaded_bytes_ = 0;
}

// The observer has to be the one that receives the file's callbacks, or the wait times out. Any
// event other than a retry ends the fetch, and only kComplete counts as completed.
FetchResult Fetch(HttpDownloader& downloader, const std::shared_ptr<QZDL_File>& file,
                  RecordingObserver& observer, std::chrono::milliseconds timeout, int max_rounds) {
  FetchResult result;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Taken before the file is added; otherwise a quick first event could be counted as already seen
  // and then waited for in vain.
  size_t seen = observer.Events().size();
  if (!downloader.AddDownloadFile(file)) return result;
  for (int round = 0; round < max_rounds; ++round) {
    // All rounds share one deadline: with a timeout of 10 s and 4 s spent before a retry, the next
    // round has 6 s left.
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !observer.WaitForEvents(seen + 1, left)) return result;
    FileEvent event = observer.Events()[seen];
    seen += 1;
    if (event.kind == FileEvent::kRetry) {
      result.retries.push_back(event.code);
      downloader.RemoveDownloadFile(file);
      if (!downloader.AddDownloadFile(file)) return result;
      continue;
    }
    downloader.RemoveDownloadFile(file);
    result.finished = true;
    result.completed = event.kind == FileEvent::kComplete;
    result.error = event.code;
    result.message = event.message;
    return result;
  }
  return result;
}

bool DrainDownloadThread(HttpDownloader& downloader) {
  // The flag is shared with the callback, so a call that comes after the 30 s wait has given up
  // still writes to live memory.
  auto done = std::make_shared<std::atomic<bool>>(false);
  downloader.RemoveDownloadFiles({}, [done] { done->store(true); });
  return WaitUntil([&] { return done->load(); }, std::chrono::seconds(30));
}

bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The condition is tested before the deadline, so one that already holds succeeds even with a
  // zero timeout.
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

std::filesystem::path TestLogFile() {
  // The process id keeps test processes running side by side from writing into the same log.
  static const std::filesystem::path file = std::filesystem::path(QZDL_BINARY_DIR) / "test-tmp" /
                                            ("unit_download-" + std::to_string(::getpid()) + ".log");
  return file;
}

std::string ReadTestLog() { return ReadWholeFile(TestLogFile()); }

std::filesystem::path TestFolder(const std::string& name) {
  std::filesystem::path folder = MakeTestFolder("download-" + name);
  std::lock_guard<std::mutex> lock(FoldersMutex());
  Folders().push_back(folder);
  return folder;
}

}  // namespace QZDL::test
