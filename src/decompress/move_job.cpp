// The move or copy job: puts a downloaded file into its destination on the worker thread, accepting an
// identical file that it cannot replace.

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "common/logger.h"
#include "common/utils.h"
#include "decompress/decompress_controller.h"
#include "platform/platform.h"

namespace QZDL {

namespace {

namespace fs = std::filesystem;

constexpr const char* MOVE_FILE_ERROR = "Move file error";
constexpr const char* REMOVE_FAILED_OTHER_FILE = "Remove failed and can not find same file at destination ";

}  // namespace

bool DecompressController::OnlyMoveJob::operator()() const {
  JobScope scope;
  Report report;

  auto run = [&]() -> bool {
    const fs::path destination_path = destination.ToLongPath();
    const fs::path parent = destination_path.parent_path();
    try {
      if (!parent.empty() && !fs::exists(parent)) fs::create_directories(parent);
    } catch (const fs::filesystem_error& e) {
      QZLOG_ERROR("Create directories failed {}", e.what());
      report = Report{WRITE_FILE_FAILED, false, std::string("Create directories failed ") + e.what()};
      return false;
    }

    std::error_code ec;
    if (is_move) {
      // A destination that is a link the user made stays a link: the file behind it is replaced.
      const fs::path replaced = FollowLastLinks(destination_path);
      fs::remove(replaced, ec);  // a destination that does not exist counts as removed
      if (ec) {
        QZLOG_ERROR("File {} move error, ec: {}", source.ToUtf8(), ec.message());
        std::error_code status_error;
        fs::file_status status = fs::status(destination_path, status_error);
        if (!status_error && fs::exists(status) && !md5.empty()) {
          std::string real = GetFileMD5(destination);
          ToLower(real);
          if (real == md5) {
            QZLOG_WARN("Remove failed but find same file at destination {}.", destination.ToUtf8());
            report = Report{DECOMPRESS_OK, false, ""};
            return true;
          }
          QZLOG_ERROR("Remove failed and can not find same file at destination {}. expected {} , real {}",
                      destination.ToUtf8(), md5, real);
          report = Report{MOVE_FILE_FAILED, false, REMOVE_FAILED_OTHER_FILE + destination.ToUtf8()};
          return false;
        }
        report = Report{MOVE_FILE_FAILED, false, MOVE_FILE_ERROR};
        return false;
      }
      if (platform::MoveFileReplace(source.ToLongPath(), replaced, ec)) {
        report = Report{DECOMPRESS_OK, false, ""};
        return true;
      }
    } else {
      // The copy writes through links the user made, for the destination and every folder in it.
      fs::copy(source.ToLongPath(), destination_path,
               fs::copy_options::overwrite_existing | fs::copy_options::recursive, ec);
      if (!ec) {
        report = Report{DECOMPRESS_OK, false, ""};
        return true;
      }
    }

    // The move or copy failed: only a volume with no byte left counts as full.
    std::optional<uint64_t> free_space = platform::FreeSpace(parent.empty() ? fs::path(".") : parent);
    QZLOG_ERROR("File {} move error, ec: {}", source.ToUtf8(), ec.message());
    report = Report{free_space && *free_space == 0 ? DISK_FULL : WRITE_FILE_FAILED, false, MOVE_FILE_ERROR};
    return false;
  };

  bool result = false;
  try {
    result = run();
  } catch (const std::exception& e) {
    // An admitted job always reports, so the task never waits for a move that died.
    QZLOG_ERROR("File {} move error, ec: {}", source.ToUtf8(), e.what());
    report = Report{WRITE_FILE_FAILED, false, MOVE_FILE_ERROR};
    result = false;
  }
  scope.End();
  if (callback) callback(report.kind, report.remove_source, report.message);
  return result;
}

}  // namespace QZDL
