// Merging a new file or folder list into the existing task of the same version. Host thread, inside the
// controller's mutex; the merged files are installed by a posted job (MergeTaskInternal).

#include "common/logger.h"
#include "task/task.h"

namespace QZDL {

int64_t Task::Override(const std::string& input, const FilePath& decompress_path,
                       const FilePath& download_root, bool need_decompress, bool use_patch,
                       const FilePath& root_path, bool patch_folder) {
  // Only a task that nothing works on may be re-targeted.
  const int status = state_holder_->GetStatusCode();
  if (status != TASK_STATUS_PAUSED && status != TASK_STATUS_FAKE_CANCELED) return TASK_NOT_OPERABLE;
  // A cleanly cancelled task looks FakeCanceled until its owner drops it: a merge accepted then would
  // vanish with it.
  if (clean_cancel_accepted_.load()) return TASK_NOT_OPERABLE;

  decompress_path_ = decompress_path;
  need_decompress_ = need_decompress;
  use_patch_ = use_patch;
  patch_folder_ = patch_folder;
  root_path_ = root_path;

  const int32_t kept_event_code = state_holder_->SetEventCode(TASK_EVENT_CREATED);
  const int result = patch_folder ? MergeFolders(input, download_root) : MergeFiles(input, download_root);
  if (result != 0) state_holder_->SetEventCode(kept_event_code);
  return result;
}

}  // namespace QZDL
