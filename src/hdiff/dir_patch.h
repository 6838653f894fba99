#pragma once
// Internals of the folder patch: the parsed HDIFF19 header and head data, and the check that a path
// from the diff stays inside its root. Exposed for the tests; single-threaded.

#include <cstdint>
#include <string>
#include <vector>

namespace QZDL::hdiff {

// A relative path from a folder diff: "" (the root), "a/b" (file) or "a/b/" (folder). Refused: absolute
// paths, empty, "." or ".." components.
bool IsSafeRelativePath(const std::string& path);

struct DirDiffHead {
  std::vector<std::string> old_paths;
  std::vector<std::string> new_paths;
  std::vector<uint64_t> old_refs;
  std::vector<uint64_t> new_refs;
  std::vector<uint64_t> new_ref_sizes;
  std::vector<std::pair<uint64_t, uint64_t>> pairs;  // (new index, old index)
  std::vector<uint64_t> executables;
};

}  // namespace QZDL::hdiff
