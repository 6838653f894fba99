#pragma once
// Internals of the folder patch: the parsed HDIFF19 header and head data, and the path rules (a path from
// the diff must stay inside its root). Plain data and functions; no state.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "hdiff/patch_formats.h"

namespace QZDL::hdiff {

// A relative path from a folder diff: "" (the root), "a/b" (file) or "a/b/" (folder). Refused: absolute
// paths, empty, "." or ".." components.
bool IsSafeRelativePath(const std::string& path);

// The HDIFF19 header.
struct DirDiffInfo {
  std::string compressor;
  std::string checksum;
  uint64_t old_is_dir = 0, new_is_dir = 0;
  uint64_t old_count = 0, old_sum = 0, new_count = 0, new_sum = 0;
  uint64_t old_ref_count = 0, old_ref_size = 0, new_ref_count = 0, new_ref_size = 0;
  uint64_t pair_count = 0, same_size = 0, exec_count = 0;
  uint64_t reserved = 0, private_extern = 0, extern_size = 0;
  uint64_t head_size = 0, head_comp = 0, digest_size = 0;
  uint64_t slots_begin = 0;
  uint64_t head_begin = 0;
  CompressedDiffInfo embedded;
};

// Folders end with '/'.
bool IsFolderPath(const std::string& path);
// root joined with a relative path of the diff ("" is root itself); no trailing '/'.
std::string JoinPath(const std::string& root, const std::string& rel);

// The lists of the head data.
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
