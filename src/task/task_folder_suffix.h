#pragma once
// The suffixes the controller appends to a host's version id, one per kind of task, so that one version
// can have a file download, a folder patch and an update task at once, each in a folder of its own in
// the download root (the version id with its suffix names both the task and that folder).

namespace QZDL {

inline constexpr const char* FILE_TASK_SUFFIX = "_file";
inline constexpr const char* FOLDER_TASK_SUFFIX = "_folder";
inline constexpr const char* UPDATE_TASK_SUFFIX = "_update";

}  // namespace QZDL
