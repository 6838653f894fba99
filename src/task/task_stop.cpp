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
// Every job of the chain holds the task strongly: a stop always ends, and its continuation always runs
// (a host thread waits on it in StopAndWait, the controller starts the next task from it), also when
// every owner lets go of the task while the stop is under way.

void Task::PauseDownload(Continuation continuation) {
  std::shared_ptr<Task> self = shared_from_this();  // strong: the stop must end (see above)
  Post([self, continuation = std::move(continuation)]() mutable {
    self->StopDownloadJob(std::move(continuation));
  });
}

void Task::StopDownloadJob(Continuation continuation) {
  run_loop_sequence_.Check();
  download_queue_ = DownloadQueue();
  // A running extraction or MD5 check of this run sees its stop at its next chunk; it stays raised for
  // that job, whatever run comes next.
  RaiseStop();
  std::shared_ptr<Task> self = shared_from_this();  // strong: the stop must end (see above)
  HttpDownloader::GetInstance()->RemoveDownloadFiles(
      downloading_files_, [self, continuation = std::move(continuation)]() mutable {
        self->PauseDownloadDone(std::move(continuation));
      });
}

void Task::PauseDownloadDone(Continuation continuation) {
  std::shared_ptr<Task> self = shared_from_this();  // strong: the stop must end (see above)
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
  // Every job still at work belongs to the stopped run now.
  stopped_run_jobs_ = jobs_in_flight_;
  stage_waits_for_jobs_ = false;
  // Jobs still running on the worker finish on their own; their reports find the sets cleared.
  processing_files_.clear();
  downloaded_files_.clear();
  // Patched before the stop: single-file and update outputs are patched again after a restart (a
  // patched folder is finished), and a merge may drop them.
  patched_files_.clear();
  if (continuation) continuation();
}

// ---- pause ----

int Task::Pause(Continuation continuation) {
  int32_t left_event_code = 0;
  const int result = state_holder_->ToPausing({TASK_EVENT_PAUSING}, &left_event_code);
  if (result != 0) {
    if (continuation) continuation();
    return result;
  }
  UploadLeaveEventFor(left_event_code, TASK_EVENT_PAUSED, 0, "", left_event_code);
  QZLOG_INFO("version {} status code to pausing, task_id: {}", version_id_, task_id_);
  std::shared_ptr<Task> self = shared_from_this();  // strong: the pause's end and continuation must run
  PauseDownload([self, continuation = std::move(continuation)]() mutable {
    Post([self, continuation = std::move(continuation)]() mutable {
      self->FinishPause(std::move(continuation));
    });
  });
  return 0;
}

void Task::FinishPause(Continuation continuation) {
  if (state_holder_->ToPaused({TASK_EVENT_PAUSED, EventChange::Refusal::kSetsEventCode}) != 0)
    QZLOG_ERROR("Pause state not match, now: {}", state_holder_->GetName());
  QZLOG_INFO("version {} status code to paused, task_id: {}", version_id_, task_id_);
  if (continuation) continuation();
}

// ---- resume ----

int Task::Resume() {
  // A failed plan left nothing that a run could fetch or install.
  const int result = plan_failed_.load() ? RESUME_REFUSED : state_holder_->ToResuming({TASK_EVENT_RESUMING});
  if (result != 0) {
    QZLOG_WARN("State exception: {}", state_holder_->GetName());
    return result;
  }
  QZLOG_INFO("version {} status code to resuming, task_id: {}", version_id_, task_id_);
  if (state_holder_->ToDownloading() != 0) QZLOG_ERROR("Should never run here");
  return StartDownload();
}

// ---- cancel ----

int Task::Cancel(bool clean, const FilePath& root_path) {
  QZLOG_INFO("version {} status code to canceling with clean: {}, task id: {}", version_id_, clean, task_id_);
  // A clean cancel that answered 0 is final: the task is dropped when it has finished, so a second
  // cancel would only delete the folder again, maybe after a new task of this version has made it.
  int32_t left_event_code = 0;
  const int result = clean_cancel_accepted_.load()
                         ? CANCEL_REFUSED
                         : state_holder_->ToCanceling({TASK_EVENT_CANCELING}, &left_event_code);
  if (result != 0) {
    QZLOG_INFO("state not match, current state : {}", state_holder_->GetStatusCode());
    return result;
  }
  if (clean) clean_cancel_accepted_ = true;
  UploadLeaveEventFor(left_event_code, TASK_EVENT_STOPPED, 0, "", left_event_code);
  // strong: the cancel's end must run, it tells the owner, which then drops the task
  std::shared_ptr<Task> self = shared_from_this();
  PauseDownload(
      [self, clean, root_path] { Post([self, clean, root_path] { self->FinishCancel(clean, root_path); }); });
  return 0;
}

void Task::FinishCancel(bool clean, const FilePath& root_path) {
  run_loop_sequence_.Check();
  if (clean && jobs_in_flight_ > 0) {
    // A job still at work may be writing into the host's folders from the task folder (a folder patch
    // copies its new tree over the installed folder): the folder goes, and the cancel ends, once it has
    // ended. Called by this task alone, which lives until then.
    RunAfterJobs([this, root_path] { FinishCancel(true, root_path); });
    return;
  }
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
  state_holder_->ToFakeCanceled({TASK_EVENT_PAUSED});
  if (delegate_ != nullptr) delegate_->OnTaskCanceled(version_id_, task_id_, clean);
}

// ---- error pause ----

void Task::OnErrorPause(int32_t code, int32_t file_id, const std::string& message,
                        const std::string& remote_ip, Continuation callback) {
  QZLOG_ERROR("ERROR! Task status code has been set to {}", code);
  // The event code stays that of the stage the pause leaves until the pause has ended.
  int32_t previous_event_code = 0;
  const int result = state_holder_->ToPausing({}, &previous_event_code);
  if (result != 0) QZLOG_WARN("Error pause context exception {}, {}", result, state_holder_->GetName());
  // strong: the error pause must end in its error code, and its callback must run
  std::shared_ptr<Task> self = shared_from_this();
  PauseDownload([self, code, file_id, message, remote_ip, previous_event_code,
                 callback = std::move(callback)]() mutable {
    self->FinishErrorPause(code, file_id, message, remote_ip, previous_event_code, std::move(callback));
  });
}

void Task::FinishErrorPause(int32_t code, int32_t file_id, const std::string& message,
                            const std::string& remote_ip, int32_t previous_event_code,
                            Continuation callback) {
  {
    MutexLock lock(mutex_);
    error_file_id_ = file_id;
    remote_ip_ = remote_ip;
  }
  // The stopped run's leave event and bookkeeping come while the task still reads as pausing: once it
  // is Paused a host thread may merge into it, and the merge rewrites what the event reads.
  // The event is chosen by the event code before the pause, not by the error code.
  UploadLeaveEventFor(previous_event_code, code, code, message, code);
  if (callback) callback();
  int result = 0;
  {
    // The task information reads the error fields under mutex_ together with the event code.
    MutexLock lock(mutex_);
    result = state_holder_->ToPaused({code, EventChange::Refusal::kSetsEventCode});
  }
  if (result != 0) QZLOG_WARN("Error pause context exception {}, {}", result, state_holder_->GetName());
  if (delegate_ != nullptr) delegate_->OnErrorPause(version_id_, task_id_, message);
}

// ---- stop and wait, force cancel ----

void Task::StopAndWait() {
  const int32_t event_code = state_holder_->GetEventCode();
  UploadLeaveEventFor(event_code, TASK_EVENT_STOPPED, 0, "", event_code);
  auto promise = std::make_shared<std::promise<void>>();
  std::future<void> done = promise->get_future();
  std::shared_ptr<Task> self = shared_from_this();  // strong: this thread waits for the promise
  Post([self, promise] { self->ForceCancel([promise] { promise->set_value(); }); });
  done.wait();
}

void Task::ForceCancel(Continuation continuation) {
  run_loop_sequence_.Check();
  state_holder_->ForceToCanceling();
  speed_timer_.Stop(false);
  download_queue_ = DownloadQueue();
  RaiseStop();
  {
    MutexLock lock(mutex_);
    zero_speed_seconds_ = 0;
  }
  std::shared_ptr<Task> self = shared_from_this();  // strong: the force cancel must end (see above)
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
  stopped_run_jobs_ = jobs_in_flight_;
  stage_waits_for_jobs_ = false;
  downloading_files_.clear();
  processing_files_.clear();
  // The caller removes the task's folder once this has ended: a job still at work ends first. Called by
  // this task alone, which lives until then.
  RunAfterJobs(
      [this, continuation = std::move(continuation)]() mutable { ReleaseFiles(std::move(continuation)); });
}

void Task::ReleaseFiles(Continuation continuation) {
  run_loop_sequence_.Check();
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
