// Arbitrary diff bytes against a small old file: hpatch() must return a code, never crash, and write
// nothing but its output file.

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

// An input is written out as a diff and applied to one old file, made once at start-up and shared
// by all runs; the returned code is ignored. The output is then deleted and the scratch folder
// listed: with the output gone, just old.bin and diff.bin may remain.
fs::path g_dir;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_dir = fuzz::MakeScratchFolder("hpatch_fuzz");
  std::string old;
  for (int i = 0; i < 4096; ++i) old += static_cast<char>((i * 7 + (i >> 5)) & 0xFF);
  old += "some text that a patch may copy from, some text that a patch may copy from\n";
  WriteFile(g_dir / "old.bin", old);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fs::path diff = g_dir / "diff.bin";
  const fs::path out = g_dir / "out.bin";
  WriteFile(diff, data, size);
  // The parity of the input length picks one flag, so both of its values are tried: 10 bytes pass
  // true, 11 pass false.
  QZDL::hdiff::hpatch((g_dir / "old.bin").string(), diff.string(), out.string(), false, 64 * 1024, 0, 0,
                      size % 2 == 0, true);
  std::error_code ec;
  fs::remove(out, ec);
  for (const auto& entry : fs::directory_iterator(g_dir)) {
    std::string name = entry.path().filename().string();
    if (name != "old.bin" && name != "diff.bin") {
      std::fprintf(stderr, "hpatch wrote %s beside its output\n", name.c_str());
      std::abort();
    }
  }
  return 0;
}
