#include "zip_writer.h"

#include <zip.h>

#include <fstream>
#include <iterator>
#include <random>
#include <utility>

namespace QZDL::test {

namespace {

uint32_t Read32(const std::string& bytes, size_t at) {
  uint32_t value = 0;
  for (size_t i = 0; i < 4; ++i) value |= uint32_t{static_cast<uint8_t>(bytes[at + i])} << (8 * i);
  return value;
}
uint16_t Read16(const std::string& bytes, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(bytes[at]) | static_cast<uint8_t>(bytes[at + 1]) << 8);
}
void Write32(std::string& bytes, size_t at, uint32_t value) {
  for (size_t i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>((value >> (8 * i)) & 0xff);
}

// libzip's writer always stores the real checksum: the wanted one is written over it afterwards, in the
// entry's central record and in its local header (the archive has no comment and needs no zip64).
bool OverrideChecksums(const std::filesystem::path& file, const std::vector<ZipEntry>& entries) {
  std::string bytes;
  {
    std::ifstream in(file, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  if (bytes.size() < 22 || Read32(bytes, bytes.size() - 22) != 0x06054b50u) return false;
  const size_t end = bytes.size() - 22;
  size_t at = Read32(bytes, end + 16);
  for (const ZipEntry& entry : entries) {
    if (at + 46 > end || Read32(bytes, at) != 0x02014b50u) return false;
    const size_t name_size = Read16(bytes, at + 28);
    if (bytes.compare(at + 46, name_size, entry.name) != 0) return false;
    if (entry.crc_override) {
      const size_t local = Read32(bytes, at + 42);
      Write32(bytes, at + 16, *entry.crc_override);
      Write32(bytes, local + 14, *entry.crc_override);
    }
    at += 46 + name_size + Read16(bytes, at + 30) + Read16(bytes, at + 32);
  }
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

}  // namespace

bool WriteZip(const std::filesystem::path& file, const std::vector<ZipEntry>& entries) {
  int error = 0;
  zip_t* zip = zip_open(file.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (zip == nullptr) return false;
  bool ok = true;
  bool overrides = false;
  for (const ZipEntry& entry : entries) {
    // The buffer is read when the archive is closed; entries outlives that.
    zip_source_t* source = zip_source_buffer(zip, entry.data.data(), entry.data.size(), 0);
    // Names are stored as given: bytes that are not UTF-8 stay as they are.
    const zip_int64_t index =
        source == nullptr ? -1 : zip_file_add(zip, entry.name.c_str(), source, ZIP_FL_ENC_GUESS);
    if (index < 0) {
      if (source != nullptr) zip_source_free(source);
      ok = false;
      break;
    }
    const auto at = static_cast<zip_uint64_t>(index);
    overrides = overrides || entry.crc_override.has_value();
    const bool deflate = entry.deflate && !entry.crc_override;
    if (zip_set_file_compression(zip, at, deflate ? ZIP_CM_DEFLATE : ZIP_CM_STORE, 0) != 0) ok = false;
    // A mode lives in the high half of the external attributes of an entry made on Unix.
    if (entry.unix_mode &&
        zip_file_set_external_attributes(zip, at, 0, ZIP_OPSYS_UNIX, *entry.unix_mode << 16) != 0) {
      ok = false;
    }
  }
  if (!ok) {
    zip_discard(zip);
    return false;
  }
  if (zip_close(zip) != 0) {
    zip_discard(zip);
    return false;
  }
  return !overrides || OverrideChecksums(file, entries);
}

std::vector<StoredEntry> ReadZipEntries(const std::filesystem::path& file) {
  std::vector<StoredEntry> entries;
  int error = 0;
  zip_t* zip = zip_open(file.c_str(), ZIP_RDONLY, &error);
  if (zip == nullptr) return entries;
  const zip_int64_t count = zip_get_num_entries(zip, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_stat_index(zip, index, ZIP_FL_ENC_RAW, &stat) != 0) break;
    StoredEntry entry;
    entry.name = stat.name;
    entry.method = stat.comp_method;
    entry.compressed_size = stat.comp_size;
    zip_file_get_external_attributes(zip, index, 0, &entry.opsys, &entry.attributes);
    entries.push_back(std::move(entry));
  }
  zip_discard(zip);
  return entries;
}

std::string RandomBytes(size_t size, uint32_t seed) {
  std::mt19937 generator(seed);
  std::string bytes(size, '\0');
  // One draw per byte; the standard fixes this generator's sequence, so a seed gives the same
  // bytes everywhere.
  for (char& byte : bytes) byte = static_cast<char>(generator() & 0xff);
  return bytes;
}

}  // namespace QZDL::test
