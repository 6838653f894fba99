#pragma once
// The single-file patch formats: header readers (used for detection) and appliers. Appliers stream: the
// diff and the output sequentially, the old data at random positions. Results are return codes;
// kFormatError means the diff is inconsistent and the caller maps it to the format's own code.

#include <cstdint>
#include <string>

#include "hdiff/diff_file.h"
#include "hdiff/file_sink.h"
#include "hdiff/old_data.h"

namespace QZDL::hdiff {

// One section of an HDIFF13 diff.
struct SectionSize {
  uint64_t raw = 0;
  uint64_t comp = 0;
  uint64_t Stored() const { return comp != 0 ? comp : raw; }
};

// The header of an HDIFF13 ("compressed diff") or HDIFFSF20 ("single compressed diff").
struct CompressedDiffInfo {
  bool single = false;  // HDIFFSF20
  std::string compressor;
  uint64_t new_size = 0;
  uint64_t old_size = 0;
  uint64_t cover_count = 0;
  SectionSize sections[4];     // HDIFF13: covers, RLE control, RLE code, new data
  uint64_t step_mem_size = 0;  // HDIFFSF20
  SectionSize body;            // HDIFFSF20
  uint64_t data_begin = 0;     // offset in the diff where the sections (or the body) begin
  uint64_t end = 0;            // end of the diff part that holds this patch
  bool AnyCompressed() const;
};

// Reads the header of an HDIFF13 / HDIFFSF20 patch that occupies [begin, end) of the diff. Returns 0,
// kFormatError (not this format or a broken header) or a read error.
int ReadCompressedDiffInfo(const DiffFile& diff, uint64_t begin, uint64_t end, CompressedDiffInfo* info);

// Applies it. The compressor must be known when AnyCompressed(). Returns 0, kFormatError or an error code.
int PatchCompressedDiff(const DiffFile& diff, const CompressedDiffInfo& info, OldData& old, OutputSink& out,
                        size_t buffer_size);

// bsdiff: BSDIFF40 or ENDSLEY/BSDIFF43. Detect returns false when the diff is neither.
bool DetectBsdiff(const DiffFile& diff);
int PatchBsdiff(const DiffFile& diff, OldData& old, OutputSink& out, size_t buffer_size);

// VCDIFF (RFC 3284, with xz secondary compression). Detect scans every window header.
bool DetectVcdiff(const DiffFile& diff);
int PatchVcdiff(const DiffFile& diff, OldData& old, FileSink& out, size_t buffer_size, bool check_adler32);

// Reads up to max bytes at the start of [begin, end) of the diff.
int ReadHead(const DiffFile& diff, uint64_t begin, uint64_t end, size_t max, std::string* head);

}  // namespace QZDL::hdiff
