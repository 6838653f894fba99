// MainController: task creation. Tasks cannot be made in this build yet: a ready SDK answers every
// creation with -1, the code for a task object that could not be made.

#include <string>

#include "common/logger.h"
#include "controller/main_controller.h"

namespace QZDL {

namespace {

constexpr MainController::int64 TASK_NOT_MADE = -1;

}  // namespace

MainController::int64 MainController::DownloadFiles(std::string /*version_id*/,
                                                    std::string /*download_files*/,
                                                    std::string /*decompress_path*/, bool /*need_decompress*/,
                                                    bool /*use_patch*/, std::string /*root_path*/) {
  if (GetSDKState() != SDK_STATE_READY) return -300;
  return TASK_NOT_MADE;
}

MainController::int64 MainController::DownloadFolders(std::string /*version_id*/, std::string /*root_path*/,
                                                      std::string /*download_folders*/) {
  if (GetSDKState() != SDK_STATE_READY) return -300;
  return TASK_NOT_MADE;
}

MainController::int64 MainController::Update(std::string /*version_id*/, std::string /*base_paths*/,
                                             std::string /*root_path*/, std::string /*download_url*/,
                                             std::string /*target_files*/) {
  if (GetSDKState() != SDK_STATE_READY) return -300;
  return TASK_NOT_MADE;
}

MainController::int64 MainController::UpdateV2(std::string /*version_id*/, std::string /*base_paths*/,
                                               std::string /*root_path*/, std::string /*file_url_prefix*/,
                                               std::string /*patch_url_prefix*/, std::string /*total_files*/,
                                               std::string /*patch_info*/, int /*md5_mode*/,
                                               int interface_version) {
  QZLOG_INFO("Calling update interface version {}", interface_version);
  if (GetSDKState() != SDK_STATE_READY) return -300;
  return TASK_NOT_MADE;
}

}  // namespace QZDL
