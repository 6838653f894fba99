/*
 * Gives the patcher tests scratch folders, finds and unpacks the shared vectors, and turns files
 * and folders into strings that can be compared. VectorsDir picks the location, and UnpackedTrees
 * builds on it, extracting into a TempDir held until the process ends. Listing combines ReadFile
 * and Md5Hex to describe contents, while Entries gives names only. Most filesystem failures show
 * up as empty results, so callers have to check for them.
 */
#include "test_support.h"

#include <openssl/evp.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>

namespace fs = std::filesystem;

namespace QZDL::hdiff::test {

TempDir::TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "hdiff_test_XXXXXX").string();
  // mkdtemp replaces the X characters in place, so it needs a writable buffer. On failure path_
  // stays empty, which callers can test.
  char* made = ::mkdtemp(tmpl.data());
  if (made != nullptr) path_ = made;
}

TempDir::~TempDir() {
  std::error_code ec;
  if (!path_.empty()) {
    // Tests may leave read-only folders; make everything writable before removing.
    for (auto it = fs::recursive_directory_iterator(path_, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      // Runs before increment opens the folder, so a folder without read permission can still be
      // entered. increment also resets ec, so one failed change does not end the walk.
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    fs::remove_all(path_, ec);
  }
}

fs::path VectorsDir() {
  const char* env = std::getenv("QZDL_SHARED_DIR");
  // A variable that is set but empty counts as unset and falls back to the compiled-in path.
  fs::path shared = (env != nullptr && *env != '\0') ? fs::path(env) : fs::path(QZDL_SHARED_DIR);
  fs::path vectors = shared / "hdiff" / "vectors";
  std::error_code ec;
  return fs::exists(vectors / "manifest.tsv", ec) ? vectors : fs::path();
}

fs::path UnpackedTrees() {
  static std::once_flag once;
  static fs::path unpacked;
  static std::unique_ptr<TempDir> holder;
  // A failed attempt is remembered as well: later calls return the empty path without retrying.
  std::call_once(once, [] {
    fs::path vectors = VectorsDir();
    if (vectors.empty()) return;
    holder = std::make_unique<TempDir>();  // removed when the process ends
    std::string cmd =
        "tar -xzf '" + (vectors / "dir_trees.tar.gz").string() + "' -C '" + holder->Path().string() + "'";
    if (std::system(cmd.c_str()) == 0) unpacked = holder->Path();
  });
  return unpacked;
}

// A file that cannot be opened reads as an empty string.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const fs::path& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

std::string ToHex(const std::vector<uint8_t>& bytes) {
  static const char* const DIGITS = "0123456789abcdef";
  std::string s;
  for (uint8_t b : bytes) {
    s += DIGITS[b >> 4];
    s += DIGITS[b & 15];
  }
  return s;
}

std::string Md5Hex(const std::string& data) {
  std::vector<uint8_t> digest(EVP_MAX_MD_SIZE);
  unsigned len = 0;
  EVP_Digest(data.data(), data.size(), digest.data(), &len, EVP_md5(), nullptr);
  // The buffer fits the largest digest; MD5 fills 16 bytes, giving 32 hex digits.
  digest.resize(len);
  return ToHex(digest);
}

// A missing root gives an empty list, the same as an empty folder.
std::vector<std::string> Listing(const fs::path& root) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    std::string rel = fs::relative(it->path(), root).generic_string();
    if (it->is_directory()) {
      out.push_back(rel + "/=dir");
    } else {
      struct stat st {};
      ::stat(it->path().c_str(), &st);
      out.push_back(rel + "=" + Md5Hex(ReadFile(it->path())) + ((st.st_mode & S_IXUSR) ? "+x" : ""));
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> Entries(const fs::path& root) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    out.push_back(fs::relative(it->path(), root).generic_string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace QZDL::hdiff::test
