#include "download/qz_file.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <optional>
#include <system_error>
#include <utility>

#include "common/logger.h"

namespace QZDL {

namespace {

namespace fs = std::filesystem;

// URLs often carry access tokens in their query: log lines show them without it.
std::string LogUrl(const std::string& url) { return GetUrlWithoutQuery(url); }

// A patch type without a patch URL would have nothing to fetch, so it becomes a whole-file
// download; other types pass unchanged.
int32_t TypeByRule(int32_t type, const std::string& patch_url) {
  return (type == FILE_TYPE_PATCH && patch_url.empty()) ? FILE_TYPE_WHOLE : type;
}

// A path that is there but is no regular file: file_size fails on it after its stat succeeded.
bool IsNotRegular(const std::error_code& ec) {
  return ec == std::errc::is_a_directory || ec == std::errc::not_supported;
}

// The size of an existing regular path, with one stat; nullopt when it does not exist (ec clear) or cannot
// be read (ec set; IsNotRegular(ec) when it exists but is no regular file).
std::optional<int64_t> SizeOnDisk(const fs::path& path, std::error_code& ec) {
  // On failure file_size returns the largest uintmax_t, so ec has to be looked at before the value
  // is used.
  const uintmax_t size = fs::file_size(path, ec);
  if (ec) {
    // not_a_directory means that a parent in the path is a plain file, so nothing can exist below
    // it: that counts as missing, not as a read error.
    if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory) ec.clear();
    return std::nullopt;
  }
  return static_cast<int64_t>(size);
}

}  // namespace

// For a file not started before: both counters keep their defaults and the disk is not looked at,
// since the name made here is new.
QZDL_File::QZDL_File(const std::string& url, int64_t size, int32_t file_id, SharedFolder folder,
                     const std::string& path, const std::string& patch_url, const FilePath& base_file,
                     int32_t type)
    : url_(url),
      size_(size),
      status_(FILE_STATUS_NEW),
      file_id_(file_id),
      folder_(std::move(folder)),
      path_(path),
      patch_url_(patch_url),
      base_file_(base_file),
      type_(TypeByRule(type, patch_url)) {
  MakeLocalNames();
  // The name contains the current time, so it cannot be worked out again later: whoever restores
  // this file has to store it and pass it to the constructor that takes download_path.
  download_path_ = MakeDownloadName();
}

// Restores a known file: the download name comes from the caller, and progress is measured from
// what is on disk, so that a transfer resumes at the real end of the data.
QZDL_File::QZDL_File(const std::string& url, int64_t size, int32_t file_id, SharedFolder folder,
                     const std::string& download_path, const std::string& path, const std::string& patch_url,
                     const FilePath& base_file, int32_t type, int32_t status)
    : url_(url),
      size_(size),
      status_(status),
      file_id_(file_id),
      download_path_(download_path),
      folder_(std::move(folder)),
      path_(path),
      patch_url_(patch_url),
      base_file_(base_file),
      type_(type) {
  // Must come before the patch file is measured, as GetPatchFilePath uses patch_file_name_. Unlike
  // the download name, this one has no time in it and comes out the same on each start.
  MakeLocalNames();
  std::error_code ec;
  // Without a patch URL there is no patch file to resume (a task restores thousands of such files).
  std::optional<int64_t> patch_size =
      patch_url_.empty() ? std::nullopt : SizeOnDisk(GetPatchFilePath().ToLongPath(), ec);
  if (ec) {
    QZLOG_ERROR("Can not get downloaded patch file size with {}.", ec.message());
    patch_downloaded_size_ = 0;
  } else {
    patch_downloaded_size_ = patch_size.value_or(0);
  }
  // Needs status_, size_ and download_path_ as set above: a settled file takes its full size
  // without a look at the disk.
  UpdateDiskSize();
  type_ = TypeByRule(type, patch_url);
}

// Makes a folder object of this file's own; the SharedFolder form lets many files share one.
QZDL_File::QZDL_File(const std::string& url, int64_t size, int32_t file_id, const FilePath& folder,
                     const std::string& path, const std::string& patch_url, const FilePath& base_file,
                     int32_t type)
    : QZDL_File(url, size, file_id, std::make_shared<const FilePath>(folder), path, patch_url, base_file,
                type) {}

QZDL_File::QZDL_File(const std::string& url, int64_t size, int32_t file_id, const FilePath& folder,
                     const std::string& download_path, const std::string& path, const std::string& patch_url,
                     const FilePath& base_file, int32_t type, int32_t status)
    : QZDL_File(url, size, file_id, std::make_shared<const FilePath>(folder), download_path, path, patch_url,
                base_file, type, status) {}

// The temporary lock lives until the delegated constructor has returned, so the fields are read
// from other under a single hold of its mutex.
QZDL_File::QZDL_File(const QZDL_File& other) : QZDL_File(other, MutexLock(other.mutex_)) {}

// The lock parameter only proves that the mutex is held. Open handles, buffered bytes, the
// observer and the retry count are not taken over, so the copy reports to nobody until
// SetObserver. It has no shared owner yet either, and shared_from_this() throws until it gets one.
QZDL_File::QZDL_File(const QZDL_File& other, const MutexLock& /*other_lock*/)
    : std::enable_shared_from_this<QZDL_File>(),
      url_(other.url_),
      size_(other.size_.load()),
      status_(other.status_.load()),
      file_id_(other.file_id_),
      download_path_(other.download_path_),
      folder_(other.folder_),
      downloaded_size_(other.downloaded_size_.load()),
      processed_size_(other.processed_size_.load()),
      path_(other.path_),
      md5_(other.md5_),
      skip_download_(other.skip_download_),
      patch_name_(other.patch_name_),
      patch_file_name_(other.patch_file_name_),
      patch_url_(other.patch_url_),
      base_file_(other.base_file_),
      patch_downloaded_size_(other.patch_downloaded_size_.load()),
      type_(other.type_.load()) {}

// Close still writes what is buffered. A running transfer cannot meet this, because the downloader
// holds a shared reference to the file until its handle is freed.
QZDL_File::~QZDL_File() {
  MutexLock lock(mutex_);
  Close();
  observer_.reset();
}

void QZDL_File::MakeLocalNames() {
  patch_name_ = GetFileNameFromUrl(patch_url_);
  patch_file_name_ = patch_name_ + "_" + std::to_string(file_id_);
}

// For example, a URL file name pak.bin, a clock of 1000500 ms and file id 7 give pak.bin_1000_7.
// The id keeps apart files with the same URL name made within one second.
std::string QZDL_File::MakeDownloadName() const {
  const int64_t seconds = platform::WallNowMs() / 1000;
  return GetFileNameFromUrl(url_) + "_" + std::to_string(seconds) + "_" + std::to_string(file_id_);
}

FilePath QZDL_File::GetFilePath() const { return *folder_ / download_path_.c_str(); }

FilePath QZDL_File::GetPatchFilePath() const { return *folder_ / patch_file_name_.c_str(); }

FilePath QZDL_File::GetTempFilePath() const { return *folder_ / (download_path_ + "_tmp").c_str(); }

// The URL, the resume offset and the file written to must all follow the same mode; otherwise a
// transfer would continue one file with the bytes of another.
std::string QZDL_File::GetDownloadUrl() const { return IsPatchMode() ? patch_url_ : url_; }

int64_t QZDL_File::GetDownloadedSize() const {
  return IsPatchMode() ? patch_downloaded_size_ : downloaded_size_;
}

// Opens on first use and keeps the handle until Close. Append mode puts resumed bytes after those
// on disk, which matches the offset that GetDownloadedSize gives to curl. On failure write_error_
// keeps the system error for the later report.
platform::FileHandle* QZDL_File::GetFileHandle() {
  platform::FileHandle& handle = IsPatchMode() ? patch_file_handle_ : file_handle_;
  if (handle.IsOpen()) return &handle;
  FilePath path = IsPatchMode() ? GetPatchFilePath() : GetFilePath();
  handle = platform::FileHandle::Open(path.ToLongPath(), platform::FileHandle::Mode::kAppend);
  if (!handle.IsOpen()) {
    write_error_ = handle.error();
    QZLOG_ERROR("Open file stream {} with error: {}", path.ToUtf8(), write_error_);
    return nullptr;
  }
  return &handle;
}

// Returns n when the whole chunk was taken. Any other count makes curl abort the transfer with
// CURLE_WRITE_ERROR, so 0 is returned after a failed flush.
size_t QZDL_File::WriteData(const char* data, size_t size, size_t nmemb) {
  const size_t n = size * nmemb;
  // Close leaves the buffer empty, so the first chunk after it allocates again. A file smaller
  // than DOWNLOAD_BUFFER_SIZE gets a buffer of just its own size.
  if (buffer_.empty()) {
    // At least one byte, so that a chunk always makes progress through the buffer.
    int64_t length = std::clamp<int64_t>(size_.load(), 1, static_cast<int64_t>(DOWNLOAD_BUFFER_SIZE));
    buffer_.resize(static_cast<size_t>(length));
    buffered_size_ = 0;
  }
  size_t taken = 0;
  // With a buffer of 10 holding 7, a chunk of 8 first fills the room of 3 and flushes, then leaves
  // 5 for the copy below. A chunk that fits exactly is not flushed here: it waits for the next
  // chunk, OnDownloadComplete or Close.
  while (buffer_.size() - buffered_size_ < n - taken) {
    const size_t room = buffer_.size() - buffered_size_;
    std::memcpy(buffer_.data() + buffered_size_, data + taken, room);
    taken += room;
    buffered_size_ = buffer_.size();
    if (!FlushBufferToFile()) {
      HandleWriteFileFailed();
      return 0;
    }
  }
  if (n > taken) {
    std::memcpy(buffer_.data() + buffered_size_, data + taken, n - taken);
    buffered_size_ += n - taken;
  }
  // Bytes count as downloaded once they are buffered, before they reach the disk. ResetRetry
  // corrects downloaded_size_ from the disk after a failed write.
  NotifyDownloadedBytes(static_cast<int64_t>(n));
  return n;
}

bool QZDL_File::FlushBufferToFile() {
  platform::FileHandle* handle = GetFileHandle();
  if (handle == nullptr) {
    buffered_size_ = 0;
    return false;
  }
  if (!handle->WriteAll(buffer_.data(), buffered_size_)) {
    write_error_ = handle->error();
    QZLOG_ERROR("Can not write file with {}", write_error_);
    // Dropped on failure too: the error path goes on to Close, which would otherwise write the
    // same bytes again, perhaps behind a part that did get through.
    buffered_size_ = 0;
    return false;
  }
  buffered_size_ = 0;
  return true;
}

void QZDL_File::NotifyDownloadedBytes(int64_t n) {
  if (n <= 0) return;
  std::shared_ptr<Observer> observer = observer_.lock();
  if (!observer) return;
  MutexLock lock(mutex_);
  if (IsPatchMode()) {
    patch_downloaded_size_ += n;
    observer->OnUpdateDownloadedSize(n);
    return;
  }
  const int64_t d = downloaded_size_;
  const int64_t counted = CountedWholeBytes(d + n) - CountedWholeBytes(d);
  if (counted > 0) observer->OnUpdateDownloadedSize(counted);
  downloaded_size_ = d + n;
}

int64_t QZDL_File::CountedWholeBytes(int64_t whole_bytes) const {
  return std::max<int64_t>(whole_bytes - patch_downloaded_size_, 0);
}

void QZDL_File::Close() {
  // The flush picks its handle by the current mode, so Close has to run before type_ changes;
  // otherwise buffered patch bytes would land in the main file.
  if (buffered_size_ > 0 && !buffer_.empty()) FlushBufferToFile();
  // Swapping with an empty vector gives the memory back, which clear() would not do.
  std::vector<char>().swap(buffer_);
  buffered_size_ = 0;
  if (file_handle_.IsOpen()) {
    if (!file_handle_.Close())
      QZLOG_ERROR("file stream close failed with {}.", platform::ErrorText(file_handle_.error()));
    file_handle_ = platform::FileHandle();
  }
  if (patch_file_handle_.IsOpen()) {
    if (!patch_file_handle_.Close()) {
      QZLOG_ERROR("patch file stream close failed with {}.", platform::ErrorText(patch_file_handle_.error()));
    }
    patch_file_handle_ = platform::FileHandle();
  }
}

// Opening in append mode is enough to create the file. The downloader calls this straight from
// AddDownloadFile, so the observer hears of the result before that call returns.
void QZDL_File::CreateEmptyFile() {
  if (GetFileHandle() != nullptr) {
    OnDownloadComplete();
    return;
  }
  HandleDownloadErr(DOWNLOAD_ERR_WRITE_FAILED, "Can not create file with " + std::to_string(write_error_),
                    "");
}

bool QZDL_File::Downloaded() {
  FilePath path = GetFilePath();
  std::error_code ec;
  // Relies on the order of the status values: a file at or past FILE_STATUS_SETTLED is done
  // whatever the disk holds.
  bool done = status_ >= FILE_STATUS_SETTLED;
  const std::optional<int64_t> disk_size = SizeOnDisk(path.ToLongPath(), ec);
  // Both comparisons are needed: with a size of 1000, a partial file with 400 on disk and 400
  // counted agrees with itself but is not done.
  if (disk_size) done = done || (*disk_size == downloaded_size_ && downloaded_size_ == size_);
  if (done) {
    QZLOG_INFO("File {} alredy downloaded", path.ToUtf8());
    return true;
  }
  return false;
}

bool QZDL_File::DownloadCheck(std::string& reason) {
  // size_ is the size of the finished file, not of the patch, so a patch download cannot be
  // checked against it; CheckPatchedSize checks the output later.
  if (IsPatchMode()) return true;
  fs::path path = GetFilePath().ToLongPath();
  std::error_code ec;
  const std::optional<int64_t> size = SizeOnDisk(path, ec);
  if (!size && IsNotRegular(ec)) {
    QZLOG_ERROR("Check file size failed with {}", ec.value());
    return false;
  }
  if (!size) {
    QZLOG_ERROR("Can not find downloaded file: {}", LogUrl(url_));
    reason = "Can not find downloaded file.";
    return false;
  }
  const int64_t disk_size = *size;
  // Disk, counter and expected size must all agree. The text names only disk and expected size, so
  // two equal numbers in it mean that the counter differs.
  if (disk_size != size_ || size_ != downloaded_size_) {
    reason = "File size not match. Real size in drive is " + std::to_string(disk_size) +
             ". Predicted size is " + std::to_string(size_.load());
    return false;
  }
  return true;
}

bool QZDL_File::CheckPatchedSize() {
  if (type_ != FILE_TYPE_PATCH) return true;
  fs::path path = GetFilePath().ToLongPath();
  std::error_code ec;
  const std::optional<int64_t> size = SizeOnDisk(path, ec);
  if (!size && !IsNotRegular(ec)) {
    QZLOG_WARN("Check patched file {} not existed!", download_path_);
    return false;
  }
  // A path that exists but is no regular file gets -1, which matches no real size.
  const int64_t disk_size = size.value_or(-1);
  if (disk_size == size_) return true;
  QZLOG_WARN("Check patched file {} size {} not match {}!", download_path_, disk_size, size_.load());
  return false;
}

bool QZDL_File::CheckPatchedFile() {
  if (!CheckPatchedSize()) return false;
  QZLOG_INFO("Check patched out md5:{}", GetTempFilePath().ToUtf8());
  // An update is checked by the MD5 of its output, the _tmp file beside the download; for the
  // other types the size check above decides.
  if (type_ != FILE_TYPE_UPDATE) return true;
  std::string md5 = GetFileMD5(GetTempFilePath());
  if (md5 == md5_) {
    QZLOG_INFO("md5 check success.");
    return true;
  }
  QZLOG_ERROR("MD5 not match. MD5 in drive is:{}, predicted md5 is:{}, path:{}", md5, md5_,
              GetTempFilePath().ToUtf8());
  return false;
}

int64_t QZDL_File::UpdateDiskSize() {
  if (status_ >= FILE_STATUS_SETTLED) {
    downloaded_size_ = size_.load();
    return downloaded_size_;
  }
  std::error_code ec;
  std::optional<int64_t> size = SizeOnDisk(GetFilePath().ToLongPath(), ec);
  if (ec) {
    QZLOG_ERROR("Can not get downloaded file size with {}.", ec.message());
    downloaded_size_ = 0;
  } else {
    downloaded_size_ = size.value_or(0);
  }
  return downloaded_size_;
}

void QZDL_File::Reset() {
  MutexLock lock(mutex_);
  // Before the removal: a later flush would reopen the path and bring the deleted file back with
  // old bytes.
  Close();
  downloaded_size_ = 0;
  processed_size_ = 0;
  retry_times_ = 0;
  status_ = FILE_STATUS_NEW;
  std::error_code ec;
  // remove returns false both on an error and when there was no file; only the first sets ec, so
  // the text for the second is made here.
  if (!fs::remove(GetFilePath().ToLongPath(), ec)) {
    std::string text =
        ec ? ec.message() : std::make_error_code(std::errc::no_such_file_or_directory).message();
    QZLOG_WARN("Delete file failed with {}", text);
  }
}

// Callers close the file first, so that the size read here includes the last buffered bytes and
// the next transfer resumes from the right offset.
void QZDL_File::ResetRetry() {
  retry_times_ = 0;
  processed_size_ = 0;
  std::error_code ec;
  std::optional<int64_t> size = SizeOnDisk(GetFilePath().ToLongPath(), ec);
  if (ec) {
    QZLOG_ERROR("Can not get downloaded file size {}", ec.message());
    downloaded_size_ = 0;
  } else {
    downloaded_size_ = size.value_or(0);
  }
}

void QZDL_File::SetType(int type) { type_ = TypeByRule(type, patch_url_); }

void QZDL_File::SetMd5(const std::string& md5) {
  MutexLock lock(mutex_);
  md5_ = md5;
}

void QZDL_File::SetSkipDownload(int flag) {
  MutexLock lock(mutex_);
  skip_download_ = flag;
  QZLOG_INFO("Set file skip download: {}", LogUrl(url_));
}

// Held weakly: the file does not keep its observer alive, and each callback locks it first. A
// second observer replaces the first in spite of the warning.
void QZDL_File::SetObserver(std::weak_ptr<Observer> observer) {
  if (!observer_.expired()) QZLOG_WARN("Observer has already been set!");
  observer_ = std::move(observer);
}

// download_path_ and the patch names are left as they were, so data already on disk is still found
// under its old name.
void QZDL_File::UpdateFileInfo(const std::string& url, int64_t size, int32_t file_id, const std::string& path,
                               const std::string& patch_url, const FilePath& base_file) {
  MutexLock lock(mutex_);
  url_ = url;
  size_ = size;
  file_id_ = file_id;
  path_ = path;
  patch_url_ = patch_url;
  base_file_ = base_file;
}

// Decides between a final error and another try. Errors that a repeat would hardly cure are
// reported at once; the others, such as a time-out, are retried up to MAX_RETRY_TIMES, and a patch
// then falls back to the whole file instead of failing.
void QZDL_File::HandleDownloadErr(int error, const std::string& message, const std::string& remote_ip) {
  QZLOG_ERROR("HandleDownloadErr: {}", error);
  // First of all, while the mode is unchanged: ResetRetry measures the disk, and the fall back
  // below switches type_.
  Close();
  MutexLock lock(mutex_);
  std::shared_ptr<Observer> observer = observer_.lock();
  if (!observer) return;
  std::shared_ptr<QZDL_File> self = shared_from_this();
  if (error == DOWNLOAD_ERR_DISK_FULL || error == DOWNLOAD_ERR_INVALID ||
      error == DOWNLOAD_ERR_WRITE_FAILED || error == DOWNLOAD_ERR_FORBIDDEN) {
    ResetRetry();
    observer->OnFileDownloadError(self, error, message, remote_ip);
    return;
  }
  QZLOG_WARN("file download error: {}", LogUrl(GetDownloadUrl()));
  if (IsPatchMode()) {
    if (retry_times_ >= MAX_RETRY_TIMES) {
      QZLOG_WARN("Patch file download retry times over limit. Start download full file.");
      downloaded_size_ = 0;
      retry_times_ = 0;
      // patch_downloaded_size_ is kept on purpose of the count: NotifyDownloadedBytes needs it to
      // avoid reporting those bytes twice.
      type_ = FILE_TYPE_WHOLE;
      observer->OnRetry(self, 0);
    } else {
      QZLOG_WARN("Patch file download retry times: {} for {}", retry_times_, LogUrl(patch_url_));
      observer->OnRetry(self, retry_times_);
      retry_times_ += 1;
    }
    return;
  }
  if (retry_times_ >= MAX_RETRY_TIMES) {
    ResetRetry();
    observer->OnFileDownloadError(self, error, message, remote_ip);
  } else {
    QZLOG_WARN("Retry times: {} for {}", retry_times_, LogUrl(url_));
    // The observer gets the number of earlier retries: if the limit were 3, it would see 0, 1 and
    // 2, and the fourth failure would be final.
    observer->OnRetry(self, retry_times_);
    retry_times_ += 1;
  }
}

// Reads and clears the mark in one step, so one reported failure silences at most one curl error.
bool QZDL_File::TakeReportedWriteFailure() { return std::exchange(write_failure_reported_, false); }

void QZDL_File::HandleWriteFileFailed() {
  const int e = write_error_ != 0 ? write_error_ : platform::LastError();
  write_failure_reported_ = true;
  QZLOG_ERROR("Downloading files write failed with: {}", e);
  ReportIoFailure(e);
}

void QZDL_File::ReportIoFailure(int e) {
  HandleDownloadErr(platform::IsDiskFullError(e) ? DOWNLOAD_ERR_DISK_FULL : DOWNLOAD_ERR_WRITE_FAILED,
                    "io failure with system error " + std::to_string(e), "");
}

void QZDL_File::StartOver() {
  Close();
  // The next transfer appends to what is on disk, so the old bytes must be gone before it starts.
  const FilePath path = IsPatchMode() ? GetPatchFilePath() : GetFilePath();
  std::error_code ec;
  fs::remove(path.ToLongPath(), ec);
  if (ec) {
    QZLOG_ERROR("Can not delete {} to start it over with {}", path.ToUtf8(), ec.message());
    ReportIoFailure(ec.value());
    return;
  }
  QZLOG_WARN("Server ignored the range request of {}, the file starts over from byte 0",
             LogUrl(GetDownloadUrl()));
  MutexLock lock(mutex_);
  int64_t counted = 0;
  if (IsPatchMode()) {
    counted = patch_downloaded_size_.exchange(0);
  } else {
    counted = CountedWholeBytes(downloaded_size_);
    downloaded_size_ = 0;
  }
  std::shared_ptr<Observer> observer = observer_.lock();
  if (!observer) return;
  if (counted > 0) observer->OnUpdateDownloadedSize(-counted);
  observer->OnRetry(shared_from_this(), 0);
}

// Clears away what a failed patch leaves, so that the next attempt does not build on it. It
// reports nothing itself: OnPatchComplete tells the observer afterwards.
void QZDL_File::HandlePatchFailed() {
  QZLOG_WARN("Patch failed! File id is {}. Old file path is {}, Patch file name is {}.", file_id_,
             base_file_.ToUtf8(), IsPatchMode() ? patch_name_ : download_path_);
  retry_times_ = 0;
  if (type_ == FILE_TYPE_UPDATE) {
    // The downloaded update patch is what failed: a resume must fetch it again instead of applying the
    // same bytes once more. The output stays in the task folder; the next patch job rewrites it.
    std::error_code ec;
    fs::remove(GetFilePath().ToLongPath(), ec);
    if (ec) QZLOG_ERROR("File {} remove error, ec: {}", GetFilePath().ToUtf8(), ec.message());
    downloaded_size_ = 0;
    return;
  }
  if (!IsPatchMode()) return;
  std::error_code ec;
  FilePath output = GetFilePath();
  // Files are opened for appending, so a bad output left here would end up in front of newly
  // downloaded bytes.
  fs::remove(output.ToLongPath(), ec);
  if (ec) QZLOG_ERROR("File {} remove error, ec: {}", output.ToUtf8(), ec.message());
  ec.clear();
  fs::remove(GetPatchFilePath().ToLongPath(), ec);
  if (ec) QZLOG_WARN("Can not delete patched failed patch file with {} {}", ec.value(), ec.message());
  downloaded_size_ = 0;
}

void QZDL_File::OnDownloadComplete() {
  // The tail of the file is usually still in the buffer. It is flushed before the status changes,
  // so a full disk at this point is reported as a write failure and not as a completed download.
  if (size_ != 0 && buffered_size_ > 0) {
    if (!FlushBufferToFile()) {
      QZLOG_ERROR("Download to mem complete, but flush to file failed {}.", LogUrl(url_));
      HandleWriteFileFailed();
      return;
    }
  }
  MutexLock lock(mutex_);
  status_ = FILE_STATUS_DOWNLOADED;
  std::shared_ptr<Observer> observer = observer_.lock();
  if (!observer) return;
  Close();
  observer->OnFileDownloadComplete(shared_from_this());
}

void QZDL_File::OnPatchComplete(DecompressErr error, bool /*remove_source*/, const std::string& message) {
  ReportPatchResult(CheckPatchResult(error), message);
}

DecompressErr QZDL_File::CheckPatchResult(DecompressErr error) {
  if (error != DECOMPRESS_OK || observer_.expired()) return error;
  return CheckPatchedFile() ? DECOMPRESS_OK : PATCH_CHECK_FAILED;
}

void QZDL_File::ReportPatchResult(DecompressErr checked, const std::string& message) {
  std::shared_ptr<Observer> observer = observer_.lock();
  if (!observer) {
    QZLOG_ERROR("Should not be here, maybe program exit or logic error");
    return;
  }
  std::shared_ptr<QZDL_File> self = shared_from_this();
  if (checked == DECOMPRESS_OK) {
    if (IsPatchMode()) observer->OnUpdateDownloadedSize(size_ - patch_downloaded_size_);
    observer->OnFilePatchComplete(self);
  } else if (checked == PATCH_FAILED || checked == PATCH_CHECK_FAILED) {
    HandlePatchFailed();
    observer->OnFilePatchError(self, checked, message);
  } else if (checked == USER_CANCEL) {
    QZLOG_INFO("User may cancel.");
  } else {
    observer->OnFileDecompressError(self, checked, message);
  }
}

void QZDL_File::OnDecompressComplete(DecompressErr error, bool remove_source, const std::string& message) {
  std::shared_ptr<Observer> observer = observer_.lock();
  if (!observer) return;
  std::shared_ptr<QZDL_File> self = shared_from_this();
  if (error == DECOMPRESS_OK) {
    // Reports what the progress calls left over, for example 60 when 940 of 1000 were reported, so
    // that the sum reaches size_.
    observer->OnDecompressedSize(size_ - processed_size_);
    observer->OnFileDecompressComplete(self);
  } else if (error == USER_CANCEL) {
    QZLOG_INFO("User may cancel.");
  } else {
    if (remove_source) {
      std::error_code ec;
      fs::remove(GetFilePath().ToLongPath(), ec);
      if (ec) QZLOG_WARN("Can not delete compressed failed file with {} {}", ec.value(), ec.message());
    }
    observer->OnFileDecompressError(self, error, message);
  }
}

void QZDL_File::OnDecompressProgress(unsigned bytes) {
  processed_size_ += bytes;
  std::shared_ptr<Observer> observer = observer_.lock();
  if (observer) observer->OnDecompressedSize(bytes);
}

void QZDL_File::OnPatchProgress(float fraction) {
  const int64_t old = processed_size_;
  // The fraction is of the whole job, while the observer wants steps: for a size of 1000, going
  // from 0.25 to 0.5 moves processed_size_ from 250 to 500 and reports 250. The rounding of float
  // does not add up, as each step starts from the stored value.
  processed_size_ = static_cast<int64_t>(static_cast<float>(size_) * fraction);
  std::shared_ptr<Observer> observer = observer_.lock();
  if (observer) observer->OnDecompressedSize(processed_size_ - old);
}

}  // namespace QZDL
