// Compressed sections decoded with the system libraries, including the multi-stream forms the vectors are
// too small to contain (parallel bzip2, deflate runs back to back, several zstd frames).

#include <bzlib.h>
#include <gtest/gtest.h>
#include <lzma.h>
#include <zlib.h>
#include <zstd.h>

#include <functional>
#include <string>
#include <vector>

#include "diff_builder.h"
#include "hdiff/hpatch.h"
#include "test_support.h"

namespace QZDL::hdiff::test {
namespace {

// The numbers step by 37 modulo 1000, giving 0, 37, 74 and so on, and the lines repeat only after
// 1000 of them. The result compresses well without being one constant run, and the last line may
// be cut short by the resize.
std::string Text(size_t n) {
  std::string s;
  for (size_t i = 0; s.size() < n; ++i) s += "line " + std::to_string(i * 37 % 1000) + " of the new file\n";
  s.resize(n);
  return s;
}

std::string Deflate(const std::string& in) {
  z_stream z{};
  // Negative window bits select raw deflate with no zlib header or trailer. The callers put the
  // byte 0xF1 in front, which is -15 as a signed byte and matches this window size.
  deflateInit2(&z, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  // With room for the worst case, the single Z_FINISH call below can complete the stream.
  std::string out(deflateBound(&z, in.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

std::string Bzip2(const std::string& in) {
  // The one percent plus 600 bytes is the worst-case growth bzip2 documents for this call. The
  // length variable carries the capacity in and the compressed size out.
  std::string out(in.size() + in.size() / 100 + 600, '\0');
  unsigned n = static_cast<unsigned>(out.size());
  BZ2_bzBuffToBuffCompress(out.data(), &n, const_cast<char*>(in.data()), static_cast<unsigned>(in.size()), 9,
                           0, 0);
  out.resize(n);
  return out;
}

// A call produces one complete frame, so joining two results gives a section of two frames.
std::string Zstd(const std::string& in) {
  std::string out(ZSTD_compressBound(in.size()), '\0');
  out.resize(ZSTD_compress(out.data(), out.size(), in.data(), in.size(), 19));
  return out;
}

// Raw streams carry no container, so the decoder cannot learn the dictionary size or coding
// parameters from the data. They are returned separately in props, and the caller places them in
// front.
std::string RawLzma(const std::string& in, bool lzma2, std::string* props) {
  lzma_options_lzma opt{};
  lzma_lzma_preset(&opt, 6);
  opt.dict_size = 1 << 16;
  // The second entry ends the filter chain; liblzma reads the array up to LZMA_VLI_UNKNOWN.
  lzma_filter filters[2] = {{lzma2 ? LZMA_FILTER_LZMA2 : LZMA_FILTER_LZMA1, &opt},
                            {LZMA_VLI_UNKNOWN, nullptr}};
  uint32_t props_size = 0;
  lzma_properties_size(&props_size, filters);
  props->assign(props_size, '\0');
  lzma_properties_encode(filters, reinterpret_cast<uint8_t*>(props->data()));
  std::string out(in.size() + 1024, '\0');
  size_t pos = 0;
  lzma_raw_buffer_encode(filters, nullptr, reinterpret_cast<const uint8_t*>(in.data()), in.size(),
                         reinterpret_cast<uint8_t*>(out.data()), &pos, out.size());
  out.resize(pos);
  return out;
}

// An HDIFF13 diff from an empty old file whose new data section holds `section` (compressed bytes).
std::string LiteralDiff(const std::string& compressor, uint64_t raw_size, const std::string& section) {
  // With no covers the new file comes wholly from literal data, so the control bytes are one zero
  // run over its full length. Run lengths are stored minus one, which is why an empty file gets no
  // run at all.
  std::string ctrl;
  if (raw_size > 0) PutTagged(&ctrl, 2, 0, raw_size - 1);
  std::string d = "HDIFF13&" + compressor;
  d += '\0';
  PutUvarint(&d, raw_size);
  PutUvarint(&d, 0);
  PutUvarint(&d, 0);
  // Four pairs of raw and compressed size, for covers, control, delta bytes and literals. A
  // compressed size of 0 marks a section stored plain, so only the literal section is compressed
  // here.
  for (uint64_t v : {uint64_t{0}, uint64_t{0}, uint64_t{ctrl.size()}, uint64_t{0}, uint64_t{0}, uint64_t{0},
                     raw_size, uint64_t{section.size()}}) {
    PutUvarint(&d, v);
  }
  return d + ctrl + section;
}

struct SectionCase {
  const char* name;
  const char* compressor;
  std::function<std::string(const std::string& a, const std::string& b)> compress;  // of the two halves
};

TEST(CompressedSectionTest, DecodesEveryCompressorAndItsMultiStreamForm) {
  const std::string a = Text(70000);
  const std::string b = Text(50000).substr(1000) + "tail";
  // The multi-stream rows join two finished streams, so a decoder that stops at the first end
  // marker would yield only the first half. The two LZMA rows differ in framing: lzma has a length
  // byte before its properties, lzma2 has the properties alone.
  const SectionCase cases[] = {
      {"zlib", "zlib", [](auto& x, auto& y) { return "\xF1" + Deflate(x + y); }},
      {"zlib runs", "pzlib", [](auto& x, auto& y) { return "\xF1" + Deflate(x) + Deflate(y); }},
      {"bzip2", "bz2", [](auto& x, auto& y) { return Bzip2(x + y); }},
      {"parallel bzip2", "pbz2", [](auto& x, auto& y) { return Bzip2(x) + Bzip2(y); }},
      {"zstd frames", "zstd", [](auto& x, auto& y) { return Zstd(x) + Zstd(y); }},
      {"lzma2", "lzma2",
       [](auto& x, auto& y) {
         std::string props;
         std::string data = RawLzma(x + y, true, &props);
         return props + data;
       }},
      {"lzma", "lzma",
       [](auto& x, auto& y) {
         std::string props;
         std::string data = RawLzma(x + y, false, &props);
         return std::string(1, static_cast<char>(props.size())) + props + data;
       }},
  };
  TempDir tmp;
  WriteFile(tmp.Path() / "old.bin", "");
  for (const SectionCase& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(tmp.Path() / "diff.bin", LiteralDiff(c.compressor, a.size() + b.size(), c.compress(a, b)));
    // The new file has 119004 bytes (70000 + 49004), more than the 64 KiB given as the cache size.
    ASSERT_EQ(hpatch((tmp.Path() / "old.bin").string(), (tmp.Path() / "diff.bin").string(),
                     (tmp.Path() / "out.bin").string(), false, 64 * 1024, 0, 0, true, true),
              0);
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing both large files.
    EXPECT_TRUE(ReadFile(tmp.Path() / "out.bin") == a + b);
  }
}

TEST(CompressedSectionTest, StreamEndingBeforeTheRawSizeIsADecompressError) {
  const std::string data = Text(5000);
  TempDir tmp;
  WriteFile(tmp.Path() / "old.bin", "");
  for (const std::string& section : {"\xF1" + Deflate(data), Bzip2(data), Zstd(data)}) {
    // The section's first byte identifies its compressor: 0xF1 is the prefix added above, and
    // bzip2 data starts with "BZh".
    const char* name = section[0] == '\xF1' ? "zlib" : section[0] == 'B' ? "bz2" : "zstd";
    SCOPED_TRACE(name);
    // The header promises ten bytes more than the stream holds. The stream itself is intact, so
    // the shortage shows only when its end arrives too early.
    WriteFile(tmp.Path() / "diff.bin", LiteralDiff(name, data.size() + 10, section));
    EXPECT_EQ(hpatch((tmp.Path() / "old.bin").string(), (tmp.Path() / "diff.bin").string(),
                     (tmp.Path() / "out.bin").string(), false, 64 * 1024, 0, 0, true, true),
              HPATCH_DECOMPRESSER_DECOMPRESS_ERROR);
    EXPECT_FALSE(std::filesystem::exists(tmp.Path() / "out.bin"));
  }
}

}  // namespace
}  // namespace QZDL::hdiff::test
