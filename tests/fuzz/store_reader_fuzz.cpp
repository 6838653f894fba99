// The task store reader over arbitrary bytes: it must never crash or leak, whatever it restores must keep
// every stored path within the rules of task creation (its folder directly in the root, its files inside
// that folder and inside the decompress path, an update's targets under its root path, a patched folder
// within it, no NUL anywhere), and it must serialise as the writer does and read back to the same tasks
// and files.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "common/utils.h"
#include "config/config_controller.h"
#include "download/qz_file.h"
#include "task/path_rules.h"
#include "task/task.h"
#include "task/task_registry.h"

namespace {

namespace fs = std::filesystem;
using QZDL::FilePath;

// Task folders that stored version ids can name, so that restoring (and its files) is reached.
constexpr const char* FOLDERS[] = {"v", "v1", "a_file", "b_folder", "c_update", "é"};
// A folder beside the roots that an escaping version id ("../outside") names: it exists, so only the
// path rules keep such a task out.
constexpr const char* OUTSIDE = "outside";

// Scratch roots, on a memory file system when there is one (every input is written to a file), removed
// when the fuzzer exits.
struct Roots {
  Roots() {
    const fs::path shm = "/dev/shm";
    std::error_code ec;
    const fs::path parent = fs::is_directory(shm, ec) ? shm : fs::temp_directory_path();
    std::string pattern = (parent / "qzdl_store_fuzz_XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    base = pattern;
    input = base / "in";
    output = base / "out";
    for (const char* name : FOLDERS) {
      fs::create_directories(input / name);
      fs::create_directories(output / name);
    }
    fs::create_directories(base / OUTSIDE);
  }
  ~Roots() {
    std::error_code ec;
    fs::remove_all(base, ec);
  }
  Roots(const Roots&) = delete;
  Roots& operator=(const Roots&) = delete;

  fs::path base;
  fs::path input;
  fs::path output;
};

const Roots& GetRoots() {
  static const Roots roots;
  return roots;
}

void Check(bool condition) {
  if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Roots& roots = GetRoots();
  {
    std::ofstream store(roots.input / QZDL::DOWNLOAD_CONFIG_NAME, std::ios::binary | std::ios::trunc);
    store.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  QZDL::ConfigController& controller = *QZDL::ConfigController::GetInstance();
  // The read-only reader: the folders stay for the next input.
  QZDL::TaskRegistry first;
  controller.ReadConfig(FilePath(roots.input.string()), first);
  for (const auto& [version, id] : first.version_map_) Check(first.task_map_.count(id) == 1);
  // The reader takes the store in pieces; a walk over the whole parsed document restores the same tasks.
  {
    QZDL::TaskRegistry whole;
    try {
      controller.JsonObjToTaskInfo(nlohmann::json::parse(reinterpret_cast<const char*>(data),
                                                         reinterpret_cast<const char*>(data) + size),
                                   FilePath(roots.input.string()), whole);
    } catch (const std::exception&) {
    }
    // An empty store reads as no task either way.
    Check(whole.task_map_.size() == first.task_map_.size());
    for (const auto& [id, task] : first.task_map_) {
      auto other = whole.task_map_.find(id);
      Check(other != whole.task_map_.end());
      Check(other->second->GetFiles().size() == task->GetFiles().size());
    }
  }
  // Every restored task passes the rules its request passed when it was made.
  const FilePath input_root(roots.input.string());
  for (const auto& [id, task] : first.task_map_) {
    Check(QZDL::CheckVersionId(task->GetVersionId()) == 0);
    QZDL::FilePath decompress;
    Check(QZDL::CheckDecompressPath(task->GetDecompressPath(), input_root, &decompress) == 0);
    QZDL::FilePath root;
    Check(QZDL::CheckRootPath(task->GetRootPath().ToUtf8(), task->UsePatch(), input_root, &root) == 0);
    for (const auto& [key, file] : task->GetFiles()) {
      Check(QZDL::IsPlainName(file->GetDownloadPath()));
      const std::string path = file->GetPath();
      if (task->IsUpdatePatch()) {
        // An update's target: a file under the root path.
        Check(QZDL::IsPathText(path) && QZDL::NamesFileInside(path));
      } else {
        Check(path.empty() || QZDL::CheckFilePath(path) == 0);
        Check(task->NeedDecompress() || !path.empty());
      }
      Check(QZDL::IsPathText(file->GetBaseFile().ToUtf8()));
      if (file->GetType() == QZDL::FILE_TYPE_PATCH) Check(QZDL::HasPatchNameText(file->GetPatchUrl()));
      // A patched folder is the root path or a folder in it.
      if (file->GetType() == QZDL::FILE_TYPE_FOLDER_PATCH) Check(QZDL::LiesWithin(root, file->GetBaseFile()));
    }
  }

  // The writer's text, made in memory (the file part of the write flushes to disk, far too slow here).
  std::string text;
  QZDL::ConfigController::WriteStoreText(first.task_map_, [&text](std::string_view piece) {
    text.append(piece);
    return true;
  });
  QZDL::TaskRegistry second;
  controller.JsonObjToTaskInfo(nlohmann::json::parse(text), FilePath(roots.output.string()), second);
  Check(second.task_map_.size() == first.task_map_.size());
  for (const auto& [id, task] : first.task_map_) {
    auto found = second.task_map_.find(id);
    Check(found != second.task_map_.end());
    const std::shared_ptr<QZDL::Task>& back = found->second;
    Check(back->GetVersionId() == task->GetVersionId());
    Check(back->GetUpdateTime() == task->GetUpdateTime());
    Check(back->GetFiles().size() == task->GetFiles().size());
    for (const auto& [key, file] : task->GetFiles()) {
      auto other = back->GetFiles().find(key);
      Check(other != back->GetFiles().end());
      Check(other->second->GetUrl() == file->GetUrl());
      Check(other->second->GetSize() == file->GetSize());
      Check(other->second->GetFileId() == file->GetFileId());
      Check(other->second->GetStatus() == file->GetStatus());
      Check(other->second->GetType() == file->GetType());
      Check(other->second->GetPath() == file->GetPath());
      Check(other->second->GetMd5() == file->GetMd5());
    }
  }
  return 0;
}
