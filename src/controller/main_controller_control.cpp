// MainController: task control and the per-id queries. Tasks cannot be registered in this build yet, so
// every id is unknown: the per-id operations answer -100 and the task information is the fixed
// unknown-task text.

#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "common/logger.h"
#include "controller/main_controller.h"
#include "task/task.h"

namespace QZDL {

namespace {

constexpr int TASK_NOT_FOUND = -100;

}  // namespace

int MainController::PauseTask(int64 /*task_id*/) { return TASK_NOT_FOUND; }

int MainController::ResumeTask(int64 /*task_id*/) { return TASK_NOT_FOUND; }

int MainController::CancelTask(int64 /*task_id*/, bool /*clean*/) { return TASK_NOT_FOUND; }

int MainController::CompleteTask(int64 /*task_id*/) {
  QZLOG_ERROR("Should not run here");
  return TASK_NOT_FOUND;
}

int MainController::ClearAllTasks() {
  QZLOG_INFO("Clear All Tasks");
  std::shared_ptr<Task> top;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    top = task_registry_.GetTopTask();
  }
  // Run-loop jobs take the mutex, so the wait for the stop happens without it.
  if (top) top->StopAndWait();
  std::lock_guard<std::mutex> lock(mutex_);
  task_registry_.version_map_ = {};
  task_registry_.task_map_ = {};
  try {
    std::filesystem::remove_all(download_root_.ToLongPath());
  } catch (const std::exception& e) {
    QZLOG_ERROR("remove all files failed {}", e.what());
  }
  return 0;
}

int MainController::GetTaskState(int64 /*task_id*/) { return TASK_NOT_FOUND; }

std::string MainController::GetTaskInfo(int64 /*task_id*/) { return UnknownTaskInfo(); }

std::string MainController::UnknownTaskInfo() const {
  int state = GetSDKState() == SDK_STATE_READY ? TASK_NOT_FOUND : -300;
  return nlohmann::json{{"code", 0}, {"fileId", 0}, {"state", state}}.dump();
}

MainController::int64 MainController::GetTaskDownloadSpeed(int64 /*task_id*/) { return TASK_NOT_FOUND; }

MainController::int64 MainController::GetDownloadedSize(int64 /*task_id*/) { return TASK_NOT_FOUND; }

MainController::int64 MainController::GetTotalDownloadSize(int64 /*task_id*/) { return TASK_NOT_FOUND; }

int MainController::GetDecompressProgress(int64 /*task_id*/) { return TASK_NOT_FOUND; }

}  // namespace QZDL
