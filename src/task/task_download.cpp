// The download stage of a task: queue its files largest first, hand them to the downloader as fast as the
// admission limiter allows, check each finished file, re-queue retried ones, turn transfer failures into
// error pauses, keep the downloaded count and the smoothed speed, and hand the task to its next stage.
// Run loop, except the observer operations (download thread) and the two timer callbacks (timer thread).

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <system_error>
#include <thread>
#include <utility>

#include "common/logger.h"
#include "common/weak_lambda.h"
#include "download/http_downloader.h"
#include "task/json_reader.h"
#include "task/task.h"

namespace QZDL {

namespace {

std::atomic<int> speed_tick_interval_ms{SPEED_TICK_MS};
std::atomic<int> speed_metric_interval_ms{SPEED_METRIC_MS};

// What logs print for a file: the URL it fetches, without the query (which often carries a token).
std::string LogUrl(const Task::FilePtr& file) {
  return GetUrlWithoutQuery(file->GetType() == FILE_TYPE_PATCH ? file->GetPatchUrl() : file->GetUrl());
}

}  // namespace

void Task::SetSpeedTickIntervalForTest(int interval_ms) { speed_tick_interval_ms = interval_ms; }

void Task::SetSpeedMetricIntervalForTest(int interval_ms) { speed_metric_interval_ms = interval_ms; }

int32_t Task::MapDownloadError(int error, int32_t zero_speed_seconds) {
  switch (error) {
    case DOWNLOAD_ERR_NONE:
      return 0;
    case DOWNLOAD_ERR_DISK_FULL:
      return TASK_EVENT_DISK_FULL;
    case DOWNLOAD_ERR_INVALID:
      return TASK_EVENT_INVALID_URL_OR_STATUS;
    case DOWNLOAD_ERR_TIMEOUT:
      // A time-out while bytes still flow is left to the no-speed watchdog.
      return zero_speed_seconds >= NO_SPEED_TICKS ? TASK_EVENT_NO_SPEED : 0;
    case DOWNLOAD_ERR_WRITE_FAILED:
      return TASK_EVENT_FILE_NOT_WRITABLE;
    case DOWNLOAD_ERR_FORBIDDEN:
      return TASK_EVENT_FORBIDDEN;
    default:
      return TASK_EVENT_TRANSFER_FAILED;
  }
}

int Task::StartDownload() {
  {
    MutexLock lock(mutex_);
    download_speed_ = 0;
    last_second_bytes_ = 0;
    error_paused_file_ = nullptr;
  }
  UpdateTime();

  // Both timer callbacks hold the task weakly: a timer record outlives a stop, and a strong reference
  // in it would keep the task (and its files) alive for good.
  speed_timer_.SetSingleShot(false);
  speed_timer_.SetInterval(speed_tick_interval_ms.load());
  speed_timer_.SetCallback(common::WeakLambda(this, [this] { OnSpeedTick(); }));
  speed_timer_.Start();

  {
    MutexLock lock(mutex_);
    last_tick_size_ = downloaded_size_;
  }

  metric_timer_.SetSingleShot(false);
  metric_timer_.SetInterval(speed_metric_interval_ms.load());
  metric_timer_.SetCallback(common::WeakLambda(this, [this] { ReportSpeedMetric(); }));
  metric_timer_.Start();

  {
    // A new flag, never a reset one: a job of the stopped run still reads its own flag as raised.
    MutexLock lock(mutex_);
    stop_flag_ = std::make_shared<std::atomic<bool>>(false);
  }
  state_holder_->SetEventCode(TASK_EVENT_DOWNLOADING);
  UploadEvent("begin_download");

  Post(common::WeakLambda(this, [this] { FillDownloadQueue(); }));
  return 0;
}

void Task::FillDownloadQueue() {
  run_loop_sequence_.Check();
  if (install_waits_for_jobs_) {
    // The run starts on the merged files, once they are installed.
    RunAfterJobs([this, epoch = stop_epoch_] { FillDownloadQueueOfRun(epoch); });
    return;
  }
  uint64_t sum = 0;
  for (auto& entry : files_) {
    const FilePtr& file = entry.second;
    file->UpdateDiskSize();
    // Patch bytes on disk for a patch, else the downloaded bytes.
    sum += static_cast<uint64_t>(file->GetDownloadedSize());
    download_queue_.push(file);
  }
  {
    MutexLock lock(mutex_);
    downloaded_size_ = sum;
  }
  QZLOG_INFO("version {} status code to downloading, task_id: {}, total files count: {}.", version_id_,
             task_id_, download_queue_.size());
  HandleNextFileDownload(!files_.empty());
}

void Task::FillDownloadQueueOfRun(uint64_t stop_epoch) {
  run_loop_sequence_.Check();
  // A stop since then has ended the run that waited.
  if (stop_epoch == stop_epoch_) FillDownloadQueue();
}

void Task::HandleNextFileDownload(bool auto_pop) {
  run_loop_sequence_.Check();
  const int status = state_holder_->GetStatusCode();
  if (status == TASK_STATUS_CANCELING || status == TASK_STATUS_PAUSING || status == TASK_STATUS_PAUSED) {
    QZLOG_WARN("current status is:{}, do not execute next file download, auto pop:{}", status, auto_pop);
    if (auto_pop && !download_queue_.empty()) {
      QZLOG_INFO("clear download files:{}", download_queue_.size());
      download_queue_ = DownloadQueue();
    }
    return;
  }

  while (!download_queue_.empty()) {
    FilePtr file = download_queue_.top();
    if (file->Downloaded() || PatchAlreadyFetched(file)) {
      if (file->GetStatus() < FILE_STATUS_SETTLED && !AfterDownload(file)) break;
      download_queue_.pop();
      downloaded_files_.insert(file);
      continue;
    }
    const int32_t delay = retry_delay_ms_.load();
    if (delay > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    if (file->GetType() == FILE_TYPE_PATCH) {
      std::error_code ec;
      const bool base_exists = std::filesystem::exists(file->GetBaseFile().ToLongPath(), ec);
      if (!base_exists || ec) file->SetType(FILE_TYPE_WHOLE);  // fetch the whole file instead
    }
    if (!file->IsSkipDownload() && !HttpDownloader::GetInstance()->AddDownloadFile(file, AdmissionWake())) {
      // Refused: the file stays on top; this task's next completion, or any give-back of an
      // admission (another task's files may hold them all), runs this loop again.
      admission_wake_pending_ = true;
      break;
    }
    download_queue_.pop();
    downloading_files_.insert(file);
    if (file->IsSkipDownload()) OnFileDownloadComplete(file);
  }

  if (!download_queue_.empty() || !downloading_files_.empty()) return;

  if (use_patch_ && (patch_folder_ || update_patch_)) {
    QZLOG_DEBUG("The patch files are all downloaded.");
    if (delegate_ != nullptr) delegate_->OnTaskDownloaded();
    StartPatchingProgress();
    UploadLeaveDownloadingEvent(TASK_EVENT_ALL_DOWNLOADED, 0, "", GetTaskInfo());
  } else if (use_patch_) {
    QZLOG_DEBUG("Maybe the patch file is all downloaded");
    if (delegate_ != nullptr) delegate_->OnTaskPatchStage();
    HandleNextFilePatch();
  } else {
    QZLOG_DEBUG("Maybe the task is all downloaded");
    if (delegate_ != nullptr) {
      delegate_->OnTaskDownloaded();
    } else {
      QZLOG_ERROR("delegate is nullptr! from {}", version_id_);
    }
    UploadLeaveDownloadingEvent(TASK_EVENT_ALL_DOWNLOADED, 0, "", GetTaskInfo());
    StartUnzipOrMove();
  }
}

DownloadLimiter::Wake Task::AdmissionWake() {
  run_loop_sequence_.Check();
  // One wake-up at a time is enough: every give-back calls all waiting ones.
  if (admission_wake_pending_) return {};
  const uint64_t epoch = stop_epoch_;
  return [freed = common::WeakLambda(this, [this, epoch] { OnAdmissionFreed(epoch); })] { Post(freed); };
}

void Task::OnAdmissionFreed(uint64_t stop_epoch) {
  run_loop_sequence_.Check();
  // A wake-up asked for before a stop belongs to the stopped run.
  if (stop_epoch != stop_epoch_) return;
  admission_wake_pending_ = false;
  if (download_queue_.empty() || state_holder_->GetStatusCode() != TASK_STATUS_DOWNLOADING) return;
  HandleNextFileDownload(false);
}

bool Task::AfterDownload(const FilePtr& file) {
  if (file->IsSkipDownload()) return true;
  std::string message;
  if (file->DownloadCheck(message)) return true;

  const uint64_t bytes = static_cast<uint64_t>(std::max<int64_t>(file->GetDownloadedSize(), 0));
  const std::string remote_ip = file->GetRemoteIp();
  file->Reset();
  QZLOG_ERROR("File {} completion check failed", LogUrl(file));
  OnErrorPause(TASK_EVENT_CHECK_FAILED, file->GetFileId(), message, remote_ip, SubtractFileBytes(bytes));
  return false;
}

Task::Continuation Task::SubtractFileBytes(uint64_t bytes) {
  return common::WeakLambda(this, [this, bytes] {
    MutexLock lock(mutex_);
    downloaded_size_ -= std::min(bytes, downloaded_size_);
  });
}

void Task::OnFileDownloadComplete(FilePtr file) {
  Post(common::WeakLambda(this, [this, file] { HandleFileDownloadComplete(file); }));
}

void Task::HandleFileDownloadComplete(const FilePtr& file) {
  run_loop_sequence_.Check();
  if (downloading_files_.find(file) == downloading_files_.end()) {
    QZLOG_DEBUG("Can not find file");
    return;
  }
  QZLOG_DEBUG("File {} download complete", LogUrl(file));
  downloading_files_.erase(file);
  HttpDownloader::GetInstance()->RemoveDownloadFile(file);
  if (AfterDownload(file)) {
    downloaded_files_.insert(file);
    retry_delay_ms_ = 0;
    if (delegate_ != nullptr) {
      delegate_->OnTaskFileDownloaded();
    } else {
      QZLOG_ERROR("delegate is nullptr! from {}", version_id_);
    }
    HandleNextFileDownload(false);
  } else {
    // The error pause has begun, so this call only empties the queue.
    download_queue_.push(file);
    HandleNextFileDownload(true);
  }
}

void Task::OnFileDownloadError(FilePtr file, int error, const std::string& message,
                               const std::string& remote_ip) {
  QZLOG_ERROR("File download error! Pasuse the download!");
  QZLOG_ERROR("File {} download error {}", LogUrl(file), error);
  int32_t code = 0;
  {
    MutexLock lock(mutex_);
    code = MapDownloadError(error, zero_speed_seconds_);
    if (code == 0) return;
    // A failed write is reported by the file itself and then once more by the downloader, as curl's
    // write error; that second report of the same failure must not replace the first (a full disk
    // would then read as a file that is not writable).
    if (file.get() == error_paused_file_ && IsStopping()) {
      QZLOG_WARN("File {} failure already pauses the task, error {} ignored", LogUrl(file), error);
      return;
    }
    error_paused_file_ = file.get();
  }
  OnErrorPause(code, file->GetFileId(), message, remote_ip, nullptr);
}

void Task::OnRetry(FilePtr file, int retry_times) {
  const int status = state_holder_->GetStatusCode();
  if (status == TASK_STATUS_CANCELING || status == TASK_STATUS_PAUSING || status == TASK_STATUS_PAUSED) {
    QZLOG_WARN("current status is:{}, do not need retry", status);
    return;
  }
  const int32_t wanted = retry_times * RETRY_DELAY_STEP_MS;
  int32_t current = retry_delay_ms_.load();
  while (current < wanted && !retry_delay_ms_.compare_exchange_weak(current, wanted)) {
  }
  Post(common::WeakLambda(this, [this, file] { HandleFileRetry(file); }));
}

void Task::HandleFileRetry(const FilePtr& file) {
  run_loop_sequence_.Check();
  if (downloading_files_.find(file) != downloading_files_.end()) {
    QZLOG_WARN("File {} Retry download", LogUrl(file));
    downloading_files_.erase(file);
  }
  download_queue_.push(file);
  HttpDownloader::GetInstance()->RemoveDownloadFile(file);
  HandleNextFileDownload(true);
}

void Task::OnUpdateDownloadedSize(int64_t bytes) {
  MutexLock lock(mutex_);
  if (bytes >= 0) {
    downloaded_size_ += static_cast<uint64_t>(bytes);
    return;
  }
  // Bytes taken back (a file that starts over) lower the speed tick's base too: the next tick counts
  // what arrived since the last one, not the drop.
  const uint64_t taken = static_cast<uint64_t>(-bytes);
  downloaded_size_ -= std::min(taken, downloaded_size_);
  last_tick_size_ -= std::min(taken, last_tick_size_);
}

void Task::OnSpeedTick() {
  // The job count is the run loop's: it answers for the next tick.
  Post(common::WeakLambda(this, [this] { NoteJobAtWork(); }));
  MutexLock lock(mutex_);
  // A count that dropped since the last tick (recomputed from disk, or replaced by a merge) is no
  // progress, not a huge one.
  const uint64_t delta = downloaded_size_ >= last_tick_size_ ? downloaded_size_ - last_tick_size_ : 0;
  last_tick_size_ = downloaded_size_;
  last_second_bytes_ = delta;
  download_speed_ = static_cast<uint64_t>(static_cast<double>(delta) * SPEED_NEW_WEIGHT +
                                          static_cast<double>(download_speed_) * SPEED_OLD_WEIGHT);
  // The no-speed check watches transfers: a job at work (a long patch, extraction, digest or move)
  // brings no bytes and is no stall.
  if (md5_checking_.load() || job_at_work_.load() || download_speed_ != 0) {
    zero_speed_seconds_ = 0;
  } else {
    zero_speed_seconds_ += 1;
  }
  // The error pause only changes the state and posts, so holding mutex_ here is safe.
  if (zero_speed_seconds_ > NO_SPEED_TICKS) OnErrorPause(TASK_EVENT_NO_SPEED, 0, "no speed", "", nullptr);
}

void Task::NoteJobAtWork() {
  run_loop_sequence_.Check();
  job_at_work_ = jobs_in_flight_ > 0;
}

void Task::ReportSpeedMetric() {
  uint64_t downloaded = 0;
  uint64_t last_second = 0;
  {
    MutexLock lock(mutex_);
    downloaded = downloaded_size_;
    last_second = last_second_bytes_;
  }
  nlohmann::json properties = {{"downloaded_size", downloaded}, {"download_speed", last_second}};
  SendEvent("download_speed_metric", DumpJson(properties));
}

}  // namespace QZDL
