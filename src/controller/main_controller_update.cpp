// MainController: update tasks. An update request names the files an installation must end up with and
// the patches that lead to them; the host thread checks the arguments, validates the description and
// registers the task (or merges into the registered task of the same version), and a planning job on the
// run loop decides what to fetch and starts the download. Interface version 1 reaches Update, versions 2
// and 3 reach UpdateV2.

#include <exception>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "common/logger.h"
#include "common/message_run_loop.h"
#include "controller/main_controller.h"
#include "controller/task_creation.h"
#include "task/json_reader.h"
#include "task/task.h"

namespace QZDL {

namespace {

// md5_mode 2 verifies whole files by MD5 in the patch stage.
constexpr int MD5_MODE_VERIFY_WHOLE_FILES = 2;

constexpr const char* EMPTY_PATCH_INFO = R"({"version":"","files":[]})";

void EndWithSlash(std::string& prefix) {
  if (prefix.empty() || prefix.back() != '/') prefix += '/';
}

void Post(std::function<void()> job) { PostToMessageRunLoop(GetMessageRunLoop(), std::move(job), false); }

}  // namespace

int MainController::CheckBasePaths(const std::string& base_paths, BasePaths& out) {
  FilePath download_root;
  {
    MutexLock lock(mutex_);
    download_root = download_root_;
  }
  try {
    const nlohmann::json list = ParseJson(base_paths.empty() ? "[]" : base_paths);
    if (!list.is_array()) return BASE_PATHS_INVALID;
    BasePaths paths;
    for (const nlohmann::json& element : list) {
      const std::string path = element.get<std::string>();
      if (path.empty()) {
        QZLOG_ERROR("There is an empty path in base paths!");
        return BASE_PATHS_INVALID;
      }
      if (path.find('\0') != std::string::npos) return BASE_PATHS_INVALID;
      if (IsParentPath(download_root, FilePath(path))) return BASE_PATHS_INVALID;
      paths.insert(path);
    }
    out = std::move(paths);
    return 0;
  } catch (const std::exception& e) {
    QZLOG_ERROR("Can not parse base paths with because {}", e.what());
    return BASE_PATHS_INVALID;
  }
}

MainController::int64 MainController::Update(std::string version_id, std::string base_paths,
                                             std::string root_path, std::string download_url,
                                             std::string target_files) {
  if (GetSDKState() != SDK_STATE_READY) return SDK_NOT_READY;
  FilePath download_root;
  if (const int64 checked = CheckVersionIdAndReadRoot(version_id, download_root); checked != 0)
    return checked;
  BasePaths bases;
  if (const int checked = CheckBasePaths(base_paths, bases); checked != 0) return checked;
  if (root_path.empty()) return ROOT_PATH_INVALID;
  if (download_url.empty()) return DOWNLOAD_URL_EMPTY;
  nlohmann::json targets;
  try {
    targets = ParseJson(target_files);
  } catch (const std::exception& e) {
    QZLOG_ERROR("Can not parse update target files with {}.", e.what());
    return UPDATE_TARGETS_INVALID;
  }
  FilePath root;
  if (const int checked = CheckRootPath(root_path, true, download_root, &root); checked != 0) return checked;
  version_id += UPDATE_TASK_SUFFIX;
  EndWithSlash(download_url);
  return CreateUpdateTaskAndDownload(version_id, bases, root, download_url, download_url, targets, false);
}

MainController::int64 MainController::UpdateV2(std::string version_id, std::string base_paths,
                                               std::string root_path, std::string file_url_prefix,
                                               std::string patch_url_prefix, std::string total_files,
                                               std::string patch_info, int md5_mode, int interface_version) {
  QZLOG_INFO("Calling update interface version {}", interface_version);
  if (GetSDKState() != SDK_STATE_READY) return SDK_NOT_READY;
  FilePath download_root;
  if (const int64 checked = CheckVersionIdAndReadRoot(version_id, download_root); checked != 0)
    return checked;
  BasePaths bases;
  if (const int checked = CheckBasePaths(base_paths, bases); checked != 0) return checked;
  if (root_path.empty()) return ROOT_PATH_INVALID;
  if (patch_url_prefix.empty()) return PATCH_URL_PREFIX_EMPTY;
  if (file_url_prefix.empty()) return FILE_URL_PREFIX_EMPTY;
  if (total_files.empty()) total_files = "[]";
  if (patch_info.empty()) patch_info = EMPTY_PATCH_INFO;
  FilePath root;
  if (const int checked = CheckRootPath(root_path, true, download_root, &root); checked != 0) return checked;
  version_id += UPDATE_TASK_SUFFIX;
  EndWithSlash(patch_url_prefix);
  EndWithSlash(file_url_prefix);
  const nlohmann::json totals = nlohmann::json::parse(total_files, nullptr, false);
  if (totals.is_discarded()) {
    QZLOG_ERROR("Total files parse failed.");
    return TOTAL_FILES_INVALID;
  }
  const nlohmann::json patches = nlohmann::json::parse(patch_info, nullptr, false);
  if (patches.is_discarded()) {
    QZLOG_ERROR("Patch info parse failed.");
    return PATCH_INFO_INVALID;
  }
  return CreateUpdateV2TaskAndDownload(version_id, bases, root, patch_url_prefix, file_url_prefix, totals,
                                       patches, true, md5_mode, interface_version);
}

MainController::int64 MainController::CreateUpdateTaskAndDownload(
    const std::string& version_id, const BasePaths& base_paths, const FilePath& root_path,
    const std::string& patch_url_prefix, const std::string& file_url_prefix,
    const nlohmann::json& target_files, bool skip_target_check) {
  if (GetSDKState() != SDK_STATE_READY) return SDK_NOT_READY;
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
      return OverrideUpdateTask(version_id, {existing_id, download_root}, base_paths, patch_url_prefix,
                                file_url_prefix, target_files, skip_target_check);
    });
  }

  std::shared_ptr<Task> task = MakeNewTask(version_id, root_path, false, true, root_path, false, true);
  if (!task) return TASK_NOT_MADE;
  const int checked = task->CheckUpdateFiles(patch_url_prefix, file_url_prefix, target_files);
  if (checked != 0) return checked;
  if (const int folder = MakeTaskFolder(download_root, version_id); folder != 0) return folder;
  if (const int registered = RegisterTask(task, reservation, download_root); registered != 0)
    return registered;

  UpdatePlan plan{base_paths, target_files, patch_url_prefix, file_url_prefix, skip_target_check};
  // Strong task in the planning jobs here and below: the planning itself decides what a task stopped or
  // dropped meanwhile gets (it logs and leaves it).
  if (top) {
    // The planning reads whole files, so it always runs on the run loop, also when the top task
    // refuses the pause and the continuation runs here at once.
    top->Pause([this, task, plan] { Post([this, task, plan] { StartUpdateTaskAfterPause(task, plan); }); });
  } else {
    CancelTasksOverLimit();
    {
      MutexLock lock(mutex_);
      UpdateConfig();
    }
    Post([this, task, plan = std::move(plan)] { StartUpdateTask(task, plan); });
  }
  return task->GetTaskId();
}

MainController::int64 MainController::CreateUpdateV2TaskAndDownload(
    const std::string& version_id, const BasePaths& base_paths, const FilePath& root_path,
    const std::string& patch_url_prefix, const std::string& file_url_prefix,
    const nlohmann::json& total_files, const nlohmann::json& patch_info, bool skip_target_check, int md5_mode,
    int interface_version) {
  std::shared_ptr<Task> top;
  FilePath download_root;
  bool registered = false;
  int64 existing_id = 0;
  VersionReservation reservation;
  if (const int preempt =
          CheckPreemption(version_id, top, download_root, registered, existing_id, reservation);
      preempt != 0)
    return preempt;

  const int md5_check_mode = md5_mode == MD5_MODE_VERIFY_WHOLE_FILES ? 1 : 0;
  nlohmann::json target_files;
  const int checked = Task::CheckUpdateFilesV2(file_url_prefix, patch_url_prefix, total_files, patch_info,
                                               target_files, interface_version);
  if (checked != 0) return checked;

  if (registered) {
    return MergeIntoRegisteredTask(version_id, existing_id, [&] {
      return OverrideUpdateTaskV2(version_id, {existing_id, download_root}, base_paths, patch_url_prefix,
                                  file_url_prefix, target_files, skip_target_check, md5_check_mode);
    });
  }

  std::shared_ptr<Task> task = MakeNewTask(version_id, root_path, false, true, root_path, false, true);
  if (!task) return TASK_NOT_MADE;
  task->SetCheckMd5Mode(md5_check_mode);
  if (const int folder = MakeTaskFolder(download_root, version_id); folder != 0) return folder;
  if (const int registered = RegisterTask(task, reservation, download_root); registered != 0)
    return registered;

  UpdatePlan plan{base_paths, std::move(target_files), patch_url_prefix, file_url_prefix, skip_target_check};
  if (top) {
    top->Pause([this, task, plan] { Post([this, task, plan] { StartUpdateV2TaskAfterPause(task, plan); }); });
  } else {
    CancelTasksOverLimit();
    Post([this, task, plan = std::move(plan)] { StartUpdateV2Task(task, plan); });
  }
  return task->GetTaskId();
}

MainController::int64 MainController::OverrideUpdateTask(const std::string& version_id, const SeenTask& seen,
                                                         const BasePaths& base_paths,
                                                         const std::string& patch_url_prefix,
                                                         const std::string& file_url_prefix,
                                                         const nlohmann::json& target_files,
                                                         bool skip_target_check) {
  MutexLock lock(mutex_);
  std::shared_ptr<Task> task = FindTaskToOverride(version_id, seen);
  if (!task) return FOLDER_NOT_CREATED;
  if (!task->IsPausedOrFakeCanceled()) return TASK_NOT_OPERABLE;
  // Validated on a task of its own: a description that fails by an exception marks the task it is
  // checked on as Canceling, and a refused request must leave the registered task resumable.
  auto scratch = std::make_shared<Task>(version_id, task->GetRootPath(), false, true, task->GetRootPath(),
                                        false, true, nullptr);
  const int checked = scratch->CheckUpdateFiles(patch_url_prefix, file_url_prefix, target_files);
  if (checked != 0) {
    QZLOG_ERROR("Merge task failed with {}.", checked);
    return checked;
  }
  UpdatePlan plan{base_paths, target_files, patch_url_prefix, file_url_prefix, skip_target_check};
  Post([this, task, plan = std::move(plan)] { RestartOverriddenUpdateTask(task, plan); });
  return seen.task_id;
}

MainController::int64 MainController::OverrideUpdateTaskV2(
    const std::string& version_id, const SeenTask& seen, const BasePaths& base_paths,
    const std::string& patch_url_prefix, const std::string& file_url_prefix,
    const nlohmann::json& target_files, bool skip_target_check, const int& md5_check_mode) {
  MutexLock lock(mutex_);
  std::shared_ptr<Task> task = FindTaskToOverride(version_id, seen);
  if (!task) return FOLDER_NOT_CREATED;
  if (!task->IsPausedOrFakeCanceled()) return TASK_NOT_OPERABLE;
  UpdatePlan plan{base_paths, target_files, patch_url_prefix, file_url_prefix, skip_target_check};
  const int mode = md5_check_mode;
  Post([this, task, plan = std::move(plan), mode] { ResumeOverriddenUpdateTaskV2(task, plan, mode); });
  return seen.task_id;
}

// ---- planning jobs (run loop) ----

void MainController::StartUpdateTaskAfterPause(const std::shared_ptr<Task>& task, const UpdatePlan& plan) {
  CancelTasksOverLimit();
  PlanAndStartNewUpdateTask(task, plan);
}

void MainController::StartUpdateTask(const std::shared_ptr<Task>& task, const UpdatePlan& plan) {
  PlanAndStartNewUpdateTask(task, plan);
}

void MainController::StartUpdateV2TaskAfterPause(const std::shared_ptr<Task>& task, const UpdatePlan& plan) {
  CancelTasksOverLimit();
  PlanAndStartNewUpdateTask(task, plan);
}

void MainController::StartUpdateV2Task(const std::shared_ptr<Task>& task, const UpdatePlan& plan) {
  PlanAndStartNewUpdateTask(task, plan);
}

void MainController::RestartOverriddenUpdateTask(const std::shared_ptr<Task>& task, const UpdatePlan& plan) {
  if (!PlanOverriddenUpdateTask(task, plan, true)) return;
  SaveAndResumeMergedTask(task);
}

void MainController::ResumeOverriddenUpdateTaskV2(const std::shared_ptr<Task>& task, const UpdatePlan& plan,
                                                  int md5_check_mode) {
  if (!PlanOverriddenUpdateTask(task, plan, false)) return;
  task->SetCheckMd5Mode(md5_check_mode);
  SaveAndResumeMergedTask(task);
}

void MainController::SaveAndResumeMergedTask(const std::shared_ptr<Task>& task) {
  // The resume rewrites the task's update time, which the registry orders by under the mutex.
  MutexLock lock(mutex_);
  UpdateConfig();
  task->Resume();
}

void MainController::PlanAndStartNewUpdateTask(const std::shared_ptr<Task>& task, const UpdatePlan& plan) {
  // A new task waits here Downloading with event code 107. A host that paused it meanwhile has stopped
  // this run: it is planned and saved, so that a later resume fetches the right files, but not started;
  // a task that is being cancelled or is gone is left alone.
  const TaskStatePair state = task->GetStateHolder().Get();
  const int status = state.status;
  const bool start = status == TASK_STATUS_DOWNLOADING && state.event_code == TASK_EVENT_CREATED;
  if (!start && status != TASK_STATUS_PAUSING && status != TASK_STATUS_PAUSED) {
    QZLOG_WARN("Update task {} was stopped before its plan, not planned", task->GetVersionId());
    return;
  }
  FilePath download_root;
  if (!ReadRootOfRegisteredTask(task, download_root)) return;
  if (!task->ParseUpdateFiles(plan.base_paths, plan.target_files, download_root, plan.patch_url_prefix,
                              plan.file_url_prefix, plan.skip_target_check, true)) {
    // The plan failed: the task is error-paused with event code 209, nothing is fetched.
    return;
  }
  if (!start) {
    QZLOG_INFO("Update task {} was paused before its plan, planned but not started", task->GetVersionId());
    MutexLock lock(mutex_);
    UpdateConfig();
    return;
  }
  SaveAndStartDownload(task);
}

bool MainController::PlanOverriddenUpdateTask(const std::shared_ptr<Task>& task, const UpdatePlan& plan,
                                              bool mark_present_targets) {
  // The host may have resumed or cancelled the task since the merge was accepted; planning it then
  // would replace the files under a running stage.
  if (!task->IsPausedOrFakeCanceled()) {
    QZLOG_WARN("Update task {} is no longer paused, merge not applied", task->GetVersionId());
    return false;
  }
  FilePath download_root;
  if (!ReadRootOfRegisteredTask(task, download_root)) return false;
  return task->ParseUpdateFiles(plan.base_paths, plan.target_files, download_root, plan.patch_url_prefix,
                                plan.file_url_prefix, plan.skip_target_check, mark_present_targets);
}

bool MainController::ReadRootOfRegisteredTask(const std::shared_ptr<Task>& task, FilePath& root) {
  MutexLock lock(mutex_);
  auto it = task_registry_.task_map_.find(task->GetTaskId());
  if (it == task_registry_.task_map_.end() || it->second != task || root_changes_ > 0) {
    QZLOG_WARN("Update task {} left the registry before its plan, not planned", task->GetVersionId());
    return false;
  }
  root = download_root_;
  return true;
}

}  // namespace QZDL
