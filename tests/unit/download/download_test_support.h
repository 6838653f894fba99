#pragma once
// Shared pieces of the download tests: an observer that records what a file reports (the task's
// role), a driver that re-queues retried files the way the task does, and the test log.

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "download/http_downloader.h"
#include "download/qz_file.h"

namespace QZDL::test {

struct FileEvent {
  enum Kind {
    kComplete,
    kError,
    kRetry,
    kDecompressed,
    kDecompressError,
    kDecompressComplete,
    kPatchComplete,
    kPatchError
  };
  Kind kind;
  int code = 0;       // DownloadErr, retry times or DecompressErr
  int64_t bytes = 0;  // kDecompressed
  std::string message;
  std::string remote_ip;
  int type_at_report = 0;  // the file's type when it reported
  int64_t downloaded_at_report = 0;
  std::weak_ptr<QZDL_File> file;
};

class RecordingObserver : public QZDL_File::Observer {
 public:
  // Virtual: tests derive from it and hold the derived observers by shared pointer.
  virtual ~RecordingObserver() = default;
  void OnUpdateDownloadedSize(int64_t bytes) override;
  void OnFileDownloadComplete(std::shared_ptr<QZDL_File> file) override;
  void OnFileDownloadError(std::shared_ptr<QZDL_File> file, int error, const std::string& message,
                           const std::string& remote_ip) override;
  void OnRetry(std::shared_ptr<QZDL_File> file, int retry_times) override;
  void OnDecompressedSize(int64_t bytes) override;
  void OnFileDecompressError(std::shared_ptr<QZDL_File> file, DecompressErr error,
                             const std::string& message) override;
  void OnFileDecompressComplete(std::shared_ptr<QZDL_File> file) override;
  void OnFilePatchComplete(std::shared_ptr<QZDL_File> file) override;
  void OnFilePatchError(std::shared_ptr<QZDL_File> file, DecompressErr error,
                        const std::string& message) override;

  std::vector<FileEvent> Events() const;
  std::vector<FileEvent> Events(FileEvent::Kind kind) const;
  // Waits until at least count events have been recorded; false on time-out.
  bool WaitForEvents(size_t count, std::chrono::milliseconds timeout) const;
  int64_t DownloadedBytes() const;
  void Clear();

 private:
  void Push(FileEvent event);
  // Guards events_ and downloaded_bytes_.
  mutable std::mutex mutex_;
  mutable std::condition_variable cond_;
  std::vector<FileEvent> events_;
  int64_t downloaded_bytes_ = 0;
};

// The outcome of driving one file through the downloader the way the task does.
// Waits until the download thread has finished the pass it is in (a queued no-op removal as a fence).
bool DrainDownloadThread(HttpDownloader& downloader);

struct FetchResult {
  bool finished = false;  // a completion or a final error came within the time
  bool completed = false;
  int error = 0;
  std::string message;
  std::vector<int> retries;  // OnRetry values in order
};

// Adds the file, re-adds it after each OnRetry (removing it first, as the task does) and removes it
// after the final report. At most max_rounds attempts and timeout overall.
FetchResult Fetch(HttpDownloader& downloader, const std::shared_ptr<QZDL_File>& file,
                  RecordingObserver& observer, std::chrono::milliseconds timeout = std::chrono::seconds(60),
                  int max_rounds = 10);

// Waits until condition holds, checking every 10 ms; false on time-out.
bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout);

// The log file that the whole test binary writes to (the real logger), and its text so far.
std::filesystem::path TestLogFile();
std::string ReadTestLog();

// Files for the tests live here (under the build tree).
std::filesystem::path TestFolder(const std::string& name);

}  // namespace QZDL::test
