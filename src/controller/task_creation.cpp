#include "controller/task_creation.h"

#include <exception>
#include <filesystem>
#include <system_error>

#include "common/logger.h"

namespace QZDL {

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
      return FOLDER_NOT_CREATED;
    }
    return 0;
  } catch (const std::exception& e) {
    QZLOG_ERROR("Create version folder failed! reason: {}", e.what());
    return FOLDER_NOT_CREATED;
  }
}

bool TaskFolderExists(const FilePath& root, const std::string& version_id) {
  try {
    std::error_code error;
    return std::filesystem::is_directory((root / FilePath(version_id)).ToLongPath(), error);
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace QZDL
