/*
 * Writes the number encodings and the folder diff container that the patch tests feed to the
 * patcher. PutUvarint and PutTagged append integers to a string, and MakeDirDiff builds the folder
 * tables with them before writing the header, because the header states the size of those tables.
 * The embedded file diff is appended unchanged at the end.
 */
#include "diff_builder.h"

namespace QZDL::hdiff::test {

// Groups of seven bits are collected lowest first and written highest first, with the top bit set
// on all but the last: 300 becomes 82 2C. Ten groups are enough for 64 bits, and zero still gives
// one byte.
void PutUvarint(std::string* out, uint64_t v) {
  char groups[10];
  int n = 0;
  do {
    groups[n++] = static_cast<char>(v & 0x7F);
    v >>= 7;
  } while (v != 0);
  while (n-- > 0) out->push_back(static_cast<char>(groups[n] | (n > 0 ? 0x80 : 0)));
}

// With 2 tag bits, five value bits fit in the first byte beside the continue flag. Tag 3 with
// value 100 becomes E0 64: tag and flag, then the low seven bits.
void PutTagged(std::string* out, int tag_bits, uint32_t tag, uint64_t v) {
  const int lead_bits = 7 - tag_bits;
  // Continuation groups needed so that the leading part fits in lead_bits.
  int groups = 0;
  while ((v >> (7 * groups)) >= (1ull << lead_bits)) ++groups;
  uint8_t first = static_cast<uint8_t>(tag << (8 - tag_bits));
  first |= static_cast<uint8_t>(v >> (7 * groups));
  if (groups > 0) first |= static_cast<uint8_t>(1u << lead_bits);
  out->push_back(static_cast<char>(first));
  for (int g = groups - 1; g >= 0; --g) {
    out->push_back(static_cast<char>(((v >> (7 * g)) & 0x7F) | (g > 0 ? 0x80 : 0)));
  }
}

std::string MakeDirDiff(const DirDiffSpec& s) {
  std::string head;
  uint64_t old_sum = 0;
  uint64_t new_sum = 0;
  for (const std::string& p : s.old_paths) {
    head += p;
    head += '\0';
    old_sum += p.size() + 1;
  }
  for (const std::string& p : s.new_paths) {
    head += p;
    head += '\0';
    new_sum += p.size() + 1;
  }
  // Stores the gap after the previous index, so 1, 2, 5 becomes 1, 0, 2. The list must be strictly
  // increasing, or the unsigned subtraction would wrap.
  auto increasing = [&](const std::vector<uint64_t>& list) {
    uint64_t next = 0;
    for (uint64_t i : list) {
      PutUvarint(&head, i - next);
      next = i + 1;
    }
  };
  increasing(s.old_refs);
  increasing(s.new_refs);
  uint64_t new_ref_size = 0;
  for (uint64_t size : s.new_ref_sizes) {
    PutUvarint(&head, size);
    new_ref_size += size;
  }
  uint64_t next_new = 0;
  uint64_t next_old = 0;
  for (auto [n, o] : s.pairs) {
    PutUvarint(&head, n - next_new);
    // Old indexes may go backwards, unlike new ones, so this gap carries a sign bit. After old
    // index 3, index 1 is stored as minus 3.
    if (o >= next_old)
      PutTagged(&head, 1, 0, o - next_old);
    else
      PutTagged(&head, 1, 1, next_old - o);
    next_new = n + 1;
    next_old = o + 1;
  }
  increasing(s.executables);
  std::string d = "HDIFF19&&" + s.checksum;
  d += '\0';
  for (uint64_t v : {uint64_t{s.old_is_dir}, uint64_t{s.new_is_dir}, uint64_t{s.old_paths.size()}, old_sum,
                     uint64_t{s.new_paths.size()}, new_sum, uint64_t{s.old_refs.size()}, s.old_ref_size,
                     uint64_t{s.new_refs.size()}, new_ref_size, uint64_t{s.pairs.size()}, s.same_size,
                     uint64_t{s.executables.size()}, uint64_t{0}, uint64_t{0}, uint64_t{0},
                     uint64_t{head.size()}, uint64_t{0}, s.digest_size}) {
    PutUvarint(&d, v);
  }
  return d + std::string(4 * s.digest_size, '\0') + head + s.embedded;
}

}  // namespace QZDL::hdiff::test
