// The folder patch list. It is built with the patch-task issue; until then a folder list merged into a
// task is refused as unreadable and the task is left as it was.

#include "common/logger.h"
#include "task/task.h"

namespace QZDL {

int Task::MergeFolders(const std::string& /*download_folders*/, const FilePath& /*download_root*/) {
  QZLOG_ERROR("Can not merge a folder list into {} yet", version_id_);
  return FOLDER_LIST_INVALID;
}

}  // namespace QZDL
