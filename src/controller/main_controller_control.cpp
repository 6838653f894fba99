// MainController: task control, the per-id queries, the store writes from snapshots and the task
// reports (Task::Delegate). Every per-id operation runs under mutex_; none waits for the run loop while
// holding it.

#include <exception>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/logger.h"
#include "common/message_run_loop.h"
#include "common/result_codes.h"
#include "config/config_controller.h"
#include "controller/main_controller.h"
#include "task/task.h"

namespace QZDL {

// The empty continuation means nothing is to run once the pause has taken effect. A store write is
// posted whatever Pause answers, and its result goes to the caller unchanged.
int MainController::PauseTask(int64 task_id) {
  MutexLock lock(mutex_);
  auto it = task_registry_.Find(task_id);
  if (it == task_registry_.task_map_.end()) return TASK_NOT_FOUND;
  const int result = it->second->Pause(Task::Continuation());
  UpdateConfig();
  return result;
}

int MainController::ResumeTask(int64 task_id) {
  MutexLock lock(mutex_);
  auto it = task_registry_.Find(task_id);
  if (it == task_registry_.task_map_.end()) return TASK_NOT_FOUND;
  std::shared_ptr<Task> task = it->second;
  std::shared_ptr<Task> top = task_registry_.GetTopTask();
  // Another task on top has to give way first. If it cannot be operated on now, its code is
  // returned and neither task is touched; otherwise it is paused before the requested task
  // resumes.
  if (top && top->GetTaskId() != task_id) {
    const int operable = top->CheckOperable();
    if (operable != 0) {
      QZLOG_ERROR("Preempet failed.");
      return operable;
    }
    top->Pause(Task::Continuation());
  }
  const int result = task->Resume();
  // The resumed task is the top one even when the paused one was started in the same millisecond.
  if (result == 0) MakeNewest(task);
  return result;
}

int MainController::CancelTask(int64 task_id, bool clean) {
  MutexLock lock(mutex_);
  auto it = task_registry_.Find(task_id);
  if (it == task_registry_.task_map_.end()) return TASK_NOT_FOUND;
  const int result = it->second->Cancel(clean, download_root_);
  if (result == 0 && clean) LeaveOutOfStore(it->second);
  return result;
}

void MainController::LeaveOutOfStore(const std::shared_ptr<Task>& task) {
  // The cancel itself ends only once the task's jobs have ended, and its store write then; a process
  // that ends before that must not find the task again at its next start.
  clean_cancels_.insert(task);
  UpdateConfig();
}

int MainController::CompleteTask(int64 task_id) {
  MutexLock lock(mutex_);
  auto it = task_registry_.Find(task_id);
  if (it == task_registry_.task_map_.end()) {
    QZLOG_ERROR("Should not run here");
    return TASK_NOT_FOUND;
  }
  std::shared_ptr<Task> task = it->second;
  // A task that a clear or a change of the download root is removing goes with it; finished now, its
  // store write and folder removal would come after the old root's last write.
  if (root_changes_ > 0) return TASK_NOT_FOUND;
  const int result = task->Complete();
  if (result != 0) return result;
  task_registry_.Remove(task->GetVersionId(), task_id);
  UpdateConfig();
  try {
    const FilePath folder = download_root_ / FilePath(task->GetVersionId());
    {
      MutexLock removals(removals_mutex_);
      pending_removals_.emplace(folder.ToUtf8(), false);
    }
    PostToMessageRunLoop(
        GetMessageRunLoop(), [this, folder] { RemoveTaskFolder(folder); }, false);
  } catch (const std::exception& e) {
    QZLOG_ERROR("remove files failed {}", e.what());
  }
  return 0;
}

int MainController::ClearAllTasks() {
  QZLOG_INFO("Clear All Tasks");
  MutexLock lock(mutex_);
  // No store write of the root is queued from here on, and those queued before have run when the root
  // is removed: none of them writes a store into the root again.
  ++root_changes_;
  StopEveryTask();
  task_registry_.version_map_ = {};
  task_registry_.task_map_ = {};
  clean_cancels_.clear();
  try {
    std::filesystem::remove_all(download_root_.ToLongPath());
  } catch (const std::exception& e) {
    QZLOG_ERROR("remove all files failed {}", e.what());
  }
  --root_changes_;
  return 0;
}

void MainController::StopEveryTask() {
  // Run-loop jobs take the mutex, so the waits happen without it.
  StoppedTasks stopped;
  for (auto tasks = TasksNotStopped(stopped); !tasks.empty(); tasks = TasksNotStopped(stopped)) {
    mutex_.Unlock();
    StopAndWaitAll(tasks, stopped);
    mutex_.Lock();
  }
  mutex_.Unlock();
  WaitForQueuedJobs();
  mutex_.Lock();
}

void MainController::WaitForQueuedJobs() {
  auto promise = std::make_shared<std::promise<void>>();
  std::future<void> done = promise->get_future();
  // A job that is dropped unrun (no loop) breaks the promise, which ends the wait as well.
  PostToMessageRunLoop(
      GetMessageRunLoop(), [promise] { promise->set_value(); }, false);
  promise.reset();
  done.wait();
}

std::vector<std::shared_ptr<Task>> MainController::TasksNotStopped(const StoppedTasks& stopped) {
  std::vector<std::shared_ptr<Task>> tasks;
  for (const auto& entry : task_registry_.task_map_) {
    if (stopped.count(entry.second) != 0) continue;
    entry.second->AcceptRemoval();
    tasks.push_back(entry.second);
  }
  return tasks;
}

void MainController::StopAndWaitAll(const std::vector<std::shared_ptr<Task>>& tasks, StoppedTasks& stopped) {
  for (const std::shared_ptr<Task>& task : tasks) {
    task->StopAndWait();
    stopped.insert(task);
  }
}

// The not-found code shares the return value with real states, so a caller has to tell them apart
// by value; the numeric queries below do the same.
int MainController::GetTaskState(int64 task_id) {
  MutexLock lock(mutex_);
  auto it = task_registry_.Find(task_id);
  if (it == task_registry_.task_map_.end()) return TASK_NOT_FOUND;
  return it->second->GetTaskState();
}

std::string MainController::GetTaskInfo(int64 task_id) {
  MutexLock lock(mutex_);
  auto it = task_registry_.Find(task_id);
  if (it == task_registry_.task_map_.end()) return UnknownTaskInfo();
  return it->second->GetTaskInfo();
}

std::string MainController::UnknownTaskInfo() const {
  // An id can be unknown just because the stored tasks are not restored yet: in state 115
  // (initializing) the answer is SDK_NOT_READY, in state 100 (ready) it is TASK_NOT_FOUND.
  int state = GetSDKState() == SDK_STATE_READY ? TASK_NOT_FOUND : SDK_NOT_READY;
  return nlohmann::json{{"code", 0}, {"fileId", 0}, {"state", state}}.dump();
}

MainController::int64 MainController::GetTaskDownloadSpeed(int64 task_id) {
  MutexLock lock(mutex_);
  auto it = task_registry_.Find(task_id);
  if (it == task_registry_.task_map_.end()) return TASK_NOT_FOUND;
  return it->second->GetDownloadSpeed();
}

MainController::int64 MainController::GetDownloadedSize(int64 task_id) {
  MutexLock lock(mutex_);
  auto it = task_registry_.Find(task_id);
  if (it == task_registry_.task_map_.end()) return TASK_NOT_FOUND;
  return it->second->GetDownloadedSize();
}

MainController::int64 MainController::GetTotalDownloadSize(int64 task_id) {
  MutexLock lock(mutex_);
  auto it = task_registry_.Find(task_id);
  if (it == task_registry_.task_map_.end()) return TASK_NOT_FOUND;
  return static_cast<int64>(it->second->GetTotalSize());
}

int MainController::GetDecompressProgress(int64 task_id) {
  MutexLock lock(mutex_);
  auto it = task_registry_.Find(task_id);
  if (it == task_registry_.task_map_.end()) return TASK_NOT_FOUND;
  return it->second->GetDecompressProgress();
}

// ---- store ----

void MainController::UpdateConfig() {
  if (root_changes_ > 0) return;
  // The snapshot holds the tasks by shared reference: a task removed meanwhile is still written by the
  // snapshots taken before its removal. Before initialisation there is no loop and nothing is posted.
  TaskRegistry::TaskMap tasks = task_registry_.task_map_;
  for (const std::shared_ptr<Task>& canceled : clean_cancels_) {
    auto it = tasks.find(canceled->GetTaskId());
    if (it != tasks.end() && it->second == canceled) tasks.erase(it);
  }
  // A task without a plan has nothing a restart could resume; the host's next request plans it anew.
  std::erase_if(tasks, [](const auto& entry) { return entry.second->HasNoPlan(); });
  FilePath root = download_root_;
  PostToMessageRunLoop(
      GetMessageRunLoop(),
      [this, tasks = std::move(tasks), root = std::move(root)] { SaveTasks(tasks, root); }, false);
}

// The maps are the job's own copies, but the tasks in them are shared and ConfigController takes
// no lock, so mutex_ is held for the whole write.
void MainController::SaveTasks(const TaskRegistry::TaskMap& tasks, const FilePath& download_root) {
  MutexLock lock(mutex_);
  ConfigController::GetInstance()->WriteConfig(tasks, download_root);
}

void MainController::RemoveTaskFolder(const FilePath& folder) {
  const std::string key = folder.ToUtf8();
  {
    MutexLock removals(removals_mutex_);
    auto it = pending_removals_.find(key);
    // Taken over by a new task of the same version, which has removed the old content itself.
    if (it == pending_removals_.end() || it->second) return;
    // Set before the lock is released, this makes TakeOverTaskFolder wait instead of deleting the
    // same folder at the same time. The deletion itself runs unlocked, so other folders can be
    // recorded meanwhile.
    it->second = true;
  }
  try {
    std::filesystem::remove_all(folder.ToLongPath());
  } catch (const std::exception& e) {
    QZLOG_ERROR("remove files failed {}", e.what());
  }
  {
    MutexLock removals(removals_mutex_);
    // Reached after a failed deletion too, as the exception is caught above; an entry left at true
    // would keep a waiting TakeOverTaskFolder blocked forever.
    pending_removals_.erase(key);
  }
  // One condition variable serves every folder, so all waiters are woken and each checks its own
  // key.
  removal_ended_.NotifyAll();
}

void MainController::TakeOverTaskFolder(const FilePath& folder) {
  const std::string key = folder.ToUtf8();
  {
    MutexLock removals(removals_mutex_);
    // The key is looked up again after each wait, because the entry may have been erased and the
    // wake-up may concern another folder.
    for (auto it = pending_removals_.find(key); it != pending_removals_.end() && it->second;
         it = pending_removals_.find(key)) {
      removal_ended_.Wait(removals);
    }
    // Erased, the waiting job finds nothing to do.
    if (pending_removals_.erase(key) == 0) return;
  }
  try {
    std::filesystem::remove_all(folder.ToLongPath());
  } catch (const std::exception& e) {
    QZLOG_ERROR("remove files failed {}", e.what());
  }
}

void MainController::LockedUpdateConfig() {
  MutexLock lock(mutex_);
  UpdateConfig();
}

// ---- Task::Delegate ----

void MainController::OnTaskDownloaded() { LockedUpdateConfig(); }

void MainController::OnTaskPatchStage() { LockedUpdateConfig(); }

// A single downloaded or unpacked file posts no store write, which would rewrite the whole store;
// the task's stage reports do that.
void MainController::OnTaskFileDownloaded() {}

void MainController::OnTaskFileDecompressed() {}

void MainController::OnTaskFilePatchFailed() { LockedUpdateConfig(); }

void MainController::OnTaskFilePatched() { LockedUpdateConfig(); }

void MainController::OnTaskDecompressed(const std::string& /*version_id*/, int64_t /*task_id*/) {
  LockedUpdateConfig();
}

void MainController::OnErrorPause(const std::string& version_id, int64_t task_id,
                                  const std::string& message) {
  QZLOG_ERROR("Error occurred pause, {}, {}, {}", version_id, task_id, message);
  LockedUpdateConfig();
}

void MainController::OnTaskMerged() { LockedUpdateConfig(); }

void MainController::OnTaskCanceled(const std::string& version_id, int64_t task_id, bool clean) {
  MutexLock lock(mutex_);
  if (clean) {
    auto it = task_registry_.task_map_.find(task_id);
    if (it != task_registry_.task_map_.end()) clean_cancels_.erase(it->second);
    task_registry_.Remove(version_id, task_id);
  }
  UpdateConfig();
}

}  // namespace QZDL
