#include "task/task_state.h"

#include <stdexcept>
#include <utility>

namespace QZDL {

namespace {

// The pointer keeps the deleter of the concrete class when it converts to the base, which matters
// because TaskState has a protected, non-virtual destructor.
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
  // Reached only by a number cast to TaskStatus that has no enumerator, such as 10.
  throw std::out_of_range("no such task status");
}

// The initial state must not be null: the getters and every checked transition dereference it, and
// Transit never stores a null one later.
TaskStateHolder::TaskStateHolder(std::shared_ptr<const TaskState> initial, int32_t event_code)
    : state_(std::move(initial)), event_code_(event_code) {}

int TaskStateHolder::Transit(Check check, const std::shared_ptr<const TaskState>& target, int refusal,
                             EventChange event, int32_t* previous_event_code) {
  MutexLock lock(mutex_);
  // Read before the change and under the same lock, so no other thread's event code can slip in
  // between.
  if (previous_event_code != nullptr) *previous_event_code = event_code_;
  const bool allowed = check == nullptr || ((*state_).*check)() == 0;
  if (allowed && target) state_ = target;
  // The event code can change without the status: ToPaused with 113 and kSetsEventCode on a
  // Downloading task answers PAUSE_REFUSED and leaves status 3 with code 113. With the default
  // refusal the old code would stay.
  if (event.code != KEEP_EVENT_CODE && (allowed || event.refusal == EventChange::Refusal::kSetsEventCode))
    event_code_ = event.code;
  return allowed ? 0 : refusal;
}

int TaskStateHolder::ToPausing(EventChange event, int32_t* previous_event_code) {
  return Transit(&TaskState::CheckPausing, MakeTaskState(TASK_STATUS_PAUSING), PAUSE_REFUSED, event,
                 previous_event_code);
}

int TaskStateHolder::ToPaused(EventChange event) {
  return Transit(&TaskState::CheckPaused, MakeTaskState(TASK_STATUS_PAUSED), PAUSE_REFUSED, event, nullptr);
}

int TaskStateHolder::ToResuming(EventChange event) {
  return Transit(&TaskState::CheckResuming, MakeTaskState(TASK_STATUS_RESUMING), RESUME_REFUSED, event,
                 nullptr);
}

int TaskStateHolder::ToDownloading(EventChange event) {
  // Refused, it answers the check's own value.
  return Transit(&TaskState::CheckDownloading, MakeTaskState(TASK_STATUS_DOWNLOADING), 1, event, nullptr);
}

int TaskStateHolder::ToDecompressing(EventChange event) {
  return Transit(&TaskState::CheckDecompressing, MakeTaskState(TASK_STATUS_DECOMPRESSING), DECOMPRESS_REFUSED,
                 event, nullptr);
}

int TaskStateHolder::ToDecompressed(EventChange event) {
  return Transit(&TaskState::CheckDecompressed, MakeTaskState(TASK_STATUS_DECOMPRESSED), DECOMPRESS_REFUSED,
                 event, nullptr);
}

int TaskStateHolder::ToCompleting(EventChange event) {
  return Transit(&TaskState::CheckCompleting, MakeTaskState(TASK_STATUS_COMPLETING), COMPLETE_REFUSED, event,
                 nullptr);
}

int TaskStateHolder::ToCanceling(EventChange event, int32_t* previous_event_code) {
  return Transit(&TaskState::CheckCanceling, MakeTaskState(TASK_STATUS_CANCELING), CANCEL_REFUSED, event,
                 previous_event_code);
}

int TaskStateHolder::ToDone(EventChange event) {
  return Transit(&TaskState::CheckDone, MakeTaskState(TASK_STATUS_DONE), COMPLETE_REFUSED, event, nullptr);
}

// With no check it succeeds even from Done, so a cancel can end whatever status the task has
// reached meanwhile.
int TaskStateHolder::ToFakeCanceled(EventChange event) {
  return Transit(nullptr, MakeTaskState(TASK_STATUS_FAKE_CANCELED), 0, event, nullptr);
}

int TaskStateHolder::ToPlanFailed(EventChange event) {
  return Transit(&TaskState::CheckPlanFailed, MakeTaskState(TASK_STATUS_PAUSED), PAUSE_REFUSED, event,
                 nullptr);
}

void TaskStateHolder::ForceToCanceling() {
  Transit(nullptr, MakeTaskState(TASK_STATUS_CANCELING), 0, {}, nullptr);
}

int32_t TaskStateHolder::SetEventCode(int32_t event_code) {
  int32_t previous = KEEP_EVENT_CODE;
  // A code of 0 reads as KEEP_EVENT_CODE, so passing it changes nothing and just answers the
  // current code.
  Transit(nullptr, nullptr, 0, {event_code}, &previous);
  return previous;
}

TaskStatePair TaskStateHolder::Get() const {
  MutexLock lock(mutex_);
  return {state_->GetStatusCode(), event_code_};
}

int TaskStateHolder::GetStatusCode() const {
  MutexLock lock(mutex_);
  // The answer may be outdated once the lock is released; what decides a change is the check
  // inside Transit.
  return state_->GetStatusCode();
}

int32_t TaskStateHolder::GetEventCode() const {
  MutexLock lock(mutex_);
  return event_code_;
}

std::string TaskStateHolder::GetName() const {
  MutexLock lock(mutex_);
  return state_->GetName();
}

}  // namespace QZDL
