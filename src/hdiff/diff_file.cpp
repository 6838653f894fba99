/*
 * Opens a regular file read-only and serves one byte range of it through positioned reads. Open
 * checks and stores the range; ReadAt clips each request to it, and before a successful Open the
 * size is 0, so reads yield nothing.
 */
#include "hdiff/diff_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "hdiff/hpatch.h"
#include "hdiff/varint.h"

namespace QZDL::hdiff {

int DiffFile::Open(const std::string& path, uint64_t offset, uint64_t size) {
  fd_ = UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  uint64_t file_size = 0;
  if (!fd_.Valid() || !RegularFileSize(fd_.Get(), &file_size)) return HPATCH_OPENREAD_ERROR;
  if (offset > file_size) return HPATCH_OPTIONS_ERROR;
  uint64_t available = file_size - offset;
  if (size == 0) size = available;
  // Comparing with the remainder rather than adding offset and size leaves no sum that could
  // overflow.
  if (size > available) return HPATCH_OPTIONS_ERROR;
  base_ = offset;
  size_ = size;
  return 0;
}

int DiffFile::ReadAt(uint64_t pos, uint8_t* dst, size_t n, size_t* got) const {
  *got = 0;
  if (pos >= size_) return 0;
  n = static_cast<size_t>(std::min<uint64_t>(n, size_ - pos));
  return PreadFull(fd_.Get(), base_ + pos, dst, n, got);
}

}  // namespace QZDL::hdiff
