// The two patch jobs on the worker thread: a single file patched into a new file, and a folder patched
// into a temporary folder whose entries are then copied over the old folder.

#include <cstddef>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "common/logger.h"
#include "common/thread_pool.h"
#include "common/utils.h"
#include "decompress/decompress_controller.h"
#include "hdiff/hpatch.h"
#include "platform/platform.h"

namespace QZDL {

namespace {

namespace fs = std::filesystem;

// Single-file patch: stream the old file through a 4 MiB cache; VCDIFF data checked and kept in memory.
constexpr bool FILE_LOAD_OLD_WHOLE = false;
constexpr size_t FILE_PATCH_CACHE_SIZE = 4194304;
constexpr bool VCDIFF_CHECKSUM = true;
constexpr bool VCDIFF_IN_MEMORY = true;
// Folder patch: no cache, at most five files open, every check on.
constexpr bool FOLDER_LOAD_OLD_WHOLE = false;
constexpr size_t FOLDER_PATCH_CACHE_SIZE = 0;
constexpr size_t FOLDER_MAX_OPEN_FILES = 5;
// The whole patch file, from its start.
constexpr uint64_t DIFF_OFFSET = 0;
constexpr uint64_t DIFF_SIZE = 0;

constexpr const char* PATCH_FAILED_WITH = "Patch failed with ";

bool IsNoSpace(const std::error_code& ec) {
  return ec == std::errc::no_space_on_device ||
         ((ec.category() == std::generic_category() || ec.category() == std::system_category()) &&
          platform::IsDiskFullError(ec.value()));
}

}  // namespace

bool DecompressController::PatchFile(const FilePath& old_file, const FilePath& patch_file,
                                     const FilePath& new_file, DecompressCallback callback) {
  return Admit([] { QZLOG_INFO(REFUSED_WAITING); },
               [&] {
                 QZLOG_INFO("Start patch file {} with {} and the production is {}", old_file.ToUtf8(),
                            patch_file.ToUtf8(), new_file.ToUtf8());
                 decompress_pool_->enqueue(PatchFileJob{FilePath(old_file), FilePath(patch_file),
                                                        FilePath(new_file), std::move(callback)});
               });
}

bool DecompressController::PatchFolder(const FilePath& old_folder, const FilePath& patch_file,
                                       const FilePath& temp_folder, DecompressCallback callback,
                                       PatchProgressCallback progress) {
  return Admit([] { QZLOG_ERROR(REFUSED_ERROR); },
               [&] {
                 QZLOG_DEBUG("Start patch file {} with {} and the production is {}", old_folder.ToUtf8(),
                             patch_file.ToUtf8(), temp_folder.ToUtf8());
                 decompress_pool_->enqueue(PatchFolderJob{FilePath(old_folder), FilePath(patch_file),
                                                          FilePath(temp_folder), std::move(callback),
                                                          std::move(progress)});
               });
}

void DecompressController::PatchFileJob::operator()() const {
  JobScope scope;
  Report report;
  try {
    const int result =
        hdiff::hpatch(old_file.ToUtf8(), patch_file.ToUtf8(), new_file.ToUtf8(), FILE_LOAD_OLD_WHOLE,
                      FILE_PATCH_CACHE_SIZE, DIFF_OFFSET, DIFF_SIZE, VCDIFF_CHECKSUM, VCDIFF_IN_MEMORY);
    if (result == 0) {
      QZLOG_INFO("Patched successfully! {}", new_file.ToUtf8());
      report = Report{DECOMPRESS_OK, true, ""};
    } else {
      std::string message = PATCH_FAILED_WITH + std::to_string(result);
      QZLOG_ERROR(message);
      report = Report{PATCH_FAILED, true, message};
    }
  } catch (const std::exception& e) {
    // An admitted job always reports, so the task never waits for a patch that died.
    QZLOG_ERROR("Patch exception {}", e.what());
    report = Report{PATCH_FAILED, true, "Patch failed with exception"};
  }
  scope.End();
  if (callback) callback(report.kind, report.remove_source, report.message);
}

void DecompressController::PatchFolderJob::operator()() const {
  JobScope scope;
  Report report;
  if (PrepareTempFolder(report)) PatchAndCopy(report);
  scope.End();
  if (callback) callback(report.kind, report.remove_source, report.message);
}

// An empty temporary folder, and both inputs there.
bool DecompressController::PatchFolderJob::PrepareTempFolder(Report& report) const {
  try {
    const fs::path temp = temp_folder.ToLongPath();
    if (fs::exists(temp)) fs::remove_all(temp);
    fs::create_directory(temp);
    if (!fs::exists(old_folder.ToLongPath()) || !fs::exists(patch_file.ToLongPath())) {
      QZLOG_ERROR("Old path or patch file not existed");
      report = Report{PATCH_FAILED, false, "ROld path or patch file not existed"};
      return false;
    }
    return true;
  } catch (const std::exception& e) {
    QZLOG_ERROR("IO operation failed with {}", e.what());
    report = Report{PATCH_FAILED, false, "Remove existed temp folder failed or file operation failed"};
    return false;
  }
}

// The old folder is only read until the new tree is whole in the temporary folder.
void DecompressController::PatchFolderJob::PatchAndCopy(Report& report) const {
  try {
    if (PatchIntoTempFolder(report)) CopyOverOldFolder(report);
  } catch (const std::exception& e) {
    QZLOG_ERROR("Patch exception {}", e.what());
    report = Report{PATCH_FAILED, false, "Patch failed with exception"};
  }
}

bool DecompressController::PatchFolderJob::PatchIntoTempFolder(Report& report) const {
  const hdiff::CheckSumSet checksum_set{nullptr, true, true, true, true};
  const int result = hdiff::hpatch_dir(old_folder.ToUtf8(), patch_file.ToUtf8(), temp_folder.ToUtf8(),
                                       FOLDER_LOAD_OLD_WHOLE, FOLDER_PATCH_CACHE_SIZE, FOLDER_MAX_OPEN_FILES,
                                       checksum_set, nullptr, DIFF_OFFSET, DIFF_SIZE);
  if (result != 0) {
    QZLOG_ERROR("Patch failed with {}", result);
    report = Report{PATCH_FAILED, false, PATCH_FAILED_WITH + std::to_string(result)};
    return false;
  }
  QZLOG_DEBUG("Patched successfully! {}", temp_folder.ToUtf8());
  return true;
}

// Each top-level entry of the new tree is copied over the old folder, then removed from the temporary one.
void DecompressController::PatchFolderJob::CopyOverOldFolder(Report& report) const {
  const fs::path temp = temp_folder.ToLongPath();
  const fs::path old = old_folder.ToLongPath();
  std::vector<fs::path> entries;
  for (const fs::directory_entry& entry : fs::directory_iterator(temp)) entries.push_back(entry.path());
  const size_t total = entries.size();
  size_t copied = 0;
  for (const fs::path& entry : entries) {
    std::error_code ec;
    fs::copy(entry, old / entry.filename(),
             fs::copy_options::overwrite_existing | fs::copy_options::recursive, ec);
    if (ec) {
      const bool no_space = IsNoSpace(ec);
      if (no_space) QZLOG_ERROR("Patch copy failed because of not enough space");
      QZLOG_ERROR("Patch copy failed because of {} {}", ec.value(), ec.message());
      report = Report{no_space ? DISK_FULL : MOVE_FILE_FAILED, false,
                      "Patch copy failed with " + std::to_string(ec.value())};
      return;
    }
    fs::remove(entry, ec);  // a folder goes only when it is empty; a failure is ignored
    ++copied;
    if (progress) progress(static_cast<float>(copied) / static_cast<float>(total));
  }
  report = Report{DECOMPRESS_OK, false, ""};
}

}  // namespace QZDL
