#pragma once
// The old data of a patch, read at random positions through one cached window and never loaded whole;
// OldFile is the single-file case. Single-threaded; owns its descriptor and cache.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "hdiff/unique_fd.h"

namespace QZDL::hdiff {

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

// The old data's cache size for the caller's cache size.
size_t OldCacheSize(size_t cache_size);

}  // namespace QZDL::hdiff
