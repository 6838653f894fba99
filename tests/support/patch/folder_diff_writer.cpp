#include "folder_diff_writer.h"

#include <cstdint>

namespace QZDL::test {

namespace {

// Unsigned varint: 7-bit groups, most significant first, bit 7 set on all but the last byte.
void PutVarint(std::string& out, uint64_t value) {
  char groups[10];
  int count = 0;
  do {
    groups[count++] = static_cast<char>(value & 0x7f);
    value >>= 7;
  } while (value != 0);
  while (count-- > 0) out.push_back(static_cast<char>(groups[count] | (count > 0 ? 0x80 : 0)));
}

// A run of n zero delta bytes in the RLE control stream (two tag bits, type 0, value n - 1).
void PutZeroRun(std::string& out, uint64_t n) {
  const uint64_t value = n - 1;
  int extra = 0;
  while ((value >> (7 * extra)) >= (1u << 5)) ++extra;
  uint8_t first = static_cast<uint8_t>(value >> (7 * extra));
  if (extra > 0) first |= 1u << 5;
  out.push_back(static_cast<char>(first));
  for (int group = extra - 1; group >= 0; --group) {
    out.push_back(static_cast<char>(((value >> (7 * group)) & 0x7f) | (group > 0 ? 0x80 : 0)));
  }
}

// A compressed diff from an empty old file: no covers, every new byte in the literal section.
std::string EmbeddedDiff(const std::string& new_data) {
  std::string control;
  if (!new_data.empty()) PutZeroRun(control, new_data.size());
  std::string diff = "HDIFF13&";
  diff.push_back('\0');  // no compressor
  PutVarint(diff, new_data.size());
  PutVarint(diff, 0);  // old size
  PutVarint(diff, 0);  // covers
  for (uint64_t raw_size : {uint64_t{0}, uint64_t{control.size()}, uint64_t{0}, uint64_t{new_data.size()}}) {
    PutVarint(diff, raw_size);
    PutVarint(diff, 0);  // stored raw
  }
  return diff + control + new_data;
}

}  // namespace

std::string MakeFolderDiffFromEmpty(const std::vector<NewFolderPath>& paths) {
  std::string head;
  head.push_back('\0');  // old paths: the root only
  std::string new_paths;
  new_paths.push_back('\0');  // the root
  std::string new_refs;
  std::string new_ref_sizes;
  std::string new_data;
  uint64_t ref_count = 0;
  int64_t previous_ref = -1;
  for (size_t i = 0; i < paths.size(); ++i) {
    new_paths += paths[i].path;
    new_paths.push_back('\0');
    const bool is_file = paths[i].path.back() != '/';
    if (is_file && !paths[i].content.empty()) {
      const int64_t index = static_cast<int64_t>(i) + 1;  // after the root
      PutVarint(new_refs, static_cast<uint64_t>(index - previous_ref - 1));
      previous_ref = index;
      PutVarint(new_ref_sizes, paths[i].content.size());
      new_data += paths[i].content;
      ++ref_count;
    }
  }
  head += new_paths + new_refs + new_ref_sizes;

  std::string diff = "HDIFF19&";
  diff += "&";           // no compressor
  diff.push_back('\0');  // no checksum
  for (uint64_t field :
       {uint64_t{1}, uint64_t{1},  // both sides are folders
        uint64_t{1}, uint64_t{1},  // old paths: count, bytes
        uint64_t{paths.size() + 1}, uint64_t{new_paths.size()}, uint64_t{0}, uint64_t{0},  // old references
        ref_count, uint64_t{new_data.size()},                                              // new references
        uint64_t{0}, uint64_t{0},                                                          // same-file pairs
        uint64_t{0}, uint64_t{0}, uint64_t{0}, uint64_t{0},  // executables, reserved, extern
        uint64_t{head.size()}, uint64_t{0},                  // head data, stored raw
        uint64_t{0}}) {                                      // no checksum slots
    PutVarint(diff, field);
  }
  return diff + head + EmbeddedDiff(new_data);
}

}  // namespace QZDL::test
