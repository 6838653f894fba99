// MainController: download and update size estimates. When a task of the version exists (registered
// here, or in another root's store for the estimate with a path) that task answers with what it still
// lacks; otherwise the host's list is summed. Update plans cannot be made yet and the update estimates
// refuse their target description. Host threads; nothing here changes a task, the store or the disk.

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

namespace QZDL {

namespace {

// The task of the version, FakeCanceled ones included, or null. The caller serialises the registry.
std::shared_ptr<Task> FindVersionTask(const TaskRegistry& registry, const std::string& version_id) {
  auto version = registry.version_map_.find(version_id);
  if (version == registry.version_map_.end()) return nullptr;
  auto task = registry.task_map_.find(version->second);
  return task == registry.task_map_.end() ? nullptr : task->second;
}

}  // namespace

std::shared_ptr<Task> MainController::FindRegisteredTask(const std::string& version_id) {
  std::lock_guard<std::mutex> lock(mutex_);
  return FindVersionTask(task_registry_, version_id);
}

MainController::int64 MainController::GetEstimatedDownloadSize(std::string version_id,
                                                               std::string download_files) {
  if (download_files.empty()) return -103;
  if (version_id.empty()) return -105;
  version_id += "_file";
  // The task answers after the controller's mutex is released, on the reference taken under it.
  if (std::shared_ptr<Task> task = FindRegisteredTask(version_id))
    return task->GetEstimatedDownloadSize(download_files);
  return GetNewTaskEstimatedDownloadSize(version_id, download_files);
}

MainController::int64 MainController::GetEstimatedDownloadFolderSize(std::string version_id,
                                                                     std::string download_folders) {
  if (version_id.empty()) return -105;
  if (download_folders.empty()) return -115;
  version_id += "_folder";
  if (std::shared_ptr<Task> task = FindRegisteredTask(version_id))
    return task->GetEstimatedDownloadFolderSize(download_folders);
  return GetNewTaskEstimatedDownloadFolderSize(version_id, download_folders);
}

MainController::int64 MainController::GetEstimatedDownloadSizeWithPath(std::string json_with_download_path,
                                                                       std::string version_id,
                                                                       std::string download_files) {
  if (download_files.empty()) return -103;
  if (version_id.empty()) return -105;
  FilePath root;
  try {
    nlohmann::json input = nlohmann::json::parse(json_with_download_path);
    root = FilePath(input.at("downloadPath").get<std::string>());
    if (!std::filesystem::exists(root.ToLongPath())) return -106;
  } catch (const nlohmann::json::exception& e) {
    QZLOG_ERROR("Parse download path failed with {}.", e.what());
    return -106;
  } catch (const std::exception& e) {
    QZLOG_ERROR("File system exception {}.", e.what());
    return -106;
  }
  version_id += "_file";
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
      int32_t file_id = entry.at("fileId").get<int32_t>();
      std::string key;
      const int refused = Task::CheckFileEntry(
          url, file_id, size.get<double>() < 0, [&urls](const std::string& k) { return urls.count(k) != 0; },
          key);
      if (refused != 0) return refused;
      sum += size.get<int64>();
      urls.insert(key);
    }
    return sum;
  } catch (const std::exception& e) {
    QZLOG_ERROR("Estimated task download size failed by version_id: {}, err msg: {}", version_id, e.what());
    return -104;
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
      int32_t folder_id = entry.at("folderId").get<int32_t>();
      if (patch_urls.count(key) != 0 || paths.count(path) != 0 || path.empty() || folder_id <= 0) return -115;
      int64 patch_size = entry.at("patchSize").get<int64>();
      if (patch_size <= 0) return -115;
      sum += patch_size;
      patch_urls.insert(key);
      paths.insert(path);
    }
    return sum;
  } catch (const std::exception& e) {
    QZLOG_ERROR("Estimated task download size failed by version_id: {}, err msg: {}", version_id, e.what());
    return -115;
  }
}

MainController::int64 MainController::GetEstimatedUpdateSize(std::string version_id,
                                                             std::string /*base_paths*/,
                                                             std::string /*root_path*/,
                                                             std::string /*download_url*/,
                                                             std::string /*target_files*/) {
  if (version_id.empty()) return -105;
  return -118;
}

MainController::int64 MainController::GetEstimatedUpdateSizeV2(
    std::string version_id, std::string /*base_paths*/, std::string /*root_path*/,
    std::string /*file_url_prefix*/, std::string /*patch_url_prefix*/, std::string /*total_files*/,
    std::string /*patch_info*/) {
  if (GetSDKState() != SDK_STATE_READY) return -300;
  if (version_id.empty()) return -105;
  return -118;
}

}  // namespace QZDL
