#pragma once
// What the task-creating operations of MainController share: the creation of the task folder before a
// task is registered. Their result codes live in common/result_codes.h, the suffixes of the task kinds in
// task/task_folder_suffix.h and the path rules in task/path_rules.h. Stateless; any thread.

#include <string>

#include "common/result_codes.h"
#include "common/utils.h"
#include "task/path_rules.h"
#include "task/task_folder_suffix.h"

namespace QZDL {

// Creates the task folder root / version_id with its missing parents: 0, or -106 (logged) when it cannot
// be made or something else has its name.
int CreateVersionFolder(const FilePath& root, const std::string& version_id);

// Whether the task folder root / version_id is a folder now; false on any file-system error.
bool TaskFolderExists(const FilePath& root, const std::string& version_id);

}  // namespace QZDL
