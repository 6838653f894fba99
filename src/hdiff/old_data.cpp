/*
 * Serves random reads of old data through one cached window. ReadAt checks the range, copies what
 * the window holds and refills it through the subclass's RawReadAt; OldFile reads a single file
 * that way. Sizes are taken at Open, so a file that shrinks later makes the read fail.
 */
#include "hdiff/old_data.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "hdiff/hpatch.h"
#include "hdiff/varint.h"

namespace QZDL::hdiff {

int OldData::ReadAt(uint64_t pos, uint8_t* dst, size_t n) {
  // Subtracting instead of adding pos and n keeps a huge pos from wrapping past the check.
  if (pos > Size() || Size() - pos < n) return kFormatError;
  while (n > 0) {
    if (pos >= cache_pos_ && pos < cache_pos_ + cache_.size()) {
      size_t off = static_cast<size_t>(pos - cache_pos_);
      size_t take = std::min(n, cache_.size() - off);
      std::memcpy(dst, cache_.data() + off, take);
      dst += take;
      pos += take;
      n -= take;
      continue;
    }
    if (n >= cache_capacity_) {  // large reads bypass the cache
      return RawReadAt(pos, dst, n);
    }
    size_t fill = static_cast<size_t>(std::min<uint64_t>(cache_capacity_, Size() - pos));
    cache_.resize(fill);
    cache_pos_ = pos;
    if (int rc = RawReadAt(pos, cache_.data(), fill)) {
      // The window may be half filled here, so it is emptied before a later read could hit it.
      cache_.clear();
      return rc;
    }
  }
  return 0;
}

int OldFile::Open(const std::string& path) {
  if (path.empty()) return 0;
  fd_ = UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd_.Valid() || !RegularFileSize(fd_.Get(), &size_)) return HPATCH_OPENREAD_ERROR;
  return 0;
}

int OldFile::RawReadAt(uint64_t pos, uint8_t* dst, size_t n) {
  size_t got = 0;
  if (int rc = PreadFull(fd_.Get(), pos, dst, n, &got)) return rc;
  return got == n ? 0 : HPATCH_FILEREAD_ERROR;  // the file shrank under us
}

size_t OldCacheSize(size_t cache_size) { return std::clamp<size_t>(cache_size / 4, 64 * 1024, 1024 * 1024); }

}  // namespace QZDL::hdiff
