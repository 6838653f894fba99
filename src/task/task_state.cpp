#include "task/task_state.h"

#include <stdexcept>
#include <utility>

namespace QZDL {

namespace {

template <typename State>
std::shared_ptr<const TaskState> Make() {
  return std::make_shared<const State>();
}

}  // namespace

std::shared_ptr<const TaskState> MakeTaskState(TaskStatus status) {
  // A new object per call, no shared table: a static table would be destroyed at unload before the run
  // loop stops, while jobs still queued there change states. The states hold nothing, so this is cheap.
  switch (status) {
    case TASK_STATUS_PAUSING:
      return Make<TaskPausingState>();
    case TASK_STATUS_PAUSED:
      return Make<TaskPausedState>();
    case TASK_STATUS_RESUMING:
      return Make<TaskResumingState>();
    case TASK_STATUS_DOWNLOADING:
      return Make<TaskDownloadingState>();
    case TASK_STATUS_DECOMPRESSING:
      return Make<TaskDecompressingState>();
    case TASK_STATUS_DECOMPRESSED:
      return Make<TaskDecompressedState>();
    case TASK_STATUS_COMPLETING:
      return Make<TaskCompletingState>();
    case TASK_STATUS_CANCELING:
      return Make<TaskCancelingState>();
    case TASK_STATUS_FAKE_CANCELED:
      return Make<TaskFakeCanceledState>();
    case TASK_STATUS_DONE:
      return Make<TaskDoneState>();
  }
  throw std::out_of_range("no such task status");
}

TaskStateHolder::TaskStateHolder(std::shared_ptr<const TaskState> initial) : state_(std::move(initial)) {}

int TaskStateHolder::Transit(Check check, const std::shared_ptr<const TaskState>& target, int refusal) {
  MutexLock lock(mutex_);
  if (((*state_).*check)() != 0) return refusal;
  state_ = target;
  return 0;
}

void TaskStateHolder::Replace(const std::shared_ptr<const TaskState>& target) {
  MutexLock lock(mutex_);
  state_ = target;
}

int TaskStateHolder::ToPausing() {
  return Transit(&TaskState::CheckPausing, MakeTaskState(TASK_STATUS_PAUSING), PAUSE_REFUSED);
}

int TaskStateHolder::ToPaused() {
  return Transit(&TaskState::CheckPaused, MakeTaskState(TASK_STATUS_PAUSED), PAUSE_REFUSED);
}

int TaskStateHolder::ToResuming() {
  return Transit(&TaskState::CheckResuming, MakeTaskState(TASK_STATUS_RESUMING), RESUME_REFUSED);
}

int TaskStateHolder::ToDownloading() {
  // Refused, it answers the check's own value.
  return Transit(&TaskState::CheckDownloading, MakeTaskState(TASK_STATUS_DOWNLOADING), 1);
}

int TaskStateHolder::ToDecompressing() {
  return Transit(&TaskState::CheckDecompressing, MakeTaskState(TASK_STATUS_DECOMPRESSING),
                 DECOMPRESS_REFUSED);
}

int TaskStateHolder::ToDecompressed() {
  return Transit(&TaskState::CheckDecompressed, MakeTaskState(TASK_STATUS_DECOMPRESSED), DECOMPRESS_REFUSED);
}

int TaskStateHolder::ToCompleting() {
  return Transit(&TaskState::CheckCompleting, MakeTaskState(TASK_STATUS_COMPLETING), COMPLETE_REFUSED);
}

int TaskStateHolder::ToCanceling() {
  return Transit(&TaskState::CheckCanceling, MakeTaskState(TASK_STATUS_CANCELING), CANCEL_REFUSED);
}

int TaskStateHolder::ToDone() {
  return Transit(&TaskState::CheckDone, MakeTaskState(TASK_STATUS_DONE), COMPLETE_REFUSED);
}

int TaskStateHolder::ToFakeCanceled() {
  Replace(MakeTaskState(TASK_STATUS_FAKE_CANCELED));
  return 0;
}

void TaskStateHolder::ForceToCanceling() { Replace(MakeTaskState(TASK_STATUS_CANCELING)); }

int TaskStateHolder::GetStatusCode() const {
  MutexLock lock(mutex_);
  return state_->GetStatusCode();
}

std::string TaskStateHolder::GetName() const {
  MutexLock lock(mutex_);
  return state_->GetName();
}

}  // namespace QZDL
