#pragma once
// Paths, text conversions, URL helpers, module and store paths, and file digests.
// Stateless: every function works on its arguments only and may run on any thread at the same time.

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>

#include "common/path_style.h"

namespace QZDL {

// The task store's file name inside the download root.
inline constexpr const char* DOWNLOAD_CONFIG_NAME = "download_sdk_config";
// Bytes read from a file per digest step.
inline constexpr size_t MD5_CHUNK_SIZE = 16384;

// A path value in the platform's native text (UTF-8 here). Built from host or stored text it holds no
// long-path prefix; the long form exists only on the way out (ToLongPath for file-system calls, ToUtf8
// for JSON, the store and the log).
class FilePath {
 public:
  using string_type = std::filesystem::path::string_type;

  FilePath() = default;
  // From UTF-8 text: a leading long-path prefix is dropped and the text validated (invalid UTF-8
  // throws std::system_error with std::errc::illegal_byte_sequence, a NUL with
  // std::errc::invalid_argument); separators by the native style.
  FilePath(const std::string& utf8);
  FilePath(const char* utf8);
  FilePath(const FilePath& other);
  FilePath(FilePath&& other) noexcept = default;
  // From a file-system path: an absolute one loses a leading long-path prefix; a relative one is
  // taken unchanged.
  FilePath(const std::filesystem::path& path);

  FilePath& operator=(const FilePath& other);
  FilePath& operator=(FilePath&& other) noexcept = default;

  // The path library's append; the result goes through the constructor from a file-system path.
  FilePath operator/(const FilePath& right) const;
  // As above with a UTF-8 right side (its separators are not converted).
  FilePath operator/(const char* utf8_right) const;

  // The form for every file-system call (long-path rule of the native style).
  std::filesystem::path ToLongPath() const;
  // The form for JSON, the task store and the log (same rule, as UTF-8).
  std::string ToUtf8() const;

  // Erases the first four bytes of the text when it begins with the long-path prefix.
  static void RemoveLongPathPrefix(std::string& utf8);

  const string_type& native() const { return path_; }
  bool empty() const { return path_.empty(); }

  friend bool operator==(const FilePath& a, const FilePath& b) { return a.path_ == b.path_; }

 private:
  string_type path_;
};

// A relative path from a host document (a file's "path", a target's "name", a zip entry name):
// both separators accepted on every platform; validated like the UTF-8 constructor.
FilePath HostRelativePath(const std::string& utf8);

// Text in the system's code page (UTF-8 here) to wide text and back; null or empty give empty.
// Invalid input throws std::system_error (std::errc::illegal_byte_sequence).
std::wstring AnsiToWide(const char* text);
std::string WideToAnsi(const std::wstring& text);

// True when the path's attributes can be read and it is not a directory.
bool FileExists(const std::filesystem::path& path);

// The file that a write to path lands on when its last component is a symbolic link (a dangling one
// too): the end of the link chain; path itself otherwise. Links in the host's folders were made by the
// user and are followed; replacing or deleting the result keeps the links. A chain that cannot be read or
// is too long ends at the last link reached.
std::filesystem::path FollowLastLinks(const std::filesystem::path& path);

// The folder of the module that contains the given address (its file name with the last component
// removed; a root keeps its separator). Empty when the module cannot be found.
std::filesystem::path GetCurrentModuleDir(const void* address_in_module);

// root joined with the store file name.
FilePath GetDownloadConfigPath(const FilePath& root);

// The URL cut at its first "?", then the text after the last "/" (the whole cut text without one).
std::string GetFileNameFromUrl(const std::string& url);
// The URL up to, not including, its first "?"; the whole URL without one.
std::string GetUrlWithoutQuery(const std::string& url);
// Same rule as GetUrlWithoutQuery (applied to a target's relative name by update planning).
std::string GetPureUrl(const std::string& url);

// Whether child lies inside parent or is the same folder, on weakly canonical forms compared element
// by element. Errors are logged and give false.
bool IsParentPath(const FilePath& parent, const FilePath& child);

// A-Z to a-z in place; every other byte unchanged.
void ToLower(std::string& text);

// The region code given when the event instance is created.
std::string GetRegion();
// The application key of the event reports (a build setting).
std::string GetAppKey();

// The digest text (32 lower-case hex characters) of the whole file; "" when it cannot be computed.
std::string GetFileMD5(const FilePath& path);
// Whether the file's digest text equals expected (case-sensitive). A stop flag that is set, or whose
// owner is gone, before a chunk ends the check with true (a stop is not a mismatch).
bool FileMD5Compare(const FilePath& path, const std::string& expected, std::weak_ptr<std::atomic<bool>> stop);

}  // namespace QZDL
