// HDIFF13 and HDIFFSF20: covers (old ranges plus a byte delta) and literal new data.

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "hdiff/byte_stream.h"
#include "hdiff/decompress_stream.h"
#include "hdiff/hpatch.h"
#include "hdiff/patch_formats.h"
#include "hdiff/varint.h"

namespace QZDL::hdiff {
namespace {

constexpr size_t MAX_HEADER = 1024;  // version, name (< 260) and at most 12 varints
// Counts the name without its closing NUL.
constexpr size_t MAX_NAME = 259;
// Steps larger than this are refused to keep memory bounded whatever the diff claims.
constexpr uint64_t MAX_STEP_MEM = 256ull << 20;

// Splits "VERSION&name\0" at the start of head; false if there is no '&' in the first 260 bytes.
bool SplitVersion(const std::string& head, std::string* version, size_t* after) {
  // For "HDIFF13&zlib" the '&' is at index 7, so version becomes "HDIFF13" and after becomes 8,
  // the index of the 'z'.
  size_t amp = head.find('&');
  if (amp == std::string::npos || amp >= 260) return false;
  *version = head.substr(0, amp);
  *after = amp + 1;
  return true;
}

// A stretch of the new file built from an equally long stretch of the old one. Positions here are
// absolute, while the diff stores them relative to the previous cover.
struct Cover {
  uint64_t old_pos = 0;
  uint64_t new_pos = 0;
  uint64_t length = 0;
};

// Reads the next cover relative to the previous one's ends and checks it against both files.
template <class Reader>
int ReadCover(Reader& r, uint64_t last_old_end, uint64_t last_new_end, uint64_t old_size, uint64_t new_size,
              Cover* c) {
  uint32_t tag = 0;
  uint64_t v = 0;
  uint64_t gap = 0;
  // Stored order: the distance in the old file with a one-bit sign, the gap in the new file, the
  // length.
  if (ReadTaggedUvarint(r, 1, &tag, &v) || ReadUvarint(r, &gap) || ReadUvarint(r, &c->length)) {
    return kFormatError;
  }
  // With the previous cover ending at old offset 100, a distance of 20 gives 120 for tag 0 and 80
  // for tag 1. Covers may thus jump back in the old file, but a distance past its start is
  // refused.
  if (tag == 0) {
    if (AddOverflows(last_old_end, v, &c->old_pos)) return kFormatError;
  } else {
    if (v > last_old_end) return kFormatError;
    c->old_pos = last_old_end - v;
  }
  uint64_t old_end = 0;
  uint64_t new_end = 0;
  // The sums are checked for overflow before the comparison, since a wrapped end would look small
  // and pass. As gap is unsigned, new_pos cannot lie before last_new_end; covers therefore come in
  // order, and the callers can subtract the two without wrapping.
  if (AddOverflows(last_new_end, gap, &c->new_pos) || AddOverflows(c->old_pos, c->length, &old_end) ||
      AddOverflows(c->new_pos, c->length, &new_end) || old_end > old_size || new_end > new_size) {
    return kFormatError;
  }
  return 0;
}

// Copies n bytes of a stream to the output.
int CopyStream(ByteStream& in, OutputSink& out, uint64_t n, std::vector<uint8_t>& buf) {
  // buf is scratch space whose size sets the piece length. It must not be empty, or take would
  // stay 0 and the loop would not end.
  while (n > 0) {
    size_t take = static_cast<size_t>(std::min<uint64_t>(n, buf.size()));
    if (int rc = in.Read(buf.data(), take)) return rc;
    if (int rc = out.Write(buf.data(), take)) return rc;
    n -= take;
  }
  return 0;
}

// Writes old[pos, pos + n) plus the delta bytes that next_delta supplies.
template <class DeltaFn>
int WriteCover(OldData& old, OutputSink& out, uint64_t pos, uint64_t n, std::vector<uint8_t>& buf,
               std::vector<uint8_t>& delta, DeltaFn&& next_delta) {
  // take is bounded by buf alone, so delta must be at least as long. The range in the old file was
  // already checked by ReadCover.
  while (n > 0) {
    size_t take = static_cast<size_t>(std::min<uint64_t>(n, buf.size()));
    if (int rc = old.ReadAt(pos, buf.data(), take)) return rc;
    if (int rc = next_delta(delta.data(), take)) return rc;
    // Addition modulo 256: old byte F0 with delta 20 gives 10, and a delta of 0 keeps the old
    // byte.
    for (size_t i = 0; i < take; ++i) buf[i] = static_cast<uint8_t>(buf[i] + delta[i]);
    if (int rc = out.Write(buf.data(), take)) return rc;
    pos += take;
    n -= take;
  }
  return 0;
}

// The delta stream of HDIFF13: runs of 00, FF, one repeated byte, or literal bytes.
class RleDelta {
 public:
  RleDelta(ByteStream& ctrl, ByteStream& code) : ctrl_(ctrl), code_(code) {}
  int Get(uint8_t* dst, size_t n) { return Take(dst, n); }
  // Delta bytes at literal positions are not used.
  int Skip(uint64_t n) {
    while (n > 0) {
      if (left_ == 0) {
        if (int rc = Next()) return rc;
      }
      uint64_t take = std::min(n, left_);
      // Literal runs are the ones with a byte in code_ for each position, so those must be passed
      // over too, or later literals would be read from the wrong place. For the other types
      // counting down left_ is enough.
      if (type_ == 3) {
        if (int rc = code_.Skip(take)) return rc;
      }
      left_ -= take;
      n -= take;
    }
    return 0;
  }
  bool Finished() const { return left_ == 0 && ctrl_.Remaining() == 0 && code_.Remaining() == 0; }

 private:
  int Next() {
    uint64_t v = 0;
    if (int rc = ReadTaggedUvarint(ctrl_, 2, &type_, &v)) return rc;
    // The stored number is the run length minus one, so 0 means one byte. The largest value would
    // wrap to an empty run and is refused.
    if (v == UINT64_MAX) return kFormatError;
    left_ = v + 1;
    // A repeated byte is fetched once, when its run begins; literal bytes stay in code_ until they
    // are used.
    if (type_ == 2) return code_.ReadByte(&value_);
    return 0;
  }
  // A run may outlast the request: type_, left_ and value_ persist, so the next Get or Skip
  // continues in the same run, even across a cover's border.
  int Take(uint8_t* dst, size_t n) {
    while (n > 0) {
      if (left_ == 0) {
        if (int rc = Next()) return rc;
      }
      size_t take = static_cast<size_t>(std::min<uint64_t>(n, left_));
      switch (type_) {
        case 0:
          std::memset(dst, 0x00, take);
          break;
        case 1:
          std::memset(dst, 0xFF, take);
          break;
        case 2:
          std::memset(dst, value_, take);
          break;
        default:
          if (int rc = code_.Read(dst, take)) return rc;
      }
      left_ -= take;
      dst += take;
      n -= take;
    }
    return 0;
  }

  ByteStream& ctrl_;
  ByteStream& code_;
  uint32_t type_ = 0;
  uint64_t left_ = 0;
  uint8_t value_ = 0;
};

// The per-step delta code of HDIFFSF20: alternating zero runs and literal runs.
class Rle0Delta {
 public:
  Rle0Delta(const uint8_t* data, size_t size) : code_(data, size) {}
  int Get(uint8_t* dst, size_t n) {
    while (n > 0) {
      if (zeros_ > 0) {
        size_t take = static_cast<size_t>(std::min<uint64_t>(n, zeros_));
        std::memset(dst, 0, take);
        zeros_ -= take;
        dst += take;
        n -= take;
      } else if (literals_ > 0) {
        size_t take = static_cast<size_t>(std::min<uint64_t>(n, literals_));
        const uint8_t* p = code_.Take(take);
        if (p == nullptr) return kFormatError;
        std::memcpy(dst, p, take);
        literals_ -= take;
        dst += take;
        n -= take;
      } else {
        // Lengths alternate, starting with zeros: lengths 3 and 2 with the bytes 41 42 give 00 00
        // 00 41 42. A length of 0 still flips the phase, so a step can begin with literals after
        // an empty zero run.
        uint64_t run = 0;
        if (code_.ReadUvarint(&run)) return kFormatError;
        (zero_phase_ ? zeros_ : literals_) = run;
        zero_phase_ = !zero_phase_;
      }
    }
    return 0;
  }

 private:
  SpanReader code_;
  uint64_t zeros_ = 0;
  uint64_t literals_ = 0;
  bool zero_phase_ = true;
};

std::unique_ptr<ByteStream> SectionStream(const DiffFile& diff, uint64_t begin, const SectionSize& size,
                                          const std::string& compressor, size_t buffer_size) {
  auto region = std::make_unique<DiffRegionStream>(diff, begin, size.Stored(), buffer_size);
  // A comp of 0 marks a section stored as is, so the region itself is the result. The function
  // returns null just when a compressed section names an unknown compressor.
  if (size.comp == 0) return region;
  return MakeDecompressStream(compressor, std::move(region), size.raw, buffer_size);
}

// The four sections lie one after another: covers, run control, run bytes, literal new data. The
// new file is written front to back, with the literals of a gap before the cover that follows it
// and a tail of literals at the end.
int PatchHdiff13(const DiffFile& diff, const CompressedDiffInfo& info, OldData& old, OutputSink& out,
                 size_t buffer_size) {
  std::unique_ptr<ByteStream> streams[4];
  uint64_t pos = info.data_begin;
  for (int i = 0; i < 4; ++i) {
    streams[i] = SectionStream(diff, pos, info.sections[i], info.compressor, buffer_size);
    if (!streams[i]) return HPATCH_COMPRESSTYPE_ERROR;
    pos += info.sections[i].Stored();
  }
  ByteStream& covers = *streams[0];
  ByteStream& new_data = *streams[3];
  RleDelta rle(*streams[1], *streams[2]);
  std::vector<uint8_t> buf(buffer_size);
  std::vector<uint8_t> delta(buffer_size);
  uint64_t last_old_end = 0;
  uint64_t last_new_end = 0;
  for (uint64_t i = 0; i < info.cover_count; ++i) {
    Cover c;
    if (int rc = ReadCover(covers, last_old_end, last_new_end, info.old_size, info.new_size, &c)) return rc;
    uint64_t gap = c.new_pos - last_new_end;
    if (int rc = CopyStream(new_data, out, gap, buf)) return rc;
    // The delta stream spans the whole new file, gaps included. Passing over the gap's share keeps
    // the next Get aligned with the cover: covers at 10 to 30 and from 35 on need 5 bytes skipped
    // between them.
    if (int rc = rle.Skip(gap)) return rc;
    int rc = WriteCover(old, out, c.old_pos, c.length, buf, delta,
                        [&](uint8_t* d, size_t n) { return rle.Get(d, n); });
    if (rc) return rc;
    last_old_end = c.old_pos + c.length;
    last_new_end = c.new_pos + c.length;
  }
  // Without covers the tail is the whole new file. It cannot wrap, as ReadCover keeps ends within
  // new_size.
  uint64_t tail = info.new_size - last_new_end;
  if (int rc = CopyStream(new_data, out, tail, buf)) return rc;
  if (int rc = rle.Skip(tail)) return rc;
  // Leftover bytes in a section mean that the header and the contents disagree.
  if (covers.Remaining() != 0 || new_data.Remaining() != 0 || !rle.Finished()) return kFormatError;
  return 0;
}

// Reads n bytes of the body into buf, growing it only as the bytes arrive.
int ReadGrowing(ByteStream& in, uint64_t n, std::vector<uint8_t>* buf) {
  buf->clear();
  while (buf->size() < n) {
    // A claimed 2.5 MiB arrives as 1, 1 and 0.5 MiB, so a size larger than the data fails with at
    // most one unfilled piece allocated.
    size_t take = static_cast<size_t>(std::min<uint64_t>(n - buf->size(), 1u << 20));
    size_t at = buf->size();
    buf->resize(at + take);
    if (int rc = in.Read(buf->data() + at, take)) return rc;
  }
  return 0;
}

// One body stream carries the patch in steps: two sizes, the cover bytes, the delta code, then the
// literals for that step's gaps. Covers and delta code are held in memory because they are used in
// turn with the literals, which are read straight from the body behind them.
int PatchHdiffSf20(const DiffFile& diff, const CompressedDiffInfo& info, OldData& old, OutputSink& out,
                   size_t buffer_size) {
  std::unique_ptr<ByteStream> body_stream =
      SectionStream(diff, info.data_begin, info.body, info.compressor, buffer_size);
  if (!body_stream) return HPATCH_COMPRESSTYPE_ERROR;
  ByteStream& body = *body_stream;
  std::vector<uint8_t> buf(buffer_size);
  std::vector<uint8_t> delta(buffer_size);
  std::vector<uint8_t> cover_bytes;
  std::vector<uint8_t> rle_bytes;
  uint64_t covers_done = 0;
  uint64_t last_old_end = 0;
  uint64_t last_new_end = 0;
  while (covers_done < info.cover_count) {
    uint64_t cover_size = 0;
    uint64_t rle_size = 0;
    uint64_t step_size = 0;
    if (int rc = body.ReadUvarint(&cover_size)) return rc;
    if (int rc = body.ReadUvarint(&rle_size)) return rc;
    // A step without covers would not advance covers_done. The sum limits what both buffers hold
    // at once.
    if (cover_size == 0 || AddOverflows(cover_size, rle_size, &step_size) || step_size > info.step_mem_size) {
      return kFormatError;
    }
    if (int rc = ReadGrowing(body, cover_size, &cover_bytes)) return rc;
    if (int rc = ReadGrowing(body, rle_size, &rle_bytes)) return rc;
    SpanReader covers(cover_bytes.data(), cover_bytes.size());
    // Run state starts afresh in each step, whereas last_old_end and last_new_end carry over from
    // step to step.
    Rle0Delta rle(rle_bytes.data(), rle_bytes.size());
    while (covers.Remaining() > 0) {
      if (covers_done == info.cover_count) return kFormatError;
      Cover c;
      if (int rc = ReadCover(covers, last_old_end, last_new_end, info.old_size, info.new_size, &c)) return rc;
      // An empty cover is accepted just as the last one, where its gap can supply the end of the
      // file: if the covers stop at 90 of 100 bytes, a final empty cover with gap 10 writes the
      // rest.
      if (c.length == 0 && covers_done + 1 != info.cover_count) return kFormatError;
      if (int rc = CopyStream(body, out, c.new_pos - last_new_end, buf)) return rc;
      int rc = WriteCover(old, out, c.old_pos, c.length, buf, delta,
                          [&](uint8_t* d, size_t n) { return rle.Get(d, n); });
      if (rc) return rc;
      last_old_end = c.old_pos + c.length;
      last_new_end = c.new_pos + c.length;
      ++covers_done;
    }
  }
  // There is no tail copy in this format, so the covers and their gaps must reach new_size by
  // themselves.
  if (last_new_end != info.new_size || body.Remaining() != 0) return kFormatError;
  return 0;
}

}  // namespace

bool CompressedDiffInfo::AnyCompressed() const {
  if (single) return body.comp != 0;
  for (const SectionSize& s : sections) {
    if (s.comp != 0) return true;
  }
  return false;
}

int ReadHead(const DiffFile& diff, uint64_t begin, uint64_t end, size_t max, std::string* head) {
  // An end at or before begin gives length 0 instead of a huge wrapped difference.
  size_t n = static_cast<size_t>(std::min<uint64_t>(max, end > begin ? end - begin : 0));
  head->resize(n);
  size_t got = 0;
  if (int rc = diff.ReadAt(begin, reinterpret_cast<uint8_t*>(head->data()), n, &got)) return rc;
  head->resize(got);
  return 0;
}

int ReadCompressedDiffInfo(const DiffFile& diff, uint64_t begin, uint64_t end, CompressedDiffInfo* info) {
  std::string head;
  if (int rc = ReadHead(diff, begin, end, MAX_HEADER, &head)) return rc;
  std::string version;
  size_t pos = 0;
  if (!SplitVersion(head, &version, &pos)) return kFormatError;
  if (version == "HDIFF13")
    info->single = false;
  else if (version == "HDIFFSF20")
    info->single = true;
  else
    return kFormatError;
  size_t nul = head.find('\0', pos);
  if (nul == std::string::npos || nul - pos > MAX_NAME) return kFormatError;
  info->compressor = head.substr(pos, nul - pos);
  SpanReader r(reinterpret_cast<const uint8_t*>(head.data()) + nul + 1, head.size() - nul - 1);
  if (r.ReadUvarint(&info->new_size) || r.ReadUvarint(&info->old_size) || r.ReadUvarint(&info->cover_count)) {
    return kFormatError;
  }
  if (info->single) {
    if (r.ReadUvarint(&info->step_mem_size) || r.ReadUvarint(&info->body.raw) ||
        r.ReadUvarint(&info->body.comp)) {
      return kFormatError;
    }
    // Bounds the step memory by the body's raw size and by the larger of the new size and 16 MiB,
    // so a 1 MiB file may still ask for up to 16 MiB.
    if (info->body.comp > info->body.raw || info->step_mem_size > info->body.raw ||
        info->step_mem_size > std::max<uint64_t>(info->new_size, 16ull << 20)) {
      return kFormatError;
    }
  } else {
    for (SectionSize& s : info->sections) {
      if (r.ReadUvarint(&s.raw) || r.ReadUvarint(&s.comp)) return kFormatError;
    }
  }
  // Offset in the diff right after the last varint: with begin 0, the NUL at index 12 and 11 bytes
  // of varints, the data starts at 24.
  info->data_begin = begin + nul + 1 + r.Position();
  info->end = end;
  return 0;
}

int PatchCompressedDiff(const DiffFile& diff, const CompressedDiffInfo& info, OldData& old, OutputSink& out,
                        size_t buffer_size) {
  // Covers are checked against info.old_size, so the real old data must have exactly that size
  // before reading starts.
  if (old.Size() != info.old_size) return HPATCH_FILEDATA_ERROR;
  if (info.single) {
    if (info.step_mem_size > MAX_STEP_MEM) return HPATCH_MEM_ERROR;
    return PatchHdiffSf20(diff, info, old, out, buffer_size);
  }
  // The sections must fill the rest of the patch exactly.
  uint64_t total = info.data_begin;
  for (const SectionSize& s : info.sections) {
    if (AddOverflows(total, s.Stored(), &total)) return kFormatError;
  }
  if (total != info.end) return kFormatError;
  return PatchHdiff13(diff, info, old, out, buffer_size);
}

}  // namespace QZDL::hdiff
