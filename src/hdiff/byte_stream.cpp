/*
 * Serves sequential reads through a buffer that a derived class refills by way of Produce. Fill
 * asks for no more than the limit still allows, so left_ plus the unread buffer is what a caller
 * can still take. Read and Skip test the request against that sum before they consume anything.
 */
#include "hdiff/byte_stream.h"

#include <algorithm>
#include <cstring>

namespace QZDL::hdiff {

size_t StreamBufferSize(size_t cache_size) {
  // One sixteenth of the cache within 16 KiB to 256 KiB: a 1 MiB cache gives 64 KiB.
  return std::clamp<size_t>(cache_size / 16, 16 * 1024, 256 * 1024);
}

int ByteStream::Fill() {
  size_t cap = static_cast<size_t>(std::min<uint64_t>(buffer_.size(), left_));
  size_t got = 0;
  if (int rc = Produce(buffer_.data(), cap, &got)) return rc;
  // An empty success would make the loops in Read and Skip spin without progress.
  if (got == 0 || got > cap) return kFormatError;
  pos_ = 0;
  end_ = got;
  left_ -= got;
  return 0;
}

int ByteStream::Read(uint8_t* dst, size_t n) {
  if (n > Remaining()) return kFormatError;
  while (n > 0) {
    if (pos_ == end_) {
      if (n >= buffer_.size()) {  // large reads skip the buffer
        size_t got = 0;
        if (int rc = Produce(dst, n, &got)) return rc;
        if (got == 0 || got > n) return kFormatError;
        left_ -= got;
        dst += got;
        n -= got;
        continue;
      }
      if (int rc = Fill()) return rc;
    }
    size_t take = std::min(n, end_ - pos_);
    std::memcpy(dst, buffer_.data() + pos_, take);
    pos_ += take;
    dst += take;
    n -= take;
  }
  return 0;
}

int ByteStream::Skip(uint64_t n) {
  if (n > Remaining()) return kFormatError;
  while (n > 0) {
    if (pos_ == end_) {
      if (int rc = Fill()) return rc;
    }
    size_t take = static_cast<size_t>(std::min<uint64_t>(n, end_ - pos_));
    pos_ += take;
    n -= take;
  }
  return 0;
}

int ByteStream::Peek(const uint8_t** p, size_t* n) {
  // At the end Fill must not run: its cap would be 0 and the result an error.
  if (pos_ == end_ && left_ > 0) {
    if (int rc = Fill()) return rc;
  }
  *p = buffer_.data() + pos_;
  *n = end_ - pos_;
  return 0;
}

int DiffRegionStream::Produce(uint8_t* dst, size_t cap, size_t* got) {
  if (int rc = diff_.ReadAt(next_, dst, cap, got)) return rc;
  if (*got == 0) return kFormatError;  // the diff ends inside this region
  next_ += *got;
  return 0;
}

}  // namespace QZDL::hdiff
