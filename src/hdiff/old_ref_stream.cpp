/*
 * Presents many files as one run of bytes, read through the cached window of OldData. Add lays the
 * files end to end in call order, RawReadAt finds the file under a position and carries on across
 * file borders, and OpenFd keeps recently used descriptors in a list.
 */
#include "hdiff/old_ref_stream.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>

#include "hdiff/hpatch.h"

namespace QZDL::hdiff {

OldRefStream::OldRefStream(size_t cache_size, size_t max_open)
    : OldData(cache_size), max_open_(std::max<size_t>(max_open, 1)) {}

bool OldRefStream::Add(const std::string& path) {
  struct stat st {};
  if (!path.empty() && (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))) return false;
  uint64_t size = path.empty() ? 0 : static_cast<uint64_t>(st.st_size);
  files_.push_back({path, size_, size});
  size_ += size;
  return true;
}

int OldRefStream::RawReadAt(uint64_t pos, uint8_t* dst, size_t n) {
  while (n > 0) {
    // The last file starting at or before pos; empty files share their position with the next one.
    auto it = std::upper_bound(files_.begin(), files_.end(), pos,
                               [](uint64_t p, const File& f) { return p < f.begin; });
    if (it == files_.begin()) return HPATCH_FILEREAD_ERROR;
    // Files of 10, 0 and 5 bytes begin at 0, 10 and 10; for pos 10 the step back lands on the
    // third, passing over the empty one.
    --it;
    uint64_t off = pos - it->begin;
    if (off >= it->size) return HPATCH_FILEREAD_ERROR;  // only past the end, which ReadAt excludes
    size_t take = static_cast<size_t>(std::min<uint64_t>(n, it->size - off));
    int fd = -1;
    if (int rc = OpenFd(static_cast<size_t>(it - files_.begin()), &fd)) return rc;
    size_t got = 0;
    if (int rc = PreadFull(fd, off, dst, take, &got)) return rc;
    if (got != take) return HPATCH_FILEREAD_ERROR;
    pos += take;
    dst += take;
    n -= take;
  }
  return 0;
}

int OldRefStream::OpenFd(size_t index, int* fd) {
  for (auto it = open_.begin(); it != open_.end(); ++it) {
    if (it->first == index) {
      // Moving the node keeps its descriptor open and marks it as most recently used.
      open_.splice(open_.begin(), open_, it);
      *fd = open_.front().second.Get();
      return 0;
    }
  }
  // Closing the least recently used file before opening another keeps the count within max_open_
  // throughout.
  if (open_.size() >= max_open_) open_.pop_back();
  const File& file = files_[index];
  UniqueFd f(::open(file.path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!f.Valid()) return HPATCH_OPENREAD_ERROR;
  *fd = f.Get();
  open_.emplace_front(index, std::move(f));
  return 0;
}

}  // namespace QZDL::hdiff
