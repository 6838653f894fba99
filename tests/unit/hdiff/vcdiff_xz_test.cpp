// VCDIFF with hdiffz's xz framing over several windows: the first compressed data section carries the
// xz stream header, later ones are bare xz blocks that continue after it.

#include <gtest/gtest.h>
#include <lzma.h>

#include <string>

#include "diff_builder.h"
#include "hdiff/hpatch.h"
#include "test_support.h"

namespace QZDL::hdiff::test {
namespace {

std::string XzStreamHeader() {
  lzma_stream_flags flags{};
  flags.version = 0;
  flags.check = LZMA_CHECK_NONE;
  std::string out(LZMA_STREAM_HEADER_SIZE, '\0');
  EXPECT_EQ(lzma_stream_header_encode(&flags, reinterpret_cast<uint8_t*>(out.data())), LZMA_OK);
  return out;
}

// One xz block (header, LZMA2 data, padding; no check) holding data.
std::string XzBlock(const std::string& data) {
  lzma_options_lzma opt{};
  lzma_lzma_preset(&opt, 6);
  lzma_filter filters[2] = {{LZMA_FILTER_LZMA2, &opt}, {LZMA_VLI_UNKNOWN, nullptr}};
  lzma_block block{};
  block.version = 0;
  block.check = LZMA_CHECK_NONE;
  block.filters = filters;
  block.compressed_size = LZMA_VLI_UNKNOWN;
  block.uncompressed_size = LZMA_VLI_UNKNOWN;
  EXPECT_EQ(lzma_block_header_size(&block), LZMA_OK);
  std::string header(block.header_size, '\0');
  EXPECT_EQ(lzma_block_header_encode(&block, reinterpret_cast<uint8_t*>(header.data())), LZMA_OK);
  lzma_stream s = LZMA_STREAM_INIT;
  EXPECT_EQ(lzma_block_encoder(&s, &block), LZMA_OK);
  std::string out(data.size() + 4096, '\0');
  s.next_in = reinterpret_cast<const uint8_t*>(data.data());
  s.avail_in = data.size();
  s.next_out = reinterpret_cast<uint8_t*>(out.data());
  s.avail_out = out.size();
  lzma_ret r = LZMA_OK;
  while (r == LZMA_OK) r = lzma_code(&s, LZMA_FINISH);
  EXPECT_EQ(r, LZMA_STREAM_END);
  out.resize(s.total_out);
  lzma_end(&s);
  return header + out;
}

// A window with no source whose target is one ADD of its (compressed) data section.
std::string AddWindow(const std::string& target, const std::string& xz) {
  std::string data;
  PutUvarint(&data, target.size());
  data += xz;
  std::string inst = "\x01";  // ADD, size follows
  PutUvarint(&inst, target.size());
  std::string delta;
  PutUvarint(&delta, target.size());
  delta += '\x01';  // data section compressed
  PutUvarint(&delta, data.size());
  PutUvarint(&delta, inst.size());
  PutUvarint(&delta, 0);
  delta += data + inst;
  std::string w(1, '\0');
  PutUvarint(&w, delta.size());
  return w + delta;
}

TEST(VcdiffXzTest, LaterWindowsContinueWithBareBlocks) {
  std::string first;
  std::string second;
  for (int i = 0; i < 3000; ++i) first += "first window line " + std::to_string(i) + "\n";
  for (int i = 0; i < 2000; ++i) second += "second window line " + std::to_string(i * 3) + "\n";
  const std::string app = "$hdiffz-VCDIFF&7zXZ#a";
  std::string d = "\xD6\xC3\xC4";
  d += '\0';
  d += "\x05\x02";  // secondary compressor xz, application header follows
  PutUvarint(&d, app.size());
  d += app;
  d += AddWindow(first, XzStreamHeader() + XzBlock(first));
  d += AddWindow(second, XzBlock(second));
  TempDir tmp;
  WriteFile(tmp.Path() / "old.bin", "");
  WriteFile(tmp.Path() / "diff.bin", d);
  ASSERT_EQ(hpatch((tmp.Path() / "old.bin").string(), (tmp.Path() / "diff.bin").string(),
                   (tmp.Path() / "out.bin").string(), false, 1 << 20, 0, 0, true, true),
            0);
  EXPECT_TRUE(ReadFile(tmp.Path() / "out.bin") == first + second);
}

}  // namespace
}  // namespace QZDL::hdiff::test
