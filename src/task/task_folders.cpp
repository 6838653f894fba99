// The folder patch list: ParseFolders fills a new folder-patch task, MergeFolders merges a list into a
// known one. Each entry names a folder under the root path and the one patch that updates it; both check
// it through CheckFolderEntry, whose rules (FolderEntryRules) hold every difference between them. Both
// run on the calling host thread on a map of their own; only the posted install job writes the task's
// file map and sums, on the run loop, under mutex_.

#include <exception>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "common/logger.h"
#include "common/weak_lambda.h"
#include "task/json_reader.h"
#include "task/path_rules.h"
#include "task/task.h"

namespace QZDL {

namespace {

// How one entry of a folder patch list is read. A new task's list (ParseFolders) and a list merged into
// a known task (MergeFolders) differ only in these rules.
struct FolderEntryRules {
  // The entry's key: its patch URL without the query, or the whole patch URL (query included).
  bool key_without_query;
  // An empty "patchUrl" is logged ("url is empty") or refused silently.
  bool log_empty_url;
  // The log line of a negative folder id.
  const char* bad_id_line;
  // The smallest patch size allowed: a new task's patch must have bytes, a merged one may be empty. The
  // merge checks the size right after the id ("size is negative! {size}"), a new task's list last, after
  // the path ("size is less than 0. {key}").
  int64_t min_patch_size;
  bool size_checked_early;
  // A repeated patch URL or path is logged with the folder id, or with the key.
  bool name_repeats_by_id;
};

constexpr FolderEntryRules NEW_TASK_FOLDER_RULES{.key_without_query = true,
                                                 .log_empty_url = true,
                                                 .bad_id_line = "folder_id is invalid! {}",
                                                 .min_patch_size = 1,
                                                 .size_checked_early = false,
                                                 .name_repeats_by_id = false};
constexpr FolderEntryRules MERGED_FOLDER_RULES{.key_without_query = false,
                                               .log_empty_url = false,
                                               .bad_id_line = "Folder id is invalid! {}",
                                               .min_patch_size = 0,
                                               .size_checked_early = true,
                                               .name_repeats_by_id = true};

// One element of a folder patch list, read in the order the checks need its keys.
struct FolderEntry {
  std::string patch_url;
  int64_t patch_size = 0;
  int32_t folder_id = 0;
  std::string path;
  FilePath base_file;  // the folder under the root path
  std::string key;     // as the rules make it

  FolderEntry(const nlohmann::json& entry, const FilePath& root_path)
      : patch_url(ReadLenientText(entry, "patchUrl")),
        patch_size(ReadRequiredInt64(entry, "patchSize")),
        folder_id(ReadRequiredId(entry, "folderId")),
        path(ReadLenientText(entry, "path")),
        base_file(root_path / HostRelativePath(path)) {}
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

// Checks one read entry by its rules, in their order: 0 with folder.key set, or the entry's code with
// its log line. files and paths hold the keys and paths that came before in this list.
int CheckFolderEntry(FolderEntry& folder, const FolderEntryRules& rules, const Task::FileMap& files,
                     const std::unordered_set<std::string>& paths) {
  if (folder.patch_url.empty()) {
    if (rules.log_empty_url) QZLOG_ERROR("url is empty");
    return FOLDER_LIST_INVALID;
  }
  folder.key = rules.key_without_query ? GetUrlWithoutQuery(folder.patch_url) : folder.patch_url;
  if (folder.folder_id < 0) {
    QZLOG_ERROR(rules.bad_id_line, folder.folder_id);
    return FOLDER_LIST_INVALID;
  }
  if (rules.size_checked_early && folder.patch_size < rules.min_patch_size) {
    QZLOG_ERROR("size is negative! {}", folder.patch_size);
    return FOLDER_LIST_INVALID;
  }
  const std::string named = rules.name_repeats_by_id ? std::to_string(folder.folder_id) : folder.key;
  if (files.find(folder.key) != files.end()) {
    QZLOG_ERROR("patchUrl is repeated! {}", named);
    return FOLDER_URL_REPEATED;
  }
  if (const int refused = CheckFolderPath(folder, paths, named); refused != 0) return refused;
  if (!rules.size_checked_early && folder.patch_size < rules.min_patch_size) {
    QZLOG_ERROR("size is less than 0. {}", folder.key);
    return FOLDER_LIST_INVALID;
  }
  return 0;
}

// Hands each entry of a folder list, checked by rules against the entries before it, to take, which
// puts it into files: 0, the first refusal of an entry or of take, or the list's own code. Parse and
// type errors raise.
int ReadFolderList(const std::string& download_folders, const FolderEntryRules& rules,
                   const FilePath& root_path, const Task::FileMap& files,
                   const std::function<int(const FolderEntry&)>& take) {
  std::unordered_set<std::string> paths;
  const nlohmann::json list = ParseJson(download_folders);
  if (const int refused = CheckFolderList(list); refused != 0) return refused;
  for (const nlohmann::json& entry : list) {
    FolderEntry folder(entry, root_path);
    if (const int refused = CheckFolderEntry(folder, rules, files, paths); refused != 0) return refused;
    if (const int refused = take(folder); refused != 0) return refused;
    paths.insert(folder.path);
  }
  return 0;
}

}  // namespace

int Task::ParseFolders(const std::string& download_folders, const FilePath& download_root) {
  auto files = std::make_shared<FileMap>();
  int64_t downloaded = 0;
  int64_t total = 0;
  int32_t count = 0;
  try {
    const FilePath task_folder = download_root / FilePath(version_id_);
    LocalNames names;
    auto take_entry = [&](const FolderEntry& folder) -> int {
      const int type = !use_patch_     ? FILE_TYPE_WHOLE
                       : patch_folder_ ? FILE_TYPE_FOLDER_PATCH
                                       : FILE_TYPE_PATCH;
      auto file = std::make_shared<QZDL_File>(folder.patch_url, folder.patch_size, folder.folder_id,
                                              task_folder, folder.path, "", folder.base_file, type);
      if (!HasPlainDownloadName(file->GetDownloadPath(), folder.patch_url)) return FOLDER_LIST_INVALID;
      if (!names.Add(LocalNameKey(folder.patch_url, folder.folder_id), folder.key))
        return FOLDER_LIST_INVALID;
      files->emplace(folder.key, file);
      // Patch bytes on disk for a patch, else the downloaded bytes (both 0 for a new file).
      downloaded += file->GetDownloadedSize();
      total = AddByteCount(total, folder.patch_size);
      file->SetObserver(weak_from_this());
      count += 1;
      return 0;
    };
    if (const int read =
            ReadFolderList(download_folders, NEW_TASK_FOLDER_RULES, root_path_, *files, take_entry);
        read != 0)
      return read;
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
  return MergeFolders(download_folders, download_root, CurrentMergeTarget());
}

int Task::MergeFolders(const std::string& download_folders, const FilePath& download_root,
                       const MergeTarget& target) {
  auto files = std::make_shared<FileMap>();
  int64_t downloaded = 0;
  int64_t total = 0;
  int32_t count = 0;
  // A known folder's new description, written into it only once the whole list is accepted.
  struct KnownChange {
    FilePtr file;
    FolderEntry folder;
  };
  std::vector<KnownChange> known_changes;
  std::vector<FilePtr> moved;
  try {
    LocalNames names;
    auto take_entry = [&](const FolderEntry& folder) -> int {
      total = AddByteCount(total, folder.patch_size);
      FilePtr file;
      auto known = files_.find(folder.key);
      if (known != files_.end()) {
        file = known->second;
        // A known folder keeps its local name.
        if (!names.Add(LocalNameKeyOf(file->GetDownloadPath()), folder.key)) return FOLDER_LIST_INVALID;
        // Counted by the type the file had before this merge.
        downloaded += file->GetDownloadedSize();
        known_changes.push_back({file, folder});
        // The folder patched is another one (a new root path or path).
        if (!(folder.base_file == file->GetBaseFile())) moved.push_back(file);
      } else {
        const FilePath task_folder = download_root / FilePath(version_id_);
        file = std::make_shared<QZDL_File>(folder.patch_url, folder.patch_size, folder.folder_id, task_folder,
                                           folder.path, folder.patch_url, folder.base_file,
                                           FILE_TYPE_FOLDER_PATCH);
        if (!HasPlainDownloadName(file->GetDownloadPath(), folder.patch_url)) return FOLDER_LIST_INVALID;
        if (!names.Add(LocalNameKey(folder.patch_url, folder.folder_id), folder.key))
          return FOLDER_LIST_INVALID;
        file->SetObserver(weak_from_this());
      }
      files->emplace(folder.key, file);
      count += 1;
      return 0;
    };
    if (const int read =
            ReadFolderList(download_folders, MERGED_FOLDER_RULES, target.root_path, *files, take_entry);
        read != 0)
      return read;
  } catch (const std::exception& e) {
    // The task stays as it was, as for a file list: one left cancelling here could be neither resumed nor
    // cancelled, since no stop is under way to finish it.
    QZLOG_ERROR("Merge files failed by {}", e.what());
    return FOLDER_LIST_INVALID;
  }
  // The whole list is accepted: only now does anything of the task change.
  AcceptMergeTarget(target);
  Continuation update_known = [known_changes = std::move(known_changes)] {
    for (const KnownChange& change : known_changes) {
      const FolderEntry& folder = change.folder;
      change.file->UpdateFileInfo(folder.patch_url, folder.patch_size, folder.folder_id, folder.path,
                                  folder.patch_url, folder.base_file);
      change.file->SetType(FILE_TYPE_FOLDER_PATCH);
    }
  };
  MergeTaskInternal(files, count, total, downloaded, std::move(moved), std::move(update_known));
  return 0;
}

}  // namespace QZDL
