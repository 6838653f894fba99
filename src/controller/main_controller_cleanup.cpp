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
#include "common/result_codes.h"
#include "common/utils.h"
#include "controller/main_controller.h"
#include "platform/platform.h"
#include "task/path_rules.h"
#include "task/task.h"

namespace QZDL {

namespace fs = std::filesystem;

namespace {

// The text a listed entry and a kept file are compared by: the same file gives the same text however
// its path was written in the keep-list.
std::string ComparablePath(const fs::path& path) { return path.lexically_normal().string(); }

// The first phase: the root path names a directory that is not a whole disk; 0 with it in root, or -112
// (logged).
int CheckCleanupRoot(const std::string& root_path, FilePath& root) {
  if (root_path.empty()) {
    QZLOG_ERROR("Root path empty.");
    return ROOT_PATH_INVALID;
  }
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
  return 0;
}

// The kept files of one listed folder: each an absolute path that exists and is no directory. 0 with
// them in kept, or -116 (logged).
int ReadKeptFiles(const FilePath& folder, const nlohmann::json& files,
                  std::unordered_set<std::string>& kept) {
  for (const auto& entry : files) {
    FilePath file = folder / HostRelativePath(entry.get<std::string>());
    const fs::path file_long = file.ToLongPath();
    if (!file_long.is_absolute()) {
      QZLOG_ERROR("File path is not an absolute path. path={}", file.ToUtf8());
      return KEEP_LIST_INVALID;
    }
    std::error_code ec;
    fs::file_status file_status = fs::status(file_long, ec);
    if (ec || fs::is_directory(file_status)) {
      int code = ec ? ec.value() : 0;
      QZLOG_ERROR("File path is a directory or access failed. path={}, ec={} {}", file.ToUtf8(), code,
                  platform::ErrorText(code));
      return KEEP_LIST_INVALID;
    }
    kept.insert(file.ToUtf8());
  }
  return 0;
}

// The folders of a keep-list so far, each as the file system resolves it: however an entry is written
// ("b", "./b", "b/", a link to b), two that name one folder would each remove what the other keeps.
using ListedFolders = std::unordered_set<std::string>;

// One element of the keep-list: a folder inside the root by its text and outside the download root,
// listed once, that is a directory, and its kept files. 0 with it added to keep_map, or -116 (logged
// where the folder or a file is refused).
int ReadKeepFolder(const FilePath& root, const FilePath& download_root, const nlohmann::json& element,
                   MainController::KeepMap& keep_map, ListedFolders& listed) {
  std::string path = element.at("path").get<std::string>();
  if (path.empty()) return KEEP_LIST_INVALID;
  FilePath folder;
  if (CheckCleanupFolder(path, root, download_root, &folder) != 0) {
    QZLOG_ERROR("Folder path is outside the root path or inside the download path. path={}", path);
    return KEEP_LIST_INVALID;
  }
  std::string key = folder.ToUtf8();
  const fs::path folder_long = folder.ToLongPath();
  if (!folder_long.is_absolute()) {
    QZLOG_ERROR("Folder path is not an absolute path. path={}", key);
    return KEEP_LIST_INVALID;
  }
  std::error_code ec;
  fs::file_status folder_status = fs::status(folder_long, ec);
  if (ec || !fs::is_directory(folder_status)) {
    int code = ec ? ec.value() : 0;
    QZLOG_ERROR("Folder path is not a directory or access failed. path={}, ec={} {}", key, code,
                platform::ErrorText(code));
    return KEEP_LIST_INVALID;
  }
  const fs::path resolved = fs::canonical(folder_long, ec);
  if (ec) {
    QZLOG_ERROR("Folder path is not a directory or access failed. path={}, ec={} {}", key, ec.value(),
                platform::ErrorText(ec.value()));
    return KEEP_LIST_INVALID;
  }
  if (!listed.insert(resolved.string()).second) return KEEP_LIST_INVALID;
  auto files = element.find("files");
  if (files == element.end() || !files->is_array()) return KEEP_LIST_INVALID;
  auto kept = std::make_shared<std::unordered_set<std::string>>();
  if (const int refused = ReadKeptFiles(folder, *files, *kept); refused != 0) return refused;
  keep_map.emplace(std::move(key), std::move(kept));
  return 0;
}

// The keep-list phase: the JSON array of folders with their kept files. 0 with keep_map filled, or -116.
int ReadKeepList(const FilePath& root, const FilePath& download_root, const std::string& keep_list,
                 MainController::KeepMap& keep_map) {
  try {
    nlohmann::json list = nlohmann::json::parse(keep_list);
    if (!list.is_array()) return KEEP_LIST_INVALID;
    ListedFolders listed;
    for (const auto& element : list) {
      if (const int refused = ReadKeepFolder(root, download_root, element, keep_map, listed); refused != 0)
        return refused;
    }
  } catch (const std::exception& e) {
    QZLOG_ERROR("Json failed with {}", e.what());
    return KEEP_LIST_INVALID;
  }
  return 0;
}

}  // namespace

int MainController::RemoveUselessFiles(std::string root_path, std::string keep_list) {
  FilePath root;
  if (const int checked = CheckCleanupRoot(root_path, root); checked != 0) return checked;
  FilePath download_root;
  {
    MutexLock lock(mutex_);
    download_root = download_root_;
  }
  if (!download_root.empty() && IsParentPath(download_root, root)) return ROOT_PATH_INVALID;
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
      if (code != TASK_EVENT_DECOMPRESSED && code != TASK_EVENT_STOPPED) {
        QZLOG_ERROR("Remove useless files state not match {}", code);
        return CLEANUP_STATE_NOT_MATCH;
      }
    }
  }
  KeepMap keep_map;
  if (const int read = ReadKeepList(root, download_root, keep_list, keep_map); read != 0) return read;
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
