// MainController: the settings the host may change after initialisation (download root, speed limit)
// and the log path request, which is always refused.

#include <exception>
#include <filesystem>
#include <memory>
#include <string>

#include "common/logger.h"
#include "common/result_codes.h"
#include "common/utils.h"
#include "config/config_controller.h"
#include "controller/main_controller.h"
#include "download/http_downloader.h"
#include "task/task.h"

namespace QZDL {

int MainController::SetDownloadPath(const std::string& path) {
  if (path.empty()) return DOWNLOAD_PATH_INVALID;
  FilePath root;
  try {
    root = FilePath(path);
    if (!std::filesystem::exists(root.ToLongPath())) return DOWNLOAD_PATH_INVALID;
  } catch (const std::exception& e) {
    QZLOG_ERROR("Check existance of download path failed with {}", e.what());
    return DOWNLOAD_PATH_INVALID;
  }

  MutexLock lock(mutex_);
  const std::shared_ptr<Task> top = task_registry_.GetTopTask();
  if (top && top->IsActive()) {
    QZLOG_WARN("Top task is running. Can't set download path.");
    return DOWNLOAD_PATH_CHANGE_REFUSED;
  }
  // The old root's store keeps every task as it is now, with its files: the stops below empty them,
  // and no store write is posted until the new root's tasks are in place. Every write and folder removal
  // already queued for the old root has run before the new root's store is read, so that a task
  // finished just before never comes back.
  UpdateConfig();
  ++root_changes_;
  StopEveryTask();
  download_root_ = root;
  // Every task of the old root leaves the registry; the old root and its store stay on disk.
  task_registry_.version_map_ = {};
  task_registry_.task_map_ = {};
  clean_cancels_.clear();
  ConfigController::GetInstance()->Initialize(download_root_, task_registry_);
  --root_changes_;
  return 0;
}

bool MainController::SetLogPath(const std::string& /*path*/) {
  // The log file's place is fixed beside the library.
  QZLOG_WARN("Can not set log path after logger inited.");
  return false;
}

int MainController::SetSpeedLimit(int64 bytes_per_second) {
  // The downloader is not called while the SDK is not ready.
  if (sdk_state_.load() != SDK_STATE_READY) return SDK_NOT_READY;
  return HttpDownloader::GetInstance()->SetSpeedLimit(bytes_per_second) ? 0 : SDK_NOT_READY;
}

}  // namespace QZDL
