// The folder diffs' checksums against known answers, in the byte order the slots store them.

#include "hdiff/checksum.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "test_support.h"

namespace QZDL::hdiff {
namespace {

// The i >> 8 term shifts the pattern by one every 256 bytes: index 0 gives 0 and index 256 gives
// 1. Without it the data would repeat with period 256, and a swapped block could go unnoticed.
std::string Big100000() {
  std::string s(100000, '\0');
  for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>((7 * i + (i >> 8)) & 0xFF);
  return s;
}

// An unknown name yields the text "unknown", which matches no expected digest. The piece size must
// not be zero, or the loop would not advance; empty data skips Update and goes straight to Final.
std::string Digest(const std::string& name, const std::string& data, size_t piece) {
  std::unique_ptr<Checksum> c = MakeChecksum(name);
  if (!c) return "unknown";
  // Fed in pieces: a digest over a stream must not depend on how it is cut.
  for (size_t at = 0; at < data.size(); at += piece) {
    c->Update(reinterpret_cast<const uint8_t*>(data.data()) + at, std::min(piece, data.size() - at));
  }
  std::vector<uint8_t> out = c->Final();
  EXPECT_EQ(out.size(), c->DigestSize());
  return test::ToHex(out);
}

TEST(ChecksumTest, MatchesKnownAnswers) {
  // The expected digests follow the order of the inputs below: no data, "a", "123456789" and the
  // large buffer.
  struct Case {
    const char* name;
    const char* empty;
    const char* a;
    const char* digits;
    const char* big;
  };
  const Case cases[] = {
      {"crc32", "00000000", "43beb7e8", "2639f4cb", "c1dd2be7"},
      {"fadler64", "0100000000000000", "3fa9be5f3fa9be5f", "f2930fb3dbd19f66", "a49453421c4708eb"},
      {"md5", "d41d8cd98f00b204e9800998ecf8427e", "0cc175b9c0f1b6a831c399e269772661",
       "25f9e794323b453885f5181f1b624d0b", "2dc29e5babf440db9204914bcbe05fbf"},
      {"xxh3", "c294d3380580062d", "1f4e961eb632c6e6", "ff7da1678bb1dc72", "ff97840178ea5cb2"},
      {"xxh128", "7f498d4624c30160d8984701d306aa99", "1f4e961eb632c6e63468f15a70af6fa9",
       "60581d68276471e9d5dce5ed77941133", "ff97840178ea5cb22b81b5a1edfa534e"},
  };
  const std::string big = Big100000();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Digest(c.name, "", 1), c.empty);
    EXPECT_EQ(Digest(c.name, "a", 1), c.a);
    EXPECT_EQ(Digest(c.name, "123456789", 4), c.digits);
    // 4093 does not divide the length: 24 full pieces are followed by one of 1768 bytes, so the
    // cuts fall off the usual block boundaries.
    EXPECT_EQ(Digest(c.name, big, 4093), c.big);
  }
}

// Names are matched exactly: upper case and a trailing space are both refused with a null pointer
// instead of falling back to another checksum.
TEST(ChecksumTest, UnknownNamesHaveNoChecksum) {
  for (const char* name : {"md6", "", "CRC32", "fadler64 "}) EXPECT_EQ(MakeChecksum(name), nullptr) << name;
}

TEST(ChecksumTest, FastAdlerTableMatchesTheVectorsTable) {
  std::filesystem::path vectors = test::VectorsDir();
  if (vectors.empty()) GTEST_SKIP() << "patch vectors not found: set QZDL_SHARED_DIR to the shared folder";
  std::ifstream in(vectors / "fadler_table_q64.txt");
  std::string line;
  size_t i = 0;
  // The index limit keeps a longer file from reading past the 256 table entries. A short or
  // unopened file ends the loop early and is caught by the count check afterwards.
  while (std::getline(in, line) && i < 256) {
    EXPECT_EQ(FADLER_TABLE[i], std::stoull(line, nullptr, 16)) << i;
    ++i;
  }
  EXPECT_EQ(i, 256u);
}

}  // namespace
}  // namespace QZDL::hdiff
