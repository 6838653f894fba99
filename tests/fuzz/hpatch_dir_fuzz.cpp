// Arbitrary diff bytes against a small old folder: hpatch_dir() must return a code, never crash, and write
// nothing outside its output folder.

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "fuzz_scratch.h"
#include "hdiff/hpatch.h"

namespace fs = std::filesystem;
using fuzz::WriteFile;

namespace {

fs::path g_dir;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_dir = fuzz::MakeScratchFolder("hpatch_dir_fuzz");
  // The outer folder holds the old folder, the diff and the output; the work folder around it must stay
  // as it is, which catches paths that climb out of the output.
  fs::create_directories(g_dir / "w" / "old" / "a" / "b");
  fs::create_directories(g_dir / "w" / "old" / "empty");
  WriteFile(g_dir / "w" / "old" / "x.txt", std::string(1200, 'x') + "end\n");
  WriteFile(g_dir / "w" / "old" / "a" / "y.bin", std::string(700, '\x01'));
  WriteFile(g_dir / "w" / "old" / "a" / "b" / "z.txt", "zzz");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fs::path work = g_dir / "w";
  const fs::path diff = work / "diff.bin";
  const fs::path out = work / "out";
  WriteFile(diff, data, size);
  // With the checks on almost every mutation stops at the diff checksum; most runs go without them so
  // that the lists and the embedded diff are reached.
  QZDL::hdiff::CheckSumSet checks;
  const bool check = size % 4 == 0;
  checks.check_old_ref_data = checks.check_new_ref_data = checks.check_copy_file_data = check;
  checks.check_dir_diff_data = check;
  QZDL::hdiff::hpatch_dir((work / "old").string(), diff.string(), out.string(), false, 64 * 1024, 5, checks,
                          nullptr, 0, 0);
  std::error_code ec;
  fs::permissions(out, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(out, ec);
  for (const fs::path& dir : {g_dir, work}) {
    for (const auto& entry : fs::directory_iterator(dir)) {
      std::string name = entry.path().filename().string();
      if (name != "w" && name != "old" && name != "diff.bin") {
        std::fprintf(stderr, "hpatch_dir wrote %s outside its output\n", entry.path().c_str());
        std::abort();
      }
    }
  }
  return 0;
}
