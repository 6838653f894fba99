// MainController: the settings the host may change after initialisation (download root, speed limit)
// and the log path request, which is always refused.

#include <exception>
#include <filesystem>
#include <mutex>
#include <string>

#include "common/logger.h"
#include "common/utils.h"
#include "controller/main_controller.h"

namespace QZDL {

int MainController::SetDownloadPath(const std::string& path) {
  if (path.empty()) return -106;
  FilePath root;
  try {
    root = FilePath(path);
    if (!std::filesystem::exists(root.ToLongPath())) return -106;
  } catch (const std::exception& e) {
    QZLOG_ERROR("Check existance of download path failed with {}", e.what());
    return -106;
  }

  std::lock_guard<std::mutex> lock(mutex_);
  download_root_ = root;
  return 0;
}

bool MainController::SetLogPath(const std::string& /*path*/) {
  // The log file's place is fixed beside the library.
  QZLOG_WARN("Can not set log path after logger inited.");
  return false;
}

int MainController::SetSpeedLimit(int64 /*bytes_per_second*/) {
  if (sdk_state_.load() != SDK_STATE_READY) return -300;
  return -300;
}

}  // namespace QZDL
