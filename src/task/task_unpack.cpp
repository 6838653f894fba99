// The unpack stage and completion: every downloaded (or patched) file is extracted into the decompress
// path or moved there, one job at a time on the worker; the task then stays Decompressed until the host
// finishes it. Run loop, except the observer slots (worker thread), Complete and GetDecompressProgress
// (host threads).

#include <algorithm>
#include <filesystem>
#include <iomanip>
#include <limits>
#include <locale>
#include <sstream>
#include <system_error>
#include <utility>

#include "common/logger.h"
#include "common/weak_lambda.h"
#include "decompress/decompress_controller.h"
#include "task/task.h"

namespace QZDL {

namespace {

constexpr const char* DECOMPRESS_PATH_MISSING = "Decompress path dose not exist!";

// What logs print for a file: the URL it fetches, without the query (which often carries a token).
std::string LogUrl(const Task::FilePtr& file) {
  return GetUrlWithoutQuery(file->GetType() == FILE_TYPE_PATCH ? file->GetPatchUrl() : file->GetUrl());
}

}  // namespace

int32_t Task::MapDecompressError(DecompressErr error) {
  switch (error) {
    case DISK_FULL:
      return TASK_EVENT_UNPACK_DISK_FULL;
    case WRITE_FILE_FAILED:
      return TASK_EVENT_UNPACK_WRITE_FAILED;
    case MOVE_FILE_FAILED:
      return TASK_EVENT_MOVE_FAILED;
    default:
      return TASK_EVENT_UNPACK_FAILED;
  }
}

void Task::StartUnzipOrMove() {
  if (state_holder_->ToDecompressing({TASK_EVENT_DECOMPRESSING, EventChange::Refusal::kSetsEventCode}) != 0)
    QZLOG_ERROR("Something strange happened");

  const std::filesystem::path path = decompress_path_.ToLongPath();
  std::error_code ec;
  const std::filesystem::file_status status = std::filesystem::status(path, ec);
  if (ec || !std::filesystem::exists(status)) {
    QZLOG_WARN("Decompress path dose not exist! Create for you :).");
    std::error_code create_error;
    const bool created = std::filesystem::create_directories(path, create_error);
    if (!created || create_error) {
      QZLOG_ERROR("Can not create decompress path with {} {}", create_error.value(), create_error.message());
      OnErrorPause(need_decompress_ ? TASK_EVENT_DECOMPRESS_PATH_FAILED : TASK_EVENT_MOVE_FAILED, 0,
                   DECOMPRESS_PATH_MISSING, "", nullptr);
      return;
    }
  }

  UploadEvent("begin_decompress");
  HandleNextFileDecompress();
}

void Task::HandleNextFileDecompress() {
  run_loop_sequence_.Check();
  const int status = state_holder_->GetStatusCode();
  if (status == TASK_STATUS_CANCELING || status == TASK_STATUS_PAUSING || status == TASK_STATUS_PAUSED) {
    QZLOG_ERROR("Status {} not working, exit...", status);
    return;
  }

  while (!downloaded_files_.empty()) {
    FilePtr file = *downloaded_files_.begin();
    if (PassSettledFile(file, false)) continue;
    file->SetStatus(FILE_STATUS_DECOMPRESSING);
    // Refused: the file waits here, with status 3, for the next run of this loop.
    if (!StartDecompressJob(file)) break;
    downloaded_files_.erase(file);
    processing_files_.insert(file);
  }

  if (!processing_files_.empty() || !downloaded_files_.empty()) return;

  QZLOG_INFO("Decompress all files done, {}, {}, set status code to completing", version_id_, task_id_);
  worker_stage_ = WorkerStage::kNone;
  SetTaskDecompressed(TASK_EVENT_DECOMPRESSED);
  UploadLeaveDecompressingEvent(TASK_EVENT_DECOMPRESSED, 0, "", GetTaskInfo());
}

bool Task::StartDecompressJob(const FilePtr& file) {
  run_loop_sequence_.Check();
  const int type = file->GetType();
  // Patch outputs still carry their temporary name.
  const FilePath source = (type == FILE_TYPE_FOLDER_PATCH || type == FILE_TYPE_UPDATE)
                              ? file->GetTempFilePath()
                              : file->GetFilePath();
  FilePath destination = decompress_path_;
  if (!need_decompress_) {
    try {
      destination = decompress_path_ / HostRelativePath(file->GetPath());
    } catch (const std::exception& e) {
      // A path that is not valid text (the store keeps what it was given) cannot name a place.
      QZLOG_ERROR("File {} has no valid path: {}", LogUrl(file), e.what());
      OnErrorPause(TASK_EVENT_MOVE_FAILED, file->GetFileId(), e.what(), "", nullptr);
      return false;
    }
  }

  // Reports reach the file only while the run that started the job lasts. Once the task is gone they do
  // nothing: the file has no observer any more either.
  const uint64_t epoch = stop_epoch_;
  const std::shared_ptr<std::atomic<bool>> stop_flag = RunStopFlag();
  const bool extract = need_decompress_;
  return StartWithWorkerSlot(
      [&] {
        DecompressCallback done =
            common::WeakLambda(this, [this, file, epoch, extract](DecompressErr error, bool remove_source,
                                                                  const std::string& message) {
              if (ReportForRun(epoch, [&] { file->OnDecompressComplete(error, remove_source, message); }))
                return;
              // A job of a stopped run completes no stage, its bytes are not counted and its failure pauses
              // nothing. A file it moved into place is there all the same (its source is gone, so the next
              // run takes it without a job). An extraction of a stopped run may have cut an entry short:
              // its archive, which stays, is extracted again by the next run. Posted ahead of the job's end,
              // which the next run's stage waits for.
              if (error == DECOMPRESS_OK && !extract) {
                Post(common::WeakLambda(this, [this, file] { SettleStoppedRunFile(file); }));
              } else {
                QZLOG_WARN("File {} unpack result {} from a stopped run ignored", LogUrl(file), error);
              }
            });
        if (need_decompress_) {
          UnzipProgressCallback progress = common::WeakLambda(this, [this, file, epoch](uint32_t bytes) {
            ReportForRun(epoch, [&] { file->OnDecompressProgress(bytes); });
          });
          return DecompressController::Extract(source, destination, false, std::move(done),
                                               std::move(progress), stop_flag);
        }
        return DecompressController::OnlyMove(source, destination, std::move(done), file->GetMd5(), true);
      },
      WorkerStage::kUnpack);
}

bool Task::ReportForRun(uint64_t stop_epoch, const std::function<void()>& report) {
  MutexLock reports(job_reports_mutex_);
  if (stop_epoch != StopEpochForReport()) return false;
  report();
  return true;
}

bool Task::StartWithWorkerSlot(const std::function<bool()>& start, WorkerStage stage) {
  run_loop_sequence_.Check();
  worker_stage_ = stage;
  // The stage is started by the wake-up on its way; asking now would only be refused again.
  if (slot_wake_pending_ && slot_wake_epoch_ == stop_epoch_) return false;
  if (stopped_run_jobs_ > 0) {
    stage_waits_for_jobs_ = true;
    return false;
  }
  // When another task's job holds the slot, none of this task's reports would run the stage again: the
  // slot's release does, also when the job is this task's own.
  const uint64_t epoch = stop_epoch_;
  SlotWaitList::Wake wake = [freed = common::WeakLambda(this, [this, epoch] { OnSlotFreed(epoch); })] {
    Post(freed);
  };
  if (!SlotWaitList::Start(start, std::move(wake))) {
    slot_wake_pending_ = true;
    slot_wake_epoch_ = epoch;
    return false;
  }
  // The job's end comes after its report. Strong: a stop may wait for it (see RunAfterJobs).
  ++jobs_in_flight_;
  DecompressController::CallAfterRelease(
      [self = shared_from_this()] { Post([self] { self->OnJobEnded(); }); });
  return true;
}

void Task::OnJobEnded() {
  run_loop_sequence_.Check();
  --jobs_in_flight_;
  // While a stopped run's job is at work no other job starts, so the job that ended is one of them.
  if (stopped_run_jobs_ > 0) --stopped_run_jobs_;
  if (jobs_in_flight_ == 0 && after_jobs_) {
    Continuation continuation = std::move(after_jobs_);
    after_jobs_ = nullptr;
    continuation();
    return;
  }
  if (stopped_run_jobs_ == 0 && std::exchange(stage_waits_for_jobs_, false)) RunWaitingStage();
}

void Task::RunAfterJobs(Continuation continuation) {
  run_loop_sequence_.Check();
  if (jobs_in_flight_ == 0) {
    continuation();
    return;
  }
  if (after_jobs_) {
    continuation = [first = std::move(after_jobs_), then = std::move(continuation)] {
      first();
      then();
    };
  }
  after_jobs_ = std::move(continuation);
}

void Task::OnSlotFreed(uint64_t stop_epoch) {
  run_loop_sequence_.Check();
  // A wake-up asked for before a stop starts nothing in whatever stage the task has been restarted into.
  if (stop_epoch != stop_epoch_) return;
  slot_wake_pending_ = false;
  RunWaitingStage();
}

void Task::RunWaitingStage() {
  run_loop_sequence_.Check();
  // The wake-up runs the stage that waits now: the one that asked may have ended and handed over to the
  // next, whose request was held back by this pending wake-up.
  if (worker_stage_ == WorkerStage::kPatch) {
    HandleNextFilePatch();
  } else if (worker_stage_ == WorkerStage::kUnpack &&
             state_holder_->GetStatusCode() == TASK_STATUS_DECOMPRESSING) {
    HandleNextFileDecompress();
  }
}

void Task::SettleStoppedRunFile(const FilePtr& file) {
  run_loop_sequence_.Check();
  file->SetStatus(FILE_STATUS_FINISHED);
}

void Task::OnFileDecompressComplete(FilePtr file) {
  Post(common::WeakLambda(this, [this, file] { HandleFileDecompressComplete(file); }));
}

void Task::HandleFileDecompressComplete(const FilePtr& file) {
  run_loop_sequence_.Check();
  QZLOG_DEBUG("File decompress complete {}", LogUrl(file));
  const bool known = processing_files_.erase(file) > 0;
  if (!known) QZLOG_WARN("Can not find decompressing file, {}", LogUrl(file));
  file->SetStatus(FILE_STATUS_FINISHED);
  if (delegate_ != nullptr) {
    delegate_->OnTaskFileDecompressed();
  } else {
    QZLOG_ERROR("delegate is nullptr! from {}", version_id_);
  }
  QZLOG_TRACE("{} file left", processing_files_.size());
  // A report of a job from before a stop (its set was cleared) must not run this stage in whatever stage
  // the task has been restarted into.
  if (!known) return;
  HandleNextFileDecompress();
}

void Task::OnFileDecompressError(FilePtr file, DecompressErr error, const std::string& message) {
  // The file stays in processing_files_; the pause clears the set.
  OnErrorPause(MapDecompressError(error), file->GetFileId(), message, "", nullptr);
}

void Task::OnDecompressedSize(int64_t bytes) {
  MutexLock lock(mutex_);
  if (bytes >= 0) {
    decompressed_size_ += static_cast<uint64_t>(bytes);
  } else {
    // A correction below what was counted stops at zero instead of wrapping around.
    decompressed_size_ -= std::min(static_cast<uint64_t>(-(bytes + 1)) + 1, decompressed_size_);
  }
}

void Task::SetTaskDecompressed(int32_t event_code) {
  if (state_holder_->ToDecompressed({event_code, EventChange::Refusal::kSetsEventCode}) != 0)
    QZLOG_ERROR("Never run here, right?HAHA? {}", state_holder_->GetName());
  if (delegate_ != nullptr) {
    delegate_->OnTaskDecompressed(version_id_, task_id_);
  } else {
    QZLOG_ERROR("delegate is nullptr! from {}", version_id_);
  }
}

int Task::Complete() {
  if (state_holder_->ToCompleting() != 0) {
    QZLOG_ERROR("Never run here, right?HAHA? {}", state_holder_->GetName());
    return COMPLETE_REFUSED;
  }
  if (state_holder_->ToDone({TASK_EVENT_COMPLETED}) != 0) {
    QZLOG_ERROR("Never run here, right?HAHA? {}", state_holder_->GetName());
    return COMPLETE_REFUSED;
  }
  UpdateTime();
  return 0;
}

int32_t Task::DecompressProgress(uint64_t decompressed, uint64_t total) {
  // Nothing to unpack is all unpacked (the ratio would have no value).
  if (total == 0) return 10000;
  const double ratio = static_cast<double>(decompressed) / static_cast<double>(total);
  // Rounded to four decimals through text, as the host has always seen it (0.12345 reads 0.1235).
  std::ostringstream text;
  text.imbue(std::locale::classic());
  text << std::fixed << std::setprecision(4) << ratio;
  std::istringstream in(text.str());
  in.imbue(std::locale::classic());
  double value = 0;
  in >> value;
  const double scaled = value * 100 * 100;
  // A count far above its total must not overflow the conversion.
  if (!(scaled < static_cast<double>(std::numeric_limits<int32_t>::max())))
    return std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(scaled);
}

int Task::GetDecompressProgress() {
  const int status = state_holder_->GetStatusCode();
  if (status < TASK_STATUS_DECOMPRESSING || status > TASK_STATUS_DECOMPRESSED)
    return NOT_DECOMPRESSING_PROGRESS;
  uint64_t decompressed = 0;
  uint64_t total = 0;
  {
    MutexLock lock(mutex_);
    decompressed = decompressed_size_;
    total = total_size_;
  }
  return DecompressProgress(decompressed, total);
}

}  // namespace QZDL
