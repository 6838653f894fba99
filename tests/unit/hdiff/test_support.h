#pragma once
// Helpers of the patcher tests: temporary folders, file contents, MD5, folder listings, and the location of
// the shared patch vectors.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace QZDL::hdiff::test {

// A fresh folder removed (with its contents) on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& Path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// ../shared/hdiff/vectors (or $QZDL_SHARED_DIR/hdiff/vectors); empty if it does not exist.
std::filesystem::path VectorsDir();
// The vectors' folder trees unpacked once per process from dir_trees.tar.gz; empty on failure.
std::filesystem::path UnpackedTrees();

std::string ReadFile(const std::filesystem::path& path);
void WriteFile(const std::filesystem::path& path, const std::string& data);
std::string Md5Hex(const std::string& data);
std::string ToHex(const std::vector<uint8_t>& bytes);
// Every entry below root as "path=md5[+x]" for files and "path/=dir" for folders, sorted.
std::vector<std::string> Listing(const std::filesystem::path& root);
// Every entry below root (relative paths), sorted; for "nothing written elsewhere" checks.
std::vector<std::string> Entries(const std::filesystem::path& root);

}  // namespace QZDL::hdiff::test
