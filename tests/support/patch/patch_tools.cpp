#include "patch_tools.h"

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
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0 && fs::exists(patch, ec);
}

fs::path PatchVectorsDir() {
  const char* env = std::getenv("QZDL_SHARED_DIR");
  const fs::path shared = env != nullptr && *env != '\0' ? fs::path(env) : fs::path(QZDL_SHARED_DIR);
  return shared / "hdiff" / "vectors";
}

bool HavePatchVectors() {
  std::error_code ec;
  return fs::exists(PatchVectorsDir() / "manifest.tsv", ec);
}

}  // namespace QZDL::test
