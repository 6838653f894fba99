/*
 * Runs external command-line tools through the shell to make patch files, derives an edited
 * version of given bytes as patch input, and locates a folder of ready-made vectors.
 */
#include "patch_tools.h"

#include <algorithm>
#include <cstdlib>
#include <system_error>

namespace QZDL::test {

namespace fs = std::filesystem;

namespace {

std::string Quoted(const fs::path& path) { return "'" + path.string() + "'"; }

}  // namespace

bool MakeToolPatch(PatchTool tool, const fs::path& old_file, const fs::path& new_file,
                   const fs::path& patch) {
  const std::string arguments = Quoted(old_file) + " " + Quoted(new_file) + " " + Quoted(patch);
  const std::string command =
      tool == PatchTool::kBsdiff ? "bsdiff " + arguments : "xdelta3 -e -f -S none -s " + arguments;
  std::error_code ec;
  // Needs both a zero exit status and an existing patch file; a missing tool makes the shell
  // return non-zero, hence false.
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0 && fs::exists(patch, ec);
}

std::string EditedCopy(const std::string& old, uint32_t seed) {
  std::string edited = old;
  for (size_t i = 100; i < edited.size(); i += 9973) edited[i] = static_cast<char>(edited[i] ^ 0x5a);
  // A small generator of its own, so that the support library needs nothing else.
  std::string block(4000, '\0');
  uint32_t state = seed * 2654435761u + 1;
  for (char& c : block) {
    state = state * 1664525u + 1013904223u;
    c = static_cast<char>(state >> 24);
  }
  // For 30000 bytes, 4000 go in at 10000, giving 34000; then 3000 are removed at 17000, leaving
  // 31000.
  edited.insert(edited.size() / 3, block);
  edited.erase(edited.size() / 2, std::min<size_t>(3000, edited.size() / 2));
  return edited;
}

fs::path PatchVectorsDir() {
  const char* env = std::getenv("QZDL_SHARED_DIR");
  // An empty variable counts as unset and falls back to the compiled-in folder.
  const fs::path shared = env != nullptr && *env != '\0' ? fs::path(env) : fs::path(QZDL_SHARED_DIR);
  return shared / "hdiff" / "vectors";
}

bool HavePatchVectors() {
  std::error_code ec;
  return fs::exists(PatchVectorsDir() / "manifest.tsv", ec);
}

}  // namespace QZDL::test
