#pragma once
// Single-file patches made at test time with the command-line tools (bsdiff: BSDIFF40, xdelta3: VCDIFF),
// and the folder of the HDiffPatch vectors (../shared/hdiff/vectors, or $QZDL_SHARED_DIR/hdiff/vectors).

#include <cstdint>
#include <filesystem>
#include <string>

namespace QZDL::test {

enum class PatchTool { kBsdiff, kXdelta3 };

// Writes the patch from old_file to new_file; false when the tool failed or is missing.
bool MakeToolPatch(PatchTool tool, const std::filesystem::path& old_file,
                   const std::filesystem::path& new_file, const std::filesystem::path& patch);

// A newer version of old for patch tests: a few bytes changed, a block of new bytes (from seed) inserted
// and a block removed.
std::string EditedCopy(const std::string& old, uint32_t seed);

std::filesystem::path PatchVectorsDir();
// Whether the vectors are there (tests that need them skip otherwise).
bool HavePatchVectors();

}  // namespace QZDL::test
