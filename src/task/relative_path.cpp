/*
 * Judges a relative path by its text: absolute paths fail, and so do those whose normal form
 * starts with "..".
 */
#include "task/relative_path.h"

#include <filesystem>

#include "common/utils.h"

namespace QZDL {

bool StaysInsideBase(const std::string& relative_utf8) {
  const std::filesystem::path path(HostRelativePath(relative_utf8).native());
  if (path.has_root_name() || path.has_root_directory()) return false;
  const std::filesystem::path normal = path.lexically_normal();
  return normal.empty() || *normal.begin() != "..";
}

}  // namespace QZDL
