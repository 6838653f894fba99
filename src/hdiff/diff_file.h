#pragma once
// The diff as a window of a file, read at any position (HDiffPatch's diff offset and size). Single-threaded;
// owns the file's descriptor.

#include <cstddef>
#include <cstdint>
#include <string>

#include "hdiff/unique_fd.h"

namespace QZDL::hdiff {

// The diff: bytes [base, base + size) of a file.
class DiffFile {
 public:
  // Returns 0, HPATCH_OPENREAD_ERROR or HPATCH_OPTIONS_ERROR (window outside the file).
  int Open(const std::string& path, uint64_t offset, uint64_t size);
  uint64_t Size() const { return size_; }
  // Reads up to n bytes at pos of the window; *got < n only at its end.
  int ReadAt(uint64_t pos, uint8_t* dst, size_t n, size_t* got) const;

 private:
  UniqueFd fd_;
  uint64_t base_ = 0;
  uint64_t size_ = 0;
};

}  // namespace QZDL::hdiff
