// Merging a new file or folder list into the existing task of the same version. Host thread, inside the
// controller's mutex. The whole list is read and checked before the task changes at all; the merged
// files are installed by a posted job (MergeTaskInternal), once no job of the stopped run is at work.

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
  // The previous merge's files wait for the stopped run's jobs: this list would be merged into the map
  // they replace.
  if (merge_installing_.load()) return TASK_NOT_OPERABLE;

  // The list is read for these paths and flags; the task takes them only when the list is accepted, so
  // that a refused request leaves it (and what the store writes of it) exactly as it was.
  const MergeTarget target{decompress_path, need_decompress, use_patch,
                           root_path,       patch_folder,    TASK_EVENT_CREATED};
  return patch_folder ? MergeFolders(input, download_root, target) : MergeFiles(input, download_root, target);
}

Task::MergeTarget Task::CurrentMergeTarget() const {
  return {decompress_path_, need_decompress_, use_patch_, root_path_, patch_folder_, KEEP_EVENT_CODE};
}

void Task::AcceptMergeTarget(const MergeTarget& target) {
  decompress_path_ = target.decompress_path;
  need_decompress_ = target.need_decompress;
  use_patch_ = target.use_patch;
  patch_folder_ = target.patch_folder;
  root_path_ = target.root_path;
  if (target.event_code != KEEP_EVENT_CODE) state_holder_->SetEventCode(target.event_code);
}

}  // namespace QZDL
