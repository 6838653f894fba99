#pragma once
// File access of the patcher: the diff as a window of a file read at any position, the old data read at
// random positions through a small cache (never loaded whole), and the buffered output file.
// Single-threaded; each object owns its file descriptors.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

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

// The old data, read at random positions. Subclasses supply the raw reads; this class caches one window.
class OldData {
 public:
  explicit OldData(size_t cache_size) : cache_capacity_(cache_size) {}
  virtual ~OldData() = default;
  virtual uint64_t Size() const = 0;
  // Exactly n bytes at pos (pos + n <= Size()). Returns 0 or an error code.
  int ReadAt(uint64_t pos, uint8_t* dst, size_t n);

 protected:
  virtual int RawReadAt(uint64_t pos, uint8_t* dst, size_t n) = 0;

 private:
  size_t cache_capacity_;
  std::vector<uint8_t> cache_;
  uint64_t cache_pos_ = 0;
};

// A single old file; an empty path means no old file (size 0).
class OldFile : public OldData {
 public:
  explicit OldFile(size_t cache_size) : OldData(cache_size) {}
  // Returns 0 or HPATCH_OPENREAD_ERROR.
  int Open(const std::string& path);
  uint64_t Size() const override { return size_; }

 protected:
  int RawReadAt(uint64_t pos, uint8_t* dst, size_t n) override;

 private:
  UniqueFd fd_;
  uint64_t size_ = 0;
};

// Where patched bytes go.
class OutputSink {
 public:
  virtual ~OutputSink() = default;
  virtual int Write(const uint8_t* data, size_t n) = 0;
  virtual uint64_t Written() const = 0;
};

// The output file, written sequentially through a buffer; earlier bytes can be read back (VCDIFF copies
// from the target). Opened read-write so nothing is kept in memory for that.
class FileSink : public OutputSink {
 public:
  explicit FileSink(size_t buffer_size) : capacity_(buffer_size) {}
  // Creates or truncates path. Returns 0 or HPATCH_OPENWRITE_ERROR.
  int Create(const std::string& path, bool no_follow);
  int Write(const uint8_t* data, size_t n) override;
  uint64_t Written() const override { return written_; }
  // True when the output is a regular file (not a device or a pipe given as the output path).
  bool IsRegularFile() const { return regular_; }
  // Exactly n bytes at pos < Written() - n + 1.
  int ReadBack(uint64_t pos, uint8_t* dst, size_t n);
  int Flush();
  // Flushes and closes. Returns 0, HPATCH_FILEWRITE_ERROR, HPATCH_FILEWRITE_NO_SPACE_ERROR or
  // HPATCH_FILECLOSE_ERROR.
  int Close();

 private:
  size_t capacity_;
  std::vector<uint8_t> buffer_;
  UniqueFd fd_;
  uint64_t written_ = 0;
  uint64_t flushed_ = 0;
  bool regular_ = false;
};

// Buffer sizes derived from the caller's cache size.
size_t StreamBufferSize(size_t cache_size);
size_t OldCacheSize(size_t cache_size);

}  // namespace QZDL::hdiff
