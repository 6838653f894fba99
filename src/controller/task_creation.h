#pragma once
// What the task-creating operations of MainController share: their result codes, the rule that a version
// id names a folder directly inside the download root, host path texts that must be valid UTF-8, and the
// creation of the task folder before a task is registered. Stateless; any thread.

#include <cstdint>
#include <string>

#include "common/utils.h"

namespace QZDL {

// Results of the task-creating operations.
inline constexpr int64_t TASK_NOT_MADE = -1;
inline constexpr int64_t TASK_NOT_FOUND = -100;
inline constexpr int64_t VERSION_ID_INVALID = -105;
inline constexpr int64_t FOLDER_NOT_CREATED = -106;
inline constexpr int64_t ROOT_PATH_INVALID = -112;
inline constexpr int64_t SDK_NOT_READY = -300;

// The suffixes of the three kinds of task.
inline constexpr const char* FILE_TASK_SUFFIX = "_file";
inline constexpr const char* FOLDER_TASK_SUFFIX = "_folder";
inline constexpr const char* UPDATE_TASK_SUFFIX = "_update";

// Whether the task folder of this host version id (with any kind's suffix) lies directly inside the
// root. A clean cancel deletes that folder, so an id that names a path elsewhere ("..", a separator,
// an absolute path) must never become a task.
bool VersionIdStaysInRoot(const std::string& version_id, const FilePath& root);

// Host text as a path; false when it is not valid UTF-8.
bool ToFilePath(const std::string& text, FilePath& path);

// Creates the task folder root / version_id with its missing parents: 0, or -106 (logged) when it cannot
// be made or something else has its name.
int CreateVersionFolder(const FilePath& root, const std::string& version_id);

}  // namespace QZDL
