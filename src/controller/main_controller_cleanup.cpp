// MainController: the cleanup of useless files. The keep-list is not yet read in this build: a request
// with both texts given is refused as an invalid keep-list, and nothing is removed.

#include <string>

#include "common/logger.h"
#include "controller/main_controller.h"

namespace QZDL {

int MainController::RemoveUselessFiles(std::string root_path, std::string keep_list) {
  if (root_path.empty()) {
    QZLOG_ERROR("Root path empty.");
    return -112;
  }
  if (keep_list.empty()) {
    QZLOG_ERROR("Files list empty");
    return -116;
  }
  return -116;
}

void MainController::KeepFilesInFolders(const KeepMap& /*keep_map*/) {}

}  // namespace QZDL
