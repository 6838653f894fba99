#pragma once
// One file of a task: what to fetch, where it lands in the task's folder, how far it got, and the buffer
// and append-mode handles through which every received byte passes. Always held by std::shared_ptr.
// The download thread writes it during a transfer; the run loop owns it otherwise; unpacking callbacks
// run on the worker thread. Reports go to the owning task through QZDL_File::Observer.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/mutex.h"
#include "common/utils.h"
#include "decompress/decompress_error.h"
#include "platform/platform.h"

namespace QZDL {

// Kind of a file (QZDL_File::type_).
enum FileType : int32_t {
  FILE_TYPE_WHOLE = 0,         // url_ is fetched into download_path_
  FILE_TYPE_PATCH = 1,         // patch_url_ is fetched into patch_file_name_ and applied to base_file_
  FILE_TYPE_FOLDER_PATCH = 2,  // one patch applied to a whole folder
  FILE_TYPE_UPDATE = 3,        // after patching, the temporary output must match md5_
};

// Progress of a file (QZDL_File::status_). 99 and above count as done.
enum FileStatus : int32_t {
  FILE_STATUS_NEW = 0,
  FILE_STATUS_DOWNLOADING = 1,
  FILE_STATUS_DOWNLOADED = 2,
  FILE_STATUS_DECOMPRESSING = 3,
  FILE_STATUS_PATCHING = 4,
  FILE_STATUS_SETTLED = 99,
  FILE_STATUS_FINISHED = 100,
};

// Classification of a failed transfer, passed to HandleDownloadErr and on to OnFileDownloadError.
enum DownloadErr : int {
  DOWNLOAD_ERR_NONE = 0,
  DOWNLOAD_ERR_DISK_FULL = 1,      // full disk while writing, or curl out of memory: final
  DOWNLOAD_ERR_INVALID = 2,        // malformed URL or an unwanted HTTP status: final
  DOWNLOAD_ERR_TIMEOUT = 3,        // retried
  DOWNLOAD_ERR_WRITE_FAILED = 5,   // local file not writable or creatable: final
  DOWNLOAD_ERR_CREATE_HANDLE = 6,  // transfer handle could not be made: retried
  DOWNLOAD_ERR_FORBIDDEN = 7,      // HTTP 403: final
  DOWNLOAD_ERR_OTHER = 9999,       // any other curl error: retried
};

// Retries after a first failure; the fourth failure in a row is final (or, for a patch, starts the
// whole file).
inline constexpr int32_t MAX_RETRY_TIMES = 3;
// The largest write buffer; a file's buffer is min(size_, DOWNLOAD_BUFFER_SIZE) bytes.
inline constexpr size_t DOWNLOAD_BUFFER_SIZE = 0x200000;

class QZDL_File : public std::enable_shared_from_this<QZDL_File> {
 public:
  // The owning task. Slots 1-3 (and 0) are called on the download thread with the file's mutex_
  // held (on the run loop for a file of size 0); slots 4-8 on the worker thread without it. An
  // implementation must not call back into an operation of the same file that takes mutex_.
  class Observer {
   public:
    virtual void OnUpdateDownloadedSize(int64_t bytes) = 0;
    virtual void OnFileDownloadComplete(std::shared_ptr<QZDL_File> file) = 0;
    virtual void OnFileDownloadError(std::shared_ptr<QZDL_File> file, int error, const std::string& message,
                                     const std::string& remote_ip) = 0;
    virtual void OnRetry(std::shared_ptr<QZDL_File> file, int retry_times) = 0;
    virtual void OnDecompressedSize(int64_t bytes) = 0;
    virtual void OnFileDecompressError(std::shared_ptr<QZDL_File> file, DecompressErr error,
                                       const std::string& message) = 0;
    virtual void OnFileDecompressComplete(std::shared_ptr<QZDL_File> file) = 0;
    virtual void OnFilePatchComplete(std::shared_ptr<QZDL_File> file) = 0;
    virtual void OnFilePatchError(std::shared_ptr<QZDL_File> file, DecompressErr error,
                                  const std::string& message) = 0;

   protected:
    // Held through std::weak_ptr and never deleted through this interface.
    ~Observer() = default;
  };

  // Ordering of the task's download queue: the largest file on top.
  struct Cmp {
    bool operator()(const std::shared_ptr<QZDL_File>& a, const std::shared_ptr<QZDL_File>& b) const {
      return a->size_ < b->size_;
    }
  };

  // The task folder, one object shared by all files of a task: a task of many files keeps it once.
  using SharedFolder = std::shared_ptr<const FilePath>;

  // A new file: status 0, download_path_ made by MakeDownloadName.
  QZDL_File(const std::string& url, int64_t size, int32_t file_id, SharedFolder folder,
            const std::string& path, const std::string& patch_url, const FilePath& base_file, int32_t type);
  QZDL_File(const std::string& url, int64_t size, int32_t file_id, const FilePath& folder,
            const std::string& path, const std::string& patch_url, const FilePath& base_file, int32_t type);
  // A file restored from the task store: partial sizes read from disk.
  QZDL_File(const std::string& url, int64_t size, int32_t file_id, SharedFolder folder,
            const std::string& download_path, const std::string& path, const std::string& patch_url,
            const FilePath& base_file, int32_t type, int32_t status);
  QZDL_File(const std::string& url, int64_t size, int32_t file_id, const FilePath& folder,
            const std::string& download_path, const std::string& path, const std::string& patch_url,
            const FilePath& base_file, int32_t type, int32_t status);
  // A planning copy (estimates work on copies so they never write to a live task's files): the
  // description, local names, status, type and counters, read under the other file's mutex_; closed
  // handles, no buffer, no observer, no retry count or server address.
  QZDL_File(const QZDL_File& other);
  QZDL_File& operator=(const QZDL_File&) = delete;
  ~QZDL_File();

  // ---- accessors ----
  std::string GetUrl() const { return url_; }
  int64_t GetSize() const { return size_; }
  int32_t GetStatus() const { return status_; }
  void SetStatus(int32_t status) { status_ = status; }
  int32_t GetFileId() const { return file_id_; }
  std::string GetDownloadPath() const { return download_path_; }
  std::string GetPath() const { return path_; }
  std::string GetPatchUrl() const { return patch_url_; }
  FilePath GetBaseFile() const { return base_file_; }
  int32_t GetType() const { return type_; }
  std::string GetMd5() const { return md5_; }
  void SetMd5(const std::string& md5);
  std::string GetRemoteIp() const { return remote_ip_; }
  void SetRemoteIp(const std::string& remote_ip) { remote_ip_ = remote_ip; }
  bool IsSkipDownload() const { return skip_download_ != 0; }
  int32_t GetRetryTimes() const { return retry_times_; }
  int64_t GetProcessedSize() const { return processed_size_; }
  int64_t GetPatchDownloadedSize() const { return patch_downloaded_size_; }

  FilePath GetFilePath() const;       // folder_ / download_path_
  FilePath GetPatchFilePath() const;  // folder_ / patch_file_name_
  FilePath GetTempFilePath() const;   // folder_ / (download_path_ + "_tmp")

  // What the transfer fetches: patch_url_ in patch mode, else url_.
  std::string GetDownloadUrl() const;
  // The resume offset of the next transfer: patch_downloaded_size_ in patch mode, else downloaded_size_.
  int64_t GetDownloadedSize() const;

  // ---- writing (download thread) ----
  // The open append-mode handle of the file the transfer writes, opened on first use; nullptr on failure.
  platform::FileHandle* GetFileHandle();
  // Takes one received chunk through the buffer: the chunk's length, or 0 when writing failed.
  size_t WriteData(const char* data, size_t size, size_t nmemb);
  // Writes the buffered bytes to the open handle.
  bool FlushBufferToFile();
  // Counts n written bytes and reports them to the observer.
  void NotifyDownloadedBytes(int64_t n);
  // Flushes, frees the buffer, closes both handles.
  void Close();

  // ---- checks and bookkeeping (run loop) ----
  // Completes a file of size 0 without a transfer.
  void CreateEmptyFile();
  // The file needs no transfer.
  bool Downloaded();
  // The downloaded file is complete; on false reason may hold a text.
  bool DownloadCheck(std::string& reason);
  // The output of a single-file patch has the expected size.
  bool CheckPatchedSize();
  // The output of a patch passes its size and, for an update file, digest check.
  bool CheckPatchedFile();
  // Re-reads downloaded_size_ from disk and returns it.
  int64_t UpdateDiskSize();
  // Forgets all progress and deletes the download file.
  void Reset();
  // Zeroes the retry count and progress and re-reads the bytes on disk. Takes no lock.
  void ResetRetry();
  void SetType(int type);
  void SetSkipDownload(int flag);
  void SetObserver(std::weak_ptr<Observer> observer);
  // Whether the owning task still exists (download thread: a transfer it can end).
  bool HasObserver() const { return !observer_.expired(); }
  // Replaces the host-given description; local names, status, counters and type stay.
  void UpdateFileInfo(const std::string& url, int64_t size, int32_t file_id, const std::string& path,
                      const std::string& patch_url, const FilePath& base_file);

  // ---- failures, retries and completions ----
  // Classifies a failed transfer: retry, fall back to the whole file, or final report.
  void HandleDownloadErr(int error, const std::string& message, const std::string& remote_ip);
  // Turns the system error of a failed write into error 1 (full disk) or 5.
  void HandleWriteFileFailed();
  // Download thread. The server answered a range request with its whole body: the bytes on disk are
  // dropped (and taken back from the observer's count) and OnRetry(0) fetches the file again from byte
  // 0. A start over is no failed attempt: it spends no retry. Error 5 when the bytes cannot be dropped.
  void StartOver();
  // Download thread. True once after HandleWriteFileFailed reported a failure: curl then ends the same
  // transfer with its own write error, which must not become a second report. Clears the mark.
  bool TakeReportedWriteFailure();
  // Logs a failed patch and removes its outputs (worker thread).
  void HandlePatchFailed();
  // Finishes a successful transfer (download thread; run loop for a file of size 0).
  void OnDownloadComplete();
  // Completion callbacks of the unpacking jobs (worker thread).
  void OnPatchComplete(DecompressErr error, bool remove_source, const std::string& message);
  // OnPatchComplete in its two steps: the check of a patch job's output (its size and, for an update file,
  // its digest: file I/O, so run with no lock held) turns a job's DECOMPRESS_OK into PATCH_CHECK_FAILED
  // when the output fails it; the report then acts on the checked result.
  DecompressErr CheckPatchResult(DecompressErr error);
  void ReportPatchResult(DecompressErr checked, const std::string& message);
  void OnDecompressComplete(DecompressErr error, bool remove_source, const std::string& message);
  void OnDecompressProgress(unsigned bytes);
  void OnPatchProgress(float fraction);

 private:
  // The URL's file name + "_" + seconds since 1970 UTC + "_" + file_id_.
  std::string MakeDownloadName() const;
  void MakeLocalNames();
  bool IsPatchMode() const { return type_ == FILE_TYPE_PATCH; }
  // Of the first whole_bytes of the whole file, those counted for the task: after a fall back from the
  // patch, the bytes already counted for the patch are not counted again.
  int64_t CountedWholeBytes(int64_t whole_bytes) const;
  // Error 1 or 5 (by the system error e) with its message.
  void ReportIoFailure(int e);

  // The copy behind the public copy constructor, made while other_lock holds the other file's mutex_.
  QZDL_File(const QZDL_File& other, const MutexLock& other_lock) REQUIRES(other.mutex_);

  std::string url_;
  // Size, status and type are atomic: a host thread estimating a live task reads them while the
  // download thread or the run loop changes them.
  std::atomic<int64_t> size_ = 0;
  std::atomic<int32_t> status_ = FILE_STATUS_NEW;
  int32_t file_id_ = 0;
  std::string download_path_;
  SharedFolder folder_;
  platform::FileHandle file_handle_;
  // The byte counters are atomic: a stop resets them on the run loop while the download thread or a
  // stopping job may still be adding to them.
  std::atomic<int64_t> downloaded_size_ = 0;
  std::atomic<int64_t> processed_size_ = 0;
  std::string path_;
  int32_t retry_times_ = 0;
  // Guards the counters while they are reported, the completion and failure reports, and the
  // host-given description against a planning copy; taken before any lock of the observer.
  mutable Mutex mutex_;
  std::string remote_ip_;
  std::string md5_;
  int32_t skip_download_ = 0;
  std::string patch_name_;
  std::string patch_file_name_;
  std::string patch_url_;
  FilePath base_file_;
  std::atomic<int64_t> patch_downloaded_size_ = 0;
  platform::FileHandle patch_file_handle_;
  std::atomic<int32_t> type_ = FILE_TYPE_WHOLE;
  std::vector<char> buffer_;
  size_t buffered_size_ = 0;
  std::weak_ptr<Observer> observer_;
  // System error number of the last failed open or write, kept so that a log call in between cannot
  // change how the failure is classified.
  int write_error_ = 0;
  // Set when a write failure was reported; read and cleared on the download thread.
  bool write_failure_reported_ = false;
};

}  // namespace QZDL
