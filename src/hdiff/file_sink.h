#pragma once
// Where patched bytes go: the sink interface and the buffered output file, whose earlier bytes can be
// read back (VCDIFF copies from the target). Single-threaded; owns the output's descriptor.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "hdiff/unique_fd.h"

namespace QZDL::hdiff {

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

}  // namespace QZDL::hdiff
