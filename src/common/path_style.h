#pragma once
// The text rules of a path: separators, what counts as absolute, joining and the long-path prefix.
// Two styles as plain string functions on UTF-8 text, so both are tested on every platform; FilePath
// uses the native one. Stateless; callable from any thread.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace QZDL {

// The four characters that mark a Windows long path: backslash, backslash, question mark, backslash.
inline constexpr std::string_view LONG_PATH_PREFIX = "\\\\?\\";
// An absolute path whose text counts this many code points or more gets the long-path prefix.
inline constexpr size_t LONG_PATH_LIMIT = 260;

// Drops the long-path prefix when the text begins with it; any other text is left unchanged.
void RemoveLongPathPrefixFrom(std::string& utf8);

// Windows rules: `/` and `\` both separate, `\` is written; absolute means a drive with a separator
// (D:\ or D:/) or a leading pair of separators (network or device path); the prefix at 260 code points.
struct WindowsPathStyle {
  // Text from the host or the store: prefix dropped, every `/` turned into `\`.
  static std::string FromUtf8(std::string_view utf8);
  // Text of a file-system path: an absolute one loses a leading prefix; separators stay as they are.
  static std::string FromFileSystem(std::string_view text);
  // A copied path: every `/` turned into `\`.
  static std::string Normalize(std::string_view text);
  static bool IsAbsolute(std::string_view text);
  // The path library's append (a separator between, a right side with its own root replaces or re-roots).
  static std::string Join(std::string_view left, std::string_view right);
  // The form handed to file-system calls and written out: the prefix before long absolute paths.
  // Invalid UTF-8 in a path that needs counting raises utf8::invalid_utf8.
  static std::string LongForm(std::string_view text);
  // A relative path from a host document: both separators accepted, `\` written.
  static std::string FromHostRelative(std::string_view utf8);
  // Whether child equals parent or lies below it, comparing elements (root name, root directory, then
  // each name) of already canonical texts. A trailing separator does not count as an element.
  static bool ContainsByElements(std::string_view parent, std::string_view child);
};

// POSIX rules: `/` is the only separator and stays; absolute means a leading `/`; no long-path prefix.
struct PosixPathStyle {
  static std::string FromUtf8(std::string_view utf8);
  static std::string FromFileSystem(std::string_view text);
  static std::string Normalize(std::string_view text);
  static bool IsAbsolute(std::string_view text);
  static std::string Join(std::string_view left, std::string_view right);
  static std::string LongForm(std::string_view text);
  // A relative path from a host document: a `\` (written by Windows tools) is read as `/`.
  static std::string FromHostRelative(std::string_view utf8);
  static bool ContainsByElements(std::string_view parent, std::string_view child);
};

#ifdef _WIN32
using NativePathStyle = WindowsPathStyle;
#else
using NativePathStyle = PosixPathStyle;
#endif

}  // namespace QZDL
