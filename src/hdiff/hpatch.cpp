// hpatch(): detects the single-file format of the diff and applies it to a new output file.

#include "hdiff/hpatch.h"

#include <unistd.h>

#include <filesystem>
#include <system_error>

#include "hdiff/decompress_stream.h"
#include "hdiff/diff_file.h"
#include "hdiff/file_sink.h"
#include "hdiff/old_data.h"
#include "hdiff/patch_formats.h"
#include "hdiff/varint.h"

namespace QZDL::hdiff {
namespace {

enum class Format { COMPRESSED, BSDIFF, VCDIFF };

int FormatCode(Format format, bool single) {
  switch (format) {
    case Format::COMPRESSED:
      return single ? HPATCH_SPATCH_ERROR : HPATCH_HPATCH_ERROR;
    case Format::BSDIFF:
      return HPATCH_BSPATCH_ERROR;
    case Format::VCDIFF:
      return HPATCH_VCPATCH_ERROR;
  }
  return HPATCH_HPATCH_ERROR;
}

// Writing over the old file or the diff while reading them would destroy the input.
bool SameFile(const std::string& a, const std::string& b) {
  if (a.empty() || b.empty()) return false;
  std::error_code ec;
  return std::filesystem::equivalent(a, b, ec) && !ec;
}

}  // namespace

int hpatch(const std::string& old_file, const std::string& diff_file, const std::string& new_file,
           bool load_old_whole, size_t cache_size, uint64_t diff_offset, uint64_t diff_size,
           bool vcdiff_checksum, bool vcdiff_in_memory) {
  // The old data is always read at random positions and VCDIFF copies from the output file, so neither
  // "load old whole" nor "VCDIFF in memory" is needed; both only trade memory for speed.
  (void)load_old_whole;
  (void)vcdiff_in_memory;
  const size_t buffer_size = StreamBufferSize(cache_size);
  OldFile old(OldCacheSize(cache_size));
  if (int rc = old.Open(old_file)) return rc;
  DiffFile diff;
  if (int rc = diff.Open(diff_file, diff_offset, diff_size)) return rc;

  Format format = Format::COMPRESSED;
  CompressedDiffInfo info;
  int rc = ReadCompressedDiffInfo(diff, 0, diff.Size(), &info);
  if (rc != 0 && rc != kFormatError) return rc;
  if (rc == kFormatError) {
    if (DetectBsdiff(diff))
      format = Format::BSDIFF;
    else if (DetectVcdiff(diff))
      format = Format::VCDIFF;
    else
      return HPATCH_HDIFFINFO_ERROR;
  } else {
    // An unknown name only matters when some section really is compressed.
    if (info.AnyCompressed() && !IsKnownCompressor(info.compressor)) return HPATCH_COMPRESSTYPE_ERROR;
    if (old.Size() != info.old_size) return HPATCH_FILEDATA_ERROR;
  }

  if (SameFile(new_file, old_file) || SameFile(new_file, diff_file)) return HPATCH_OPENWRITE_ERROR;
  FileSink out(buffer_size);
  if (int open_rc = out.Create(new_file, false)) return open_rc;
  switch (format) {
    case Format::COMPRESSED:
      rc = PatchCompressedDiff(diff, info, old, out, buffer_size);
      break;
    case Format::BSDIFF:
      rc = PatchBsdiff(diff, old, out, buffer_size);
      break;
    case Format::VCDIFF:
      rc = PatchVcdiff(diff, old, out, buffer_size, vcdiff_checksum);
      break;
  }
  if (rc == kFormatError) rc = FormatCode(format, info.single);
  if (rc == 0 && format == Format::COMPRESSED && out.Written() != info.new_size) rc = HPATCH_FILEDATA_ERROR;
  int close_rc = out.Close();
  if (rc == 0) rc = close_rc;
  // A failed patch leaves no output behind that could pass for the new file.
  if (rc != 0 && out.IsRegularFile()) ::unlink(new_file.c_str());
  return rc;
}

}  // namespace QZDL::hdiff
