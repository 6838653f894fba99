/*
 * Buffers output bytes and writes them to a file at explicit offsets. Write fills the buffer,
 * Flush empties it at flushed_, and between calls written_ equals flushed_ plus the buffered
 * bytes. Create comes first, and Close comes last because the final flush and its errors happen
 * there.
 */
#include "hdiff/file_sink.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "hdiff/hpatch.h"
#include "hdiff/varint.h"

namespace QZDL::hdiff {

int FileSink::Create(const std::string& path, bool no_follow) {
  int flags = O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | (no_follow ? O_NOFOLLOW : 0);
  fd_ = UniqueFd(::open(path.c_str(), flags, 0666));
  if (!fd_.Valid()) return HPATCH_OPENWRITE_ERROR;
  struct stat st {};
  regular_ = ::fstat(fd_.Get(), &st) == 0 && S_ISREG(st.st_mode);
  buffer_.reserve(capacity_);
  return 0;
}

int FileSink::Write(const uint8_t* data, size_t n) {
  while (n > 0) {
    // A full buffer is flushed only when more bytes arrive, so the tail waits for Close or
    // ReadBack.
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
  // Flush only if the range reaches buffered bytes: with flushed_ at 100, 20 bytes at 90 end at
  // 110 and need it.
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
  if (!fd_.Reset() && rc == 0) rc = HPATCH_FILECLOSE_ERROR;
  return rc;
}

}  // namespace QZDL::hdiff
