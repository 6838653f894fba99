// The formats' integers: big-endian base-128 varints (padded forms included) and tagged varints.

#include "hdiff/varint.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "diff_builder.h"

namespace QZDL::hdiff {
namespace {

struct VarintCase {
  std::vector<uint8_t> bytes;
  uint64_t value;
};

// Each byte carries seven value bits, and its top bit says another byte follows: 0x82 0x2C is 2 *
// 128 + 44 = 300. Leading 0x80 bytes add only zeros.
TEST(VarintTest, DecodesShortestAndPaddedForms) {
  const VarintCase cases[] = {
      {{0x00}, 0},
      {{0x7F}, 127},
      {{0x81, 0x00}, 128},
      {{0x82, 0x2C}, 300},
      {{0xCA, 0x1C}, 9500},
      {{0x81, 0x9A, 0x20}, 19744},
      {{0x89, 0x93, 0x70}, 150000},
      {{0x90, 0x80, 0x80, 0x80, 0x00}, 1ull << 32},
      {{0x80, 0x00}, 0},
      {{0x80, 0x80, 0x00}, 0},
      {{0x81, 0x80, 0x00}, 16384},
      {{0x81, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F}, UINT64_MAX},
  };
  for (const VarintCase& c : cases) {
    SpanReader r(c.bytes.data(), c.bytes.size());
    // Starts nonzero so the rows expecting 0 prove that the value was written.
    uint64_t v = 1;
    EXPECT_EQ(r.ReadUvarint(&v), 0);
    EXPECT_EQ(v, c.value);
    EXPECT_EQ(r.Remaining(), 0u);
  }
}

TEST(VarintTest, RefusesOverflowAndTruncation) {
  const std::vector<std::vector<uint8_t>> bad = {
      {0x82, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00},  // 2^64
      {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F},
      {0x81},
      {},
  };
  for (const auto& bytes : bad) {
    SpanReader r(bytes.data(), bytes.size());
    uint64_t v = 0;
    // The four inputs differ in length, so the size identifies the failing row.
    EXPECT_NE(r.ReadUvarint(&v), 0) << bytes.size();
  }
}

// The tag fills the top tag_bits of the first byte, followed by the continuation bit and the first
// value bits. With two tag bits, 0xC9 is 11 0 01001: tag 3, value 9.
struct TaggedCase {
  int tag_bits;
  std::vector<uint8_t> bytes;
  uint32_t tag;
  uint64_t value;
};

TEST(VarintTest, DecodesAndEncodesTaggedForms) {
  const TaggedCase cases[] = {
      {1, {0x14}, 0, 20}, {1, {0x42, 0x2C}, 0, 300},         {1, {0x85}, 1, 5}, {1, {0xC2, 0x2C}, 1, 300},
      {1, {0x00}, 0, 0},  {2, {0x21, 0x9A, 0x1F}, 0, 19743}, {2, {0xC9}, 3, 9}, {2, {0x80}, 2, 0},
  };
  for (const TaggedCase& c : cases) {
    SpanReader r(c.bytes.data(), c.bytes.size());
    // 9 does not fit in two bits, so a tag left unwritten cannot match.
    uint32_t tag = 9;
    uint64_t v = 1;
    EXPECT_EQ(ReadTaggedUvarint(r, c.tag_bits, &tag, &v), 0);
    EXPECT_EQ(tag, c.tag);
    EXPECT_EQ(v, c.value);
    EXPECT_EQ(r.Remaining(), 0u);
    std::string encoded;
    // Encoding must reproduce the input bytes, so a padded form would fail here even if it decoded
    // correctly.
    test::PutTagged(&encoded, c.tag_bits, c.tag, c.value);
    EXPECT_EQ(encoded, std::string(c.bytes.begin(), c.bytes.end()));
  }
}

}  // namespace
}  // namespace QZDL::hdiff
