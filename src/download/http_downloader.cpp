#include "download/http_downloader.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <sstream>
#include <system_error>
#include <utility>

#include "common/logger.h"
#include "common/utils.h"
#include "platform/platform.h"

namespace QZDL {

namespace {

// The downloader whose thread is the current one: write_data runs on that thread only.
thread_local HttpDownloader* current_downloader = nullptr;

std::atomic<long> connect_timeout_ms{CONNECT_TIMEOUT_MS};

// URLs often carry access tokens in their query: log lines show them without it.
std::string LogUrl(const std::string& url) { return GetUrlWithoutQuery(url); }

bool IsHttpsUrl(const std::string& url) {
  static constexpr char kScheme[] = "https://";
  if (url.size() < sizeof kScheme - 1) return false;
  for (size_t i = 0; i + 1 < sizeof kScheme; ++i) {
    if (std::tolower(static_cast<unsigned char>(url[i])) != kScheme[i]) return false;
  }
  return true;
}

int64_t SteadyNowMs() { return platform::SteadyNowNs() / 1000000; }

std::string ReadRemoteIp(CURL* handle) {
  char* ip = nullptr;
  CURLcode code = curl_easy_getinfo(handle, CURLINFO_PRIMARY_IP, &ip);
  if (code != CURLE_OK || ip == nullptr) {
    QZLOG_WARN("Can not get ip because {}", static_cast<int>(code));
    return std::string();
  }
  return std::string(ip);
}

}  // namespace

size_t write_data(char* ptr, size_t size, size_t nmemb, void* userdata) {
  if (userdata == nullptr) {
    QZLOG_ERROR("file ptr is null!");
    return 0;
  }
  HttpDownloader* downloader = current_downloader;
  if (downloader != nullptr) {
    downloader->download_sequence_.Check();
    // The body of an error answer is taken and dropped: it must never reach the file, where a later
    // range request would continue after it. The transfer still ends as that status says.
    if (!downloader->IsSuccessBody(static_cast<QZDL_File*>(userdata))) return size * nmemb;
    const int64_t limit = downloader->speed_limit_.load(std::memory_order_relaxed);
    if (!HttpDownloader::SpendSpeedBudget(limit, downloader->speed_budget_, size * nmemb)) {
      return CURL_WRITEFUNC_PAUSE;
    }
  }
  return static_cast<QZDL_File*>(userdata)->WriteData(ptr, size, nmemb);
}

bool HttpDownloader::IsSuccessBody(QZDL_File* file) const {
  download_sequence_.Check();
  auto it = handle_map_.find(file);
  if (it == handle_map_.end()) return true;
  long status = 0;
  curl_easy_getinfo(it->second, CURLINFO_RESPONSE_CODE, &status);
  return status == 200 || status == 206;
}

bool HttpDownloader::SpendSpeedBudget(int64_t limit, uint64_t& budget, size_t n) {
  if (limit == 0) return true;
  if (budget == 0) return false;
  budget = n < budget ? budget - n : 0;
  return true;
}

bool HttpDownloader::RefillSpeedBudget(int64_t limit, uint64_t& budget, int64_t& last_refill_ms,
                                       int64_t now_ms) {
  if (limit == 0) return false;
  if (now_ms - last_refill_ms < REFILL_INTERVAL_MS) return false;
  const uint64_t old = budget;
  // What was left of the last second is not carried over.
  budget = static_cast<uint64_t>(limit);
  last_refill_ms = now_ms;
  return old == 0;
}

long HttpDownloader::ReceiveBufferSize(int64_t limit) {
  if (limit <= 0) return RECEIVE_BUFFER_SIZE;
  return static_cast<long>(std::clamp<int64_t>(limit / 100, LIMITED_BUFFER_MIN, RECEIVE_BUFFER_SIZE));
}

HttpDownloader* HttpDownloader::GetInstance() {
  static HttpDownloader instance;
  return &instance;
}

HttpDownloader::HttpDownloader() : limiter_(std::make_unique<DownloadLimiter>()) {
  ParseProxy();
  running_ = true;
  thread_ = std::make_unique<std::thread>([this] { DownloadLoop(); });
}

HttpDownloader::~HttpDownloader() {
  {
    MutexLock lock(mutex_);
    running_ = false;
  }
  cond_.NotifyAll();
  if (thread_) {
    try {
      thread_->join();
    } catch (const std::system_error&) {
      // Destroyed on the download thread itself: it cannot wait for itself.
      thread_->detach();
    }
    thread_.reset();
  }
}

std::string HttpDownloader::GetProxySwitch() {
  std::string name = "--";
  name += "qzdown";
  name += "loadsdk";
  name += "-use";
  name += "-proxy";
  return name;
}

std::string HttpDownloader::FindProxy(const std::vector<std::string>& arguments) {
  const std::string proxy_switch = GetProxySwitch();
  std::string proxy;
  for (const std::string& argument : arguments) {
    if (argument.find(proxy_switch) == std::string::npos) continue;
    std::vector<std::string> pieces;
    std::istringstream stream(argument);
    std::string piece;
    while (std::getline(stream, piece, '=')) pieces.push_back(piece);
    if (pieces.size() != 2) break;
    proxy = pieces[1];
  }
  return proxy;
}

void HttpDownloader::ParseProxy() { proxy_ = FindProxy(platform::CommandLineArguments()); }

bool HttpDownloader::AddDownloadFile(std::shared_ptr<QZDL_File> file, DownloadLimiter::Wake wake) {
  QZLOG_TRACE("Try to download file: {}", LogUrl(file->GetDownloadUrl()));
  if (file->GetSize() == 0) {
    QZLOG_DEBUG("Try to download zero size file: {}", LogUrl(file->GetDownloadUrl()));
    file->CreateEmptyFile();
    return true;
  }
  if (!limiter_->TryAcquire(file.get(), file->GetSize(), std::move(wake))) {
    QZLOG_DEBUG("Trigger limiter size {}", LogUrl(file->GetDownloadUrl()));
    return false;
  }
  file->SetStatus(FILE_STATUS_DOWNLOADING);
  Enqueue([this, file] { DoAddDownloadFile(file); });
  return true;
}

void HttpDownloader::RemoveDownloadFile(std::shared_ptr<QZDL_File> file) {
  if (!running_) return;
  QZLOG_DEBUG("Remove downloading file: {}", LogUrl(file->GetDownloadUrl()));
  // Given back here so that the task's next AddDownloadFile can use it at once.
  limiter_->Release(file.get());
  // The task's next file, or its next stage, waits for this removal.
  Enqueue([this, file] { DoRemoveDownloadFile(file); });
}

void HttpDownloader::RemoveDownloadFiles(const std::unordered_set<std::shared_ptr<QZDL_File>>& files,
                                         std::function<void()> callback) {
  Enqueue([this, files, callback = std::move(callback)] { DoRemoveDownloadFiles(files, callback); });
}

void HttpDownloader::Enqueue(std::function<void()> task) {
  MutexLock lock(mutex_);
  tasks_.push_back(std::move(task));
  cond_.NotifyOne();
  // Thread-safe in libcurl; the handle is freed only after it has been taken away under mutex_.
  if (multi_handle_ != nullptr) curl_multi_wakeup(multi_handle_);
}

bool HttpDownloader::SetSpeedLimit(int64_t bytes_per_second) {
  if (!running_) {
    QZLOG_WARN("Can not limit downloading speed before the downloader is inited.");
    return false;
  }
  if (bytes_per_second == speed_limit_.load()) return true;
  speed_limit_ = bytes_per_second;
  // A new limit takes effect at the next refill; lifting it resumes what the budget paused.
  if (bytes_per_second != 0) return true;
  Enqueue([this] { ResumeAllHandles(); });
  return true;
}

void HttpDownloader::DownloadLoop() {
  // A downloader started again runs on a new thread.
  download_sequence_.Detach();
  download_sequence_.Check();
  current_downloader = this;
  MultiHandle multi(curl_multi_init());
  if (!multi) {
    QZLOG_ERROR("Create multi handle failed! Initialize failed {{}}");
    return;
  }
  {
    MutexLock lock(mutex_);
    multi_handle_ = multi.get();
  }
  curl_multi_setopt(multi_handle_, CURLMOPT_PIPELINING, static_cast<long>(CURLPIPE_MULTIPLEX));
  curl_multi_setopt(multi_handle_, CURLMOPT_MAX_HOST_CONNECTIONS, 2L);
  curl_multi_setopt(multi_handle_, CURLMOPT_MAX_CONCURRENT_STREAMS, 20L);
  running_handles_ = 0;

  while (true) {
    CURLMcode rc = curl_multi_perform(multi_handle_, &running_handles_);
    int messages_left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_handle_, &messages_left)) {
      if (message->msg == CURLMSG_DONE) HandleDone(message->easy_handle, message->data.result);
    }

    // The callables are taken under mutex_ and run after it is released: they call into files,
    // whose observers may queue into the downloader again from this thread.
    std::vector<std::function<void()>> batch;
    bool poll = false;
    {
      MutexLock lock(mutex_);
      if (running_handles_ > 0 || !tasks_.empty()) {
        while (!tasks_.empty() && batch.size() < MAX_TASKS_PER_ROUND) {
          batch.push_back(std::move(tasks_.front()));
          tasks_.pop_front();
        }
        poll = running_handles_ > 0;
      } else if (running_) {
        cond_.WaitFor(lock, std::chrono::seconds(IDLE_WAIT_SECONDS));
      }
    }
    for (std::function<void()>& task : batch) task();
    batch.clear();
    if (poll) rc = curl_multi_poll(multi_handle_, nullptr, 0, POLL_TIMEOUT_MS, nullptr);

    RefillBudget();
    if (rc != CURLM_OK) QZLOG_ERROR("OH NO! perform failed, error code is {}", static_cast<int>(rc));
    if (!running_) break;
  }
  ClearHandle();
  {
    MutexLock lock(mutex_);
    multi_handle_ = nullptr;
  }
  // multi is freed here, after every transfer handle.
}

void HttpDownloader::RefillBudget() {
  download_sequence_.Check();
  const int64_t limit = speed_limit_.load(std::memory_order_relaxed);
  if (limit == 0) return;
  if (RefillSpeedBudget(limit, speed_budget_, last_refill_ms_, SteadyNowMs())) {
    for (auto& entry : handle_map_) curl_easy_pause(entry.second, CURLPAUSE_CONT);
  }
}

void HttpDownloader::HandleDone(CURL* handle, CURLcode result) {
  download_sequence_.Check();
  // A transfer that ends after its task is gone has nobody to remove it: it is removed here and its
  // admission given back, or the admission would be held for the life of the process.
  if (auto ended = inverse_map_.find(handle);
      ended != inverse_map_.end() && !ended->second.file->HasObserver()) {
    const std::shared_ptr<QZDL_File> orphan = ended->second.file;
    limiter_->Release(orphan.get());
    DoRemoveDownloadFile(orphan);
    return;
  }
  if (result != CURLE_OK) {
    HandleError(handle, result);
    return;
  }
  long status = 0;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
  std::string remote_ip = ReadRemoteIp(handle);
  auto it = inverse_map_.find(handle);
  if (it == inverse_map_.end()) {
    QZLOG_ERROR("Can not find file in inverse_map_");
  } else {
    it->second.file->SetRemoteIp(remote_ip);
  }
  // A patch resumed from its whole length (a stop came between its transfer's end and the record of it)
  // is answered 416 without a body: it is complete. Should it not be the server's patch after all, its
  // application fails and the file falls back to the whole file.
  const bool patch_already_whole = status == 416 && it != inverse_map_.end() &&
                                   it->second.file->GetType() == FILE_TYPE_PATCH &&
                                   it->second.file->GetDownloadedSize() > 0;
  if (patch_already_whole)
    QZLOG_INFO("Patch {} is already whole on disk", LogUrl(it->second.file->GetDownloadUrl()));
  if (status == 200 || status == 206 || patch_already_whole) {
    it = inverse_map_.find(handle);
    if (it == inverse_map_.end()) {
      QZLOG_ERROR("Can not find file in inverse_map_");
      return;
    }
    std::shared_ptr<QZDL_File> file = it->second.file;
    file->OnDownloadComplete();
    return;
  }
  HandleError(handle, status);
}

void HttpDownloader::HandleError(CURL* handle, CURLcode code) {
  download_sequence_.Check();
  QZLOG_ERROR("http error occured: {}", static_cast<int>(code));
  auto it = inverse_map_.find(handle);
  if (it == inverse_map_.end()) return;
  std::shared_ptr<QZDL_File> file = it->second.file;
  if (code == CURLE_RANGE_ERROR && file->GetDownloadedSize() > 0) {
    // libcurl refuses, before a byte of it is written, every answer with a body to a range request that
    // does not continue at the offset asked, error statuses included: the status decides.
    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    switch (ClassifyRangeAnswer(status)) {
      case RangeAnswer::kWholeBody:
        // The server sent the file from its first byte: it is fetched again from there.
        file->StartOver();
        return;
      case RangeAnswer::kHttpError:
        // An error answer says nothing about the bytes on disk: they stay for the next resume.
        HandleError(handle, status);
        return;
      case RangeAnswer::kOther:
        break;
    }
  }
  if (code == CURLE_WRITE_ERROR && file->TakeReportedWriteFailure()) {
    QZLOG_INFO("Write failure of {} was reported already", LogUrl(file->GetDownloadUrl()));
    return;
  }
  std::string remote_ip = ReadRemoteIp(handle);
  file->HandleDownloadErr(MapCurlError(code), "curl error code: " + std::to_string(static_cast<int>(code)),
                          remote_ip);
}

HttpDownloader::RangeAnswer HttpDownloader::ClassifyRangeAnswer(long status) {
  // A 206 that libcurl refused carries a Content-Range that does not start at the offset asked.
  if (status == 200 || status == 206) return RangeAnswer::kWholeBody;
  if (status >= 300) return RangeAnswer::kHttpError;
  return RangeAnswer::kOther;
}

int HttpDownloader::MapCurlError(CURLcode code) {
  switch (code) {
    case CURLE_URL_MALFORMAT:
      return DOWNLOAD_ERR_INVALID;
    case CURLE_WRITE_ERROR:
      return DOWNLOAD_ERR_WRITE_FAILED;
    case CURLE_OUT_OF_MEMORY:
      return DOWNLOAD_ERR_DISK_FULL;
    case CURLE_OPERATION_TIMEDOUT:
      return DOWNLOAD_ERR_TIMEOUT;
    default:
      return DOWNLOAD_ERR_OTHER;
  }
}

void HttpDownloader::SetConnectTimeoutForTest(long timeout_ms) { connect_timeout_ms = timeout_ms; }

void HttpDownloader::HandleError(CURL* handle, long status) {
  download_sequence_.Check();
  QZLOG_ERROR("http status code error occured: {}", status);
  auto it = inverse_map_.find(handle);
  if (it == inverse_map_.end()) return;
  std::shared_ptr<QZDL_File> file = it->second.file;
  std::string remote_ip = ReadRemoteIp(handle);
  file->HandleDownloadErr(status == 403 ? DOWNLOAD_ERR_FORBIDDEN : DOWNLOAD_ERR_INVALID,
                          "Maybe file invalid, curl status code: " + std::to_string(status), remote_ip);
}

void HttpDownloader::DoAddDownloadFile(const std::shared_ptr<QZDL_File>& file) { RealAddDownloadFile(file); }

void HttpDownloader::RealAddDownloadFile(const std::shared_ptr<QZDL_File>& file) {
  download_sequence_.Check();
  EasyHandle easy(curl_easy_init());
  CURL* handle = easy.get();
  if (handle == nullptr) {
    QZLOG_ERROR("Create easy handle failed! Can not download {}", LogUrl(file->GetDownloadUrl()));
    limiter_->Release(file.get());
    file->HandleDownloadErr(DOWNLOAD_ERR_CREATE_HANDLE, "Create easy handle failed! Can not download.", "");
    return;
  }
  // A mark left by a failure whose transfer was removed before curl ended it belongs to no transfer now.
  file->TakeReportedWriteFailure();
  const std::string url = file->GetDownloadUrl();
  curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, static_cast<void*>(file.get()));
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &write_data);
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, connect_timeout_ms.load());
  curl_easy_setopt(handle, CURLOPT_RESUME_FROM_LARGE, static_cast<curl_off_t>(file->GetDownloadedSize()));
  curl_easy_setopt(handle, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
  if (!proxy_.empty()) curl_easy_setopt(handle, CURLOPT_PROXY, proxy_.c_str());
  // HTTP/2 only where TLS offers it (ALPN); on cleartext HTTP/1.1, without the h2c upgrade, which
  // libcurl does not carry through for larger answers.
  curl_easy_setopt(handle, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  // The host owns the process's signal handlers: libcurl must not install or change any.
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_BUFFERSIZE,
                   ReceiveBufferSize(speed_limit_.load(std::memory_order_relaxed)));
  // Over TLS, wait for a connection that can multiplex instead of opening another while HTTP/2 is being
  // agreed. Not over plain HTTP: there a connection that stays on HTTP/1.1 would hold every later
  // transfer back until it ends.
  if (IsHttpsUrl(url)) curl_easy_setopt(handle, CURLOPT_PIPEWAIT, 1L);
  handle_map_[file.get()] = handle;
  inverse_map_[handle] = Transfer{file, std::move(easy)};
  curl_multi_add_handle(multi_handle_, handle);
  QZLOG_DEBUG("Add new download file: {}, temp download file name: {}, current downloading size: {}",
              LogUrl(url), file->GetDownloadPath(), handle_map_.size());
}

void HttpDownloader::DoRemoveDownloadFile(const std::shared_ptr<QZDL_File>& file) {
  download_sequence_.Check();
  auto it = handle_map_.find(file.get());
  if (it == handle_map_.end()) {
    QZLOG_WARN("The file: {} has alreay benn removed", LogUrl(file->GetDownloadUrl()));
    return;
  }
  CURL* handle = it->second;
  RemoveHandle(handle);
  inverse_map_.erase(handle);  // frees the handle
  handle_map_.erase(it);
}

void HttpDownloader::DoRemoveDownloadFiles(const std::unordered_set<std::shared_ptr<QZDL_File>>& files,
                                           const std::function<void()>& callback) {
  download_sequence_.Check();
  for (const std::shared_ptr<QZDL_File>& file : files) {
    auto it = handle_map_.find(file.get());
    if (it == handle_map_.end()) continue;
    CURL* handle = it->second;
    curl_easy_pause(handle, CURLPAUSE_ALL);
    limiter_->Release(file.get());
    RemoveHandle(handle);
    inverse_map_.erase(handle);  // frees the handle; files still holds the file
    handle_map_.erase(it);
  }
  if (callback) callback();
}

void HttpDownloader::ResumeAllHandles() {
  download_sequence_.Check();
  for (auto& entry : handle_map_) curl_easy_pause(entry.second, CURLPAUSE_CONT);
}

void HttpDownloader::RemoveHandle(CURL* handle) {
  curl_easy_pause(handle, CURLPAUSE_ALL);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, nullptr);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, nullptr);
  curl_multi_remove_handle(multi_handle_, handle);
}

void HttpDownloader::ClearHandle() {
  download_sequence_.Check();
  if (running_) return;
  QZLOG_INFO("Clear http downloader");
  for (auto it = handle_map_.begin(); it != handle_map_.end();) {
    curl_multi_remove_handle(multi_handle_, it->second);
    limiter_->Release(it->first);
    it = handle_map_.erase(it);
  }
  inverse_map_.clear();  // frees every handle
}

}  // namespace QZDL
