// The folder patch list: ParseFolders fills a new folder-patch task, MergeFolders merges a list into a
// known one. Each entry names a folder under the root path and the one patch that updates it. Both run on
// the calling host thread on a map of their own; only the posted install job writes the task's file map
// and sums, on the run loop, under mutex_.

#include <exception>
#include <nlohmann/json.hpp>
#include <string>
#include <unordered_set>

#include "common/logger.h"
#include "common/weak_lambda.h"
#include "task/json_reader.h"
#include "task/path_rules.h"
#include "task/task.h"

namespace QZDL {

namespace {

// One element of a folder patch list, read in the order the checks need its keys.
struct FolderEntry {
  std::string patch_url;
  int64_t patch_size = 0;
  int32_t folder_id = 0;
  std::string path;

  explicit FolderEntry(const nlohmann::json& entry)
      : patch_url(ReadLenientText(entry, "patchUrl")),
        patch_size(ReadRequiredInt64(entry, "patchSize")),
        folder_id(ReadRequiredId(entry, "folderId")),
        path(ReadLenientText(entry, "path")) {}
};

// 0 when the list is a non-empty array, else its code (with the log line).
int CheckFolderList(const nlohmann::json& list) {
  if (!list.is_array()) {
    QZLOG_WARN("This is not a json array!");
    return FOLDER_LIST_INVALID;
  }
  if (list.empty()) {
    QZLOG_WARN("There is no folder in json array!");
    return FOLDER_LIST_EMPTY;
  }
  return 0;
}

// The checks of the folder's "path": 0, or the code with its log line; `named` is what the log line of
// a repeated path names the entry by.
int CheckFolderPath(const FolderEntry& folder, const std::unordered_set<std::string>& paths,
                    const std::string& named) {
  if (folder.path.empty()) {
    QZLOG_ERROR("Path is empty! {}", folder.folder_id);
    return FILE_PATH_EMPTY;
  }
  // The folder is patched in place: it must lie under the root path, never above or beside it.
  if (!StaysInsideBase(folder.path)) {
    QZLOG_ERROR("path leaves the root path! {}", folder.folder_id);
    return FOLDER_LIST_INVALID;
  }
  if (paths.count(folder.path) != 0) {
    QZLOG_ERROR("path is repeated! {}", named);
    return FOLDER_LIST_INVALID;
  }
  return 0;
}

}  // namespace

int Task::ParseFolders(const std::string& download_folders, const FilePath& download_root) {
  auto files = std::make_shared<FileMap>();
  std::unordered_set<std::string> paths;
  int64_t downloaded = 0;
  int64_t total = 0;
  int32_t count = 0;
  try {
    const FilePath task_folder = download_root / FilePath(version_id_);
    const nlohmann::json list = ParseJson(download_folders);
    if (const int refused = CheckFolderList(list); refused != 0) return refused;
    for (const nlohmann::json& entry : list) {
      const FolderEntry folder(entry);
      const FilePath base_file = root_path_ / HostRelativePath(folder.path);
      if (folder.patch_url.empty()) {
        QZLOG_ERROR("url is empty");
        return FOLDER_LIST_INVALID;
      }
      const std::string key = GetUrlWithoutQuery(folder.patch_url);
      if (folder.folder_id < 0) {
        QZLOG_ERROR("folder_id is invalid! {}", folder.folder_id);
        return FOLDER_LIST_INVALID;
      }
      if (files->find(key) != files->end()) {
        QZLOG_ERROR("patchUrl is repeated! {}", key);
        return FOLDER_URL_REPEATED;
      }
      if (const int refused = CheckFolderPath(folder, paths, key); refused != 0) return refused;
      if (folder.patch_size <= 0) {
        QZLOG_ERROR("size is less than 0. {}", key);
        return FOLDER_LIST_INVALID;
      }
      const int type = !use_patch_     ? FILE_TYPE_WHOLE
                       : patch_folder_ ? FILE_TYPE_FOLDER_PATCH
                                       : FILE_TYPE_PATCH;
      auto file = std::make_shared<QZDL_File>(folder.patch_url, folder.patch_size, folder.folder_id,
                                              task_folder, folder.path, "", base_file, type);
      files->emplace(key, file);
      // Patch bytes on disk for a patch, else the downloaded bytes (both 0 for a new file).
      downloaded += file->GetDownloadedSize();
      total += folder.patch_size;
      file->SetObserver(weak_from_this());
      count += 1;
      paths.insert(folder.path);
    }
  } catch (const std::exception& e) {
    state_holder_->ToCanceling({TASK_EVENT_PARSE_FAILED, EventChange::Refusal::kSetsEventCode});
    QZLOG_ERROR("Create task failed version id: {}, {}", version_id_, e.what());
    return FOLDER_LIST_INVALID;
  }
  Post(common::WeakLambda(this, [this, files, downloaded, total, count] {
    InstallParsedFiles(files, downloaded, total, count);
  }));
  return 0;
}

int Task::MergeFolders(const std::string& download_folders, const FilePath& download_root) {
  auto files = std::make_shared<FileMap>();
  std::unordered_set<std::string> paths;
  int64_t downloaded = 0;
  int64_t total = 0;
  int32_t count = 0;
  try {
    const nlohmann::json list = ParseJson(download_folders);
    if (const int refused = CheckFolderList(list); refused != 0) return refused;
    for (const nlohmann::json& entry : list) {
      const FolderEntry folder(entry);
      const FilePath base_file = root_path_ / HostRelativePath(folder.path);
      if (folder.patch_url.empty()) return FOLDER_LIST_INVALID;
      if (folder.folder_id < 0) {
        QZLOG_ERROR("Folder id is invalid! {}", folder.folder_id);
        return FOLDER_LIST_INVALID;
      }
      if (folder.patch_size < 0) {
        QZLOG_ERROR("size is negative! {}", folder.patch_size);
        return FOLDER_LIST_INVALID;
      }
      // Keyed by the whole patch URL, query included.
      if (files->find(folder.patch_url) != files->end()) {
        QZLOG_ERROR("patchUrl is repeated! {}", folder.folder_id);
        return FOLDER_URL_REPEATED;
      }
      if (const int refused = CheckFolderPath(folder, paths, std::to_string(folder.folder_id)); refused != 0)
        return refused;
      FilePtr file;
      auto known = files_.find(folder.patch_url);
      if (known != files_.end()) {
        file = known->second;
        file->UpdateFileInfo(folder.patch_url, folder.patch_size, folder.folder_id, folder.path,
                             folder.patch_url, base_file);
        // Counted by the type the file had before this merge.
        downloaded += file->GetDownloadedSize();
        file->SetType(FILE_TYPE_FOLDER_PATCH);
      } else {
        const FilePath task_folder = download_root / FilePath(version_id_);
        file = std::make_shared<QZDL_File>(folder.patch_url, folder.patch_size, folder.folder_id, task_folder,
                                           folder.path, folder.patch_url, base_file, FILE_TYPE_FOLDER_PATCH);
        file->SetObserver(weak_from_this());
      }
      files->emplace(folder.patch_url, file);
      total += folder.patch_size;
      count += 1;
      paths.insert(folder.path);
    }
  } catch (const std::exception& e) {
    QZLOG_ERROR("Merge files failed by {}", e.what());
    // Unlike a file list, a folder list that cannot be read leaves the task cancelling.
    state_holder_->ToCanceling();
    return FOLDER_LIST_INVALID;
  }
  MergeTaskInternal(files, count, total, downloaded);
  return 0;
}

}  // namespace QZDL
