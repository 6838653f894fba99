// The patch stage of tasks that patch. It is built with the patch-task issue; until then a patch task
// stops after its download stage and these observer slots, which no job can reach yet, do nothing.

#include "task/task.h"

namespace QZDL {

void Task::StartPatchingProgress() {}

void Task::HandleNextFilePatch() {}

bool Task::PatchFileWithType(const FilePtr& /*file*/) { return false; }

void Task::OnMd5Checked(bool /*ok*/, const FilePtr& /*file*/) {}

void Task::OnFilePatchComplete(FilePtr /*file*/) {}

void Task::OnFilePatchError(FilePtr /*file*/, DecompressErr /*error*/, const std::string& /*message*/) {}

}  // namespace QZDL
