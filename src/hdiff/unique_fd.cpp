/*
 * Closes a held descriptor and forgets it, so a second Reset does nothing and returns true, and
 * wraps pread and fstat to gather short reads and to size regular files only.
 */
#include "hdiff/unique_fd.h"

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
  if (this != &other) {
    Reset();
    fd_ = other.Release();
  }
  return *this;
}

bool UniqueFd::Reset() {
  if (fd_ < 0) return true;
  int rc = ::close(fd_);
  fd_ = -1;
  return rc == 0;
}

int PreadFull(int fd, uint64_t offset, uint8_t* dst, size_t n, size_t* got) {
  *got = 0;
  // pread may return fewer bytes than asked, so each pass resumes at offset + *got; a read of 0 is
  // the end of the file.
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

bool RegularFileSize(int fd, uint64_t* size) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  *size = static_cast<uint64_t>(st.st_size);
  return true;
}

}  // namespace QZDL::hdiff
