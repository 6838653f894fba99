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
  bool result = false;
  try {
    result = Run(report);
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

bool DecompressController::OnlyMoveJob::Run(Report& report) const {
  if (!MakeParentFolder(report)) return false;
  std::error_code ec;
  const std::optional<bool> ended = is_move ? MoveIntoPlace(report, ec) : CopyIntoPlace(report, ec);
  if (ended) return *ended;
  ReportPlacementFailure(report, ec);
  return false;
}

bool DecompressController::OnlyMoveJob::MakeParentFolder(Report& report) const {
  const fs::path parent = destination.ToLongPath().parent_path();
  try {
    if (!parent.empty() && !fs::exists(parent)) fs::create_directories(parent);
  } catch (const fs::filesystem_error& e) {
    QZLOG_ERROR("Create directories failed {}", e.what());
    report = Report{WRITE_FILE_FAILED, false, std::string("Create directories failed ") + e.what()};
    return false;
  }
  return true;
}

std::optional<bool> DecompressController::OnlyMoveJob::MoveIntoPlace(Report& report,
                                                                     std::error_code& ec) const {
  // With no source there is nothing to put in place: the destination (maybe the file a move installed
  // before) stays where removing it would leave nothing.
  if (!fs::exists(fs::symlink_status(source.ToLongPath(), ec))) {
    if (!ec) ec = std::make_error_code(std::errc::no_such_file_or_directory);
    return std::nullopt;
  }
  // A destination that is a link the user made stays a link: the file behind it is replaced.
  const fs::path replaced = FollowLastLinks(destination.ToLongPath());
  fs::remove(replaced, ec);  // a destination that does not exist counts as removed
  if (ec) {
    QZLOG_ERROR("File {} move error, ec: {}", source.ToUtf8(), ec.message());
    return AcceptSameDestination(report);
  }
  if (platform::MoveFileReplace(source.ToLongPath(), replaced, ec)) {
    report = Report{DECOMPRESS_OK, false, ""};
    return true;
  }
  return std::nullopt;
}

// The destination could not be removed: a file already there with the expected digest is as good as
// the moved one.
bool DecompressController::OnlyMoveJob::AcceptSameDestination(Report& report) const {
  std::error_code status_error;
  fs::file_status status = fs::status(destination.ToLongPath(), status_error);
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

std::optional<bool> DecompressController::OnlyMoveJob::CopyIntoPlace(Report& report,
                                                                     std::error_code& ec) const {
  // The copy writes through links the user made, for the destination and every folder in it.
  fs::copy(source.ToLongPath(), destination.ToLongPath(),
           fs::copy_options::overwrite_existing | fs::copy_options::recursive, ec);
  if (ec) return std::nullopt;
  report = Report{DECOMPRESS_OK, false, ""};
  return true;
}

// The move or copy failed: only a volume with no byte left counts as full.
void DecompressController::OnlyMoveJob::ReportPlacementFailure(Report& report,
                                                               const std::error_code& ec) const {
  const fs::path parent = destination.ToLongPath().parent_path();
  std::optional<uint64_t> free_space = platform::FreeSpace(parent.empty() ? fs::path(".") : parent);
  QZLOG_ERROR("File {} move error, ec: {}", source.ToUtf8(), ec.message());
  report = Report{free_space && *free_space == 0 ? DISK_FULL : WRITE_FILE_FAILED, false, MOVE_FILE_ERROR};
}

}  // namespace QZDL
