#pragma once
// The ten states of a task and the holder that owns the current one together with the task's event code
// (what the host polls). Every change of either goes through one function of the holder, under the
// holder's own mutex, which is the innermost lock of the system: a reader of the pair (Get) always sees
// what one transition left, never a status from one and an event code from another. Any thread may call
// the holder. States carry no data.
//
// The statuses, the event codes they are entered with, and the statuses they are entered from (by the
// checks below; "any" for the unchecked ones). "kept" means the transition leaves the event code as it
// was; "also when refused" means a refused check still sets the event code (the status stays).
//
//   code  status         event code                                   entered from
//   0     Pausing        108 by a pause; kept by an error pause       Downloading, Decompressing,
//                        (the stage it leaves, until it has ended)    Decompressed
//   1     Paused         113 by a pause's end, the error's code       Pausing; Downloading, Paused,
//                        (202-210, 301-305, 308) by an error pause's  FakeCanceled by a failed plan
//                        end, both also when refused; 113 for a task
//                        read from the store; 209 by a failed plan
//   2     Resuming       109 by a resume; kept by a merge (107)       Paused, FakeCanceled
//   3     Downloading    kept (109 after a resume, 107 after a        Resuming; a new task starts here
//                        merge); 112 when the run starts (the status  with 107
//                        stays)
//   4     Decompressing  104, also when refused                       Resuming, Downloading
//   5     Decompressed   105, or 306 for a folder patch with failed   Decompressing
//                        folders, also when refused
//   6     Completing     kept                                         Decompressed
//   7     Canceling      110 by a cancel; 209 (a list that cannot be  Paused, Downloading, Decompressing,
//                        read) or 203 (update targets rejected) on    Decompressed, Completing,
//                        a new task, which is then dropped, also      FakeCanceled; any by a force cancel
//                        when refused; kept by a force cancel         (stop and wait)
//   8     FakeCanceled   113 by a cancel's end                        any (unchecked)
//   9     Done           111 by a finish                              Completing, Canceling
//
// A merge into a Paused or FakeCanceled task sets 107 once the whole list is accepted (the status stays);
// a refused list changes nothing. An update task whose plan failed is error-paused (Paused, 209) from
// the state it was planned in: a new task not yet started (Downloading), or a Paused or FakeCanceled
// one, so that a cancel or a new request can still take it up.

#include <cstdint>
#include <memory>
#include <string>

#include "common/mutex.h"
#include "common/result_codes.h"

namespace QZDL {

// Codes of the states (what GetStatusCode answers).
enum TaskStatus : int {
  TASK_STATUS_PAUSING = 0,
  TASK_STATUS_PAUSED = 1,
  TASK_STATUS_RESUMING = 2,
  TASK_STATUS_DOWNLOADING = 3,
  TASK_STATUS_DECOMPRESSING = 4,
  TASK_STATUS_DECOMPRESSED = 5,
  TASK_STATUS_COMPLETING = 6,
  TASK_STATUS_CANCELING = 7,
  TASK_STATUS_FAKE_CANCELED = 8,
  TASK_STATUS_DONE = 9,
};

// A state: its name, its code, and one check per target state (0 = allowed, 1 = refused).
class TaskState {
 public:
  virtual std::string GetName() const = 0;
  virtual int GetStatusCode() const = 0;
  virtual int CheckPausing() const { return 1; }
  virtual int CheckPaused() const { return 1; }
  virtual int CheckResuming() const { return 1; }
  virtual int CheckDownloading() const { return 1; }
  virtual int CheckDecompressing() const { return 1; }
  virtual int CheckDecompressed() const { return 1; }
  virtual int CheckCompleting() const { return 1; }
  virtual int CheckCanceling() const { return 1; }
  virtual int CheckDone() const { return 1; }
  // The error pause of a failed update plan.
  virtual int CheckPlanFailed() const { return 1; }

 protected:
  TaskState() = default;
  ~TaskState() = default;
};

class TaskPausingState final : public TaskState {
 public:
  std::string GetName() const override { return "Pausing"; }
  int GetStatusCode() const override { return TASK_STATUS_PAUSING; }
  int CheckPaused() const override { return 0; }
};

class TaskPausedState final : public TaskState {
 public:
  std::string GetName() const override { return "Paused"; }
  int GetStatusCode() const override { return TASK_STATUS_PAUSED; }
  int CheckResuming() const override { return 0; }
  int CheckCanceling() const override { return 0; }
  int CheckPlanFailed() const override { return 0; }
};

class TaskResumingState final : public TaskState {
 public:
  std::string GetName() const override { return "Resuming"; }
  int GetStatusCode() const override { return TASK_STATUS_RESUMING; }
  int CheckDownloading() const override { return 0; }
  int CheckDecompressing() const override { return 0; }
};

class TaskDownloadingState final : public TaskState {
 public:
  std::string GetName() const override { return "Downloading"; }
  int GetStatusCode() const override { return TASK_STATUS_DOWNLOADING; }
  int CheckPausing() const override { return 0; }
  int CheckDecompressing() const override { return 0; }
  int CheckCanceling() const override { return 0; }
  int CheckPlanFailed() const override { return 0; }
};

class TaskDecompressingState final : public TaskState {
 public:
  std::string GetName() const override { return "Decompressing"; }
  int GetStatusCode() const override { return TASK_STATUS_DECOMPRESSING; }
  int CheckPausing() const override { return 0; }
  int CheckDecompressed() const override { return 0; }
  int CheckCanceling() const override { return 0; }
};

class TaskDecompressedState final : public TaskState {
 public:
  std::string GetName() const override { return "Decompressed"; }
  int GetStatusCode() const override { return TASK_STATUS_DECOMPRESSED; }
  int CheckPausing() const override { return 0; }
  int CheckCompleting() const override { return 0; }
  int CheckCanceling() const override { return 0; }
};

class TaskCompletingState final : public TaskState {
 public:
  std::string GetName() const override { return "Completing"; }
  int GetStatusCode() const override { return TASK_STATUS_COMPLETING; }
  int CheckCanceling() const override { return 0; }
  int CheckDone() const override { return 0; }
};

class TaskCancelingState final : public TaskState {
 public:
  std::string GetName() const override { return "Canceling"; }
  int GetStatusCode() const override { return TASK_STATUS_CANCELING; }
  int CheckDone() const override { return 0; }
};

class TaskFakeCanceledState final : public TaskState {
 public:
  std::string GetName() const override { return "FakeCanceled"; }
  int GetStatusCode() const override { return TASK_STATUS_FAKE_CANCELED; }
  int CheckResuming() const override { return 0; }
  int CheckCanceling() const override { return 0; }
  int CheckPlanFailed() const override { return 0; }
};

class TaskDoneState final : public TaskState {
 public:
  std::string GetName() const override { return "Done"; }
  int GetStatusCode() const override { return TASK_STATUS_DONE; }
};

// What a transition does with the event code. KEEP_EVENT_CODE leaves it as it is.
inline constexpr int32_t KEEP_EVENT_CODE = 0;
struct EventChange {
  enum class Refusal { kChangesNothing, kSetsEventCode };
  int32_t code = KEEP_EVENT_CODE;
  Refusal refusal = Refusal::kChangesNothing;
};

// The status and the event code as one transition left them.
struct TaskStatePair {
  int status;
  int32_t event_code;
};

class TaskStateHolder {
 public:
  explicit TaskStateHolder(std::shared_ptr<const TaskState> initial, int32_t event_code = KEEP_EVENT_CODE);

  // The checked transitions: 0, or the refusal code. previous_event_code, when given, receives the
  // event code from before the call (also when refused).
  int ToPausing(EventChange event = {}, int32_t* previous_event_code = nullptr);
  int ToPaused(EventChange event = {});
  int ToResuming(EventChange event = {});
  int ToDownloading(EventChange event = {});  // answers the check's own value (1) when refused
  int ToDecompressing(EventChange event = {});
  int ToDecompressed(EventChange event = {});
  int ToCompleting(EventChange event = {});
  int ToCanceling(EventChange event = {}, int32_t* previous_event_code = nullptr);
  int ToDone(EventChange event = {});
  int ToFakeCanceled(EventChange event = {});  // unchecked, always 0
  int ToPlanFailed(EventChange event = {});    // to Paused; PAUSE_REFUSED when refused
  void ForceToCanceling();                     // unchecked, keeps the event code
  // The event code alone, the status staying; answers the previous one.
  int32_t SetEventCode(int32_t event_code);

  TaskStatePair Get() const;
  int GetStatusCode() const;
  int32_t GetEventCode() const;
  std::string GetName() const;

 private:
  using Check = int (TaskState::*)() const;
  // The one place where the pair changes. A null check is an unchecked transition, a null target an
  // event code alone.
  int Transit(Check check, const std::shared_ptr<const TaskState>& target, int refusal, EventChange event,
              int32_t* previous_event_code) EXCLUDES(mutex_);

  mutable Mutex mutex_;  // innermost lock, nothing is called out while held
  std::shared_ptr<const TaskState> state_ GUARDED_BY(mutex_);
  int32_t event_code_ GUARDED_BY(mutex_) = KEEP_EVENT_CODE;
};

// The shared instance of each state class (states carry no data).
std::shared_ptr<const TaskState> MakeTaskState(TaskStatus status);

}  // namespace QZDL
