#pragma once
// The digests a folder diff names for its four checksum slots: crc32, fadler64, md5, xxh3, xxh128, each
// producing the byte sequence stored in the slot. One object per running digest; single-threaded.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace QZDL::hdiff {

class Checksum {
 public:
  virtual ~Checksum() = default;
  virtual size_t DigestSize() const = 0;
  virtual void Update(const uint8_t* data, size_t n) = 0;
  // The stored form of the digest of everything updated so far.
  virtual std::vector<uint8_t> Final() = 0;
};

// nullptr for a name this patcher does not know.
std::unique_ptr<Checksum> MakeChecksum(const std::string& name);

// The 256 64-bit fast-adler constants; fadler64 uses the first 128 as 256 little-endian 32-bit words.
extern const uint64_t FADLER_TABLE[256];

}  // namespace QZDL::hdiff
