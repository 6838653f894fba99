// The patch stage of tasks that patch, between their downloads and their unpacking: each downloaded file
// is patched against its base file (single-file patch), applied to its installed folder (folder patch) or
// patched and MD5-checked (update), one job at a time on the worker. A failed single-file patch falls back
// to the whole file, a failed folder is recorded and skipped, a failed update file error-pauses the task.
// Run loop, except the observer slots (worker thread).

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <utility>

#include "common/logger.h"
#include "common/weak_lambda.h"
#include "decompress/decompress_controller.h"
#include "task/task.h"

namespace QZDL {

namespace {

constexpr const char* MD5_NOT_MATCH = "md5 not match";

// What logs print for a file: the URL it fetches, without the query (which often carries a token).
std::string LogUrl(const Task::FilePtr& file) {
  return GetUrlWithoutQuery(file->GetType() == FILE_TYPE_PATCH ? file->GetPatchUrl() : file->GetUrl());
}

}  // namespace

bool Task::PatchAlreadyFetched(const FilePtr& file) {
  if (file->GetType() != FILE_TYPE_PATCH) return false;
  // Status 2 and beyond (below the settled ones) is only reached once the patch transfer has ended.
  const int32_t status = file->GetStatus();
  if (status < FILE_STATUS_DOWNLOADED || status >= FILE_STATUS_SETTLED) return false;
  std::error_code ec;
  const std::uintmax_t size = std::filesystem::file_size(file->GetPatchFilePath().ToLongPath(), ec);
  return !ec && size > 0 && static_cast<int64_t>(size) == file->GetPatchDownloadedSize();
}

bool Task::PassSettledFile(const FilePtr& file, bool record_failed_folder) {
  run_loop_sequence_.Check();
  const bool done = file->IsSkipDownload() || file->GetStatus() == FILE_STATUS_FINISHED;
  // A folder whose patch failed before, also in an earlier run of the task.
  const bool failed = record_failed_folder && file->GetStatus() == FILE_STATUS_SETTLED;
  if (!done && !failed) return false;
  {
    MutexLock lock(mutex_);
    decompressed_size_ += static_cast<uint64_t>(file->GetSize());
    if (failed) failed_folder_ids_.insert(file->GetFileId());
  }
  downloaded_files_.erase(file);
  return true;
}

void Task::StartPatchingProgress() {
  if (state_holder_->ToDecompressing({TASK_EVENT_DECOMPRESSING, EventChange::Refusal::kSetsEventCode}) != 0)
    QZLOG_ERROR("Something strange happened");
  UploadEvent("begin_decompress");
  HandleNextFilePatch();
}

void Task::HandleNextFilePatch() {
  run_loop_sequence_.Check();
  const int status = state_holder_->GetStatusCode();
  if (IsStopping()) {
    QZLOG_ERROR("Status {} not working, exit...", status);
    return;
  }

  while (!downloaded_files_.empty()) {
    FilePtr file = *downloaded_files_.begin();
    if (PassSettledFile(file, true)) continue;
    if (md5_check_mode_ == 1 && file->GetType() == FILE_TYPE_WHOLE) {
      if (!StartMd5Check(file)) {
        QZLOG_DEBUG("trigger patch thread limit when check md5");
        break;
      }
    } else if (!PatchFileWithType(file)) {
      QZLOG_DEBUG("trigger patch thread limit");
      break;
    }
    downloaded_files_.erase(file);
    processing_files_.insert(file);
  }

  // Jobs are in flight, files wait for the slot, or a fallback download runs.
  if (!processing_files_.empty() || !downloaded_files_.empty() || !download_queue_.empty() ||
      !downloading_files_.empty())
    return;

  QZLOG_INFO("Patch all files done, {}, {}, set status code to decompressing", version_id_, task_id_);
  worker_stage_ = WorkerStage::kNone;
  if (delegate_ != nullptr) {
    delegate_->OnTaskPatchStage();
  } else {
    QZLOG_ERROR("delegate is nullptr! from {}", version_id_);
  }

  if (patch_folder_) {
    bool failed = false;
    {
      MutexLock lock(mutex_);
      failed = !failed_folder_ids_.empty();
    }
    SetTaskDecompressed(failed ? TASK_EVENT_FOLDER_PATCH_FAILED : TASK_EVENT_DECOMPRESSED);
    return;
  }
  if (!update_patch_) UploadLeaveDownloadingEvent(GetTaskState(), 0, "", GetTaskInfo());
  // The patched files are the files to unpack.
  downloaded_files_.swap(patched_files_);
  if (update_patch_) {
    HandleNextFileDecompress();
  } else {
    StartUnzipOrMove();
  }
}

bool Task::PatchFileWithType(const FilePtr& file) {
  run_loop_sequence_.Check();
  if (IsStopping()) {
    QZLOG_ERROR("Status {} not working, exit...", state_holder_->GetStatusCode());
    return false;
  }
  const int type = file->GetType();
  if (type != FILE_TYPE_PATCH && type != FILE_TYPE_FOLDER_PATCH && type != FILE_TYPE_UPDATE) {
    if (type != FILE_TYPE_WHOLE) QZLOG_ERROR("Should not reach here!");
    OnFilePatchComplete(file);
    return true;
  }

  file->SetStatus(FILE_STATUS_PATCHING);
  // Reports reach the file only while the run that started the job lasts: a stopped run's patch, its
  // failure or its copy error neither completes nor pauses the run after it, which patches the file
  // again and decides then.
  const uint64_t epoch = stop_epoch_;
  return StartWithWorkerSlot(
      [&] {
        DecompressCallback done =
            common::WeakLambda(this, [this, file, epoch, type](DecompressErr error, bool /*remove_source*/,
                                                               const std::string& message) {
              // The output's check reads the whole file for an update: it runs before the report, with no
              // lock held, since a stop's reset on the run loop waits for the report's lock.
              const DecompressErr checked = file->CheckPatchResult(error);
              if (ReportForRun(epoch, [&] { file->ReportPatchResult(checked, message); })) return;
              // A folder patch of a stopped run that ended well has copied the new tree over the installed
              // folder: patching it again would fail, so the next run passes it without a job. Any other
              // output is made again by the next run. Posted ahead of the job's end, which the next run's
              // stage waits for.
              if (checked == DECOMPRESS_OK && type == FILE_TYPE_FOLDER_PATCH) {
                Post(common::WeakLambda(this, [this, file] { SettleStoppedRunFile(file); }));
              } else {
                QZLOG_WARN("File {} patch report {} from a stopped run ignored", LogUrl(file), checked);
              }
            });
        if (type == FILE_TYPE_PATCH) {
          return DecompressController::PatchFile(file->GetBaseFile(), file->GetPatchFilePath(),
                                                 file->GetFilePath(), std::move(done));
        }
        if (type == FILE_TYPE_UPDATE) {
          return DecompressController::PatchFile(file->GetBaseFile(), file->GetFilePath(),
                                                 file->GetTempFilePath(), std::move(done));
        }
        PatchProgressCallback progress = common::WeakLambda(this, [this, file, epoch](float fraction) {
          ReportForRun(epoch, [&] { file->OnPatchProgress(fraction); });
        });
        return DecompressController::PatchFolder(file->GetBaseFile(), file->GetFilePath(),
                                                 file->GetTempFilePath(), std::move(done),
                                                 std::move(progress));
      },
      WorkerStage::kPatch);
}

bool Task::StartMd5Check(const FilePtr& file) {
  run_loop_sequence_.Check();
  // The result counts only in the run that asked: a stopped check answers a match it never made. Taken
  // on the run loop, where stops reset the run.
  const uint64_t epoch = stop_epoch_;
  const std::shared_ptr<std::atomic<bool>> stop_flag = RunStopFlag();
  return StartWithWorkerSlot(
      [&] {
        Md5CheckCallback done = common::WeakLambda(this, [this, file, epoch](bool ok) {
          Post(common::WeakLambda(this, [this, file, epoch, ok] {
            run_loop_sequence_.Check();
            if (epoch == stop_epoch_) {
              OnMd5Checked(ok, file);
            } else {
              QZLOG_WARN("File {} digest check from a stopped run ignored", LogUrl(file));
            }
          }));
        });
        return DecompressController::MD5Check(file->GetFilePath(), file->GetMd5(), stop_flag,
                                              std::move(done));
      },
      WorkerStage::kPatch);
}

void Task::OnMd5Checked(bool ok, const FilePtr& file) {
  if (ok) {
    Post(common::WeakLambda(this, [this, file] {
      if (!PatchFileWithType(file)) QZLOG_DEBUG("Checked file {} not passed on", LogUrl(file));
    }));
    return;
  }
  const uint64_t bytes = static_cast<uint64_t>(std::max<int64_t>(file->GetDownloadedSize(), 0));
  const std::string remote_ip = file->GetRemoteIp();
  file->Reset();
  QZLOG_ERROR("File {} completion check failed", LogUrl(file));
  OnErrorPause(TASK_EVENT_CHECK_FAILED, file->GetFileId(), MD5_NOT_MATCH, remote_ip,
               SubtractFileBytes(bytes));
}

void Task::OnFilePatchComplete(FilePtr file) {
  Post(common::WeakLambda(this, [this, file] { HandleFilePatchComplete(file); }));
}

void Task::HandleFilePatchComplete(const FilePtr& file) {
  run_loop_sequence_.Check();
  QZLOG_INFO("File patch complete {}", LogUrl(file));
  const bool known = processing_files_.erase(file) > 0;
  if (!known) {
    QZLOG_WARN("Can not find patching file, {}", LogUrl(file));
    // A report of a job from before a stop (its set was cleared) belongs to no stage now: the file goes
    // through its job again after the restart.
    return;
  }
  patched_files_.insert(file);
  // A patched folder holds its new tree: it is finished, and a later run (after a pause, a restart or a
  // merge that keeps it) passes it instead of patching the new tree again.
  if (file->GetType() == FILE_TYPE_FOLDER_PATCH) file->SetStatus(FILE_STATUS_FINISHED);
  QZLOG_INFO("{} patching file left", processing_files_.size());
  if (file->GetType() == FILE_TYPE_FOLDER_PATCH && delegate_ != nullptr) delegate_->OnTaskFilePatched();
  HandleNextFilePatch();
}

void Task::OnFilePatchError(FilePtr file, DecompressErr error, const std::string& message) {
  Post(
      common::WeakLambda(this, [this, file, error, message] { HandleFilePatchError(file, error, message); }));
}

void Task::HandleFilePatchError(const FilePtr& file, DecompressErr error, const std::string& message) {
  run_loop_sequence_.Check();
  UploadPatchFailedEvent(error, message, file->GetFileId());
  const bool known = processing_files_.erase(file) > 0;
  if (!known) {
    QZLOG_WARN("Can not find patching file, {}", LogUrl(file));
    // From before a stop: the restarted task patches the file again and decides then.
    return;
  }

  switch (file->GetType()) {
    case FILE_TYPE_PATCH:
      QZLOG_WARN("Patched failed. Start to fall back downloading full file.");
      file->SetStatus(FILE_STATUS_NEW);
      file->SetType(FILE_TYPE_WHOLE);
      download_queue_.push(file);
      HandleNextFileDownload(true);
      return;
    case FILE_TYPE_FOLDER_PATCH:
      QZLOG_WARN("Folder patched failed. Push folder id into error list.");
      file->SetStatus(FILE_STATUS_SETTLED);
      {
        MutexLock lock(mutex_);
        failed_folder_ids_.insert(file->GetFileId());
      }
      if (delegate_ != nullptr) delegate_->OnTaskFilePatchFailed();
      HandleNextFilePatch();
      return;
    default:
      if (error == PATCH_CHECK_FAILED) {
        QZLOG_WARN("Update patched md5 failed.");
      } else {
        QZLOG_WARN("Update patched failed.");
      }
      if (delegate_ != nullptr) delegate_->OnTaskFilePatchFailed();
      OnErrorPause(error == PATCH_CHECK_FAILED ? TASK_EVENT_CHECK_FAILED : TASK_EVENT_UPDATE_PATCH_FAILED,
                   file->GetFileId(), message, "", nullptr);
      return;
  }
}

}  // namespace QZDL
