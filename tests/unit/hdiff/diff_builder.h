#pragma once
// Writes small patches for the tests that need cases the shared vectors do not have (paths that climb out
// of the output, huge sparse old files, many files): HDIFF13 without compression and HDIFF19 around it.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace QZDL::hdiff::test {

void PutUvarint(std::string* out, uint64_t v);
// First byte carries tag_bits of tag, as the formats' signed deltas (1 bit) and run types (2 bits).
void PutTagged(std::string* out, int tag_bits, uint32_t tag, uint64_t v);

struct TestCover {
  uint64_t old_pos = 0;
  uint64_t new_pos = 0;
  uint64_t length = 0;
};

// An HDIFF13 diff turning old into new_data with the given covers (sorted by new_pos, not overlapping).
// The old bytes are read through old_at(pos) so that huge sparse files need not be in memory.
template <class OldAt>
std::string MakeHdiff13(uint64_t old_size, const std::string& new_data, const std::vector<TestCover>& covers,
                        OldAt&& old_at);

// An HDIFF19 diff without checksum or compression around an embedded diff.
struct DirDiffSpec {
  bool old_is_dir = true;
  bool new_is_dir = true;
  std::vector<std::string> old_paths{""};
  std::vector<std::string> new_paths{""};
  std::vector<uint64_t> old_refs;
  std::vector<uint64_t> new_refs;
  std::vector<uint64_t> new_ref_sizes;
  std::vector<std::pair<uint64_t, uint64_t>> pairs;  // (new index, old index)
  std::vector<uint64_t> executables;
  uint64_t old_ref_size = 0;
  uint64_t same_size = 0;
  std::string embedded;  // HDIFF13 from old reference stream to new reference stream
  std::string checksum;  // name in the header; its four slots are written as zero bytes
  uint64_t digest_size = 0;
};
std::string MakeDirDiff(const DirDiffSpec& spec);

template <class OldAt>
std::string MakeHdiff13(uint64_t old_size, const std::string& new_data, const std::vector<TestCover>& covers,
                        OldAt&& old_at) {
  std::string cover_bytes;
  std::string literal;
  std::string ctrl;
  std::string code;
  uint64_t last_old = 0;
  uint64_t last_new = 0;
  auto zero_run = [&](uint64_t n) {
    if (n > 0) PutTagged(&ctrl, 2, 0, n - 1);
  };
  for (const TestCover& c : covers) {
    if (c.old_pos >= last_old)
      PutTagged(&cover_bytes, 1, 0, c.old_pos - last_old);
    else
      PutTagged(&cover_bytes, 1, 1, last_old - c.old_pos);
    PutUvarint(&cover_bytes, c.new_pos - last_new);
    PutUvarint(&cover_bytes, c.length);
    literal += new_data.substr(last_new, c.new_pos - last_new);
    zero_run(c.new_pos - last_new);
    // Delta bytes: zero runs where new equals old, literal runs elsewhere.
    uint64_t j = 0;
    while (j < c.length) {
      uint64_t k = j;
      auto delta = [&](uint64_t at) {
        return static_cast<uint8_t>(static_cast<uint8_t>(new_data[c.new_pos + at]) - old_at(c.old_pos + at));
      };
      if (delta(j) == 0) {
        while (k < c.length && delta(k) == 0) ++k;
        zero_run(k - j);
      } else {
        while (k < c.length && delta(k) != 0) code += static_cast<char>(delta(k++));
        PutTagged(&ctrl, 2, 3, k - j - 1);
      }
      j = k;
    }
    last_old = c.old_pos + c.length;
    last_new = c.new_pos + c.length;
  }
  literal += new_data.substr(last_new);
  zero_run(new_data.size() - last_new);
  std::string d = "HDIFF13&";
  d += '\0';
  PutUvarint(&d, new_data.size());
  PutUvarint(&d, old_size);
  PutUvarint(&d, covers.size());
  for (const std::string* s : {&cover_bytes, &ctrl, &code, &literal}) {
    PutUvarint(&d, s->size());
    PutUvarint(&d, 0);
  }
  d += cover_bytes + ctrl + code + literal;
  return d;
}

}  // namespace QZDL::hdiff::test
