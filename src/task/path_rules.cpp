#include "task/path_rules.h"

#include <utf8.h>

#include <algorithm>
#include <exception>
#include <filesystem>

#include "common/logger.h"
#include "task/task.h"

namespace QZDL {

bool IsPathText(std::string_view text) {
  return text.find('\0') == std::string_view::npos && utf8::is_valid(text.begin(), text.end());
}

bool IsPlainName(std::string_view text) {
  if (text.empty() || text == "." || text == ".." || !IsPathText(text)) return false;
  if (text.find_first_of("/\\") != std::string_view::npos) return false;
  // Without separators only a root name ("C:" on Windows) can still make the text absolute.
  return !std::filesystem::path(std::string(text)).has_root_name();
}

bool StaysInsideBase(const std::string& relative_utf8) {
  const std::filesystem::path path(HostRelativePath(relative_utf8).native());
  if (path.has_root_name() || path.has_root_directory()) return false;
  // Normalising moves any ".." that cannot be resolved to the front: "a/../b" becomes "b" and
  // passes, "a/../../b" becomes "../b" and fails. The empty test must come first, since an empty
  // path has no first part to read.
  const std::filesystem::path normal = path.lexically_normal();
  return normal.empty() || *normal.begin() != "..";
}

int CheckVersionId(const std::string& version_id) { return IsPlainName(version_id) ? 0 : VERSION_ID_INVALID; }

int CheckDecompressPath(const std::string& text, const FilePath& download_root, FilePath* path) {
  if (text.empty() || !IsPathText(text)) return DECOMPRESS_PATH_INVALID;
  FilePath folder(text);
  if (IsParentPath(download_root, folder)) return ROOT_PATH_INVALID;
  *path = std::move(folder);
  return 0;
}

int CheckRootPath(const std::string& text, bool required, const FilePath& download_root, FilePath* path) {
  if (text.empty()) {
    if (required) return ROOT_PATH_INVALID;
    *path = FilePath();
    return 0;
  }
  if (!IsPathText(text)) return ROOT_PATH_INVALID;
  FilePath folder(text);
  if (IsParentPath(download_root, folder)) return ROOT_PATH_INVALID;
  *path = std::move(folder);
  return 0;
}

bool LiesWithin(const FilePath& folder, const FilePath& path) {
  const std::filesystem::path base = std::filesystem::path(folder.native()).lexically_normal();
  const std::filesystem::path relative =
      std::filesystem::path(path.native()).lexically_normal().lexically_relative(base);
  // Empty when the two cannot be related (one relative, one absolute); "." for the folder itself.
  if (relative.empty()) return false;
  for (const std::filesystem::path& part : relative) {
    if (part == "..") return false;
  }
  return true;
}

bool NamesFileInside(const std::string& name) {
  if (name.find('\0') != std::string::npos || !StaysInsideBase(name)) return false;
  const std::filesystem::path normal =
      std::filesystem::path(HostRelativePath(name).native()).lexically_normal();
  return !normal.empty() && normal != ".";
}

bool HasPlainDownloadName(const std::string& download_path, const std::string& url) {
  if (IsPlainName(download_path)) return true;
  QZLOG_ERROR("url gives no file name for the task folder {}", GetUrlWithoutQuery(url));
  return false;
}

bool HasPatchNameText(const std::string& patch_url) {
  if (IsPathText(GetFileNameFromUrl(patch_url))) return true;
  QZLOG_ERROR("patch url gives no file name for the task folder {}", GetUrlWithoutQuery(patch_url));
  return false;
}

std::string UpdateLocalNameSource(std::string url) {
  std::replace(url.begin(), url.end(), '\\', '/');
  return url;
}

std::string LocalNameKey(const std::string& url, int32_t file_id) {
  return GetFileNameFromUrl(url) + "_" + std::to_string(file_id);
}

std::string LocalNameKeyOf(const std::string& download_path) {
  const size_t id_at = download_path.rfind('_');
  if (id_at == std::string::npos || id_at == 0) return download_path;
  const size_t seconds_at = download_path.rfind('_', id_at - 1);
  if (seconds_at == std::string::npos || seconds_at + 1 == id_at) return download_path;
  const auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (!std::all_of(download_path.begin() + static_cast<std::ptrdiff_t>(seconds_at) + 1,
                   download_path.begin() + static_cast<std::ptrdiff_t>(id_at), digit))
    return download_path;
  return download_path.substr(0, seconds_at) + download_path.substr(id_at);
}

bool LocalNames::Add(const std::string& key, const std::string& entry) {
  const auto [taken, added] = taken_.emplace(key, entry);
  // Entries of one URL (the query aside) are one file of the task.
  if (added || taken->second == entry) return true;
  QZLOG_ERROR("{} and {} would be written to one local file {}", taken->second, entry, key);
  return false;
}

int CheckFilePath(const std::string& text) {
  if (text.empty() || text.find('\0') != std::string::npos) return FILE_PATH_EMPTY;
  try {
    return StaysInsideBase(text) ? 0 : FILE_LIST_INVALID;
  } catch (const std::exception&) {
    // Text that is not UTF-8 names no file.
    return FILE_LIST_INVALID;
  }
}

int CheckCleanupFolder(const std::string& text, const FilePath& root, const FilePath& download_root,
                       FilePath* folder) {
  if (!IsPathText(text)) return KEEP_LIST_INVALID;
  const FilePath relative = HostRelativePath(text);
  // An absolute path stands for itself in the join.
  FilePath joined = root / relative;
  const bool inside = std::filesystem::path(relative.native()).is_absolute() ? LiesWithin(root, joined)
                                                                             : StaysInsideBase(text);
  if (!inside) return KEEP_LIST_INVALID;
  if (!download_root.empty() && IsParentPath(download_root, joined)) return KEEP_LIST_INVALID;
  *folder = std::move(joined);
  return 0;
}

}  // namespace QZDL
