// Free helpers on text, URLs, modules and the store path.

#include "common/utils.h"

#include <algorithm>
#include <exception>

#include "common/logger.h"
#include "platform/platform.h"

#ifndef QZDL_APP_KEY
#error "QZDL_APP_KEY must be set by the build"
#endif

namespace QZDL {

// Small helpers that hold no state between calls. Text conversion and module lookup are handed to
// the platform layer, with null or empty input answered here first. The URL helpers all cut the
// query through one function, so they agree on where it starts. The file checks turn file-system
// errors into a plain result: false, or the last path reached.
std::wstring AnsiToWide(const char* text) {
  if (text == nullptr) return {};
  return platform::Utf8ToWide(text);
}

std::string WideToAnsi(const std::wstring& text) {
  if (text.empty()) return {};
  return platform::WideToUtf8(text);
}

bool FileExists(const std::filesystem::path& path) {
  std::error_code ec;
  // Follows links, so a link to a file counts as a file and a dangling link gives false.
  std::filesystem::file_status status = std::filesystem::status(path, ec);
  if (ec || !std::filesystem::exists(status)) return false;
  return !std::filesystem::is_directory(status);
}

// A link /a/b/x holding ../c/y gives /a/b/../c/y; the dots are not folded.
std::filesystem::path FollowLastLinks(const std::filesystem::path& path) {
  // The system's own limit of links followed in one lookup.
  constexpr int MAX_LINKS = 40;
  std::filesystem::path current = path;
  for (int hop = 0; hop < MAX_LINKS; ++hop) {
    std::error_code ec;
    // Examines the link itself, not its target. A name that does not exist is no link, so a
    // dangling chain ends at the missing target.
    if (!std::filesystem::is_symlink(std::filesystem::symlink_status(current, ec)) || ec) break;
    std::filesystem::path target = std::filesystem::read_symlink(current, ec);
    if (ec || target.empty()) break;
    // A relative link names a place beside the link itself, as the system reads it.
    current = target.is_absolute() ? target : current.parent_path() / target;
  }
  return current;
}

std::filesystem::path GetCurrentModuleDir(const void* address_in_module) {
  std::filesystem::path module = platform::ModulePathOf(address_in_module);
  if (module.empty()) return {};
  return module.parent_path();
}

FilePath GetDownloadConfigPath(const FilePath& root) { return root / DOWNLOAD_CONFIG_NAME; }

// Without a "?" find returns npos, and substr then takes the whole text.
std::string GetUrlWithoutQuery(const std::string& url) { return url.substr(0, url.find('?')); }

std::string GetPureUrl(const std::string& url) { return GetUrlWithoutQuery(url); }

// The query goes first so that a slash inside it is not taken for a separator: host/a/b.zip?p=x/y
// gives b.zip. A URL ending in a slash gives an empty name.
std::string GetFileNameFromUrl(const std::string& url) {
  std::string cut = GetUrlWithoutQuery(url);
  size_t slash = cut.rfind('/');
  if (slash == std::string::npos) return cut;
  return cut.substr(slash + 1);
}

bool IsParentPath(const FilePath& parent, const FilePath& child) {
  try {
    // Resolves links and dots in the part that exists and only normalises the rest, so folders not
    // created yet can be compared too.
    std::filesystem::path p = std::filesystem::weakly_canonical(parent.ToLongPath());
    std::filesystem::path q = std::filesystem::weakly_canonical(child.ToLongPath());
    return NativePathStyle::ContainsByElements(p.native(), q.native());
  } catch (const std::exception& e) {
    std::string parent_text;
    std::string child_text;
    // Converting the paths can throw as well, and an exception leaving this handler would break
    // the promise to return false.
    try {
      parent_text = parent.ToUtf8();
      child_text = child.ToUtf8();
    } catch (const std::exception&) {
      // The message still names the failure.
    }
    QZLOG_ERROR("Can not handle parent path check {} and {} with {}.", parent_text, child_text, e.what());
    return false;
  }
}

void ToLower(std::string& text) {
  // Tests the ASCII range directly instead of using the locale, so the bytes of multi-byte UTF-8
  // characters stay intact.
  std::transform(text.begin(), text.end(), text.begin(),
                 [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; });
}

std::string GetRegion() { return "cn"; }

std::string GetAppKey() { return QZDL_APP_KEY; }

}  // namespace QZDL
