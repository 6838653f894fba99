// MainController: download and update size estimates. When a task of the version exists (registered
// here, or in another root's store for the estimate with a path) that task answers with what it still
// lacks; otherwise the host's list is summed. An update is planned on a private copy of its registered
// task (with copies of its files) or on a scratch task, on the calling thread. Host threads; nothing
// here changes a registered task, its files, the store or the disk.

#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <unordered_set>

#include "common/logger.h"
#include "common/utils.h"
#include "config/config_controller.h"
#include "controller/main_controller.h"
#include "controller/task_creation.h"
#include "task/json_reader.h"

namespace QZDL {

namespace {

// The task of the version, FakeCanceled ones included, or null. The caller serialises the registry.
std::shared_ptr<Task> FindVersionTask(const TaskRegistry& registry, const std::string& version_id) {
  auto version = registry.version_map_.find(version_id);
  if (version == registry.version_map_.end()) return nullptr;
  auto task = registry.task_map_.find(version->second);
  return task == registry.task_map_.end() ? nullptr : task->second;
}

void EndWithSlash(std::string& prefix) {
  if (prefix.empty() || prefix.back() != '/') prefix += '/';
}

constexpr const char* EMPTY_PATCH_INFO = R"({"version":"","files":[]})";

}  // namespace

std::shared_ptr<Task> MainController::FindRegisteredTask(const std::string& version_id) {
  MutexLock lock(mutex_);
  return FindVersionTask(task_registry_, version_id);
}

MainController::int64 MainController::GetEstimatedDownloadSize(std::string version_id,
                                                               std::string download_files) {
  if (download_files.empty()) return FILE_LIST_EMPTY;
  if (version_id.empty()) return VERSION_ID_INVALID;
  version_id += FILE_TASK_SUFFIX;
  // The task answers after the controller's mutex is released, on the reference taken under it.
  if (std::shared_ptr<Task> task = FindRegisteredTask(version_id))
    return task->GetEstimatedDownloadSize(download_files);
  return GetNewTaskEstimatedDownloadSize(version_id, download_files);
}

MainController::int64 MainController::GetEstimatedDownloadFolderSize(std::string version_id,
                                                                     std::string download_folders) {
  if (version_id.empty()) return VERSION_ID_INVALID;
  if (download_folders.empty()) return FOLDER_LIST_INVALID;
  version_id += FOLDER_TASK_SUFFIX;
  if (std::shared_ptr<Task> task = FindRegisteredTask(version_id))
    return task->GetEstimatedDownloadFolderSize(download_folders);
  return GetNewTaskEstimatedDownloadFolderSize(version_id, download_folders);
}

MainController::int64 MainController::GetEstimatedDownloadSizeWithPath(std::string json_with_download_path,
                                                                       std::string version_id,
                                                                       std::string download_files) {
  if (download_files.empty()) return FILE_LIST_EMPTY;
  if (version_id.empty()) return VERSION_ID_INVALID;
  nlohmann::json input;
  FilePath root;
  if (const int read = ReadDownloadPath(json_with_download_path, input, root); read != 0) return read;
  version_id += FILE_TASK_SUFFIX;
  // A registry of this call alone, read without creating, repairing or pruning anything in that root;
  // its tasks are released on return.
  TaskRegistry registry;
  ConfigController::GetInstance()->ReadConfig(root, registry);
  if (std::shared_ptr<Task> task = FindVersionTask(registry, version_id))
    return task->GetEstimatedDownloadSize(download_files);
  return GetNewTaskEstimatedDownloadSize(version_id, download_files);
}

MainController::int64 MainController::GetNewTaskEstimatedDownloadSize(const std::string& version_id,
                                                                      const std::string& download_files) {
  try {
    nlohmann::json files = nlohmann::json::parse(download_files);
    int64 sum = 0;
    std::unordered_set<std::string> urls;
    for (const auto& entry : files) {
      auto url_it = entry.find("url");
      std::string url = (url_it == entry.end() || url_it->is_null()) ? "" : url_it->get<std::string>();
      const auto& size = entry.at("size");
      if (!size.is_number())
        throw std::runtime_error(std::string("type must be number, but is ") + size.type_name());
      // Numbers are read as the live task reads them: one that no int64_t holds is refused, never converted.
      const int64 bytes = ReadRequiredInt64(entry, "size");
      const int32_t file_id = ReadRequiredId(entry, "fileId");
      std::string key;
      const int refused = Task::CheckFileEntry(
          url, file_id, size.get<double>() < 0 || bytes < 0,
          [&urls](const std::string& k) { return urls.count(k) != 0; }, key);
      if (refused != 0) return refused;
      sum = Task::AddByteCount(sum, bytes);
      urls.insert(key);
    }
    return sum;
  } catch (const std::exception& e) {
    QZLOG_ERROR("Estimated task download size failed by version_id: {}, err msg: {}", version_id, e.what());
    return FILE_LIST_INVALID;
  }
}

MainController::int64 MainController::GetNewTaskEstimatedDownloadFolderSize(
    const std::string& version_id, const std::string& download_folders) {
  try {
    nlohmann::json folders = nlohmann::json::parse(download_folders);
    int64 sum = 0;
    std::unordered_set<std::string> patch_urls;
    std::unordered_set<std::string> paths;
    for (const auto& entry : folders) {
      std::string key = GetUrlWithoutQuery(entry.at("patchUrl").get<std::string>());
      std::string path = entry.at("path").get<std::string>();
      const int32_t folder_id = ReadRequiredId(entry, "folderId");
      if (patch_urls.count(key) != 0 || paths.count(path) != 0 || path.empty() || folder_id <= 0)
        return FOLDER_LIST_INVALID;
      int64 patch_size = ReadRequiredInt64(entry, "patchSize");
      if (patch_size <= 0) return FOLDER_LIST_INVALID;
      sum = Task::AddByteCount(sum, patch_size);
      patch_urls.insert(key);
      paths.insert(path);
    }
    return sum;
  } catch (const std::exception& e) {
    QZLOG_ERROR("Estimated task download size failed by version_id: {}, err msg: {}", version_id, e.what());
    return FOLDER_LIST_INVALID;
  }
}

MainController::int64 MainController::GetEstimatedUpdateSize(std::string version_id, std::string base_paths,
                                                             std::string root_path, std::string download_url,
                                                             std::string target_files) {
  if (version_id.empty()) return VERSION_ID_INVALID;
  FilePath download_root;
  {
    MutexLock lock(mutex_);
    download_root = download_root_;
  }
  // Unlike the update request, any JSON value is walked, and a base path list that cannot be read ends
  // the walk but not the estimate.
  BasePaths bases;
  try {
    for (const nlohmann::json& element : ParseJson(base_paths.empty() ? "[]" : base_paths)) {
      const std::string path = element.get<std::string>();
      if (path.empty()) {
        QZLOG_ERROR("There is an empty path in base paths!");
        return BASE_PATHS_INVALID;
      }
      // A NUL would end the path early for the file system.
      if (path.find('\0') != std::string::npos) return BASE_PATHS_INVALID;
      if (IsParentPath(download_root, FilePath(path))) return BASE_PATHS_INVALID;
      bases.insert(path);
    }
  } catch (const std::exception& e) {
    QZLOG_ERROR("Can not parse base paths with because {}", e.what());
  }
  if (root_path.empty()) return ROOT_PATH_INVALID;
  if (download_url.empty() || target_files.empty()) return UPDATE_TARGETS_INVALID;
  nlohmann::json targets;
  try {
    targets = ParseJson(target_files);
  } catch (const std::exception& e) {
    QZLOG_ERROR("GetEstimatedUpdateSize Can not parse target files with {}", e.what());
    return UPDATE_TARGETS_INVALID;
  }
  FilePath root;
  if (const int checked = CheckRootPath(root_path, true, download_root, &root); checked != 0) return checked;
  version_id += UPDATE_TASK_SUFFIX;
  EndWithSlash(download_url);
  return GetEstimatedUpdateSizeInternal(version_id, bases, root, download_url, download_url, targets, false);
}

MainController::int64 MainController::GetEstimatedUpdateSizeV2(
    std::string version_id, std::string base_paths, std::string root_path, std::string file_url_prefix,
    std::string patch_url_prefix, std::string total_files, std::string patch_info) {
  if (GetSDKState() != SDK_STATE_READY) return SDK_NOT_READY;
  if (version_id.empty()) return VERSION_ID_INVALID;
  BasePaths bases;
  if (const int checked = CheckBasePaths(base_paths, bases); checked != 0) return checked;
  if (root_path.empty()) {
    QZLOG_ERROR("root path is empty");
    return ROOT_PATH_INVALID;
  }
  if (patch_url_prefix.empty()) return PATCH_URL_PREFIX_EMPTY;
  if (file_url_prefix.empty()) return FILE_URL_PREFIX_EMPTY;
  if (total_files.empty()) total_files = "[]";
  if (patch_info.empty()) patch_info = EMPTY_PATCH_INFO;
  FilePath download_root;
  {
    MutexLock lock(mutex_);
    download_root = download_root_;
  }
  FilePath root;
  if (const int checked = CheckRootPath(root_path, true, download_root, &root); checked != 0) return checked;
  version_id += UPDATE_TASK_SUFFIX;
  EndWithSlash(patch_url_prefix);
  EndWithSlash(file_url_prefix);
  try {
    const nlohmann::json patches = ParseJson(patch_info);
    if (patches.is_object() && patches.contains("files")) {
      for (const nlohmann::json& entry : patches.at("files")) {
        if (!entry.is_object() || !entry.contains("name") || !entry.at("name").is_string())
          return UPDATE_TARGETS_INVALID;
      }
    }
    const nlohmann::json totals = ParseJson(total_files);
    return GetEstimatedUpdateSizeInternalV2(version_id, bases, root, patch_url_prefix, file_url_prefix,
                                            totals, patches, true);
  } catch (const std::exception&) {
    return UPDATE_TARGETS_INVALID;
  }
}

MainController::int64 MainController::GetEstimatedUpdateSizeInternal(
    const std::string& version_id, const BasePaths& base_paths, const FilePath& root_path,
    const std::string& patch_url_prefix, const std::string& file_url_prefix,
    const nlohmann::json& target_files, bool skip_target_check) {
  return PlanUpdateEstimate(version_id, base_paths, root_path, patch_url_prefix, file_url_prefix,
                            target_files, skip_target_check, /*check_targets=*/true);
}

MainController::int64 MainController::GetEstimatedUpdateSizeInternalV2(
    const std::string& version_id, const BasePaths& base_paths, const FilePath& root_path,
    const std::string& patch_url_prefix, const std::string& file_url_prefix,
    const nlohmann::json& total_files, const nlohmann::json& patch_info, bool skip_target_check) {
  // Interface version 2 always: the estimate does not require "md5" in the total files.
  nlohmann::json target_files;
  const int checked =
      Task::CheckUpdateFilesV2(file_url_prefix, patch_url_prefix, total_files, patch_info, target_files, 2);
  if (checked != 0) return checked;
  return PlanUpdateEstimate(version_id, base_paths, root_path, patch_url_prefix, file_url_prefix,
                            target_files, skip_target_check, /*check_targets=*/false);
}

MainController::int64 MainController::PlanUpdateEstimate(
    const std::string& version_id, const BasePaths& base_paths, const FilePath& root_path,
    const std::string& patch_url_prefix, const std::string& file_url_prefix,
    const nlohmann::json& target_files, bool skip_target_check, bool check_targets) {
  std::shared_ptr<Task> registered;
  FilePath download_root;
  {
    MutexLock lock(mutex_);
    registered = FindVersionTask(task_registry_, version_id);
    download_root = download_root_;
  }
  // The copy is taken under the registered task's own lock and holds copies of its files, so the plan
  // never writes to what the run loop and the download thread are using; the scratch task is never
  // registered, saved or started, and its folder is not made.
  try {
    std::shared_ptr<Task> task =
        registered ? registered->MakeEstimateCopy()
                   : std::make_shared<Task>(version_id, root_path, false, true, root_path, false, true, this);
    if (check_targets) {
      const int checked = task->CheckUpdateFiles(patch_url_prefix, file_url_prefix, target_files);
      if (checked != 0) return checked;
    }
    // A plan that failed is not an estimate of 0 bytes.
    if (!task->ParseUpdateFiles(base_paths, target_files, download_root, patch_url_prefix, file_url_prefix,
                                skip_target_check, false)) {
      return UPDATE_TARGETS_INVALID;
    }
    // A copy counts what its task has already downloaded; a scratch task has nothing yet.
    return registered ? task->GetRemainingSize() : static_cast<int64>(task->GetTotalSize());
  } catch (const std::exception&) {
    // Nothing may leave through the exported function.
    return UPDATE_TARGETS_INVALID;
  }
}

}  // namespace QZDL
