// MainController: task creation and preemption. Only one task downloads at a time (the most recently
// updated one); a new version pauses the top task and starts once it has paused, a request for a
// registered version merges into that task, and after each creation the oldest tasks beyond the task
// limit are cancelled with their folders. Folder patch requests take the same road with a folder list.
// Update requests live in main_controller_update.cpp.

#include <algorithm>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "common/logger.h"
#include "controller/main_controller.h"
#include "controller/task_creation.h"
#include "task/path_rules.h"
#include "task/task.h"

namespace QZDL {

bool MainController::CompareUpdateTime(const std::shared_ptr<Task>& a, const std::shared_ptr<Task>& b) {
  return TaskRegistry::CompareUpdateTime(a, b);
}

MainController::int64 MainController::DownloadFiles(std::string version_id, std::string download_files,
                                                    std::string decompress_path, bool need_decompress,
                                                    bool use_patch, std::string root_path) {
  FilePath download_root;
  if (const int64 opened = OpenTaskRequest(version_id, {.file_list = download_files.empty()}, download_root);
      opened != 0)
    return opened;
  FilePath decompress;
  if (int code = CheckDecompressPath(decompress_path, download_root, &decompress); code != 0) return code;
  FilePath root;
  if (int code = CheckRootPath(root_path, use_patch, download_root, &root); code != 0) return code;
  return CreateTaskAndDownload(version_id + FILE_TASK_SUFFIX, download_files, decompress, need_decompress,
                               use_patch, root);
}

MainController::int64 MainController::DownloadFolders(std::string version_id, std::string root_path,
                                                      std::string download_folders) {
  FilePath download_root;
  if (const int64 opened = OpenTaskRequest(version_id, {.root_path = root_path.empty()}, download_root);
      opened != 0)
    return opened;
  FilePath root;
  if (int code = CheckRootPath(root_path, true, download_root, &root); code != 0) return code;
  return CreateFolderPatchTaskAndDownload(version_id + FOLDER_TASK_SUFFIX, root, download_folders);
}

MainController::int64 MainController::CreateFolderPatchTaskAndDownload(const std::string& version_id,
                                                                       const FilePath& root_path,
                                                                       const std::string& download_folders) {
  // A folder is patched where it is installed: the root path is also the task's decompress path.
  return CreateTaskAndDownload(version_id, download_folders, root_path, false, true, root_path, true);
}

MainController::int64 MainController::MergeIntoRegisteredTask(const std::string& version_id,
                                                              int64 existing_id,
                                                              const std::function<int64()>& override_task) {
  QZLOG_INFO("Find a same existed task. Start to merge version id: {} task id: {}", version_id, existing_id);
  const int64 result = override_task();
  return result < 1 ? result : existing_id;
}

std::shared_ptr<Task> MainController::MakeNewTask(const std::string& version_id,
                                                  const FilePath& decompress_path, bool need_decompress,
                                                  bool use_patch, const FilePath& root_path,
                                                  bool patch_folder, bool update_patch) {
  try {
    return std::make_shared<Task>(version_id, decompress_path, need_decompress, use_patch, root_path,
                                  patch_folder, update_patch, this);
  } catch (const std::exception&) {
    QZLOG_ERROR("Unexcepted creating error version id: {}", version_id);
    return nullptr;
  }
}

MainController::int64 MainController::CreateTaskAndDownload(const std::string& version_id,
                                                            const std::string& download_files,
                                                            const FilePath& decompress_path,
                                                            bool need_decompress, bool use_patch,
                                                            const FilePath& root_path, bool patch_folder) {
  std::shared_ptr<Task> top;
  FilePath download_root;
  bool registered = false;
  int64 existing_id = 0;
  VersionReservation reservation;
  if (const int preempt =
          CheckPreemption(version_id, top, download_root, registered, existing_id, reservation);
      preempt != 0)
    return preempt;

  if (registered) {
    return MergeIntoRegisteredTask(version_id, existing_id, [&] {
      return OverrideTask(version_id, {existing_id, download_root}, download_files, decompress_path,
                          need_decompress, use_patch, root_path, patch_folder);
    });
  }

  std::shared_ptr<Task> task =
      MakeNewTask(version_id, decompress_path, need_decompress, use_patch, root_path, patch_folder, false);
  if (!task) return TASK_NOT_MADE;

  const int parsed = patch_folder ? task->ParseFolders(download_files, download_root)
                                  : task->ParseFiles(download_files, download_root);
  if (parsed != 0) return parsed;

  if (const int folder = MakeTaskFolder(download_root, version_id); folder != 0) return folder;

  if (const int registered = RegisterTask(task, reservation, download_root); registered != 0)
    return registered;

  // Strong task: the start itself decides whether a task stopped meanwhile still starts.
  Task::Continuation continuation = [this, task] { StartCreatedTaskAfterPause(task); };
  if (top) {
    // Runs the continuation on the run loop once the top task has paused, or here at once when the
    // top task's state refuses the pause.
    top->Pause(std::move(continuation));
  } else {
    continuation();
  }
  return task->GetTaskId();
}

void MainController::StartCreatedTaskAfterPause(const std::shared_ptr<Task>& task) {
  CancelTasksOverLimit();
  SaveAndStartDownload(task);
}

MainController::int64 MainController::OpenTaskRequest(const std::string& version_id, const EmptyInputs& empty,
                                                      FilePath& download_root) {
  if (GetSDKState() != SDK_STATE_READY) return SDK_NOT_READY;
  if (empty.file_list) return FILE_LIST_EMPTY;
  if (version_id.empty()) return VERSION_ID_INVALID;
  if (empty.root_path) return ROOT_PATH_INVALID;
  return CheckVersionIdAndReadRoot(version_id, download_root);
}

MainController::int64 MainController::CheckVersionIdAndReadRoot(const std::string& version_id,
                                                                FilePath& download_root) {
  if (version_id.empty()) return VERSION_ID_INVALID;
  if (CheckVersionId(version_id) != 0) {
    QZLOG_ERROR("Version id {} does not name a folder inside the download root.", version_id);
    return VERSION_ID_INVALID;
  }
  MutexLock lock(mutex_);
  download_root = download_root_;
  return 0;
}

int MainController::MakeTaskFolder(const FilePath& download_root, const std::string& version_id) {
  try {
    // A removal of this folder still owed by a finished task must not take the new task's folder.
    TakeOverTaskFolder(download_root / FilePath(version_id));
  } catch (const std::exception& e) {
    QZLOG_ERROR("Create version folder failed! reason: {}", e.what());
    return FOLDER_NOT_CREATED;
  }
  return CreateVersionFolder(download_root, version_id);
}

int MainController::CheckPreemption(const std::string& version_id, std::shared_ptr<Task>& top,
                                    FilePath& download_root, bool& registered, int64& existing_id,
                                    VersionReservation& reservation) {
  MutexLock lock(mutex_);
  top = task_registry_.GetTopTask();
  download_root = download_root_;
  if (top && top->GetVersionId() != version_id) {
    const int result = top->CheckOperable();
    if (result != 0) {
      QZLOG_ERROR("Preempet failed.");
      return result;
    }
  }
  auto it = task_registry_.version_map_.find(version_id);
  registered = it != task_registry_.version_map_.end();
  existing_id = registered ? it->second : 0;
  if (registered) return 0;
  if (!reserved_versions_.insert(version_id).second) {
    QZLOG_ERROR("A task of version {} is being created by another request.", version_id);
    return TASK_NOT_OPERABLE;
  }
  reservation.controller_ = this;
  reservation.version_id_ = version_id;
  return 0;
}

MainController::VersionReservation::~VersionReservation() {
  if (controller_ != nullptr) controller_->ReleaseVersion(version_id_);
}

void MainController::ReleaseVersion(const std::string& version_id) {
  MutexLock lock(mutex_);
  reserved_versions_.erase(version_id);
}

int MainController::RegisterTask(const std::shared_ptr<Task>& task, VersionReservation& reservation,
                                 const FilePath& download_root) {
  const std::string& version_id = task->GetVersionId();
  {
    MutexLock lock(mutex_);
    const bool current = download_root == download_root_ && root_changes_ == 0;
    if (current && TaskFolderExists(download_root, version_id) &&
        task_registry_.version_map_.count(version_id) == 0) {
      reserved_versions_.erase(version_id);
      reservation.controller_ = nullptr;
      task_registry_.version_map_[version_id] = task->GetTaskId();
      task_registry_.task_map_[task->GetTaskId()] = task;
      MakeNewest(task);
      return 0;
    }
    QZLOG_ERROR("The folder of task {} went with a clear or a change of the download folder.",
                task->GetTaskId());
    // A task of the version restored meanwhile owns the folder; otherwise no task of this root has it.
    if (download_root == download_root_ && task_registry_.version_map_.count(version_id) != 0)
      return FOLDER_NOT_CREATED;
  }
  // Removed while the reservation keeps every other request of the version from making it again.
  try {
    std::error_code ec;
    std::filesystem::remove_all((download_root / FilePath(version_id)).ToLongPath(), ec);
    if (ec) QZLOG_ERROR("Can not remove task folder of {} with {}", version_id, ec.message());
  } catch (const std::exception& e) {
    QZLOG_ERROR("Can not remove task folder of {} with {}", version_id, e.what());
  }
  return FOLDER_NOT_CREATED;
}

void MainController::SaveAndStartDownload(const std::shared_ptr<Task>& task) {
  // Under the mutex, so that no pause or cancel of a host comes between the check and the start.
  MutexLock lock(mutex_);
  UpdateConfig();
  // The host may have paused or cancelled the task while it waited for the previous top task (or for its
  // plan); that stop answered 0 and stays final.
  if (!task->IsWaitingToStart()) {
    QZLOG_INFO("Task {} was stopped before it started, it is not started.", task->GetTaskId());
    return;
  }
  const int64_t registered_time = task->GetUpdateTime();
  task->StartDownload();
  // The start takes the current time, which may lie below the time the registration gave the task
  // (moved past a task updated in the same millisecond); it never goes back below that.
  if (task->GetUpdateTime() < registered_time) task->SetUpdateTime(registered_time);
}

std::shared_ptr<Task> MainController::FindTaskToOverride(const std::string& version_id,
                                                         const SeenTask& seen) {
  auto version = task_registry_.version_map_.find(version_id);
  const int64 task_id = version != task_registry_.version_map_.end() ? version->second : 0;
  auto entry = task_registry_.task_map_.find(task_id);
  if (version == task_registry_.version_map_.end() || entry == task_registry_.task_map_.end()) {
    QZLOG_ERROR("Override task but task not found version id: {}  task id: {}", version_id, task_id);
    return nullptr;
  }
  // The request read its input for the task it saw: a task made since in its place, or the task of
  // the same version in another root, is not the one it asked for.
  if (task_id != seen.task_id || !(download_root_ == seen.download_root) || root_changes_ > 0) {
    QZLOG_ERROR("Override task {} but it went with a clear or a change of the download folder.",
                seen.task_id);
    return nullptr;
  }
  return entry->second;
}

MainController::int64 MainController::OverrideTask(const std::string& version_id, const SeenTask& seen,
                                                   const std::string& input, const FilePath& decompress_path,
                                                   bool need_decompress, bool use_patch,
                                                   const FilePath& root_path, bool folder) {
  MutexLock lock(mutex_);
  std::shared_ptr<Task> task = FindTaskToOverride(version_id, seen);
  if (!task) return FOLDER_NOT_CREATED;
  const int64 result =
      task->Override(input, decompress_path, download_root_, need_decompress, use_patch, root_path, folder);
  if (result != 0) {
    QZLOG_ERROR("Merge task failed with {}.", result);
    return result;
  }
  UpdateConfig();
  task->StartDownload();
  MakeNewest(task);
  return seen.task_id;
}

void MainController::CancelTasksOverLimit() {
  MutexLock lock(mutex_);
  const std::vector<std::shared_ptr<Task>> tasks = task_registry_.SortedByUpdateTime();
  const size_t keep = task_size_ > 0 ? static_cast<size_t>(task_size_) : 0;
  for (size_t i = keep; i < tasks.size(); ++i) {
    // A refusal (a task that is pausing, resuming, canceling or done) is left as it is.
    if (tasks[i]->Cancel(true, download_root_) == 0) LeaveOutOfStore(tasks[i]);
  }
}

void MainController::MakeNewest(const std::shared_ptr<Task>& task) {
  int64_t newest = task->GetUpdateTime();
  bool raise = false;
  for (const auto& entry : task_registry_.task_map_) {
    if (entry.second == task) continue;
    const int64_t other = entry.second->GetUpdateTime();
    if (other >= newest) {
      newest = other;
      raise = true;
    }
  }
  if (raise) task->SetUpdateTime(newest + 1);
}

}  // namespace QZDL
