#pragma once
// Sequential byte streams of the patcher: a buffered reader that hands out exactly a known number of
// bytes (a section's raw size) and the plain stream over a region of the diff. Decompressing streams
// derive from it (decompress_stream.h). Single-threaded.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "hdiff/diff_file.h"
#include "hdiff/varint.h"

namespace QZDL::hdiff {

// Buffer size of each stream for the caller's cache size.
size_t StreamBufferSize(size_t cache_size);

class ByteStream {
 public:
  explicit ByteStream(size_t buffer_size) : buffer_(buffer_size) {}
  virtual ~ByteStream() = default;
  ByteStream(const ByteStream&) = delete;
  ByteStream& operator=(const ByteStream&) = delete;

  // Sets how many bytes the stream hands out from now on; any buffered rest is dropped.
  void SetLimit(uint64_t limit) {
    left_ = limit;
    pos_ = end_ = 0;
  }
  uint64_t Remaining() const { return left_ + (end_ - pos_); }

  int ReadByte(uint8_t* b) {
    if (pos_ < end_) {
      *b = buffer_[pos_++];
      return 0;
    }
    return Read(b, 1);
  }
  // Exactly n bytes, or kFormatError if fewer than n remain, or the producer's error.
  int Read(uint8_t* dst, size_t n);
  int Skip(uint64_t n);
  int ReadUvarint(uint64_t* v) { return hdiff::ReadUvarint(*this, v); }
  // Makes buffered bytes available without taking them: *n == 0 only when the stream is at its end.
  int Peek(const uint8_t** p, size_t* n);
  void Advance(size_t n) { pos_ += n; }

 protected:
  // Produces between 1 and cap bytes (cap > 0), or returns an error code.
  virtual int Produce(uint8_t* dst, size_t cap, size_t* got) = 0;

 private:
  int Fill();

  std::vector<uint8_t> buffer_;
  size_t pos_ = 0;
  size_t end_ = 0;
  uint64_t left_ = 0;  // bytes not yet produced
};

// Bytes [begin, begin + length) of the diff; a region past the end of the file is a format error.
class DiffRegionStream : public ByteStream {
 public:
  DiffRegionStream(const DiffFile& diff, uint64_t begin, uint64_t length, size_t buffer_size)
      : ByteStream(buffer_size), diff_(diff), next_(begin) {
    SetLimit(length);
  }

 protected:
  int Produce(uint8_t* dst, size_t cap, size_t* got) override;

 private:
  const DiffFile& diff_;
  uint64_t next_;
};

}  // namespace QZDL::hdiff
