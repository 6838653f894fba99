// FilePath: the one place where UTF-8 text, native text and file-system paths meet.

#include <utf8.h>

#include <system_error>

#include "common/utils.h"

namespace QZDL {

namespace {

// Text that becomes a path: valid UTF-8 without a NUL, which the system would take for the path's end.
void RequirePathText(const std::string& text) {
  // Empty text passes both checks. The two refusals carry different error codes, so a caller can
  // tell them apart.
  if (!utf8::is_valid(text.begin(), text.end())) {
    throw std::system_error(std::make_error_code(std::errc::illegal_byte_sequence),
                            "invalid UTF-8 in a path");
  }
  // NUL is a valid UTF-8 character, so the check above lets it through.
  if (text.find('\0') != std::string::npos) {
    throw std::system_error(std::make_error_code(std::errc::invalid_argument), "NUL in a path");
  }
}

}  // namespace

FilePath::FilePath(const std::string& utf8) {
  RequirePathText(utf8);
  path_ = NativePathStyle::FromUtf8(utf8);
}

// A null pointer gives an empty path.
FilePath::FilePath(const char* utf8) : FilePath(std::string(utf8 != nullptr ? utf8 : "")) {}

// Normalizes again, because FromFileSystem may have kept forward slashes: under the Windows rules
// a path holding "D:/a" is copied as "D:\a".
FilePath::FilePath(const FilePath& other) : path_(NativePathStyle::Normalize(other.path_)) {}

FilePath::FilePath(const std::filesystem::path& path)
    : path_(NativePathStyle::FromFileSystem(path.native())) {}

FilePath& FilePath::operator=(const FilePath& other) {
  if (this != &other) path_ = NativePathStyle::Normalize(other.path_);
  return *this;
}

// The file-system library joins, so an absolute right side replaces the left one.
FilePath FilePath::operator/(const FilePath& right) const {
  return FilePath(std::filesystem::path(path_) / std::filesystem::path(right.path_));
}

// Null counts as empty text. The right side is checked like a constructor's text, but it does not
// go through FromUtf8.
FilePath FilePath::operator/(const char* utf8_right) const {
  std::string right = utf8_right != nullptr ? utf8_right : "";
  RequirePathText(right);
  return FilePath(std::filesystem::path(path_) / std::filesystem::path(right));
}

std::filesystem::path FilePath::ToLongPath() const {
  return std::filesystem::path(NativePathStyle::LongForm(path_));
}

// Gives the long form, so the text may carry the prefix that RemoveLongPathPrefix takes off.
std::string FilePath::ToUtf8() const { return NativePathStyle::LongForm(path_); }

void FilePath::RemoveLongPathPrefix(std::string& utf8) { RemoveLongPathPrefixFrom(utf8); }

FilePath HostRelativePath(const std::string& utf8) {
  RequirePathText(utf8);
  return FilePath(std::filesystem::path(NativePathStyle::FromHostRelative(utf8)));
}

}  // namespace QZDL
