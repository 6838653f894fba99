// Update planning: for every target of a validated description decide whether it is already in place
// under the root path (nothing to do), can be patched from a base file found under one of the host's base
// folders (the patch is fetched, type 3), or must be fetched whole (type 0). File objects the task already
// holds are reused where they still fit, so bytes on disk are kept. Runs on the run loop for a registered
// task (new and not started, or Paused/FakeCanceled), or on a host thread for a task nobody else sees.

#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <system_error>

#include "common/logger.h"
#include "task/json_reader.h"
#include "task/path_rules.h"
#include "task/task.h"

namespace QZDL {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr int32_t DEFAULT_DIFF_TYPE = 2;
constexpr int32_t DIFF_TYPE_SIZE_ONLY = 1;
constexpr int32_t DEFAULT_FILE_ID = -1;
constexpr int32_t SKIP_DOWNLOAD = 1;

// Whether something is at path; a failure other than "not there" raises.
bool Exists(const fs::path& path) { return fs::exists(path); }

// Whether the file at path has the given size. A size that cannot be read (a folder stands there, or
// the file system fails) raises: the plan cannot tell whether the target or base is there.
bool HasSize(const fs::path& path, int64_t size) { return static_cast<int64_t>(fs::file_size(path)) == size; }

// Whether what exists at path matches by size (diff type 1) or by digest (any other diff type).
bool Matches(const FilePath& path, int32_t diff_type, int64_t size, const std::string& md5) {
  if (diff_type == DIFF_TYPE_SIZE_ONLY) return HasSize(path.ToLongPath(), size);
  return GetFileMD5(path) == md5;
}

std::string Lowered(std::string text) {
  ToLower(text);
  return text;
}

// One target of a description, read with its defaults.
struct PlanTarget {
  std::string name;
  int64_t size = 0;
  int32_t file_id = DEFAULT_FILE_ID;
  int32_t diff_type = DEFAULT_DIFF_TYPE;
  std::string md5;   // lower case
  std::string url;   // the file URL prefix and the name
  std::string key;   // the URL without its query
  std::string path;  // under the root path
  bool has_patches = false;

  PlanTarget(const json& target, const std::string& file_url_prefix)
      : name(JsonValueOr<std::string>(target, "name", "")),
        size(JsonValueOr<int64_t>(target, "size", 0)),
        file_id(JsonValueOr<int32_t>(target, "fileId", DEFAULT_FILE_ID)),
        diff_type(JsonValueOr<int32_t>(target, "diffType", DEFAULT_DIFF_TYPE)),
        md5(Lowered(JsonValueOr<std::string>(target, "md5", ""))),
        url(file_url_prefix + name),
        key(GetUrlWithoutQuery(url)),
        path(GetPureUrl(name)),
        has_patches(target.is_object() && target.contains("patch")) {}
};

// What the planning of one task reads and changes besides the plan: the files it already holds (a copy
// of the task's map, so that the files it drops leave the task only with a plan that succeeded), the
// task folder and the files' observer.
struct PlanContext {
  const Task::FileMap& known;
  std::function<void(const std::string&)> erase_known;
  FilePath task_folder;
  std::weak_ptr<QZDL_File::Observer> observer;

  Task::FilePtr MakeFile(const std::string& url, int64_t size, int32_t file_id, const std::string& path,
                         const FilePath& base, int32_t type) const {
    // Named after the URL read as the checks read the name, then given the URL itself: the local names
    // stay when the description is replaced.
    auto file = std::make_shared<QZDL_File>(UpdateLocalNameSource(url), size, file_id, task_folder, path, "",
                                            base, type);
    file->UpdateFileInfo(url, size, file_id, path, "", base);
    file->SetObserver(observer);
    return file;
  }
};

// The patch entry of the target whose base file one of the base folders holds (matched by size or
// digest as the diff type says), with that base file in *base; null when none matches.
const json* FindConfirmedPatch(const json& target, const PlanTarget& planned,
                               const std::unordered_set<std::string>& base_paths, FilePath* base) {
  if (!planned.has_patches || base_paths.empty()) return nullptr;
  for (const json& entry : target.at("patch")) {
    const std::string base_file = JsonValueOr<std::string>(entry, "base_file", "");
    for (const std::string& folder : base_paths) {
      const FilePath candidate = FilePath(folder) / HostRelativePath(base_file);
      if (!Exists(candidate.ToLongPath())) continue;
      const bool match =
          planned.diff_type == DIFF_TYPE_SIZE_ONLY
              ? HasSize(candidate.ToLongPath(), JsonValueOr<int64_t>(entry, "base_size", 0))
              : GetFileMD5(candidate) == Lowered(JsonValueOr<std::string>(entry, "base_md5", ""));
      if (!match) continue;
      QZLOG_DEBUG("[UpdateTask] Base file is confirmed.");
      *base = candidate;
      return &entry;
    }
  }
  return nullptr;
}

// A target fetched whole (type 0): the known whole file of its key updated, else a new file (a known
// file of another type is dropped).
Task::FilePtr PlanWholeFile(const PlanTarget& target, const PlanContext& context) {
  if (target.has_patches)
    QZLOG_DEBUG("Can not find the matched base file to patch. So download the original raw file.");
  auto known = context.known.find(target.key);
  if (known == context.known.end()) {
    return context.MakeFile(target.url, target.size, target.file_id, target.path, FilePath(),
                            FILE_TYPE_WHOLE);
  }
  if (known->second->GetType() != FILE_TYPE_WHOLE) {
    if (target.has_patches) {
      QZLOG_DEBUG("Find same file but last time type is {}, {}. Remove the file from file list.",
                  known->second->GetType(), known->second->GetFileId());
    } else {
      QZLOG_DEBUG("Find same file but last time type is {}, {}. Remove last time file.",
                  known->second->GetType(), known->second->GetFileId());
    }
    context.erase_known(target.key);
    return context.MakeFile(target.url, target.size, target.file_id, target.path, FilePath(),
                            FILE_TYPE_WHOLE);
  }
  Task::FilePtr file = known->second;
  if (target.has_patches) {
    QZLOG_DEBUG("Find same raw file, {}. Maybe not find matched base file lasttime.", file->GetFileId());
  } else {
    QZLOG_DEBUG("Find same raw file, {}", file->GetFileId());
  }
  file->UpdateFileInfo(target.url, target.size, target.file_id, target.path, "", FilePath());
  return file;
}

// A target patched from base (type 3) with the confirmed patch entry: the known patch file of the same
// patch URL updated, else a new file (a known file of another kind under that key is dropped).
Task::FilePtr PlanPatchedFile(const PlanTarget& target, const json& confirmed, const FilePath& base,
                              const std::string& patch_url_prefix, const PlanContext& context) {
  const std::string patch_url = patch_url_prefix + JsonValueOr<std::string>(confirmed, "patch", "");
  const int64_t patch_size = JsonValueOr<int64_t>(confirmed, "patch_size", 0);
  const std::string patch_key = GetUrlWithoutQuery(patch_url);
  auto known = context.known.find(patch_key);
  if (known != context.known.end() && known->second->GetType() == FILE_TYPE_UPDATE &&
      GetUrlWithoutQuery(known->second->GetUrl()) == patch_key) {
    Task::FilePtr file = known->second;
    QZLOG_INFO("Find same patch file, {}", file->GetFileId());
    file->UpdateFileInfo(patch_url, patch_size, target.file_id, target.path, "", base);
    return file;
  }
  if (known == context.known.end()) {
    QZLOG_INFO("Can not find patch file in file list, {}", patch_key);
  } else {
    QZLOG_INFO(
        "Find same file but last time type is {}, {}. Maybe patch files are not same. Remove the "
        "file "
        "from file list.",
        known->second->GetType(), known->second->GetFileId());
    context.erase_known(patch_key);
  }
  return context.MakeFile(patch_url, patch_size, target.file_id, target.path, base, FILE_TYPE_UPDATE);
}

}  // namespace

bool Task::ParseUpdateFiles(const std::unordered_set<std::string>& base_paths, const json& target_files,
                            const FilePath& download_root, const std::string& patch_url_prefix,
                            const std::string& file_url_prefix, bool skip_target_check,
                            bool mark_present_targets) {
  try {
    FileMap known = files_;
    const PlanContext context{known, [&known](const std::string& key) { known.erase(key); },
                              download_root / FilePath(version_id_), weak_from_this()};
    FileMap planned;
    int64_t total = 0;
    uint64_t downloaded = 0;
    uint32_t count = 0;
    const json no_targets = json::array();
    const json& targets =
        (target_files.is_object() && target_files.contains("files")) ? target_files.at("files") : no_targets;

    for (const json& entry : targets) {
      const PlanTarget target(entry, file_url_prefix);
      if (!skip_target_check) {
        const FilePath in_place = root_path_ / HostRelativePath(target.path);
        if (Exists(in_place.ToLongPath()) && Matches(in_place, target.diff_type, target.size, target.md5)) {
          QZLOG_DEBUG("[UpdateTask] Target file is exists.");
          context.erase_known(target.key);
          continue;
        }
      }
      FilePath base;
      const json* confirmed = FindConfirmedPatch(entry, target, base_paths, &base);
      FilePtr file = confirmed == nullptr
                         ? PlanWholeFile(target, context)
                         : PlanPatchedFile(target, *confirmed, base, patch_url_prefix, context);
      file->SetMd5(target.md5);
      planned.emplace(GetUrlWithoutQuery(file->GetUrl()), file);
      total = AddByteCount(total, file->GetSize());
      downloaded += static_cast<uint64_t>(file->GetDownloadedSize());
      count += 1;

      if (mark_present_targets && !file->Downloaded() &&
          IsTargetFileExists(target.path, target.md5, target.size)) {
        file->SetSkipDownload(SKIP_DOWNLOAD);
        file->SetStatus(FILE_STATUS_FINISHED);
      }
    }

    MutexLock lock(mutex_);
    // The files dropped leave with the previous map: the new one holds every file it plans.
    files_.swap(planned);
    total_size_ = static_cast<uint64_t>(total);
    downloaded_size_ = downloaded;
    file_count_ = count;
    plan_failed_ = false;
    has_plan_ = true;
    return true;
  } catch (const std::exception& e) {
    // Error-paused, never left cancelling with nothing to end it: a cancel removes the task, and the
    // same request again plans it anew.
    plan_failed_ = true;
    if (state_holder_->ToPlanFailed({TASK_EVENT_PARSE_FAILED, EventChange::Refusal::kChangesNothing}) != 0)
      QZLOG_WARN("Plan failed in state {}", state_holder_->GetName());
    QZLOG_ERROR("Create task failed version id: {}, {}", version_id_, e.what());
    return false;
  }
}

bool Task::IsTargetFileExists(const std::string& path, const std::string& md5, int64_t size) {
  if (path.empty() || md5.empty() || size == 0) return false;
  FilePath target;
  try {
    target = root_path_ / HostRelativePath(path);
  } catch (const std::exception&) {
    return false;  // text that names no path names no file in place
  }
  const fs::path native = target.ToLongPath();
  std::error_code ec;
  if (!fs::exists(native, ec) || ec) return false;
  const uintmax_t on_disk = fs::file_size(native, ec);
  if ((ec ? -1 : static_cast<int64_t>(on_disk)) != size) return false;
  if (Lowered(path).find(".chk") != std::string::npos) {
    QZLOG_INFO("Destination file size is same, skip download.{}", target.ToUtf8());
    return true;
  }
  md5_checking_ = true;
  const std::string digest = GetFileMD5(target);
  md5_checking_ = false;
  if (digest != md5) return false;
  QZLOG_INFO("File md5 is same:{}, md5:{}", target.ToUtf8(), digest);
  return true;
}

}  // namespace QZDL
