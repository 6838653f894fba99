// Validation of update requests: the version-1 target description (CheckUpdateFiles) and the total
// files and patch info of versions 2 and 3, which CheckUpdateFilesV2 merges into a target description.
// Both run on the calling thread and only read their inputs; every URL of one request must be unique, and
// so must the local file each target is written to.

#include <exception>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "common/logger.h"
#include "task/json_reader.h"
#include "task/path_rules.h"
#include "task/task.h"

namespace QZDL {

namespace {

using nlohmann::json;
using UrlSet = std::unordered_set<std::string>;

constexpr int32_t DEFAULT_DIFF_TYPE = 2;
// Only this diff type requires the base file's digest in every patch entry.
constexpr int32_t DIFF_TYPE_NEEDS_BASE_MD5 = 2;
constexpr int32_t DEFAULT_FILE_ID = -1;

constexpr const char* NAME_EMPTY = "Target file name is empty!";
constexpr const char* SIZE_INVALID = "Target file size is negative or zero!";
constexpr const char* DIFF_TYPE_INVALID = "diff_type must bigger than zero!";
constexpr const char* MD5_EMPTY = "Target file md5 is empty!";
constexpr const char* FILE_ID_NEGATIVE = "Target file id is negative!";
constexpr const char* URL_REPEATED = "Url repeat!";
constexpr const char* PATCH_NOT_ARRAY = "Patch list exists but it is not an array!";
constexpr const char* BASE_SIZE_INVALID = "Base size is negative or zero!";
constexpr const char* NAME_LEAVES_ROOT = "Target file name leaves the root path!";
constexpr const char* BASE_LEAVES_FOLDER = "Base file leaves the base path!";
constexpr const char* PATCH_NOT_TEXT = "Base patch is no path text!";

// A target's name must be given, and is written to the root path joined with its path part, which must
// stay under the root.
int CheckTargetName(const std::string& name, int invalid_code) {
  if (name.empty()) {
    QZLOG_WARN(NAME_EMPTY);
    return invalid_code;
  }
  if (!NamesFileInside(GetPureUrl(name))) {
    QZLOG_WARN(NAME_LEAVES_ROOT);
    return invalid_code;
  }
  return 0;
}

bool HasKey(const json& value, const char* key) { return value.is_object() && value.contains(key); }

// "files" of a description; a description that is no object is a type error, as the library raises it.
const json& FilesOf(const json& description, const json& missing) {
  if (!description.is_object()) {
    ThrowTypeError(
        std::string("cannot use operator[] with a string argument with ") + description.type_name(),
        description);
  }
  auto it = description.find("files");
  return it == description.end() ? missing : *it;
}

// Checks the patch entries of one target in order; every refusal but a repeated URL gives invalid_code.
int CheckPatchEntries(const json& patches, int32_t diff_type, const std::string& patch_url_prefix,
                      UrlSet& urls, int invalid_code) {
  for (const json& entry : patches) {
    const std::string base_file = JsonValueOr<std::string>(entry, "base_file", "");
    const std::string base_md5 = JsonValueOr<std::string>(entry, "base_md5", "");
    const int64_t base_size = JsonValueOr<int64_t>(entry, "base_size", 0);
    const std::string patch = JsonValueOr<std::string>(entry, "patch", "");
    const int64_t patch_size = JsonValueOr<int64_t>(entry, "patch_size", 0);
    const std::string patch_url = patch_url_prefix + patch;
    if (base_file.empty()) {
      QZLOG_WARN("Base is empty!");
      return invalid_code;
    }
    // A base outside the base folders must never be read.
    if (!NamesFileInside(base_file)) {
      QZLOG_WARN(BASE_LEAVES_FOLDER);
      return invalid_code;
    }
    if (diff_type == DIFF_TYPE_NEEDS_BASE_MD5 && base_md5.empty()) {
      QZLOG_WARN("Base md5 is empty!");
      return invalid_code;
    }
    if (base_size <= 0) {
      QZLOG_WARN(BASE_SIZE_INVALID);
      return invalid_code;
    }
    if (patch.empty()) {
      QZLOG_WARN("Base patch is empty!");
      return invalid_code;
    }
    // The patch's URL and its local name are made from this text; a NUL would cut both.
    if (!IsPathText(patch)) {
      QZLOG_WARN(PATCH_NOT_TEXT);
      return invalid_code;
    }
    if (patch_size <= 0) {
      QZLOG_WARN(BASE_SIZE_INVALID);
      return invalid_code;
    }
    if (urls.count(patch_url) != 0) {
      QZLOG_WARN(URL_REPEATED);
      return FILE_URL_REPEATED;
    }
    urls.insert(patch_url);
  }
  return 0;
}

// The "patch" key of a target or a patch-info entry, when present (null included).
int CheckPatchKey(const json& target, int32_t diff_type, const std::string& patch_url_prefix, UrlSet& urls,
                  int invalid_code) {
  if (!HasKey(target, "patch")) return 0;
  const json& patches = target.at("patch");
  if (!patches.is_array()) {
    QZLOG_WARN(PATCH_NOT_ARRAY);
    return invalid_code;
  }
  return CheckPatchEntries(patches, diff_type, patch_url_prefix, urls, invalid_code);
}

// The patch info's entries by target name (the first entry of a name wins).
using PatchEntries = std::unordered_map<std::string, json>;

// The first phase of a version 2 or 3 description: checks the patch info's entries and collects them
// by name; 0, PATCH_INFO_INVALID or FILE_URL_REPEATED. urls receives every patch URL.
int ReadPatchInfo(const json& patch_info, const std::string& patch_url_prefix, UrlSet& urls,
                  PatchEntries& patch_entries) {
  try {
    const json missing;
    const json& entries = FilesOf(patch_info, missing);
    if (!entries.is_array()) {
      QZLOG_ERROR("Patch info is not an array");
      return PATCH_INFO_INVALID;
    }
    for (const json& entry : entries) {
      const std::string name = JsonValueOr<std::string>(entry, "name", "");
      const int32_t diff_type = JsonValueOr<int32_t>(entry, "diffType", DEFAULT_DIFF_TYPE);
      if (name.empty()) {
        QZLOG_WARN(NAME_EMPTY);
        return PATCH_INFO_INVALID;
      }
      if (diff_type <= 0) {
        QZLOG_WARN(DIFF_TYPE_INVALID);
        return PATCH_INFO_INVALID;
      }
      const int patches = CheckPatchKey(entry, diff_type, patch_url_prefix, urls, PATCH_INFO_INVALID);
      if (patches != 0) return patches;
      patch_entries.emplace(name, entry);
    }
  } catch (const std::exception& e) {
    QZLOG_ERROR("Can not parse patch info with {}", e.what());
    return PATCH_INFO_INVALID;
  }
  return 0;
}

// The checks of one total-files entry: 0, TOTAL_FILES_INVALID or FILE_URL_REPEATED; urls receives its URL.
int CheckTotalFile(const json& file, const std::string& name, const std::string& url, int64_t size,
                   int32_t file_id, int interface_version, UrlSet& urls) {
  if (const int named = CheckTargetName(name, TOTAL_FILES_INVALID); named != 0) return named;
  if (size <= 0) {
    QZLOG_WARN(SIZE_INVALID);
    return TOTAL_FILES_INVALID;
  }
  if (file_id < 0) {
    QZLOG_WARN(FILE_ID_NEGATIVE);
    return TOTAL_FILES_INVALID;
  }
  if (interface_version != 2 && JsonValueOr<std::string>(file, "md5", "").empty()) {
    QZLOG_WARN(MD5_EMPTY);
    return TOTAL_FILES_INVALID;
  }
  if (urls.count(url) != 0) {
    QZLOG_WARN(URL_REPEATED);
    return FILE_URL_REPEATED;
  }
  urls.insert(url);
  return 0;
}

// The second phase: checks every entry of the total files and makes its target, with the patches its
// name has in the patch info or as a raw file; 0, TOTAL_FILES_INVALID or FILE_URL_REPEATED.
int MergeTotalFiles(const json& total_files, const std::string& file_url_prefix, int interface_version,
                    const PatchEntries& patch_entries, UrlSet& urls, json& targets) {
  try {
    if (!total_files.is_array()) {
      QZLOG_ERROR("Total files is not an array");
      return TOTAL_FILES_INVALID;
    }
    for (const json& file : total_files) {
      const std::string name = JsonValueOr<std::string>(file, "name", "");
      const std::string url = file_url_prefix + name;
      const int64_t size = JsonValueOr<int64_t>(file, "size", 0);
      const int32_t file_id = JsonValueOr<int32_t>(file, "fileId", DEFAULT_FILE_ID);
      if (const int refused = CheckTotalFile(file, name, url, size, file_id, interface_version, urls);
          refused != 0)
        return refused;

      json target = json::object();
      target["name"] = name;
      target["md5"] = JsonValueOr<std::string>(file, "md5", "");
      target["size"] = size;
      target["fileId"] = file_id;
      auto known = patch_entries.find(name);
      if (known != patch_entries.end()) {
        QZLOG_DEBUG("Find a patch file. Add a patch file to json obj");
        target["diffType"] = JsonNumber32Or(known->second, "diffType", DEFAULT_DIFF_TYPE);
        target["patch"] = JsonValueOr<json>(known->second, "patch", json::array());
      } else {
        QZLOG_DEBUG("Can not find patch file. Add a raw file to json obj.");
        target["diffType"] = DEFAULT_DIFF_TYPE;
        target["patch"] = json::array();
      }
      targets.push_back(std::move(target));
    }
  } catch (const std::exception&) {
    return TOTAL_FILES_INVALID;
  }
  return 0;
}

// The local files the targets of one description are written to: a target fetched whole is named after
// its URL, a patched one after the URL of its patch, each with the target's file id (LocalNameKey); the
// plan fetches one of them per target. 0, or a target's code (whole names) or a patch's code when two
// targets could be written to one file, logged with both names.
int CheckTargetLocalNames(const json& targets, const std::string& file_url_prefix,
                          const std::string& patch_url_prefix, int target_code, int patch_code) {
  LocalNames names;
  for (const json& target : targets) {
    const std::string name = JsonValueOr<std::string>(target, "name", "");
    const int32_t file_id = JsonValueOr<int32_t>(target, "fileId", DEFAULT_FILE_ID);
    const std::string url = file_url_prefix + name;
    const std::string whole = LocalNameKey(UpdateLocalNameSource(url), file_id);
    if (!names.Add(whole, GetUrlWithoutQuery(url))) return target_code;
    // The target's own patches are alternatives of which the plan fetches one at most.
    std::unordered_set<std::string> own{whole};
    if (!HasKey(target, "patch")) continue;
    for (const json& entry : target.at("patch")) {
      const std::string patch_url = patch_url_prefix + JsonValueOr<std::string>(entry, "patch", "");
      const std::string key = LocalNameKey(UpdateLocalNameSource(patch_url), file_id);
      if (own.insert(key).second && !names.Add(key, GetUrlWithoutQuery(patch_url))) return patch_code;
    }
  }
  return 0;
}

}  // namespace

int Task::CheckUpdateFiles(const std::string& patch_url_prefix, const std::string& file_url_prefix,
                           const json& target_files) {
  try {
    UrlSet urls;
    const json missing;
    const json& files = FilesOf(target_files, missing);
    if (!files.is_array()) {
      QZLOG_WARN("Files should be an array.");
      return UPDATE_TARGETS_INVALID;
    }
    if (files.empty()) {
      QZLOG_WARN("Files array size invalid.");
      return UPDATE_TARGETS_INVALID;
    }
    for (const json& target : files) {
      const std::string name = JsonValueOr<std::string>(target, "name", "");
      const int64_t size = JsonValueOr<int64_t>(target, "size", 0);
      const std::string md5 = JsonValueOr<std::string>(target, "md5", "");
      const int32_t file_id = JsonValueOr<int32_t>(target, "fileId", DEFAULT_FILE_ID);
      const std::string url = file_url_prefix + name;
      const int32_t diff_type = JsonValueOr<int32_t>(target, "diffType", DEFAULT_DIFF_TYPE);
      if (const int named = CheckTargetName(name, UPDATE_TARGETS_INVALID); named != 0) return named;
      if (size <= 0) {
        QZLOG_WARN(SIZE_INVALID);
        return UPDATE_TARGETS_INVALID;
      }
      if (diff_type <= 0) {
        QZLOG_WARN(DIFF_TYPE_INVALID);
        return UPDATE_TARGETS_INVALID;
      }
      if (md5.empty()) {
        QZLOG_WARN(MD5_EMPTY);
        return UPDATE_TARGETS_INVALID;
      }
      if (file_id < 0) {
        QZLOG_WARN(FILE_ID_NEGATIVE);
        return UPDATE_TARGETS_INVALID;
      }
      if (urls.count(url) != 0) {
        QZLOG_WARN(URL_REPEATED);
        return FILE_URL_REPEATED;
      }
      urls.insert(url);
      const int patches = CheckPatchKey(target, diff_type, patch_url_prefix, urls, UPDATE_TARGETS_INVALID);
      if (patches != 0) return patches;
    }
    return CheckTargetLocalNames(files, file_url_prefix, patch_url_prefix, UPDATE_TARGETS_INVALID,
                                 UPDATE_TARGETS_INVALID);
  } catch (const std::exception& e) {
    state_holder_->ToCanceling({TASK_EVENT_UPDATE_TARGETS_REJECTED, EventChange::Refusal::kSetsEventCode});
    QZLOG_WARN("Create task failed version id: {}, {}", version_id_, e.what());
    return UPDATE_TARGETS_INVALID;
  }
}

int Task::CheckUpdateFilesV2(const std::string& file_url_prefix, const std::string& patch_url_prefix,
                             const json& total_files, const json& patch_info, json& out_target_files,
                             int interface_version) {
  UrlSet urls;
  PatchEntries patch_entries;
  if (const int read = ReadPatchInfo(patch_info, patch_url_prefix, urls, patch_entries); read != 0)
    return read;
  json targets = json::array();
  if (const int merged =
          MergeTotalFiles(total_files, file_url_prefix, interface_version, patch_entries, urls, targets);
      merged != 0)
    return merged;
  if (const int named = CheckTargetLocalNames(targets, file_url_prefix, patch_url_prefix, TOTAL_FILES_INVALID,
                                              PATCH_INFO_INVALID);
      named != 0)
    return named;
  if (!out_target_files.is_object()) out_target_files = json::object();
  out_target_files["files"] = std::move(targets);
  return 0;
}

}  // namespace QZDL
