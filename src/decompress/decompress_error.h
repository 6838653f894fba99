#pragma once
// The outcome of an unpacking, patching or moving job, which every completion callback carries. The
// jobs (decompress/) make it, the file (download/qz_file.cpp) and the task (task/task_unpack.cpp) react
// to it; the values are fixed (the task maps them to its event codes). No dependencies, so that every
// subsystem may include it.

namespace QZDL {

enum DecompressErr : int {
  DECOMPRESS_OK = 0,
  DISK_FULL = 1,
  OPEN_ZIP_FAILED = 2,
  OPEN_ENTRY_FAILED = 3,
  ITERATE_ZIP_FAILED = 4,
  CLOSE_ENTRY_FAILED = 6,
  WRITE_FILE_FAILED = 7,
  ENTRY_INFO_FAILED = 8,
  READ_ENTRY_FAILED = 9,
  MOVE_FILE_FAILED = 10,
  PATCH_FAILED = 11,
  USER_CANCEL = 12,
  PATCH_CHECK_FAILED = 13,
  FILESYSTEM_EXCEPTION = 14,
};

}  // namespace QZDL
