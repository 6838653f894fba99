#include "config/config_controller.h"

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string_view>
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
  bool written = handle.IsOpen();
  if (written) {
    try {
      // The text goes out in pieces as it is made: a store of many files is never held whole.
      written = WriteStoreText(
          tasks, [&handle](std::string_view piece) { return handle.WriteAll(piece.data(), piece.size()); });
    } catch (const std::exception& e) {
      QZLOG_ERROR("Write config failed json error: {}!", e.what());
      handle.Close();
      std::error_code ignored;
      fs::remove(temp, ignored);
      return;
    }
  }
  written = written && handle.Sync() && handle.Close();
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

namespace {

// The store text in pieces: the compact form of the JSON library (no spaces, keys in ascending byte
// order, text as UTF-8 with only quotes, backslashes and control characters escaped), made straight
// from the tasks. Text that is not valid UTF-8 raises the library's type error 316, as its strict dump
// does, so nothing unreadable is stored.
class StoreTextWriter {
 public:
  explicit StoreTextWriter(const std::function<bool(std::string_view)>& sink) : sink_(sink) {
    buffer_.reserve(PIECE_SIZE + 4096);
  }

  void Raw(std::string_view text) { buffer_.append(text); }
  void Key(const char* key) {
    buffer_ += '"';
    buffer_ += key;
    buffer_ += "\":";
  }
  void Number(int64_t value) { buffer_ += std::to_string(value); }
  void Unsigned(uint64_t value) { buffer_ += std::to_string(value); }
  void Bool(bool value) { buffer_ += value ? "true" : "false"; }
  void Text(std::string_view text);

  // Hands a full buffer to the sink; false once the sink failed.
  bool MaybeFlush() { return buffer_.size() < PIECE_SIZE || Flush(); }
  bool Flush() {
    if (!ok_) return false;
    if (!buffer_.empty()) ok_ = sink_(buffer_);
    buffer_.clear();
    return ok_;
  }

 private:
  static constexpr size_t PIECE_SIZE = 64 * 1024;
  const std::function<bool(std::string_view)>& sink_;
  std::string buffer_;
  bool ok_ = true;
};

// The length of the UTF-8 sequence at text[i] (1 to 4), or 0 when it is not valid UTF-8 (overlong
// forms, surrogates and values above U+10FFFF included).
size_t Utf8SequenceLength(std::string_view text, size_t i) {
  const auto byte = [&text](size_t at) { return static_cast<unsigned char>(text[at]); };
  const unsigned char lead = byte(i);
  if (lead < 0x80) return 1;
  size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (i + length > text.size()) return 0;
  if (byte(i + 1) < low || byte(i + 1) > high) return 0;
  for (size_t k = 2; k < length; ++k) {
    if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
  }
  return length;
}

void StoreTextWriter::Text(std::string_view text) {
  static constexpr char HEX[] = "0123456789abcdef";
  buffer_ += '"';
  size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    const size_t length = Utf8SequenceLength(text, i);
    if (length == 0) {
      throw json::type_error::create(316, "invalid UTF-8 byte at index " + std::to_string(i),
                                     static_cast<const json*>(nullptr));
    }
    if (length > 1) {
      buffer_.append(text.substr(i, length));
    } else if (c == '"' || c == '\\') {
      buffer_ += '\\';
      buffer_ += static_cast<char>(c);
    } else if (c >= 0x20) {
      buffer_ += static_cast<char>(c);
    } else if (c == '\b') {
      buffer_ += "\\b";
    } else if (c == '\t') {
      buffer_ += "\\t";
    } else if (c == '\n') {
      buffer_ += "\\n";
    } else if (c == '\f') {
      buffer_ += "\\f";
    } else if (c == '\r') {
      buffer_ += "\\r";
    } else {
      buffer_ += "\\u00";
      buffer_ += HEX[c >> 4];
      buffer_ += HEX[c & 0xF];
    }
    i += length;
  }
  buffer_ += '"';
}

}  // namespace

bool ConfigController::WriteStoreText(const std::map<int64_t, std::shared_ptr<Task>>& tasks,
                                      const std::function<bool(std::string_view)>& sink) {
  StoreTextWriter out(sink);
  out.Raw("[");
  bool first_task = true;
  for (const auto& entry : tasks) {
    const std::shared_ptr<Task>& task = entry.second;
    if (!first_task) out.Raw(",");
    first_task = false;
    // Keys in ascending byte order, as the store has always had them.
    out.Raw("{");
    out.Key("decompress_path");
    out.Text(task->GetDecompressPath());
    out.Raw(",");
    out.Key("file_count");
    out.Unsigned(task->GetFileCount());
    out.Raw(",");
    out.Key("file_list");
    out.Raw("[");
    bool first_file = true;
    for (const auto& file_entry : task->GetFiles()) {
      const QZDL_File& file = *file_entry.second;
      if (!first_file) out.Raw(",");
      first_file = false;
      out.Raw("{");
      out.Key("base_file");
      out.Text(file.GetBaseFile().ToUtf8());
      out.Raw(",");
      out.Key("download_path");
      out.Text(file.GetDownloadPath());
      out.Raw(",");
      out.Key("file_id");
      out.Number(file.GetFileId());
      out.Raw(",");
      out.Key("md5");
      out.Text(file.GetMd5());
      out.Raw(",");
      out.Key("patch_url");
      out.Text(file.GetPatchUrl());
      out.Raw(",");
      out.Key("path");
      out.Text(file.GetPath());
      out.Raw(",");
      out.Key("size");
      out.Number(file.GetSize());
      out.Raw(",");
      out.Key("status");
      out.Number(file.GetStatus());
      out.Raw(",");
      out.Key("type");
      out.Number(file.GetType());
      out.Raw(",");
      out.Key("url");
      out.Text(file.GetUrl());
      out.Raw("}");
      if (!out.MaybeFlush()) return false;
    }
    out.Raw("],");
    out.Key("need_decompress");
    out.Bool(task->NeedDecompress());
    out.Raw(",");
    out.Key("patch_folder");
    out.Bool(task->IsPatchFolder());
    out.Raw(",");
    out.Key("root_path");
    out.Text(task->GetRootPath().ToUtf8());
    out.Raw(",");
    out.Key("task_id");
    out.Number(task->GetTaskId());
    out.Raw(",");
    out.Key("total_size");
    out.Unsigned(task->GetTotalSize());
    out.Raw(",");
    out.Key("update");
    out.Number(task->GetUpdateTime());
    out.Raw(",");
    out.Key("update_patch");
    out.Bool(task->IsUpdatePatch());
    out.Raw(",");
    out.Key("use_patch");
    out.Bool(task->UsePatch());
    out.Raw(",");
    out.Key("version_id");
    out.Text(task->GetVersionId());
    out.Raw("}");
  }
  out.Raw("]");
  return out.Flush();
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
