/*
 * Does the descriptor-level reading and writing for the patchers. PreadFull underlies the reads:
 * DiffFile confines it to one range of the diff, OldData puts a cached window in front of it, and
 * FileSink uses it to read back its own output. Each file object owns its descriptor through
 * UniqueFd and has to be opened or created before use.
 */
#include "hdiff/patch_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "hdiff/hpatch.h"
#include "hdiff/varint.h"

namespace QZDL::hdiff {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  // Without this check, moving an object onto itself would close its own descriptor.
  if (this != &other) {
    Reset();
    fd_ = other.Release();
  }
  return *this;
}

bool UniqueFd::Reset() {
  if (fd_ < 0) return true;
  int rc = ::close(fd_);
  // Cleared even when close fails, so the same number is not closed twice.
  fd_ = -1;
  return rc == 0;
}

// Reaching the end of the file is not an error: the result is 0 with *got below n, and callers
// that need exactly n bytes compare the two.
int PreadFull(int fd, uint64_t offset, uint8_t* dst, size_t n, size_t* got) {
  *got = 0;
  while (*got < n) {
    ssize_t r = ::pread(fd, dst + *got, n - *got, static_cast<off_t>(offset + *got));
    if (r < 0) {
      if (errno == EINTR) continue;
      return HPATCH_FILEREAD_ERROR;
    }
    if (r == 0) break;
    *got += static_cast<size_t>(r);
  }
  return 0;
}

static bool RegularFileSize(int fd, uint64_t* size) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  *size = static_cast<uint64_t>(st.st_size);
  return true;
}

int DiffFile::Open(const std::string& path, uint64_t offset, uint64_t size) {
  fd_ = UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  uint64_t file_size = 0;
  if (!fd_.Valid() || !RegularFileSize(fd_.Get(), &file_size)) return HPATCH_OPENREAD_ERROR;
  // Checked before the subtraction, which could otherwise wrap. In a 100-byte file, offset 40
  // leaves 60 bytes: size 0 becomes 60 and size 61 is refused.
  if (offset > file_size) return HPATCH_OPTIONS_ERROR;
  uint64_t available = file_size - offset;
  if (size == 0) size = available;
  if (size > available) return HPATCH_OPTIONS_ERROR;
  base_ = offset;
  size_ = size;
  return 0;
}

int DiffFile::ReadAt(uint64_t pos, uint8_t* dst, size_t n, size_t* got) const {
  *got = 0;
  if (pos >= size_) return 0;
  // Clipping to the range hides bytes of the file that lie after the diff.
  n = static_cast<size_t>(std::min<uint64_t>(n, size_ - pos));
  return PreadFull(fd_.Get(), base_ + pos, dst, n, got);
}

int OldData::ReadAt(uint64_t pos, uint8_t* dst, size_t n) {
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
    // The window starts at pos and is cut at the end of the data: with size 1000 and capacity 300,
    // a miss at 900 loads 100 bytes.
    size_t fill = static_cast<size_t>(std::min<uint64_t>(cache_capacity_, Size() - pos));
    cache_.resize(fill);
    cache_pos_ = pos;
    if (int rc = RawReadAt(pos, cache_.data(), fill)) {
      cache_.clear();
      return rc;
    }
  }
  return 0;
}

int OldFile::Open(const std::string& path) {
  // With size_ left at 0, ReadAt admits only empty reads, so the invalid descriptor is not used.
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

int FileSink::Create(const std::string& path, bool no_follow) {
  int flags = O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | (no_follow ? O_NOFOLLOW : 0);
  fd_ = UniqueFd(::open(path.c_str(), flags, 0666));
  if (!fd_.Valid()) return HPATCH_OPENWRITE_ERROR;
  struct stat st {};
  // hpatch removes a failed output only when this is true, so a device given as the output path
  // stays in place.
  regular_ = ::fstat(fd_.Get(), &st) == 0 && S_ISREG(st.st_mode);
  buffer_.reserve(capacity_);
  return 0;
}

int FileSink::Write(const uint8_t* data, size_t n) {
  while (n > 0) {
    if (buffer_.size() == capacity_) {
      if (int rc = Flush()) return rc;
    }
    size_t take = std::min(n, capacity_ - buffer_.size());
    buffer_.insert(buffer_.end(), data, data + take);
    data += take;
    n -= take;
    written_ += take;
  }
  return 0;
}

int FileSink::Flush() {
  size_t done = 0;
  while (done < buffer_.size()) {
    // pwrite may take fewer bytes than asked, so the loop resumes at flushed_ + done; flushed_
    // itself moves only once the whole buffer is out.
    ssize_t w = ::pwrite(fd_.Get(), buffer_.data() + done, buffer_.size() - done,
                         static_cast<off_t>(flushed_ + done));
    if (w < 0) {
      if (errno == EINTR) continue;
      return errno == ENOSPC ? HPATCH_FILEWRITE_NO_SPACE_ERROR : HPATCH_FILEWRITE_ERROR;
    }
    done += static_cast<size_t>(w);
  }
  flushed_ += done;
  buffer_.clear();
  return 0;
}

int FileSink::ReadBack(uint64_t pos, uint8_t* dst, size_t n) {
  if (pos > written_ || written_ - pos < n) return kFormatError;
  if (pos + n > flushed_) {
    if (int rc = Flush()) return rc;
  }
  size_t got = 0;
  if (int rc = PreadFull(fd_.Get(), pos, dst, n, &got)) return rc;
  return got == n ? 0 : HPATCH_FILEREAD_ERROR;
}

int FileSink::Close() {
  if (!fd_.Valid()) return 0;
  int rc = Flush();
  // The descriptor is closed even after a failed flush, and the flush error takes precedence.
  if (!fd_.Reset() && rc == 0) rc = HPATCH_FILECLOSE_ERROR;
  return rc;
}

size_t StreamBufferSize(size_t cache_size) {
  // One sixteenth of the cache size within fixed bounds: 1 MiB gives 64 KiB, while 0 still gives
  // 16 KiB.
  return std::clamp<size_t>(cache_size / 16, 16 * 1024, 256 * 1024);
}

size_t OldCacheSize(size_t cache_size) { return std::clamp<size_t>(cache_size / 4, 64 * 1024, 1024 * 1024); }

}  // namespace QZDL::hdiff
