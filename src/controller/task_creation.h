#pragma once
// What the task-creating operations of MainController share: their result codes, the suffixes of the
// task kinds and the creation of the task folder before a task is registered (the path rules themselves
// live in task/path_rules.h). Stateless; any thread.

#include <cstdint>
#include <string>

#include "common/utils.h"
#include "task/path_rules.h"

namespace QZDL {

// Results of the task-creating operations.
inline constexpr int64_t TASK_NOT_MADE = -1;
inline constexpr int64_t TASK_NOT_FOUND = -100;
inline constexpr int64_t FOLDER_NOT_CREATED = -106;
inline constexpr int64_t SDK_NOT_READY = -300;

// The suffixes of the three kinds of task.
inline constexpr const char* FILE_TASK_SUFFIX = "_file";
inline constexpr const char* FOLDER_TASK_SUFFIX = "_folder";
inline constexpr const char* UPDATE_TASK_SUFFIX = "_update";

// Creates the task folder root / version_id with its missing parents: 0, or -106 (logged) when it cannot
// be made or something else has its name.
int CreateVersionFolder(const FilePath& root, const std::string& version_id);

}  // namespace QZDL
