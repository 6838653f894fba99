// The download file list: ParseFiles fills a new task, MergeFiles merges a list into a known task. Both
// read each entry through ReadFileEntry, whose rules (FileEntryRules) hold every difference between them
// in reading an entry. Both run on the calling host thread on a map of their own; only the posted
// install job writes the task's file map and sums, on the run loop, under mutex_.

#include <exception>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <system_error>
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

int FileTypeFor(bool use_patch, bool patch_folder) {
  if (!use_patch) return FILE_TYPE_WHOLE;
  return patch_folder ? FILE_TYPE_FOLDER_PATCH : FILE_TYPE_PATCH;
}

using SeenKey = std::function<bool(const std::string&)>;

// The merge's checks of an entry's url, file id, size and repetition, in its order: only a bad file id
// is logged. The key receives the URL without its query.
int CheckMergedFileEntry(const std::string& url, int32_t file_id, bool negative_size, const SeenKey& seen,
                         std::string& key) {
  if (url.empty()) return FILE_LIST_INVALID;
  key = GetUrlWithoutQuery(url);
  if (file_id < 0) {
    QZLOG_ERROR("file_id is invalid! {}", file_id);
    return FILE_LIST_INVALID;
  }
  if (negative_size) return FILE_LIST_INVALID;
  if (seen(key)) return FILE_URL_REPEATED;
  return 0;
}

// How one entry of a file list is read. A new task's list (ParseFiles) and a list merged into a known
// task (MergeFiles) differ only in these rules.
struct FileEntryRules {
  // "url": lenient (null, [] or {} read as "") or strict (null is a type error).
  std::string (*read_url)(const nlohmann::json&, const char*);
  // "path" is also read leniently with the other keys, before any check, so that a path of the wrong
  // kind refuses the entry even where unzipped files need none.
  bool read_path_with_keys;
  // The checks of url, file id, size (a negative one is refused by both) and repetition, with their
  // order and log lines: every refusal logged and the repetition before the size (Task::CheckFileEntry,
  // which the estimates share), or only a bad file id logged and the size first.
  int (*check)(const std::string& url, int32_t file_id, bool negative_size, const SeenKey& seen,
               std::string& key);
  // The log line of an empty "path".
  const char* empty_path_line;
};

constexpr FileEntryRules NEW_TASK_FILE_RULES{.read_url = ReadLenientText,
                                             .read_path_with_keys = false,
                                             .check = Task::CheckFileEntry,
                                             .empty_path_line = "need decompress but path is empty {}"};
constexpr FileEntryRules MERGED_FILE_RULES{.read_url = ReadStrictText,
                                           .read_path_with_keys = true,
                                           .check = CheckMergedFileEntry,
                                           .empty_path_line = "need decompress bug path is empty {}"};

// One entry of a file list as its rules read it.
struct FileEntry {
  std::string url;
  int64_t size = 0;
  int32_t file_id = 0;
  std::string patch_url;
  FilePath base_file;  // under the root path
  std::string path;    // under the decompress path; empty when the files are unzipped
  std::string key;     // the URL without its query
};

// The relative path of a file that is moved into the decompress path: the code of its rule, logged.
int CheckMovedFilePath(const std::string& path, const std::string& key, const FileEntryRules& rules) {
  const int code = CheckFilePath(path);
  if (code == FILE_PATH_EMPTY) {
    QZLOG_ERROR(rules.empty_path_line, key);
  } else if (code != 0) {
    QZLOG_ERROR("path leaves the decompress path {}", key);
  }
  return code;
}

// The local files the entries of one list are written to: the downloaded file, and for a patch the
// patch file (named by its patch URL and file id, no seconds).
struct EntryLocalNames {
  LocalNames downloads;
  LocalNames patches;

  // false (logged) when the entry would share a local file with an earlier one; download_key is the
  // key of the file's local name (LocalNameKey).
  bool Take(const FileEntry& read, int type, const std::string& download_key) {
    if (!downloads.Add(download_key, read.key)) return false;
    return type != FILE_TYPE_PATCH || patches.Add(LocalNameKey(read.patch_url, read.file_id), read.key);
  }
};

// Reads and checks one entry by its rules: 0 with out filled, or the entry's code. seen tells whether a
// key came before in this list. Type errors raise.
int ReadFileEntry(const nlohmann::json& entry, const FileEntryRules& rules, const FilePath& root_path,
                  bool need_decompress, const SeenKey& seen, FileEntry& out) {
  out.url = rules.read_url(entry, "url");
  out.size = ReadRequiredInt64(entry, "size");
  out.file_id = ReadRequiredId(entry, "fileId");
  out.patch_url = ReadLenientText(entry, "patchUrl");
  const std::string base = ReadLenientText(entry, "baseFile");
  out.base_file = root_path / HostRelativePath(base);
  if (rules.read_path_with_keys) ReadLenientText(entry, "path");
  if (const int refused = rules.check(out.url, out.file_id, out.size < 0, seen, out.key); refused != 0)
    return refused;
  out.path.clear();
  if (!need_decompress) {
    out.path = ReadStrictText(entry, "path");
    if (const int code = CheckMovedFilePath(out.path, out.key, rules); code != 0) return code;
  }
  return 0;
}

// Reads each entry of a file list by rules as soon as it is parsed, so that the parsed list is never
// held whole, and hands it to take, which puts it into files: 0, the first refusal of an entry or of
// take, or the list's own code when it is no array or holds no entry. After a refusal the entries are
// only parsed, so that a list that is not even JSON is still reported as such. Parse and type errors are
// raised to the caller.
int ReadFileList(const std::string& download_files, const FileEntryRules& rules, const FilePath& root_path,
                 bool need_decompress, const Task::FileMap& files,
                 const std::function<int(const FileEntry&)>& take) {
  const SeenKey seen = [&files](const std::string& key) { return files.count(key) != 0; };
  int refused = 0;
  int64_t elements = 0;
  const nlohmann::json list = ParseJsonArrayElements(download_files, [&](const nlohmann::json& entry) {
    ++elements;
    if (refused != 0) return;
    FileEntry read;
    refused = ReadFileEntry(entry, rules, root_path, need_decompress, seen, read);
    if (refused == 0) refused = take(read);
  });
  if (!list.is_array()) {
    QZLOG_WARN("This is not a json array!");
    return FILE_LIST_INVALID;
  }
  if (elements == 0) {
    QZLOG_WARN("There is no file in json array!");
    return FILE_LIST_EMPTY;
  }
  return refused;
}

}  // namespace

int Task::ParseFiles(const std::string& download_files, const FilePath& download_root) {
  auto files = std::make_shared<FileMap>();
  int64_t downloaded = 0;
  int64_t total = 0;
  int32_t count = 0;
  try {
    const auto task_folder = std::make_shared<const FilePath>(download_root / FilePath(version_id_));
    EntryLocalNames names;
    auto take_entry = [&](const FileEntry& read) -> int {
      const int type = FileTypeFor(use_patch_, patch_folder_);
      if (type == FILE_TYPE_PATCH && !HasPatchNameText(read.patch_url)) return FILE_LIST_INVALID;
      auto file = std::make_shared<QZDL_File>(read.url, read.size, read.file_id, task_folder, read.path,
                                              read.patch_url, read.base_file, type);
      if (!HasPlainDownloadName(file->GetDownloadPath(), read.url)) return FILE_LIST_INVALID;
      if (!names.Take(read, type, LocalNameKey(read.url, read.file_id))) return FILE_LIST_INVALID;
      files->emplace(read.key, file);
      // Patch bytes on disk for a patch, else the downloaded bytes (both 0 for a new file).
      downloaded += file->GetDownloadedSize();
      total = AddByteCount(total, read.size);
      file->SetObserver(weak_from_this());
      count += 1;
      return 0;
    };
    if (const int read = ReadFileList(download_files, NEW_TASK_FILE_RULES, root_path_, need_decompress_,
                                      *files, take_entry);
        read != 0)
      return read;
  } catch (const std::exception& e) {
    state_holder_->ToCanceling({TASK_EVENT_PARSE_FAILED, EventChange::Refusal::kSetsEventCode});
    QZLOG_ERROR("Create task failed version id: {}, {}", version_id_, e.what());
    return FILE_LIST_INVALID;
  }
  Post(common::WeakLambda(this, [this, files, downloaded, total, count] {
    InstallParsedFiles(files, downloaded, total, count);
  }));
  return 0;
}

int Task::MergeFiles(const std::string& download_files, const FilePath& download_root) {
  return MergeFiles(download_files, download_root, CurrentMergeTarget());
}

int Task::MergeFiles(const std::string& download_files, const FilePath& download_root,
                     const MergeTarget& target) {
  auto files = std::make_shared<FileMap>();
  int64_t downloaded = 0;
  int64_t total = 0;
  int32_t count = 0;
  // A known file's new description, written into it only once the whole list is accepted.
  struct KnownChange {
    FilePtr file;
    FileEntry read;
  };
  std::vector<KnownChange> known_changes;
  std::vector<FilePtr> moved;
  // Every known file lands elsewhere when the task's destination changes.
  const bool destination_changes =
      !(target.decompress_path == decompress_path_) || target.need_decompress != need_decompress_;
  const int type = FileTypeFor(target.use_patch, target.patch_folder);
  try {
    // Made for the first new file and shared by all of them.
    QZDL_File::SharedFolder task_folder;
    EntryLocalNames names;
    auto take_entry = [&](const FileEntry& read) -> int {
      total = AddByteCount(total, read.size);
      if (type == FILE_TYPE_PATCH && !HasPatchNameText(read.patch_url)) return FILE_LIST_INVALID;
      FilePtr file;
      auto known = files_.find(read.key);
      if (known != files_.end()) {
        file = known->second;
        // A known file keeps its local name.
        if (!names.Take(read, type, LocalNameKeyOf(file->GetDownloadPath()))) return FILE_LIST_INVALID;
        // Counted by the type the file had before this merge.
        downloaded += file->GetDownloadedSize();
        known_changes.push_back({file, read});
        if (destination_changes || read.path != file->GetPath() ||
            (type == FILE_TYPE_PATCH && !(read.base_file == file->GetBaseFile())))
          moved.push_back(file);
      } else {
        if (!task_folder)
          task_folder = std::make_shared<const FilePath>(download_root / FilePath(version_id_));
        file = std::make_shared<QZDL_File>(read.url, read.size, read.file_id, task_folder, read.path,
                                           read.patch_url, read.base_file, type);
        if (!HasPlainDownloadName(file->GetDownloadPath(), read.url)) return FILE_LIST_INVALID;
        if (!names.Take(read, type, LocalNameKey(read.url, read.file_id))) return FILE_LIST_INVALID;
        file->SetObserver(weak_from_this());
      }
      files->emplace(read.key, file);
      count += 1;
      return 0;
    };
    if (const int read = ReadFileList(download_files, MERGED_FILE_RULES, target.root_path,
                                      target.need_decompress, *files, take_entry);
        read != 0)
      return read;
  } catch (const std::exception& e) {
    QZLOG_ERROR("Merge files failed by {}", e.what());
    return FILE_LIST_INVALID;
  }
  // The whole list is accepted: only now does anything of the task change.
  AcceptMergeTarget(target);
  Continuation update_known = [known_changes = std::move(known_changes), type] {
    for (const KnownChange& change : known_changes) {
      const FileEntry& read = change.read;
      change.file->UpdateFileInfo(read.url, read.size, read.file_id, read.path, read.patch_url,
                                  read.base_file);
      change.file->SetType(type);
    }
  };
  MergeTaskInternal(files, count, total, downloaded, std::move(moved), std::move(update_known));
  return 0;
}

void Task::MergeTaskInternal(std::shared_ptr<FileMap> files, int count, int64_t total, int64_t downloaded,
                             std::vector<FilePtr> moved, Continuation update_known) {
  // A file that is now put elsewhere is put there by the next run, even if it was in place.
  for (const FilePtr& file : moved) Unsettle(file);
  merge_installing_ = true;
  Post(common::WeakLambda(this, [this, files, downloaded, total, count, moved = std::move(moved),
                                 update_known = std::move(update_known)] {
    InstallMergedFiles(files, downloaded, total, count, moved, update_known);
  }));
  if (state_holder_->ToResuming() != 0) QZLOG_ERROR("Should never reached here.");
  if (state_holder_->ToDownloading() != 0) QZLOG_ERROR("Can not download after merge files");
}

void Task::InstallParsedFiles(const std::shared_ptr<FileMap>& files, int64_t downloaded, int64_t total,
                              int count) {
  {
    MutexLock lock(mutex_);
    // The previous map goes with the job and is released with it.
    files_.swap(*files);
    downloaded_size_ = static_cast<uint64_t>(downloaded);
    total_size_ = static_cast<uint64_t>(total);
    file_count_ = static_cast<uint32_t>(count);
  }
  RemoveDroppedFiles(*files);
}

void Task::InstallMergedFiles(const std::shared_ptr<FileMap>& files, int64_t downloaded, int64_t total,
                              int count, const std::vector<FilePtr>& moved,
                              const Continuation& update_known) {
  run_loop_sequence_.Check();
  auto install = [this, files, downloaded, total, count, moved, update_known] {
    // The known files take their new descriptions here, where no job of the task reads them any more.
    if (update_known) update_known();
    // A job of the stopped run may have put a moved file in place at its old destination meanwhile.
    for (const FilePtr& file : moved) Unsettle(file);
    InstallParsedFiles(files, downloaded, total, count);
    merge_installing_ = false;
  };
  if (jobs_in_flight_ == 0) {
    install();
    return;
  }
  // A job of the stopped run is still at work, maybe on a file this merge drops (a folder patch copies
  // from the tree that the removal deletes) or moves: the merge waits for it, and so does the start of
  // the next run. The store is written once the merged files are in place.
  install_waits_for_jobs_ = true;
  RunAfterJobs([this, install] {
    install();
    EndInstallAfterJobs();
  });
}

void Task::EndInstallAfterJobs() {
  run_loop_sequence_.Check();
  install_waits_for_jobs_ = false;
  // A cancel that came meanwhile writes the store itself once it has ended.
  if (delegate_ != nullptr && state_holder_->GetStatusCode() != TASK_STATUS_CANCELING)
    delegate_->OnTaskMerged();
}

void Task::Unsettle(const FilePtr& file) {
  if (file->GetStatus() >= FILE_STATUS_SETTLED) file->SetStatus(FILE_STATUS_NEW);
}

void Task::RemoveDroppedFiles(const FileMap& previous) {
  namespace fs = std::filesystem;
  // A kept file is always under the same key (the merge finds known files by their key), so the files
  // dropped are found without a set of every file; a list of many files usually drops none, and then
  // no path set is made either.
  auto is_kept = [this](const FileMap::value_type& entry) {
    auto found = files_.find(entry.first);
    return found != files_.end() && found->second == entry.second;
  };
  bool any_dropped = false;
  for (const auto& entry : previous) any_dropped = any_dropped || !is_kept(entry);
  if (!any_dropped) return;
  std::unordered_set<std::string> in_use;
  for (const auto& entry : files_) {
    for (const FilePath& path : LocalPaths(*entry.second)) in_use.insert(path.ToUtf8());
  }
  for (const auto& entry : previous) {
    if (is_kept(entry)) continue;
    for (const FilePath& path : LocalPaths(*entry.second)) {
      const fs::path local = path.ToLongPath();
      // Only a plain name in the task folder: a name read from the store must not reach elsewhere.
      const fs::path name = local.filename();
      if (in_use.count(path.ToUtf8()) != 0 || name.empty() || name == "." || name == ".." ||
          local.lexically_normal() != local)
        continue;
      std::error_code ec;
      fs::remove_all(local, ec);
      if (ec) QZLOG_WARN("Can not remove the file of a dropped entry {}: {}", path.ToUtf8(), ec.message());
    }
  }
}

std::vector<FilePath> Task::LocalPaths(const QZDL_File& file) {
  return {file.GetFilePath(), file.GetPatchFilePath(), file.GetTempFilePath()};
}

}  // namespace QZDL
