// VCDIFF (RFC 3284) with the default code table, and the xz secondary compression hdiffz writes.

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "hdiff/byte_stream.h"
#include "hdiff/decompress_stream.h"
#include "hdiff/hpatch.h"
#include "hdiff/patch_formats.h"
#include "hdiff/varint.h"

namespace QZDL::hdiff {
namespace {

constexpr uint8_t VCD_DECOMPRESS = 0x01;
constexpr uint8_t VCD_CODETABLE = 0x02;
constexpr uint8_t VCD_APPHEADER = 0x04;
constexpr uint8_t VCD_SOURCE = 0x01;
constexpr uint8_t VCD_TARGET = 0x02;
constexpr uint8_t VCD_ADLER32 = 0x04;
constexpr uint8_t XZ_COMPRESSOR_ID = 2;
// Bounds the string allocated from a length the diff supplies; a longer header is skipped and
// leaves hdiffz_framing false.
constexpr size_t MAX_APP_HEADER_KEPT = 4096;
constexpr char HDIFFZ_APP_PREFIX[] = "$hdiffz-VCDIFF&";

enum InstType : uint8_t { NOOP = 0, ADD = 1, RUN = 2, COPY = 3 };

struct Instruction {
  uint8_t type = NOOP;
  uint8_t size = 0;
  uint8_t mode = 0;
};

struct CodeEntry {
  Instruction first;
  Instruction second;
};

// The default instruction code table of RFC 3284 section 5.6.
std::array<CodeEntry, 256> BuildDefaultCodeTable() {
  std::array<CodeEntry, 256> t{};
  // The order of the loops is the format, because an opcode is an index into this table. The
  // groups fill 1 + 18 + 9 * 16 + 6 * 4 * 3 + 3 * 4 + 9 = 256 entries. For example, ADD of size 1
  // is opcode 2 and COPY of size 4 in mode 0 is opcode 20.
  size_t i = 0;
  t[i++].first = {RUN, 0, 0};
  for (uint8_t size = 0; size <= 17; ++size) t[i++].first = {ADD, size, 0};
  for (uint8_t mode = 0; mode <= 8; ++mode) {
    t[i++].first = {COPY, 0, mode};
    for (uint8_t size = 4; size <= 18; ++size) t[i++].first = {COPY, size, mode};
  }
  for (uint8_t mode = 0; mode <= 5; ++mode) {
    for (uint8_t add = 1; add <= 4; ++add) {
      for (uint8_t copy = 4; copy <= 6; ++copy) t[i++] = {{ADD, add, 0}, {COPY, copy, mode}};
    }
  }
  for (uint8_t mode = 6; mode <= 8; ++mode) {
    for (uint8_t add = 1; add <= 4; ++add) t[i++] = {{ADD, add, 0}, {COPY, 4, mode}};
  }
  for (uint8_t mode = 0; mode <= 8; ++mode) t[i++] = {{COPY, 4, mode}, {ADD, 1, 0}};
  return t;
}

struct FileHeader {
  uint8_t version = 0;
  bool xz = false;
  bool hdiffz_framing = false;  // each later xz section is a bare block after the first's stream header
  uint64_t windows_begin = 0;
};

struct WindowHeader {
  uint8_t win_indicator = 0;
  uint64_t source_length = 0;
  uint64_t source_position = 0;
  uint64_t target_length = 0;
  uint8_t delta_indicator = 0;
  uint64_t section_length[3] = {};  // data, instructions, addresses
  uint64_t adler32 = 0;
  uint64_t sections_begin = 0;
  uint64_t end = 0;
};

int ReadFileHeader(const DiffFile& diff, FileHeader* h) {
  DiffRegionStream r(diff, 0, diff.Size(), 4096);
  uint8_t magic[4];
  if (r.Read(magic, 4) || magic[0] != 0xD6 || magic[1] != 0xC3 || magic[2] != 0xC4 ||
      (magic[3] != 0x00 && magic[3] != 'S')) {
    return kFormatError;
  }
  // Kept because 'S' changes the checksum: a varint instead of four bytes, and a start value of 0.
  h->version = magic[3];
  uint8_t indicator = 0;
  if (r.ReadByte(&indicator) || (indicator & ~0x07) != 0 || (indicator & VCD_CODETABLE) != 0) {
    return kFormatError;
  }
  if (indicator & VCD_DECOMPRESS) {
    uint8_t id = 0;
    if (r.ReadByte(&id) || (id != 0 && id != XZ_COMPRESSOR_ID)) return kFormatError;
    h->xz = id == XZ_COMPRESSOR_ID;
  }
  if (indicator & VCD_APPHEADER) {
    uint64_t length = 0;
    if (r.ReadUvarint(&length)) return kFormatError;
    if (length <= MAX_APP_HEADER_KEPT) {
      std::string app(length, '\0');
      if (r.Read(reinterpret_cast<uint8_t*>(app.data()), app.size())) return kFormatError;
      // The prefix has 15 characters without its terminating zero, so at least 17 are required;
      // this keeps "#a" from overlapping the prefix and app.size() - 2 from wrapping.
      h->hdiffz_framing = app.size() >= sizeof(HDIFFZ_APP_PREFIX) - 1 + 2 &&
                          app.compare(0, sizeof(HDIFFZ_APP_PREFIX) - 1, HDIFFZ_APP_PREFIX) == 0 &&
                          app.compare(app.size() - 2, 2, "#a") == 0;
    } else if (r.Skip(length)) {
      return kFormatError;
    }
  }
  h->windows_begin = diff.Size() - r.Remaining();
  return 0;
}

// Fills w from the header at begin and checks the layout before a section is opened: the three
// sections must end inside the diff, where delta_length says. DetectVcdiff and PatchVcdiff step
// from window to window by the resulting end.
int ReadWindowHeader(const DiffFile& diff, const FileHeader& fh, uint64_t begin, WindowHeader* w) {
  DiffRegionStream r(diff, begin, diff.Size() - begin, 256);
  auto position = [&] { return diff.Size() - r.Remaining(); };
  if (r.ReadByte(&w->win_indicator) || (w->win_indicator & ~0x07) != 0 ||
      (w->win_indicator & (VCD_SOURCE | VCD_TARGET)) == (VCD_SOURCE | VCD_TARGET)) {
    return kFormatError;
  }
  if (w->win_indicator & (VCD_SOURCE | VCD_TARGET)) {
    if (r.ReadUvarint(&w->source_length) || r.ReadUvarint(&w->source_position)) return kFormatError;
  }
  uint64_t delta_length = 0;
  if (r.ReadUvarint(&delta_length)) return kFormatError;
  // delta_length counts from here, after its own varint, to the end of the sections. With
  // delta_begin 20, sections_begin 26 and section lengths 10, 4 and 3, end is 43 and delta_length
  // must be 23.
  uint64_t delta_begin = position();
  if (r.ReadUvarint(&w->target_length) || r.ReadByte(&w->delta_indicator) ||
      (w->delta_indicator & ~0x07) != 0) {
    return kFormatError;
  }
  for (uint64_t& length : w->section_length) {
    if (r.ReadUvarint(&length)) return kFormatError;
  }
  if (w->win_indicator & VCD_ADLER32) {
    if (fh.version == 'S') {
      if (r.ReadUvarint(&w->adler32)) return kFormatError;
    } else {
      uint8_t b[4];
      if (r.Read(b, 4)) return kFormatError;
      w->adler32 = (uint64_t{b[0]} << 24) | (uint64_t{b[1]} << 16) | (uint64_t{b[2]} << 8) | b[3];
    }
  }
  w->sections_begin = position();
  uint64_t end = w->sections_begin;
  for (uint64_t length : w->section_length) {
    if (AddOverflows(end, length, &end)) return kFormatError;
  }
  if (end > diff.Size() || end - delta_begin != delta_length) return kFormatError;
  w->end = end;
  return 0;
}

// Writes the target window, checks copies against the address space and keeps the Adler-32.
class WindowDecoder {
 public:
  // adler32 with a null buffer gives zlib's start value of 1. The header, old data and output are
  // held by reference and must outlive the decoder.
  WindowDecoder(const WindowHeader& w, OldData& old, FileSink& out, uint64_t window_start,
                bool adler_start_zero, size_t buffer_size)
      : w_(w),
        old_(old),
        out_(out),
        window_start_(window_start),
        buf_(buffer_size),
        adler_(adler_start_zero ? 0 : adler32(0, nullptr, 0)) {}

  // Decodes opcodes until target_length bytes are written. data and addr may be the same stream as
  // inst, so the order of reads matters: opcode, then a size if the table has 0, then the
  // instruction's operand.
  int Run(ByteStream& data, ByteStream& inst, ByteStream& addr) {
    static const std::array<CodeEntry, 256> TABLE = BuildDefaultCodeTable();
    while (pos_ < w_.target_length) {
      uint8_t index = 0;
      if (int rc = inst.ReadByte(&index)) return rc;
      for (const Instruction& ins : {TABLE[index].first, TABLE[index].second}) {
        if (ins.type == NOOP) continue;
        uint64_t size = ins.size;
        if (size == 0) {
          if (int rc = inst.ReadUvarint(&size)) return rc;
        }
        if (size > w_.target_length - pos_) return kFormatError;
        int rc = 0;
        if (ins.type == ADD)
          rc = Add(data, size);
        else if (ins.type == RUN)
          rc = Run(data, size);
        else
          rc = Copy(addr, ins.mode, size);
        if (rc) return rc;
      }
    }
    return 0;
  }
  uint64_t Adler() const { return adler_; }

 private:
  // Add, Run and Copy all write through here, which keeps the checksum, pos_ and the output in
  // step; Copy relies on that when it reads the window back.
  int Emit(const uint8_t* p, size_t n) {
    adler_ = adler32(adler_, p, static_cast<uInt>(n));
    pos_ += n;
    return out_.Write(p, n);
  }
  int Add(ByteStream& data, uint64_t size) {
    while (size > 0) {
      size_t take = static_cast<size_t>(std::min<uint64_t>(size, buf_.size()));
      if (int rc = data.Read(buf_.data(), take)) return rc;
      if (int rc = Emit(buf_.data(), take)) return rc;
      size -= take;
    }
    return 0;
  }
  int Run(ByteStream& data, uint64_t size) {
    uint8_t b = 0;
    if (int rc = data.ReadByte(&b)) return rc;
    std::memset(buf_.data(), b, std::min<uint64_t>(size, buf_.size()));
    while (size > 0) {
      size_t take = static_cast<size_t>(std::min<uint64_t>(size, buf_.size()));
      if (int rc = Emit(buf_.data(), take)) return rc;
      size -= take;
    }
    return 0;
  }
  // Turns a mode and its operand into an address in a joined space: the source segment fills [0,
  // source_length) and the target window follows. Mode 0 is absolute, 1 counts back from here, 2
  // to 5 add to a near_ slot, and 6 to 8 look up same_ by one byte. With here at 120, mode 1 and
  // operand 5 give 115.
  int DecodeAddress(ByteStream& addr, uint8_t mode, uint64_t here, uint64_t* a) {
    uint64_t v = 0;
    if (mode < 6) {
      if (int rc = addr.ReadUvarint(&v)) return rc;
    }
    if (mode == 0) {
      *a = v;
    } else if (mode == 1) {
      if (v > here) return kFormatError;
      *a = here - v;
    } else if (mode < 6) {
      if (AddOverflows(near_[mode - 2], v, a)) return kFormatError;
    } else {
      uint8_t b = 0;
      if (int rc = addr.ReadByte(&b)) return rc;
      *a = same_[(mode - 6) * 256 + b];
    }
    // An address must name a byte that already exists; this also keeps pos_ - t in Copy above
    // zero.
    if (*a >= here) return kFormatError;
    // Both caches take each accepted address, whatever its mode, since later operands refer to
    // these slots. Address 600 lands in same_[600], which mode 8 with byte 88 finds again.
    near_[next_slot_] = *a;
    next_slot_ = (next_slot_ + 1) % near_.size();
    same_[*a % same_.size()] = *a;
    return 0;
  }
  int Copy(ByteStream& addr, uint8_t mode, uint64_t size) {
    uint64_t here = w_.source_length + pos_;
    uint64_t a = 0;
    if (int rc = DecodeAddress(addr, mode, here, &a)) return rc;
    while (size > 0) {
      size_t take = 0;
      // A copy that starts in the source may run on into the target window: the chunk stops at
      // source_length and the next pass takes the other branch.
      if (a < w_.source_length) {
        take = static_cast<size_t>(std::min({size, w_.source_length - a, uint64_t{buf_.size()}}));
        int rc = (w_.win_indicator & VCD_SOURCE) ? old_.ReadAt(w_.source_position + a, buf_.data(), take)
                                                 : out_.ReadBack(w_.source_position + a, buf_.data(), take);
        if (rc) return rc;
      } else {
        // Inside the target window; a copy may overlap what it writes, so never read past pos_.
        uint64_t t = a - w_.source_length;
        // With source_length 100, pos_ 20 and a 115, t is 15 and 5 bytes are readable; a size of
        // 12 is written as 5, 5 and 2, repeating the five-byte pattern.
        take = static_cast<size_t>(std::min({size, pos_ - t, uint64_t{buf_.size()}}));
        if (int rc = out_.ReadBack(window_start_ + t, buf_.data(), take)) return rc;
      }
      if (int rc = Emit(buf_.data(), take)) return rc;
      a += take;
      size -= take;
    }
    return 0;
  }

  const WindowHeader& w_;
  OldData& old_;
  FileSink& out_;
  uint64_t window_start_;
  std::vector<uint8_t> buf_;
  uLong adler_;
  uint64_t pos_ = 0;
  std::array<uint64_t, 4> near_{};
  std::array<uint64_t, 768> same_{};
  size_t next_slot_ = 0;
};

}  // namespace

// Walks the headers to the exact end of the diff without decoding, so the right magic with a
// broken chain of windows is not enough. A file header with no windows after it is accepted.
bool DetectVcdiff(const DiffFile& diff) {
  FileHeader fh;
  if (ReadFileHeader(diff, &fh)) return false;
  uint64_t pos = fh.windows_begin;
  while (pos < diff.Size()) {
    WindowHeader w;
    if (ReadWindowHeader(diff, fh, pos, &w)) return false;
    pos = w.end;
  }
  return true;
}

int PatchVcdiff(const DiffFile& diff, OldData& old, FileSink& out, size_t buffer_size, bool check_adler32) {
  FileHeader fh;
  if (int rc = ReadFileHeader(diff, &fh)) return rc;
  // Kept across windows, one per section kind, because with hdiffz framing a later section depends
  // on the stream header of the first.
  XzSectionStream xz[3] = {XzSectionStream(buffer_size), XzSectionStream(buffer_size),
                           XzSectionStream(buffer_size)};
  uint64_t pos = fh.windows_begin;
  while (pos < diff.Size()) {
    WindowHeader w;
    if (int rc = ReadWindowHeader(diff, fh, pos, &w)) return rc;
    // Taken before the decoder writes: target offsets of this window are relative to it, and a
    // VCD_TARGET source may reach only the bytes before it.
    uint64_t window_start = out.Written();
    if (w.win_indicator & (VCD_SOURCE | VCD_TARGET)) {
      uint64_t source_end = 0;
      uint64_t limit = (w.win_indicator & VCD_SOURCE) ? old.Size() : window_start;
      if (AddOverflows(w.source_position, w.source_length, &source_end) || source_end > limit) {
        return kFormatError;
      }
    }
    std::unique_ptr<ByteStream> plain[3];
    ByteStream* sections[3] = {};
    uint64_t begin = w.sections_begin;
    for (int k = 0; k < 3; ++k) {
      auto region = std::make_unique<DiffRegionStream>(diff, begin, w.section_length[k], buffer_size);
      begin += w.section_length[k];
      // Bits 0 to 2 follow the section order: data, instructions, addresses. A compressed section
      // begins with a varint, which must be read before the region moves into the xz stream.
      if (w.delta_indicator & (1u << k)) {
        if (!fh.xz) return kFormatError;
        uint64_t raw = 0;
        if (region->ReadUvarint(&raw)) return kFormatError;
        xz[k].Begin(std::move(region), raw, fh.hdiffz_framing);
        sections[k] = &xz[k];
      } else {
        plain[k] = std::move(region);
        sections[k] = plain[k].get();
      }
    }
    // With empty data and address sections the operands are mixed into the instruction section;
    // aliasing the streams lets Run read them in turn.
    bool interleaved = w.section_length[0] == 0 && w.section_length[2] == 0;
    ByteStream& inst = *sections[1];
    ByteStream& data = interleaved ? inst : *sections[0];
    ByteStream& addr = interleaved ? inst : *sections[2];
    WindowDecoder decoder(w, old, out, window_start, fh.version == 'S', buffer_size);
    if (int rc = decoder.Run(data, inst, addr)) return rc;
    // Leftover bytes mean that the sections and the target length disagree, even though the window
    // was filled.
    if (data.Remaining() != 0 || inst.Remaining() != 0 || addr.Remaining() != 0) return kFormatError;
    if (check_adler32 && (w.win_indicator & VCD_ADLER32) && decoder.Adler() != w.adler32) return kFormatError;
    pos = w.end;
  }
  return 0;
}

}  // namespace QZDL::hdiff
