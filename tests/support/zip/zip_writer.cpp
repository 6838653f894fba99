/*
 * Writes zip archives through minizip, entry by entry, and generates reproducible filler bytes.
 * Each entry is opened, filled and closed before the next, and the first failure ends the loop,
 * though the archive itself is still closed.
 */
#include "zip_writer.h"

#include <zip.h>
#include <zlib.h>

#include <random>

namespace QZDL::test {

bool WriteZip(const std::filesystem::path& file, const std::vector<ZipEntry>& entries) {
  zipFile zip = zipOpen64(file.c_str(), APPEND_STATUS_CREATE);
  if (zip == nullptr) return false;
  bool ok = true;
  for (const ZipEntry& entry : entries) {
    zip_fileinfo info{};
    // A mode lives in the high half of the external attributes of an entry made on Unix (host 3).
    uLong version_made_by = 0;
    if (entry.unix_mode) {
      // Mode 0120777 (0xA1FF) becomes 0xA1FF0000.
      info.external_fa = static_cast<uLong>(*entry.unix_mode) << 16;
      version_made_by = (3u << 8) | 20u;
    }
    // In raw mode minizip takes the size and CRC from the caller at close instead of computing
    // them, which lets a wrong CRC through. The method is forced to stored so the header matches
    // the bytes.
    const bool raw = entry.crc_override.has_value();
    const int method = entry.deflate && !raw ? Z_DEFLATED : 0;
    const int level = method == 0 ? 0 : Z_DEFAULT_COMPRESSION;
    if (zipOpenNewFileInZip4_64(zip, entry.name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, method,
                                level, raw ? 1 : 0, -MAX_WBITS, DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY, nullptr, 0,
                                version_made_by, 0, 0) != ZIP_OK) {
      ok = false;
      break;
    }
    if (!entry.data.empty() &&
        zipWriteInFileInZip(zip, entry.data.data(), static_cast<unsigned>(entry.data.size())) != ZIP_OK) {
      ok = false;
    }
    const int closed =
        raw ? zipCloseFileInZipRaw64(zip, entry.data.size(), *entry.crc_override) : zipCloseFileInZip(zip);
    if (!ok || closed != ZIP_OK) {
      ok = false;
      break;
    }
  }
  if (zipClose(zip, nullptr) != ZIP_OK) ok = false;
  return ok;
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
