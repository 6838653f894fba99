#pragma once
// Builds zip archives for tests with minizip's zip writer: named entries with given bytes, stored or
// deflated, optionally with a wrong CRC or a Unix file mode. Any thread; no shared state.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace QZDL::test {

struct ZipEntry {
  ZipEntry(std::string entry_name, std::string entry_data, bool deflate_data = true,
           std::optional<uint32_t> crc = std::nullopt)
      : name(std::move(entry_name)), data(std::move(entry_data)), deflate(deflate_data), crc_override(crc) {}

  std::string name;  // as stored in the archive; a trailing '/' makes a folder entry
  std::string data;
  bool deflate = true;
  // Stored instead of the data's real CRC-32 (the entry is then written raw, uncompressed).
  std::optional<uint32_t> crc_override;
  // Unix file mode stored with the entry (S_IFLNK | 0777 marks a symbolic link whose data is its target),
  // as archivers on Unix write it; none stores no mode.
  std::optional<uint32_t> unix_mode;
};

// Writes the archive; false (with nothing usable left) when minizip fails.
bool WriteZip(const std::filesystem::path& file, const std::vector<ZipEntry>& entries);

// Bytes that do not compress (a fixed pseudo-random sequence from the seed).
std::string RandomBytes(size_t size, uint32_t seed);

}  // namespace QZDL::test
