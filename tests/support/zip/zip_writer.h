#pragma once
// Builds zip archives for tests with libzip's writer: named entries with given bytes, stored or
// deflated, optionally with a wrong CRC or a Unix file mode; and reads back what an archive stores. Any
// thread; no shared state.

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
  // Stored instead of the data's real CRC-32 (the entry is then stored, uncompressed).
  std::optional<uint32_t> crc_override;
  // Unix file mode stored with the entry (S_IFLNK | 0777 marks a symbolic link whose data is its target),
  // as archivers on Unix write it; none stores no mode.
  std::optional<uint32_t> unix_mode;
};

// Writes the archive; false (with nothing usable left) when libzip fails.
bool WriteZip(const std::filesystem::path& file, const std::vector<ZipEntry>& entries);

// What an archive's central directory says of one entry, as libzip reads it.
struct StoredEntry {
  std::string name;
  int32_t method = 0;
  uint64_t compressed_size = 0;
  uint8_t opsys = 0;
  uint32_t attributes = 0;  // external attributes
};

// Every entry of the archive, in order; none when it cannot be opened.
std::vector<StoredEntry> ReadZipEntries(const std::filesystem::path& file);

// Bytes that do not compress (a fixed pseudo-random sequence from the seed).
std::string RandomBytes(size_t size, uint32_t seed);

}  // namespace QZDL::test
