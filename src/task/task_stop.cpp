// How a task stops and starts again: pause, resume, cancel, the error pause and the force cancel. All
// stops share one chain: the run loop empties the queue and raises the stop flag, the download thread
// drops the task's transfers, the run loop resets the bookkeeping, and a finishing step sets the final
// state and event code and calls the continuation.

#include <filesystem>
#include <future>
#include <system_error>
#include <utility>

#include "common/logger.h"
#include "download/http_downloader.h"
#include "task/task.h"

namespace QZDL {

// ---- the shared chain ----

void Task::PauseDownload(Continuation continuation) {
  std::shared_ptr<Task> self = shared_from_this();
  Post([self, continuation = std::move(continuation)]() mutable {
    self->StopDownloadJob(std::move(continuation));
  });
}

void Task::StopDownloadJob(Continuation continuation) {
  run_loop_sequence_.Check();
  download_queue_ = DownloadQueue();
  // A running unzip stops at its next entry; a running MD5 check ends as if it had matched.
  stop_flag_->store(true);
  std::shared_ptr<Task> self = shared_from_this();
  HttpDownloader::GetInstance()->RemoveDownloadFiles(
      downloading_files_, [self, continuation = std::move(continuation)]() mutable {
        self->PauseDownloadDone(std::move(continuation));
      });
}

void Task::PauseDownloadDone(Continuation continuation) {
  std::shared_ptr<Task> self = shared_from_this();
  Post([self, continuation = std::move(continuation)]() mutable {
    self->ResetDownloadState(std::move(continuation));
  });
}

void Task::ResetDownloadState(Continuation continuation) {
  run_loop_sequence_.Check();
  speed_timer_.Stop(false);
  while (!downloading_files_.empty()) {
    auto first = downloading_files_.begin();
    (*first)->Close();
    downloading_files_.erase(first);
  }
  {
    // A job still running reports into the run it was started in, or, once this reset is done, not at
    // all: its bytes would otherwise count again after a resume.
    MutexLock reports(job_reports_mutex_);
    ++stop_epoch_;
    MutexLock lock(mutex_);
    zero_speed_seconds_ = 0;
    decompressed_size_ = 0;
  }
  for (auto& entry : files_) entry.second->ResetRetry();
  admission_wake_pending_ = false;
  // Jobs still running on the worker finish on their own; their reports find the sets cleared.
  processing_files_.clear();
  downloaded_files_.clear();
  // Patched before the stop: they are patched again after a restart, and a merge may drop them.
  patched_files_.clear();
  if (continuation) continuation();
}

// ---- pause ----

int Task::Pause(Continuation continuation) {
  const int result = state_holder_->ToPausing();
  if (result != 0) {
    if (continuation) continuation();
    return result;
  }
  UploadLeaveEventFor(event_code_.load(), TASK_EVENT_PAUSED, 0, "");
  event_code_ = TASK_EVENT_PAUSING;
  QZLOG_INFO("version {} status code to pausing, task_id: {}", version_id_, task_id_);
  std::shared_ptr<Task> self = shared_from_this();
  PauseDownload([self, continuation = std::move(continuation)]() mutable {
    Post([self, continuation = std::move(continuation)]() mutable {
      self->FinishPause(std::move(continuation));
    });
  });
  return 0;
}

void Task::FinishPause(Continuation continuation) {
  if (state_holder_->ToPaused() != 0) QZLOG_ERROR("Pause state not match, now: {}", state_holder_->GetName());
  event_code_ = TASK_EVENT_PAUSED;
  QZLOG_INFO("version {} status code to paused, task_id: {}", version_id_, task_id_);
  if (continuation) continuation();
}

// ---- resume ----

int Task::Resume() {
  const int result = state_holder_->ToResuming();
  if (result != 0) {
    QZLOG_WARN("State exception: {}", state_holder_->GetName());
    return result;
  }
  event_code_ = TASK_EVENT_RESUMING;
  QZLOG_INFO("version {} status code to resuming, task_id: {}", version_id_, task_id_);
  if (state_holder_->ToDownloading() != 0) QZLOG_ERROR("Should never run here");
  return StartDownload();
}

// ---- cancel ----

int Task::Cancel(bool clean, const FilePath& root_path) {
  QZLOG_INFO("version {} status code to canceling with clean: {}, task id: {}", version_id_, clean, task_id_);
  // A clean cancel that answered 0 is final: the task is dropped when it has finished, so a second
  // cancel would only delete the folder again, maybe after a new task of this version has made it.
  const int result = clean_cancel_accepted_.load() ? CANCEL_REFUSED : state_holder_->ToCanceling();
  if (result != 0) {
    QZLOG_INFO("state not match, current state : {}", state_holder_->GetStatusCode());
    return result;
  }
  if (clean) clean_cancel_accepted_ = true;
  UploadLeaveEventFor(event_code_.load(), TASK_EVENT_STOPPED, 0, "");
  event_code_ = TASK_EVENT_CANCELING;
  std::shared_ptr<Task> self = shared_from_this();
  PauseDownload(
      [self, clean, root_path] { Post([self, clean, root_path] { self->FinishCancel(clean, root_path); }); });
  return 0;
}

void Task::FinishCancel(bool clean, const FilePath& root_path) {
  if (clean) {
    // A folder that cannot be removed (a file in it still open elsewhere) is logged; the cancel still
    // finishes, so the task and its owner never stay half-cancelled.
    try {
      const FilePath folder = root_path / FilePath(version_id_);
      std::error_code ec;
      std::filesystem::remove_all(folder.ToLongPath(), ec);
      if (ec) QZLOG_ERROR("Can not remove task folder {} with {}", folder.ToUtf8(), ec.message());
    } catch (const std::exception& e) {
      QZLOG_ERROR("Can not remove task folder of {} with {}", version_id_, e.what());
    }
  }
  event_code_ = TASK_EVENT_PAUSED;
  state_holder_->ToFakeCanceled();
  if (delegate_ != nullptr) delegate_->OnTaskCanceled(version_id_, task_id_, clean);
}

// ---- error pause ----

void Task::OnErrorPause(int32_t code, int32_t file_id, const std::string& message,
                        const std::string& remote_ip, Continuation callback) {
  const int32_t previous_event_code = event_code_.load();
  QZLOG_ERROR("ERROR! Task status code has been set to {}", code);
  const int result = state_holder_->ToPausing();
  if (result != 0) QZLOG_WARN("Error pause context exception {}, {}", result, state_holder_->GetName());
  std::shared_ptr<Task> self = shared_from_this();
  PauseDownload([self, code, file_id, message, remote_ip, previous_event_code,
                 callback = std::move(callback)]() mutable {
    self->FinishErrorPause(code, file_id, message, remote_ip, previous_event_code, std::move(callback));
  });
}

void Task::FinishErrorPause(int32_t code, int32_t file_id, const std::string& message,
                            const std::string& remote_ip, int32_t previous_event_code,
                            Continuation callback) {
  const int result = state_holder_->ToPaused();
  if (result != 0) QZLOG_WARN("Error pause context exception {}, {}", result, state_holder_->GetName());
  {
    MutexLock lock(mutex_);
    error_file_id_ = file_id;
    remote_ip_ = remote_ip;
    event_code_ = code;
  }
  // Chosen by the event code before the pause, not by the error code now stored.
  UploadLeaveEventFor(previous_event_code, code, code, message);
  if (delegate_ != nullptr) delegate_->OnErrorPause(version_id_, task_id_, message);
  if (callback) callback();
}

// ---- stop and wait, force cancel ----

void Task::StopAndWait() {
  UploadLeaveEventFor(event_code_.load(), TASK_EVENT_STOPPED, 0, "");
  auto promise = std::make_shared<std::promise<void>>();
  std::future<void> done = promise->get_future();
  std::shared_ptr<Task> self = shared_from_this();
  Post([self, promise] { self->ForceCancel([promise] { promise->set_value(); }); });
  done.wait();
}

void Task::ForceCancel(Continuation continuation) {
  run_loop_sequence_.Check();
  state_holder_->ForceToCanceling();
  speed_timer_.Stop(false);
  download_queue_ = DownloadQueue();
  stop_flag_->store(true);
  {
    MutexLock lock(mutex_);
    zero_speed_seconds_ = 0;
  }
  std::shared_ptr<Task> self = shared_from_this();
  HttpDownloader::GetInstance()->RemoveDownloadFiles(
      downloading_files_, [self, continuation = std::move(continuation)]() mutable {
        Post([self, continuation = std::move(continuation)]() mutable {
          self->FinishForceCancel(std::move(continuation));
        });
      });
}

void Task::FinishForceCancel(Continuation continuation) {
  run_loop_sequence_.Check();
  {
    MutexLock reports(job_reports_mutex_);
    ++stop_epoch_;
  }
  downloading_files_.clear();
  processing_files_.clear();
  for (auto& entry : files_) entry.second->Close();
  FileMap previous;
  {
    MutexLock lock(mutex_);
    previous.swap(files_);
  }
  if (continuation) continuation();
  // The previous map is released here, after the waiting thread has been let go.
}

}  // namespace QZDL
