// The unpack stage and completion. They are built with issue 8 ("The main road"); until then a task stops
// after its download stage, and these operations and observer slots, which no job can reach yet, do
// nothing or refuse.

#include "task/task.h"

namespace QZDL {

void Task::StartUnzipOrMove() {}

void Task::HandleNextFileDecompress() {}

void Task::SetTaskDecompressed() {}

int Task::Complete() { return COMPLETE_REFUSED; }

int Task::GetDecompressProgress() { return NOT_DECOMPRESSING_PROGRESS; }

void Task::OnDecompressedSize(int64_t /*bytes*/) {}

void Task::OnFileDecompressError(FilePtr /*file*/, DecompressErr /*error*/, const std::string& /*message*/) {}

void Task::OnFileDecompressComplete(FilePtr /*file*/) {}

}  // namespace QZDL
