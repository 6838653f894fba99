#include "config/config_controller.h"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>
#include <utility>

#include "common/logger.h"
#include "controller/main_controller.h"
#include "download/qz_file.h"
#include "platform/platform.h"
#include "task/json_reader.h"
#include "task/path_rules.h"
#include "task/task.h"
#include "task/task_registry.h"

namespace QZDL {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// The controller receives the reports of every restored task.
Task::Delegate* RestoredTaskDelegate() { return &MainController::GetInstance(); }

fs::path StorePath(const FilePath& download_root) {
  return GetDownloadConfigPath(download_root).ToLongPath();
}

fs::path StoreTempPath(const FilePath& download_root) {
  fs::path temp = StorePath(download_root);
  temp += DOWNLOAD_CONFIG_TEMP_SUFFIX;
  return temp;
}

}  // namespace

ConfigController* ConfigController::GetInstance() {
  static ConfigController instance;
  return &instance;
}

void ConfigController::Initialize(const FilePath& download_root, TaskRegistry& registry) {
  try {
    const fs::path root = download_root.ToLongPath();
    if (!fs::exists(root)) fs::create_directories(root);
    const fs::path store = StorePath(download_root);
    if (!fs::exists(store)) {
      // A store that cannot be created shows up when it is opened for reading.
      std::ofstream create(store, std::ios::binary);
    }
  } catch (const std::exception& e) {
    QZLOG_ERROR("Open config file failed: {}", e.what());
    CleanConfigFile(download_root);
  }
  ParseConfig(download_root, registry);
}

void ConfigController::ParseConfig(const FilePath& download_root, TaskRegistry& registry) {
  if (ReadStore(download_root, registry, /*repair=*/true)) PruneDownloadRoot(download_root, registry);
}

void ConfigController::ReadConfig(const FilePath& download_root, TaskRegistry& registry) {
  ReadStore(download_root, registry, /*repair=*/false);
}

bool ConfigController::ReadStore(const FilePath& download_root, TaskRegistry& registry, bool repair) {
  fs::path store;
  try {
    store = StorePath(download_root);
  } catch (const std::exception& e) {
    QZLOG_ERROR("Open config file failed with {}", e.what());
    return false;
  }
  auto remove_store = [&store, repair]() {
    if (!repair) return;
    std::error_code ec;
    fs::remove(store, ec);
    if (ec) QZLOG_ERROR("Can not remove config file with {}", ec.message());
  };

  std::ifstream file(store, std::ios::binary);
  if (!file.is_open()) {
    remove_store();
    return false;
  }
  try {
    file.exceptions(std::ios::badbit);
    const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    file.close();
    const json value = text.empty() ? json::array() : ParseJson(text);
    // The store loses the entries that were dropped, so that they are not read again.
    if (JsonObjToTaskInfo(value, download_root, registry) && repair)
      WriteConfig(registry.task_map_, download_root);
    return true;
  } catch (const std::ios_base::failure& e) {
    QZLOG_ERROR("Open config file failed with {}", e.what());
  } catch (const std::exception& e) {
    QZLOG_ERROR("Parse config file failed with {}", e.what());
  }
  if (file.is_open()) {
    // The stream may be in a failed state; closing it must not raise again.
    file.exceptions(std::ios::goodbit);
    file.close();
  }
  remove_store();
  return false;
}

bool ConfigController::JsonObjToTaskInfo(const json& store, const FilePath& download_root,
                                         TaskRegistry& registry) {
  if (!store.is_array()) {
    QZLOG_ERROR("Config broken! Not arrary!");
    return false;
  }
  bool dropped = false;
  try {
    for (const json& element : store) {
      const int64_t task_id = ReadRequiredInt64(element, "task_id");
      std::string version_id = ReadRequiredText(element, "version_id");
      const std::string decompress_text = ReadLenientText(element, "decompress_path");
      const std::string root_text = ReadLenientText(element, "root_path");
      // Checked before the folder is looked for: an id that leaves the root must not even be looked up.
      if (CheckVersionId(version_id) != 0) {
        DropStoredTask(task_id, "version id");
        dropped = true;
        continue;
      }

      const FilePath task_folder = download_root / FilePath(version_id);
      // A folder deleted by hand drops its task; the next write leaves it out.
      if (!fs::exists(task_folder.ToLongPath())) continue;

      const bool need_decompress = ReadLenientBool(element, "need_decompress");
      const bool use_patch = ReadLenientBool(element, "use_patch");
      const bool patch_folder = ReadLenientBool(element, "patch_folder");
      const bool update_patch = ReadLenientBool(element, "update_patch");
      FilePath decompress_path;
      FilePath root_path;
      if (CheckDecompressPath(decompress_text, download_root, &decompress_path) != 0) {
        DropStoredTask(task_id, "decompress path");
        dropped = true;
        continue;
      }
      if (CheckRootPath(root_text, use_patch, download_root, &root_path) != 0) {
        DropStoredTask(task_id, "root path");
        dropped = true;
        continue;
      }
      auto task = std::make_shared<Task>(version_id, task_id, decompress_path, need_decompress, use_patch,
                                         root_path, patch_folder, update_patch, RestoredTaskDelegate());

      const char* broken_path = nullptr;
      const auto files = element.find("file_list");
      if (files != element.end()) {
        // Null iterates as no element; any other value as the JSON library walks it.
        for (const json& file_object : *files) {
          const std::string download_path = ReadRequiredText(file_object, "download_path");
          const std::string patch_url = ReadLenientText(file_object, "patch_url");
          const std::string base_text = ReadLenientText(file_object, "base_file");
          const std::string md5 = ReadLenientText(file_object, "md5");
          const int32_t type = ReadLenientInt32(file_object, "type");
          const int64_t size = ReadRequiredInt64(file_object, "size");
          const std::string path = ReadStrictText(file_object, "path");
          broken_path = BrokenFilePath(download_path, path, base_text, need_decompress);
          if (broken_path != nullptr) break;
          std::shared_ptr<QZDL_File> file = MakeRestoredFile(file_object, size, task_folder, download_path,
                                                             patch_url, FilePath(base_text), type);
          file->SetMd5(md5);
          task->AddFile(file->GetUrl(), file);
        }
      }
      if (broken_path != nullptr) {
        DropStoredTask(task_id, broken_path);
        dropped = true;
        continue;
      }
      task->SetUpdateTime(ReadLenientInt64(element, "update"));

      // A store edited by hand may name one id or version twice: the first entry wins.
      registry.task_map_.emplace(task_id, task);
      registry.version_map_.emplace(std::move(version_id), task_id);
    }
  } catch (const json::exception& e) {
    QZLOG_ERROR("Config json parsed error with {} when parse config json.", e.what());
    throw;
  } catch (const std::exception& e) {
    QZLOG_ERROR("File system error with {} when parse config json.", e.what());
    throw;
  }
  return dropped;
}

const char* ConfigController::BrokenFilePath(const std::string& download_path, const std::string& path,
                                             const std::string& base_file, bool need_decompress) {
  // The file is written into the task folder under this name, and deleted there by a clean cancel.
  if (!IsPlainName(download_path)) return "download path";
  // A moved file lands at this path under the decompress path; an extracted archive has none.
  if ((!need_decompress || !path.empty()) && CheckFilePath(path) != 0) return "path";
  if (!IsPathText(base_file)) return "base file";
  return nullptr;
}

void ConfigController::DropStoredTask(int64_t task_id, const char* what) {
  QZLOG_ERROR("Stored task {} dropped: its {} breaks the path rules.", task_id, what);
}

std::shared_ptr<QZDL_File> ConfigController::MakeRestoredFile(const json& file_object, int64_t size,
                                                              const FilePath& task_folder,
                                                              const std::string& download_path,
                                                              const std::string& patch_url,
                                                              const FilePath& base_file, int32_t type) {
  const int32_t status = ReadRequiredInt32(file_object, "status");
  const std::string path = ReadStrictText(file_object, "path");
  const int32_t file_id = ReadRequiredId(file_object, "file_id");
  const std::string url = ReadRequiredText(file_object, "url");
  return std::make_shared<QZDL_File>(url, size, file_id, task_folder, download_path, path, patch_url,
                                     base_file, type, status);
}

void ConfigController::PruneDownloadRoot(const FilePath& download_root, const TaskRegistry& registry) {
  try {
    const fs::path root = download_root.ToLongPath();
    if (!fs::exists(root)) fs::create_directories(root);
    for (fs::directory_iterator it(root), end; it != end; ++it) {
      // is_directory follows links; remove_all then removes a link itself, never what it points to.
      if (!it->is_directory()) continue;
      // The name as UTF-8 (validated like every text that becomes a path).
      const std::string name = it->path().filename().string();
      const FilePath checked(name);
      if (registry.version_map_.find(name) != registry.version_map_.end()) continue;
      fs::remove_all(it->path());
    }
  } catch (const std::exception& e) {
    QZLOG_ERROR("Traverse clean download folder failed with {}.", e.what());
  }
}

void ConfigController::WriteConfig(const std::map<int64_t, std::shared_ptr<Task>>& tasks,
                                   const FilePath& download_root) {
  std::string text;
  try {
    json store = json::array();
    for (const auto& entry : tasks) store.push_back(TaskInfoToJsonObj(entry.second));
    // Text that is not valid UTF-8 is an error here, never replaced, so nothing unreadable is stored.
    text = store.dump(-1, ' ', /*ensure_ascii=*/false, json::error_handler_t::strict);
  } catch (const std::exception& e) {
    QZLOG_ERROR("Write config failed json error: {}!", e.what());
    return;
  }

  fs::path store;
  fs::path temp;
  try {
    store = StorePath(download_root);
    temp = StoreTempPath(download_root);
  } catch (const std::exception&) {
    QZLOG_ERROR("Write config failed IO error!");
    return;
  }
  // A leftover from an earlier write that was cut short is removed first (a link is removed, never
  // followed), so the text always goes into a fresh file of our own.
  std::error_code leftover;
  fs::remove(temp, leftover);
  platform::FileHandle handle = platform::FileHandle::Open(temp, platform::FileHandle::Mode::kCreateAlways);
  bool written =
      handle.IsOpen() && handle.WriteAll(text.data(), text.size()) && handle.Sync() && handle.Close();
  std::error_code ec;
  if (written) {
    fs::rename(temp, store, ec);
    written = !ec;
  }
  if (!written) {
    QZLOG_ERROR("Write config failed IO error!");
    handle.Close();
    std::error_code ignored;
    fs::remove(temp, ignored);
  }
}

json ConfigController::TaskInfoToJsonObj(const std::shared_ptr<Task>& task) {
  json files = json::array();
  for (const auto& entry : task->GetFiles()) {
    const std::shared_ptr<QZDL_File>& file = entry.second;
    json file_object;
    file_object["base_file"] = file->GetBaseFile().ToUtf8();
    file_object["download_path"] = file->GetDownloadPath();
    file_object["file_id"] = file->GetFileId();
    file_object["md5"] = file->GetMd5();
    file_object["path"] = file->GetPath();
    file_object["patch_url"] = file->GetPatchUrl();
    file_object["size"] = file->GetSize();
    file_object["status"] = file->GetStatus();
    file_object["type"] = file->GetType();
    file_object["url"] = file->GetUrl();
    files.push_back(std::move(file_object));
  }
  // nlohmann::json keeps object keys in ascending byte order, which is the store's order.
  json object;
  object["decompress_path"] = task->GetDecompressPath();
  object["file_count"] = task->GetFileCount();
  object["file_list"] = std::move(files);
  object["need_decompress"] = task->NeedDecompress();
  object["patch_folder"] = task->IsPatchFolder();
  object["root_path"] = task->GetRootPath().ToUtf8();
  object["task_id"] = task->GetTaskId();
  object["total_size"] = task->GetTotalSize();
  object["update"] = task->GetUpdateTime();
  object["update_patch"] = task->IsUpdatePatch();
  object["use_patch"] = task->UsePatch();
  object["version_id"] = task->GetVersionId();
  return object;
}

void ConfigController::CleanConfigFile(const FilePath& download_root) {
  std::error_code ec;
  try {
    fs::remove(StorePath(download_root), ec);
  } catch (const std::exception& e) {
    QZLOG_ERROR("Can not remove config file {}", e.what());
    return;
  }
  if (ec) QZLOG_ERROR("Can not remove config file {}", ec.message());
}

}  // namespace QZDL
