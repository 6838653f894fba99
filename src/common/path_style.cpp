// The Windows and POSIX path text rules.

#include "common/path_style.h"

#include <utf8.h>

#include <algorithm>
#include <cctype>

namespace QZDL {

// Takes off one prefix at most; text shorter than the prefix never matches and stays as it is.
void RemoveLongPathPrefixFrom(std::string& utf8) {
  if (utf8.compare(0, LONG_PATH_PREFIX.size(), LONG_PATH_PREFIX) == 0) {
    utf8.erase(0, LONG_PATH_PREFIX.size());
  }
}

namespace {

bool IsWindowsSeparator(char c) { return c == '\\' || c == '/'; }

// The cast matters: bytes of non-ASCII UTF-8 text can be negative as char, which std::isalpha must
// not be given.
bool HasDriveLetter(std::string_view text) {
  return text.size() >= 2 && std::isalpha(static_cast<unsigned char>(text[0])) != 0 && text[1] == ':';
}

// Length of the Windows root name: "D:", "\\server", or the three characters of "\\?\", "\\.\", "\??\".
size_t WindowsRootNameLength(std::string_view text) {
  if (HasDriveLetter(text)) return 2;
  // The fourth character must be a separator but is not counted: in "\\?\D:\a" the root name has
  // length 3, and the separator at index 3 then counts as the root directory.
  if (text.size() >= 4 && IsWindowsSeparator(text[0]) && IsWindowsSeparator(text[3]) &&
      ((IsWindowsSeparator(text[1]) && (text[2] == '?' || text[2] == '.')) ||
       (text[1] == '?' && text[2] == '?'))) {
    return 3;
  }
  // "\\server\share" gives 8, so the share is an ordinary element. Three leading separators are no
  // server name.
  if (text.size() >= 3 && IsWindowsSeparator(text[0]) && IsWindowsSeparator(text[1]) &&
      !IsWindowsSeparator(text[2])) {
    size_t end = 2;
    while (end < text.size() && !IsWindowsSeparator(text[end])) ++end;
    return end;
  }
  return 0;
}

// True for "D:\a" and "\a", false for "D:a", where a name follows the drive directly.
bool WindowsHasRootDirectory(std::string_view text) {
  size_t root = WindowsRootNameLength(text);
  return root < text.size() && IsWindowsSeparator(text[root]);
}

// The last element is a name (the text after the root ends in something other than a separator).
bool WindowsHasFileName(std::string_view text) {
  size_t root = WindowsRootNameLength(text);
  return text.size() > root && !IsWindowsSeparator(text.back());
}

// Elements as the path library iterates them: root name, root directory, then each name. A trailing
// separator's empty element is left out, so "D:\\a\\" and "D:\\a" name the same folder.
std::vector<std::string> SplitElements(std::string_view text, size_t root_name_length,
                                       bool (*is_separator)(char)) {
  // "D:\a\\b" gives "D:", "/", "a", "b". The root directory is stored as "/" whichever separator
  // was written, so "D:/a" and "D:\a" split alike; the root name is copied as written.
  std::vector<std::string> elements;
  if (root_name_length > 0) elements.emplace_back(text.substr(0, root_name_length));
  size_t i = root_name_length;
  if (i < text.size() && is_separator(text[i])) {
    elements.emplace_back("/");
    while (i < text.size() && is_separator(text[i])) ++i;
  }
  while (i < text.size()) {
    size_t end = i;
    while (end < text.size() && !is_separator(text[end])) ++end;
    elements.emplace_back(text.substr(i, end - i));
    i = end;
    while (i < text.size() && is_separator(text[i])) ++i;
  }
  return elements;
}

// Whole elements are compared, so "D:\a" contains "D:\a\b" but not "D:\ab". A path contains
// itself, an empty parent contains everything, letter case counts, and ".." is not resolved.
bool ContainsElements(const std::vector<std::string>& parent, const std::vector<std::string>& child) {
  // Needed before std::equal, which would otherwise read past the end of a shorter child.
  if (parent.size() > child.size()) return false;
  return std::equal(parent.begin(), parent.end(), child.begin());
}

bool IsPosixSeparator(char c) { return c == '/'; }

}  // namespace

// The prefix is matched against the text as given, before Normalize turns its slashes.
std::string WindowsPathStyle::FromUtf8(std::string_view utf8) {
  std::string text(utf8);
  RemoveLongPathPrefixFrom(text);
  return Normalize(text);
}

// Only absolute text loses the prefix, and slashes stay as they are, unlike in FromUtf8.
std::string WindowsPathStyle::FromFileSystem(std::string_view text) {
  std::string result(text);
  if (IsAbsolute(result)) RemoveLongPathPrefixFrom(result);
  return result;
}

std::string WindowsPathStyle::Normalize(std::string_view text) {
  std::string result(text);
  std::replace(result.begin(), result.end(), '/', '\\');
  return result;
}

// "D:\a" is absolute; "D:" and "D:a" are not, since they depend on the drive's current folder.
// "\a" has no root name and is not absolute either.
bool WindowsPathStyle::IsAbsolute(std::string_view text) {
  if (HasDriveLetter(text)) return text.size() > 2 && IsWindowsSeparator(text[2]);
  // Without a drive letter, a root name (network or device path) makes the path absolute.
  return WindowsRootNameLength(text) > 0;
}

// The right side stands alone when it is absolute or names another root: "D:\a" with "E:b" gives
// "E:b". Root names are compared character by character, so "d:" and "D:" differ.
std::string WindowsPathStyle::Join(std::string_view left, std::string_view right) {
  size_t right_root = WindowsRootNameLength(right);
  size_t left_root = WindowsRootNameLength(left);
  if (IsAbsolute(right) || (right_root > 0 && right.substr(0, right_root) != left.substr(0, left_root))) {
    return FromFileSystem(right);
  }
  std::string result;
  // "D:\a" with "\b" gives "D:\b".
  if (WindowsHasRootDirectory(right)) {
    // A right side with only a root directory keeps the left side's root name (the drive).
    result.assign(left.substr(0, left_root));
  } else {
    result.assign(left);
    // A separator is added after a name or a bare network root: "\\server" with "a" gives
    // "\\server\a". "D:" with "a" stays "D:a", because a separator there would make it absolute.
    if (WindowsHasFileName(left) || (!WindowsHasRootDirectory(left) && IsAbsolute(left)))
      result.push_back('\\');
  }
  // Skips a root name equal to the left one: "D:\a" with "D:b" gives "D:\a\b".
  result.append(right.substr(right_root));
  return FromFileSystem(result);
}

// Relative text is returned unchanged at any length. The prefix is added without looking for one
// already there.
std::string WindowsPathStyle::LongForm(std::string_view text) {
  if (!IsAbsolute(text)) return std::string(text);
  // Counts code points, not bytes, so a three-byte character counts once. utf8::distance throws on
  // invalid UTF-8.
  if (static_cast<size_t>(utf8::distance(text.begin(), text.end())) < LONG_PATH_LIMIT)
    return std::string(text);
  std::string result(LONG_PATH_PREFIX);
  result.append(text);
  return result;
}

std::string WindowsPathStyle::FromHostRelative(std::string_view utf8) { return FromUtf8(utf8); }

bool WindowsPathStyle::ContainsByElements(std::string_view parent, std::string_view child) {
  return ContainsElements(SplitElements(parent, WindowsRootNameLength(parent), IsWindowsSeparator),
                          SplitElements(child, WindowsRootNameLength(child), IsWindowsSeparator));
}

// Backslashes stay, since they are ordinary name characters here; FromHostRelative is the one that
// converts them.
std::string PosixPathStyle::FromUtf8(std::string_view utf8) {
  std::string text(utf8);
  RemoveLongPathPrefixFrom(text);
  return text;
}

std::string PosixPathStyle::FromFileSystem(std::string_view text) { return std::string(text); }

std::string PosixPathStyle::Normalize(std::string_view text) { return std::string(text); }

bool PosixPathStyle::IsAbsolute(std::string_view text) { return !text.empty() && text.front() == '/'; }

// An empty left side gets no separator, otherwise "" with "a" would become the absolute "/a". An
// empty right side leaves a trailing one: "a" with "" gives "a/".
std::string PosixPathStyle::Join(std::string_view left, std::string_view right) {
  if (IsAbsolute(right)) return std::string(right);
  std::string result(left);
  if (!result.empty() && result.back() != '/') result.push_back('/');
  result.append(right);
  return result;
}

std::string PosixPathStyle::LongForm(std::string_view text) { return std::string(text); }

// Text such as "a\b" becomes "a/b", so it names a file in a folder instead of one file with a
// backslash in its name.
std::string PosixPathStyle::FromHostRelative(std::string_view utf8) {
  std::string text = FromUtf8(utf8);
  std::replace(text.begin(), text.end(), '\\', '/');
  return text;
}

// Root name length 0: "/a" splits into "/" and "a", and a drive such as "D:" is just a name.
bool PosixPathStyle::ContainsByElements(std::string_view parent, std::string_view child) {
  return ContainsElements(SplitElements(parent, 0, IsPosixSeparator),
                          SplitElements(child, 0, IsPosixSeparator));
}

}  // namespace QZDL
