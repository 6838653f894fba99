#include "controller/task_creation.h"

#include <exception>
#include <filesystem>
#include <system_error>

#include "common/logger.h"

namespace QZDL {

bool VersionIdStaysInRoot(const std::string& version_id, const FilePath& root) {
  if (version_id == "." || version_id == "..") return false;
  if (version_id.find_first_of("/\\") != std::string::npos) return false;
  try {
    const FilePath name(version_id);
    const std::filesystem::path native(name.native());
    if (native.is_absolute() || native.has_root_name() || native.has_root_directory()) return false;
    for (const char* suffix : {FILE_TASK_SUFFIX, FOLDER_TASK_SUFFIX, UPDATE_TASK_SUFFIX}) {
      const FilePath folder = root / FilePath(version_id + suffix);
      if (folder == root || !IsParentPath(root, folder)) return false;
    }
    return true;
  } catch (const std::exception&) {
    // Text that is not UTF-8 cannot name a folder.
    return false;
  }
}

bool ToFilePath(const std::string& text, FilePath& path) {
  try {
    path = FilePath(text);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

int CreateVersionFolder(const FilePath& root, const std::string& version_id) {
  try {
    const std::filesystem::path folder = (root / FilePath(version_id)).ToLongPath();
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    // A file of the folder's name makes no error here on every library, so the result is checked.
    if (!error && !std::filesystem::is_directory(folder, error) && !error) {
      error = std::make_error_code(std::errc::not_a_directory);
    }
    if (error) {
      QZLOG_ERROR("Create version folder failed! reason: {}", error.message());
      return static_cast<int>(FOLDER_NOT_CREATED);
    }
    return 0;
  } catch (const std::exception& e) {
    QZLOG_ERROR("Create version folder failed! reason: {}", e.what());
    return static_cast<int>(FOLDER_NOT_CREATED);
  }
}

}  // namespace QZDL
