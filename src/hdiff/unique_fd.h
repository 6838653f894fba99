#pragma once
// An owned file descriptor and a read-at-offset helper for the patcher's file access. Not thread-safe;
// the object owns (and closes) its descriptor.

#include <cstddef>
#include <cstdint>

namespace QZDL::hdiff {

// Owns one file descriptor.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { Reset(); }
  int Get() const { return fd_; }
  bool Valid() const { return fd_ >= 0; }
  int Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the descriptor; returns false if close() reported an error.
  bool Reset();

 private:
  int fd_ = -1;
};

// Reads up to n bytes at offset; *got < n only at end of file. Returns 0 or HPATCH_FILEREAD_ERROR.
int PreadFull(int fd, uint64_t offset, uint8_t* dst, size_t n, size_t* got);

// The size of the regular file open as fd; false if it is not a regular file.
bool RegularFileSize(int fd, uint64_t* size);

}  // namespace QZDL::hdiff
