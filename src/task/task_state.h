#pragma once
// The ten states of a task and the holder that owns the current one. Every transition is checked by the
// current state and runs under the holder's own mutex, which is the innermost lock of the system; any
// thread may call the holder. States carry no data, so one immutable instance per class is shared.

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
};

class TaskDoneState final : public TaskState {
 public:
  std::string GetName() const override { return "Done"; }
  int GetStatusCode() const override { return TASK_STATUS_DONE; }
};

class TaskStateHolder {
 public:
  explicit TaskStateHolder(std::shared_ptr<const TaskState> initial);

  int ToPausing();
  int ToPaused();
  int ToResuming();
  int ToDownloading();  // answers the check's own value (1) when refused
  int ToDecompressing();
  int ToDecompressed();
  int ToCompleting();
  int ToCanceling();
  int ToDone();
  int ToFakeCanceled();     // unchecked, always 0
  void ForceToCanceling();  // unchecked

  int GetStatusCode() const;
  std::string GetName() const;

 private:
  using Check = int (TaskState::*)() const;
  int Transit(Check check, const std::shared_ptr<const TaskState>& target, int refusal) EXCLUDES(mutex_);
  void Replace(const std::shared_ptr<const TaskState>& target) EXCLUDES(mutex_);

  mutable Mutex mutex_;  // innermost lock, nothing is called out while held
  std::shared_ptr<const TaskState> state_ GUARDED_BY(mutex_);
};

// The shared instance of each state class (states carry no data).
std::shared_ptr<const TaskState> MakeTaskState(TaskStatus status);

}  // namespace QZDL
