#pragma once
// Decoders of the patch formats' integers: big-endian base-128 varints (padded forms accepted) and the
// tagged varints whose first byte carries 1 or 2 tag bits. Header-only; works on any byte reader.

#include <cstddef>
#include <cstdint>

namespace QZDL::hdiff {

// Internal result meaning "the data is inconsistent"; each format maps it to its own return code.
inline constexpr int kFormatError = -1;

// Continues a varint whose leading part is already in *v: groups follow while the previous byte had 0x80.
template <class Reader>
int ContinueUvarint(Reader& reader, bool more, uint64_t* v) {
  while (more) {
    uint8_t b = 0;
    if (int rc = reader.ReadByte(&b)) return rc;
    if ((*v >> 57) != 0) return kFormatError;  // another 7 bits would not fit in 64
    *v = (*v << 7) | (b & 0x7F);
    more = (b & 0x80) != 0;
  }
  return 0;
}

template <class Reader>
int ReadUvarint(Reader& reader, uint64_t* v) {
  *v = 0;
  return ContinueUvarint(reader, true, v);
}

// tag_bits is 1 (signed delta) or 2 (run type).
template <class Reader>
int ReadTaggedUvarint(Reader& reader, int tag_bits, uint32_t* tag, uint64_t* v) {
  uint8_t b0 = 0;
  if (int rc = reader.ReadByte(&b0)) return rc;
  *tag = static_cast<uint32_t>(b0 >> (8 - tag_bits));
  *v = b0 & ((1u << (7 - tag_bits)) - 1);
  return ContinueUvarint(reader, (b0 & (1u << (7 - tag_bits))) != 0, v);
}

// A reader over bytes already in memory.
class SpanReader {
 public:
  SpanReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  int ReadByte(uint8_t* b) {
    if (pos_ >= size_) return kFormatError;
    *b = data_[pos_++];
    return 0;
  }
  int ReadUvarint(uint64_t* v) { return hdiff::ReadUvarint(*this, v); }
  const uint8_t* Take(size_t n) {
    if (size_ - pos_ < n) return nullptr;
    const uint8_t* p = data_ + pos_;
    pos_ += n;
    return p;
  }
  size_t Position() const { return pos_; }
  size_t Remaining() const { return size_ - pos_; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

inline bool AddOverflows(uint64_t a, uint64_t b, uint64_t* sum) { return __builtin_add_overflow(a, b, sum); }

}  // namespace QZDL::hdiff
