#include "task/task_state.h"

#include <array>
#include <utility>

namespace QZDL {

namespace {

template <typename State>
std::shared_ptr<const TaskState> Make() {
  return std::make_shared<const State>();
}

}  // namespace

std::shared_ptr<const TaskState> MakeTaskState(TaskStatus status) {
  // Never destroyed: the table is made after the run loop, so its static destructor would run first, while
  // jobs still queued on the run loop (a cancel that finishes while the library unloads) change states.
  using States = std::array<std::shared_ptr<const TaskState>, 10>;
  static const States* const states = new States{
      Make<TaskPausingState>(),     Make<TaskPausedState>(),        Make<TaskResumingState>(),
      Make<TaskDownloadingState>(), Make<TaskDecompressingState>(), Make<TaskDecompressedState>(),
      Make<TaskCompletingState>(),  Make<TaskCancelingState>(),     Make<TaskFakeCanceledState>(),
      Make<TaskDoneState>(),
  };
  return states->at(static_cast<size_t>(status));
}

TaskStateHolder::TaskStateHolder(std::shared_ptr<const TaskState> initial) : state_(std::move(initial)) {}

int TaskStateHolder::Transit(Check check, const std::shared_ptr<const TaskState>& target, int refusal) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (((*state_).*check)() != 0) return refusal;
  state_ = target;
  return 0;
}

void TaskStateHolder::Replace(const std::shared_ptr<const TaskState>& target) {
  std::lock_guard<std::mutex> lock(mutex_);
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
  std::lock_guard<std::mutex> lock(mutex_);
  return state_->GetStatusCode();
}

std::string TaskStateHolder::GetName() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return state_->GetName();
}

}  // namespace QZDL
