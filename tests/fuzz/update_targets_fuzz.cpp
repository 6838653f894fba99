// Update requests over arbitrary JSON: a version-1 target description, or a pair [total files, patch info]
// of versions 2 and 3. Validation must never crash, and whatever it accepts must plan into files whose
// paths stay under the root path and whose bases lie under a base folder.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <unordered_set>

#include "common/utils.h"
#include "fuzz_scratch.h"
#include "task/path_rules.h"
#include "task/task.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* PREFIX = "http://h/";

struct Folders {
  Folders() {
    const fs::path& scratch = fuzz::MakeScratchFolder("update_targets_fuzz");
    root = scratch / "root";
    base = scratch / "base";
    downloads = scratch / "downloads";
    for (const fs::path& p : {root / "d", base / "d", downloads}) fs::create_directories(p);
    // Files that names in the inputs can find: in place, or as a base.
    fuzz::WriteFile(root / "a", std::string("a"));
    fuzz::WriteFile(root / "d" / "b", std::string("bb"));
    fuzz::WriteFile(base / "a", std::string("a"));
    fuzz::WriteFile(base / "d" / "b", std::string("bb"));
  }
  fs::path root, base, downloads;
};

const Folders& GetFolders() {
  static const Folders folders;
  return folders;
}

// Whether path lies inside folder by its text (after normalising, no leading "..").
bool Inside(const fs::path& folder, const fs::path& path) {
  const fs::path relative = path.lexically_normal().lexically_relative(folder.lexically_normal());
  return !relative.empty() && *relative.begin() != ".." && relative != ".";
}

void PlanAndCheck(const json& targets) {
  const Folders& folders = GetFolders();
  auto task = std::make_shared<QZDL::Task>("f_update", QZDL::FilePath(folders.root.string()), false, true,
                                           QZDL::FilePath(folders.root.string()), false, true, nullptr);
  const std::unordered_set<std::string> bases = {folders.base.string()};
  if (!task->ParseUpdateFiles(bases, targets, QZDL::FilePath(folders.downloads.string()), PREFIX, PREFIX,
                              false, true)) {
    return;
  }
  for (const auto& [key, file] : task->GetFiles()) {
    const std::string path = file->GetPath();
    if (!QZDL::StaysInsideBase(path)) std::abort();
    const fs::path target =
        (QZDL::FilePath(folders.root.string()) / QZDL::HostRelativePath(path)).ToLongPath();
    if (!Inside(folders.root, target)) std::abort();
    if (file->GetType() == QZDL::FILE_TYPE_UPDATE && !Inside(folders.base, file->GetBaseFile().ToLongPath()))
      std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const json input = json::parse(data, data + size, nullptr, false);
  if (input.is_discarded()) return 0;
  auto task = std::make_shared<QZDL::Task>("f_update", QZDL::FilePath("/nonexistent-root"), false, true,
                                           QZDL::FilePath("/nonexistent-root"), false, true, nullptr);
  const int result = task->CheckUpdateFiles(PREFIX, PREFIX, input);
  if (result != 0 && result != QZDL::UPDATE_TARGETS_INVALID && result != QZDL::FILE_URL_REPEATED)
    std::abort();
  if (result == 0) PlanAndCheck(input);

  if (input.is_array() && input.size() == 2) {
    for (int version : {2, 3}) {
      json merged;
      const int v2 = QZDL::Task::CheckUpdateFilesV2(PREFIX, PREFIX, input[0], input[1], merged, version);
      if (v2 == 0) {
        if (!merged.is_object() || !merged["files"].is_array()) std::abort();
        PlanAndCheck(merged);
      } else if (v2 != QZDL::TOTAL_FILES_INVALID && v2 != QZDL::PATCH_INFO_INVALID &&
                 v2 != QZDL::FILE_URL_REPEATED) {
        std::abort();
      } else if (!merged.is_null()) {
        std::abort();  // a refusal leaves the output as it was
      }
    }
  }
  return 0;
}
