// bsdiff patches: BSDIFF40 (three bzip2 blocks) and ENDSLEY/BSDIFF43 (one interleaved bzip2 stream).

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "hdiff/byte_stream.h"
#include "hdiff/decompress_stream.h"
#include "hdiff/hpatch.h"
#include "hdiff/patch_formats.h"

namespace QZDL::hdiff {
namespace {

// Rebuilds a new file from an old one and a bsdiff patch, writing the output strictly from front
// to back. ReadHeader recognises the format and locates the compressed data, then PatchBsdiff
// opens one stream or three and obeys control triples (x, y, z): add x delta bytes to old bytes,
// copy y extra bytes, move the old position by z. The streams are sequential, so each read must
// take exactly what the triple announces. Bytes already given to the sink are not withdrawn when a
// later step fails.
constexpr char MAGIC40[] = "BSDIFF40";
constexpr char MAGIC43[] = "ENDSLEY/BSDIFF43";
constexpr uint64_t SIGN = 1ull << 63;
// Control triples that write nothing; more in a row than this means a broken (or zero-filled) stream.
constexpr int MAX_IDLE_TRIPLES = 16;

// Little-endian: starting at the highest byte, 34 12 followed by six zeros gives 0x1234.
uint64_t Le64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// The two block lengths count compressed bytes and stay 0 for the interleaved format; new_size is
// the unpacked output size.
struct Header {
  bool endsley = false;
  uint64_t ctrl_len = 0;
  uint64_t diff_len = 0;
  uint64_t new_size = 0;
};

bool ReadHeader(const DiffFile& diff, Header* h) {
  uint8_t head[32];
  size_t got = 0;
  if (diff.Size() < 32 || diff.ReadAt(0, head, 32, &got) || got != 32) return false;
  uint64_t size = diff.Size();
  if (std::memcmp(head, MAGIC43, 16) == 0) {
    h->endsley = true;
    h->new_size = Le64(head + 16);
    return true;
  }
  if (std::memcmp(head, MAGIC40, 8) != 0) return false;
  h->ctrl_len = Le64(head + 8);
  h->diff_len = Le64(head + 16);
  h->new_size = Le64(head + 24);
  // The extra block must start inside the file: with 200 bytes and ctrl_len 100, a diff_len of 67
  // passes (199) and 68 fails (200).
  return h->ctrl_len < size && h->diff_len < size && 32 + h->ctrl_len + h->diff_len < size;
}

std::unique_ptr<ByteStream> Bzip2Block(const DiffFile& diff, uint64_t begin, uint64_t length, uint64_t raw,
                                       size_t buffer_size) {
  return MakeDecompressStream("bz2", std::make_unique<DiffRegionStream>(diff, begin, length, buffer_size),
                              raw, buffer_size, true);
}

// bsdiff's sign-and-magnitude integers.
bool Offtin(const uint8_t* p, int64_t* v) {
  // The top bit is the sign and the rest the magnitude, not two's complement: 05 followed by six
  // zeros and 80 means -5.
  uint64_t raw = Le64(p);
  uint64_t magnitude = raw & ~SIGN;
  if (magnitude > static_cast<uint64_t>(INT64_MAX)) return false;
  *v = (raw & SIGN) ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude);
  return true;
}

}  // namespace

bool DetectBsdiff(const DiffFile& diff) {
  Header h;
  return ReadHeader(diff, &h);
}

int PatchBsdiff(const DiffFile& diff, OldData& old, OutputSink& out, size_t buffer_size) {
  Header h;
  if (!ReadHeader(diff, &h)) return kFormatError;
  // A set top bit would mean a negative size. ReadHeader leaves this unchecked, so DetectBsdiff
  // can accept a patch that is refused here.
  if (h.new_size & SIGN) return kFormatError;
  std::unique_ptr<ByteStream> ctrl;
  std::unique_ptr<ByteStream> delta;
  std::unique_ptr<ByteStream> extra;
  if (h.endsley) {
    // The header takes 24 bytes, 16 of magic and 8 of size; the rest is one stream.
    ctrl = Bzip2Block(diff, 24, diff.Size() - 24, UINT64_MAX, buffer_size);
  } else {
    ctrl = Bzip2Block(diff, 32, h.ctrl_len, UINT64_MAX, buffer_size);
    // The header gives no unpacked length for this block, but neither delta nor extra bytes can
    // exceed new_size.
    delta = Bzip2Block(diff, 32 + h.ctrl_len, h.diff_len, h.new_size, buffer_size);
    uint64_t extra_begin = 32 + h.ctrl_len + h.diff_len;
    extra = Bzip2Block(diff, extra_begin, diff.Size() - extra_begin, h.new_size, buffer_size);
  }
  // In the interleaved format both names refer to the control stream, where each triple is
  // followed by its delta bytes and then its extra bytes.
  ByteStream& delta_in = h.endsley ? *ctrl : *delta;
  ByteStream& extra_in = h.endsley ? *ctrl : *extra;
  std::vector<uint8_t> buf(buffer_size);
  std::vector<uint8_t> diff_bytes(buffer_size);
  uint64_t written = 0;
  int64_t old_pos = 0;
  int idle = 0;
  while (written < h.new_size) {
    uint8_t triple[24];
    if (int rc = ctrl->Read(triple, sizeof(triple))) return rc;
    int64_t x = 0;
    int64_t y = 0;
    int64_t z = 0;
    if (!Offtin(triple, &x) || !Offtin(triple + 8, &y) || !Offtin(triple + 16, &z) || x < 0 || y < 0) {
      return kFormatError;
    }
    uint64_t left = h.new_size - written;
    // Subtracting x is sound because the first test proved x <= left. With left 10, x 8 and y 3, 3
    // > 2 rejects the triple.
    if (static_cast<uint64_t>(x) > left || static_cast<uint64_t>(y) > left - static_cast<uint64_t>(x)) {
      return kFormatError;
    }
    // Such a triple may still move old_pos through z, so a few are tolerated; the 17th in a row
    // fails.
    if (x == 0 && y == 0) {
      if (++idle > MAX_IDLE_TRIPLES) return kFormatError;
    } else {
      idle = 0;
    }
    // old_pos may lie outside the old file between triples; it only has to be valid when old bytes
    // are read.
    if (x > 0 && (old_pos < 0 || static_cast<uint64_t>(old_pos) > old.Size() ||
                  old.Size() - static_cast<uint64_t>(old_pos) < static_cast<uint64_t>(x))) {
      return kFormatError;
    }
    uint64_t pos = static_cast<uint64_t>(old_pos);
    for (uint64_t n = static_cast<uint64_t>(x); n > 0;) {
      size_t take = static_cast<size_t>(std::min<uint64_t>(n, buf.size()));
      if (int rc = old.ReadAt(pos, buf.data(), take)) return rc;
      if (int rc = delta_in.Read(diff_bytes.data(), take)) return rc;
      // The sum wraps modulo 256, so a delta byte can also lower a value: 250 + 10 gives 4.
      for (size_t i = 0; i < take; ++i) buf[i] = static_cast<uint8_t>(buf[i] + diff_bytes[i]);
      if (int rc = out.Write(buf.data(), take)) return rc;
      pos += take;
      n -= take;
    }
    for (uint64_t n = static_cast<uint64_t>(y); n > 0;) {
      size_t take = static_cast<size_t>(std::min<uint64_t>(n, buf.size()));
      if (int rc = extra_in.Read(buf.data(), take)) return rc;
      if (int rc = out.Write(buf.data(), take)) return rc;
      n -= take;
    }
    written += static_cast<uint64_t>(x) + static_cast<uint64_t>(y);
    // z is relative to the end of the old bytes just used: from 0, the triple (100, 20, -30)
    // writes 120 bytes and leaves old_pos at 70. Extra bytes do not move it.
    if (__builtin_add_overflow(old_pos, x, &old_pos) || __builtin_add_overflow(old_pos, z, &old_pos)) {
      return kFormatError;
    }
  }
  return 0;
}

}  // namespace QZDL::hdiff
