// MainController: the cleanup of useless files. The request is checked on the host thread and turned
// into a keep map (folder -> kept files); the removal runs later as one job on the run loop.

#include <exception>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <system_error>
#include <unordered_set>

#include "common/logger.h"
#include "common/message_run_loop.h"
#include "common/utils.h"
#include "controller/main_controller.h"
#include "platform/platform.h"
#include "task/task.h"

namespace QZDL {

namespace fs = std::filesystem;

namespace {

constexpr int ROOT_PATH_INVALID = -112;
constexpr int KEEP_LIST_INVALID = -116;
constexpr int CLEANUP_STATE_NOT_MATCH = -210;
constexpr int TASK_EVENT_DECOMPRESSED_CODE = 105;
constexpr int TASK_EVENT_STOPPED_CODE = 106;

// The text a listed entry and a kept file are compared by: the same file gives the same text however
// its path was written in the keep-list.
std::string ComparablePath(const fs::path& path) { return path.lexically_normal().string(); }

}  // namespace

int MainController::RemoveUselessFiles(std::string root_path, std::string keep_list) {
  if (root_path.empty()) {
    QZLOG_ERROR("Root path empty.");
    return ROOT_PATH_INVALID;
  }
  FilePath root;
  try {
    root = FilePath(root_path);
  } catch (const std::exception& e) {
    QZLOG_ERROR("Root path is not a directory or access failed. path={}, ec={} {}", root_path,
                static_cast<int>(std::errc::illegal_byte_sequence),
                platform::ErrorText(static_cast<int>(std::errc::illegal_byte_sequence)));
    return ROOT_PATH_INVALID;
  }
  const fs::path root_long = root.ToLongPath();
  std::error_code ec;
  fs::file_status root_status = fs::status(root_long, ec);
  if (ec || !fs::is_directory(root_status)) {
    int code = ec ? ec.value() : 0;
    QZLOG_ERROR("Root path is not a directory or access failed. path={}, ec={} {}", root.ToUtf8(), code,
                platform::ErrorText(code));
    return ROOT_PATH_INVALID;
  }
  if (root_long.relative_path().empty()) {
    QZLOG_ERROR("Can not set disk name as root path.");
    return ROOT_PATH_INVALID;
  }
  {
    MutexLock lock(mutex_);
    if (!download_root_.empty() && IsParentPath(download_root_, root)) return ROOT_PATH_INVALID;
  }
  if (keep_list.empty()) {
    QZLOG_ERROR("Files list empty");
    return KEEP_LIST_INVALID;
  }
  QZLOG_INFO("Start RemoveUselessFiles folder");
  {
    MutexLock lock(mutex_);
    std::shared_ptr<Task> top = task_registry_.GetTopTask();
    if (top) {
      int code = top->GetTaskState();
      if (code != TASK_EVENT_DECOMPRESSED_CODE && code != TASK_EVENT_STOPPED_CODE) {
        QZLOG_ERROR("Remove useless files state not match {}", code);
        return CLEANUP_STATE_NOT_MATCH;
      }
    }
  }

  KeepMap keep_map;
  try {
    nlohmann::json list = nlohmann::json::parse(keep_list);
    if (!list.is_array()) return KEEP_LIST_INVALID;
    for (const auto& element : list) {
      std::string path = element.at("path").get<std::string>();
      if (path.empty()) return KEEP_LIST_INVALID;
      FilePath folder = root / HostRelativePath(path);
      std::string key = folder.ToUtf8();
      if (keep_map.count(key) != 0) return KEEP_LIST_INVALID;
      const fs::path folder_long = folder.ToLongPath();
      if (!folder_long.is_absolute()) {
        QZLOG_ERROR("Folder path is not an absolute path. path={}", key);
        return KEEP_LIST_INVALID;
      }
      fs::file_status folder_status = fs::status(folder_long, ec);
      if (ec || !fs::is_directory(folder_status)) {
        int code = ec ? ec.value() : 0;
        QZLOG_ERROR("Folder path is not a directory or access failed. path={}, ec={} {}", key, code,
                    platform::ErrorText(code));
        return KEEP_LIST_INVALID;
      }
      auto files = element.find("files");
      if (files == element.end() || !files->is_array()) return KEEP_LIST_INVALID;
      auto kept = std::make_shared<std::unordered_set<std::string>>();
      for (const auto& entry : *files) {
        FilePath file = folder / HostRelativePath(entry.get<std::string>());
        const fs::path file_long = file.ToLongPath();
        if (!file_long.is_absolute()) {
          QZLOG_ERROR("File path is not an absolute path. path={}", file.ToUtf8());
          return KEEP_LIST_INVALID;
        }
        fs::file_status file_status = fs::status(file_long, ec);
        if (ec || fs::is_directory(file_status)) {
          int code = ec ? ec.value() : 0;
          QZLOG_ERROR("File path is a directory or access failed. path={}, ec={} {}", file.ToUtf8(), code,
                      platform::ErrorText(code));
          return KEEP_LIST_INVALID;
        }
        kept->insert(file.ToUtf8());
      }
      keep_map.emplace(std::move(key), std::move(kept));
    }
  } catch (const std::exception& e) {
    QZLOG_ERROR("Json failed with {}", e.what());
    return KEEP_LIST_INVALID;
  }

  PostToMessageRunLoop(
      GetMessageRunLoop(),
      [this, keep_map = std::move(keep_map)] {
        QZLOG_INFO("Start traverse folder");
        KeepFilesInFolders(keep_map);
        QZLOG_INFO("Finish traverse folder");
      },
      false);
  return 0;
}

void MainController::KeepFilesInFolders(const KeepMap& keep_map) {
  for (const auto& [folder_text, kept_files] : keep_map) {
    std::unordered_set<std::string> kept;
    for (const std::string& file : *kept_files) kept.insert(ComparablePath(FilePath(file).ToLongPath()));
    std::error_code ec;
    fs::directory_iterator listing(FilePath(folder_text).ToLongPath(), ec);
    if (ec) {
      // The folder was checked when the request was made; it may have gone since.
      QZLOG_ERROR("Can not list folder {} with {} {}", folder_text, ec.value(),
                  platform::ErrorText(ec.value()));
      continue;
    }
    for (; listing != fs::directory_iterator(); listing.increment(ec)) {
      const fs::path& entry = listing->path();
      if (kept.count(ComparablePath(entry)) != 0) continue;
      std::error_code remove_ec;
      fs::remove(entry, remove_ec);
      if (remove_ec) {
        QZLOG_ERROR("Remove file {} failed with {} {}", entry.filename().string(), remove_ec.value(),
                    platform::ErrorText(remove_ec.value()));
      }
    }
    if (ec) {
      QZLOG_ERROR("Can not list folder {} with {} {}", folder_text, ec.value(),
                  platform::ErrorText(ec.value()));
    }
  }
}

}  // namespace QZDL
