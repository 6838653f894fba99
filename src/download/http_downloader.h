#pragma once
// The process-wide HTTP(S) downloader: one curl multi handle driven by one download thread, which makes
// every curl call and runs the write callback, completions and failures. Other threads only queue
// callables (add, remove, resume), take admissions and set the speed limit. It holds each file by
// shared reference from the start of its transfer until the task removes it.

#include <curl/curl.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/mutex.h"
#include "common/sequence_checker.h"
#include "download/download_limiter.h"
#include "download/qz_file.h"

namespace QZDL {

inline constexpr long CONNECT_TIMEOUT_MS = 10000;
inline constexpr int POLL_TIMEOUT_MS = 200;
inline constexpr int IDLE_WAIT_SECONDS = 5;
inline constexpr size_t MAX_TASKS_PER_ROUND = 20;
inline constexpr int64_t REFILL_INTERVAL_MS = 1000;
// libcurl's receive buffer: large enough that a fast transfer costs one poll round per 512 KiB, not per
// 16 KiB (libcurl's default).
inline constexpr long RECEIVE_BUFFER_SIZE = 512 * 1024;
// Under a speed limit a chunk may overshoot the second's budget by its whole size, so transfers started
// under one read at most a hundredth of the limit at once (never less than libcurl's default).
inline constexpr long LIMITED_BUFFER_MIN = 16 * 1024;

// The curl write callback of every transfer; userdata is the raw QZDL_File pointer. Runs on the
// download thread: drops the body of an answer other than 200/206, spends the speed budget, then hands
// the chunk to QZDL_File::WriteData.
size_t write_data(char* ptr, size_t size, size_t nmemb, void* userdata);

class HttpDownloader {
 public:
  // The one instance, made on first use; destroyed when the library is unloaded.
  static HttpDownloader* GetInstance();

  // Starts the download thread. Production code uses GetInstance(); tests may make their own.
  HttpDownloader();
  // Stops and joins the download thread, which frees every handle and lets go of its files.
  ~HttpDownloader();
  HttpDownloader(const HttpDownloader&) = delete;
  HttpDownloader& operator=(const HttpDownloader&) = delete;

  // Run loop. true: the transfer will start (or a file of size 0 was completed at once); false: the
  // admission limiter refused and nothing was done, except that wake (when not empty) is called once
  // after the next admission is given back.
  bool AddDownloadFile(std::shared_ptr<QZDL_File> file, DownloadLimiter::Wake wake = {});
  // Run loop. Gives back the file's admission now and queues the removal of its handle.
  void RemoveDownloadFile(std::shared_ptr<QZDL_File> file);
  // Run loop. Queues the removal of these files' handles, then calls callback on the download thread.
  void RemoveDownloadFiles(const std::unordered_set<std::shared_ptr<QZDL_File>>& files,
                           std::function<void()> callback);
  // Host thread. Bytes per second for all transfers together, 0 = unlimited; false when not running.
  bool SetSpeedLimit(int64_t bytes_per_second);

  // The proxy this downloader gives every transfer; empty when none. Never logged.
  std::string GetProxy() const { return proxy_; }
  DownloadLimiter* GetLimiter() const { return limiter_.get(); }

  // The transfer error kind (DownloadErr) of a curl failure; DOWNLOAD_ERR_OTHER for any unlisted one.
  static int MapCurlError(CURLcode code);
  // What the status of an answer that libcurl refused for a range request (its range error) means: a
  // whole body that starts the file over (200, or a 206 that does not continue at the offset), an HTTP
  // error that keeps the bytes on disk (300 and up), or neither (a curl failure like any other).
  enum class RangeAnswer { kWholeBody, kHttpError, kOther };
  static RangeAnswer ClassifyRangeAnswer(long status);
  // Test seam: the connect time-out of transfers started afterwards (CONNECT_TIMEOUT_MS by default).
  static void SetConnectTimeoutForTest(long timeout_ms);

  // The proxy switch: "--" + module name + "-use-proxy", put together at run time.
  static std::string GetProxySwitch();
  // The proxy named by the switch among these command-line arguments (the rule of ParseProxy).
  static std::string FindProxy(const std::vector<std::string>& arguments);

  // The budget step of write_data: false when the chunk must wait for the next refill; otherwise true,
  // with n spent from the budget (down to 0). A limit of 0 lets everything through untouched.
  static bool SpendSpeedBudget(int64_t limit, uint64_t& budget, size_t n);
  // The refill at the end of a pass: true when the budget was refilled from 0, so paused transfers
  // are to be resumed.
  static bool RefillSpeedBudget(int64_t limit, uint64_t& budget, int64_t& last_refill_ms, int64_t now_ms);
  // The receive buffer of a transfer started under this limit (0 = unlimited).
  static long ReceiveBufferSize(int64_t limit);

 private:
  friend size_t write_data(char* ptr, size_t size, size_t nmemb, void* userdata);

  // Download thread (write_data): whether the file's transfer answered 200 or 206, so that its body
  // belongs to the file. A file without a transfer here is let through.
  bool IsSuccessBody(QZDL_File* file) const;
  void ParseProxy();
  void DownloadLoop();
  void HandleDone(CURL* handle, CURLcode result);
  void RealAddDownloadFile(const std::shared_ptr<QZDL_File>& file);
  void DoAddDownloadFile(const std::shared_ptr<QZDL_File>& file);
  void DoRemoveDownloadFile(const std::shared_ptr<QZDL_File>& file);
  void DoRemoveDownloadFiles(const std::unordered_set<std::shared_ptr<QZDL_File>>& files,
                             const std::function<void()>& callback);
  void ResumeAllHandles();
  // Stops the handle's callbacks and takes it out of the multi handle; its Transfer frees it.
  void RemoveHandle(CURL* handle);
  void ClearHandle();
  void HandleError(CURL* handle, CURLcode code);
  void HandleError(CURL* handle, long status);
  void RefillBudget();
  // Any thread. The one way into the download thread: queues the callable and wakes the thread (its
  // idle wait and its poll), so a queued request is taken up at once also while transfers run.
  void Enqueue(std::function<void()> task) EXCLUDES(mutex_);

  struct EasyCleanup {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
  };
  struct MultiCleanup {
    void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
  };
  using EasyHandle = std::unique_ptr<CURL, EasyCleanup>;
  using MultiHandle = std::unique_ptr<CURLM, MultiCleanup>;
  // One transfer: its file and the handle that fetches it. The handle is declared last so that it is
  // freed before the file is let go; it is taken out of the multi handle (RemoveHandle) before that.
  struct Transfer {
    std::shared_ptr<QZDL_File> file;
    EasyHandle handle;
  };

  // Owned by DownloadLoop; written by the download thread under mutex_ (other threads read it there to
  // wake its poll).
  CURLM* multi_handle_ = nullptr;
  std::unique_ptr<std::thread> thread_;
  // Guards tasks_ and the writes of multi_handle_; a leaf lock, the queued callables run without it.
  Mutex mutex_;
  CondVar cond_;
  int running_handles_ = 0;
  std::atomic<bool> running_{false};
  std::deque<std::function<void()>> tasks_ GUARDED_BY(mutex_);
  // The members below guarded by it are the download thread's own.
  [[no_unique_address]] SequenceChecker download_sequence_;
  // File -> its transfer handle, and back; the second owns the handle and keeps the file alive.
  std::unordered_map<QZDL_File*, CURL*> handle_map_ GUARDED_BY(download_sequence_);
  std::unordered_map<CURL*, Transfer> inverse_map_ GUARDED_BY(download_sequence_);
  std::unique_ptr<DownloadLimiter> limiter_;
  std::string proxy_;
  std::atomic<int64_t> speed_limit_{0};
  uint64_t speed_budget_ GUARDED_BY(download_sequence_) = 0;
  int64_t last_refill_ms_ GUARDED_BY(download_sequence_) = 0;
};

}  // namespace QZDL
