#include "config/config_controller.h"

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "common/logger.h"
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
    // The store is read twice from the open file and never held whole: once for the tasks without
    // their file lists, then again while the files are restored one by one.
    const bool empty = file.peek() == std::ifstream::traits_type::eof();
    bool dropped = false;
    if (!empty) {
      std::vector<int> file_list_keys;
      const json outline = ParseStoreOutline(file, file_list_keys);
      file.clear();
      file.seekg(0);
      dropped = RestoreFromOutline(outline, file_list_keys, file, download_root, registry);
    }
    file.close();
    // The store loses the entries that were dropped, so that they are not read again.
    if (dropped && repair) WriteConfig(registry.task_map_, download_root);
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

// Restores the stored tasks one by one, in store order: Begin with the task's element, each stored file
// of its file_list, then End. Every check and reading rule runs in the order of a walk over the whole
// parsed store, so a store read in pieces gives the same tasks, drops and errors.
class ConfigController::TaskRestorer {
 public:
  // Whether a stored task element says it has files: a "file_count" or "total_size" above 0. Read only
  // to tell a task that lost its file list; the restored task's count and sums come from its files.
  static bool ClaimsStoredFiles(const json& element) {
    auto above_zero = [&element](const char* key) {
      const auto it = element.find(key);
      return it != element.end() && it->is_number() && it->get<double>() > 0;
    };
    return element.is_object() && (above_zero("file_count") || above_zero("total_size"));
  }

  TaskRestorer(const FilePath& download_root, TaskRegistry& registry, Task::Delegate* delegate)
      : download_root_(download_root), registry_(registry), delegate_(delegate) {}

  // False when the task is left out (dropped, or its folder is gone): its files are then not read.
  bool Begin(const json& element) {
    element_ = &element;
    task_.reset();
    broken_path_ = nullptr;
    task_id_ = ReadRequiredInt64(element, "task_id");
    version_id_ = ReadRequiredText(element, "version_id");
    const std::string decompress_text = ReadLenientText(element, "decompress_path");
    const std::string root_text = ReadLenientText(element, "root_path");
    // Checked before the folder is looked for: an id that leaves the root must not even be looked up.
    if (CheckVersionId(version_id_) != 0) return Drop("version id");

    task_folder_ = std::make_shared<const FilePath>(download_root_ / FilePath(version_id_));
    // A folder deleted by hand drops its task; the next write leaves it out.
    if (!fs::exists(task_folder_->ToLongPath())) return false;

    need_decompress_ = ReadLenientBool(element, "need_decompress");
    const bool use_patch = ReadLenientBool(element, "use_patch");
    const bool patch_folder = ReadLenientBool(element, "patch_folder");
    const bool update_patch = ReadLenientBool(element, "update_patch");
    FilePath decompress_path;
    FilePath root_path;
    if (CheckDecompressPath(decompress_text, download_root_, &decompress_path) != 0)
      return Drop("decompress path");
    if (CheckRootPath(root_text, use_patch, download_root_, &root_path) != 0) return Drop("root path");
    task_ = std::make_shared<Task>(version_id_, task_id_, decompress_path, need_decompress_, use_patch,
                                   root_path, patch_folder, update_patch, delegate_);
    return true;
  }

  // One element of the task's file_list; after a broken path the rest are not read.
  void AddFile(const json& file_object) {
    if (!task_ || broken_path_ != nullptr) return;
    const std::string download_path = ReadRequiredText(file_object, "download_path");
    const std::string patch_url = ReadLenientText(file_object, "patch_url");
    const std::string base_text = ReadLenientText(file_object, "base_file");
    const std::string md5 = ReadLenientText(file_object, "md5");
    const int32_t type = ReadLenientInt32(file_object, "type");
    const int64_t size = ReadRequiredInt64(file_object, "size");
    const std::string path = ReadStrictText(file_object, "path");
    broken_path_ = BrokenFilePath(*task_, download_path, path, base_text, patch_url, type);
    if (broken_path_ != nullptr) return;
    std::shared_ptr<QZDL_File> file = MakeRestoredFile(file_object, size, task_folder_, download_path,
                                                       patch_url, FilePath(base_text), type);
    file->SetMd5(md5);
    task_->AddFile(file->GetUrl(), file);
  }

  void End() {
    if (!task_) return;
    if (broken_path_ != nullptr) {
      Drop(broken_path_);
      task_.reset();
      return;
    }
    if (task_->GetFiles().empty() && ClaimsStoredFiles(*element_)) {
      // A task written without its files (its stop had already let them go) would come back with
      // nothing to fetch and finish as an empty task.
      QZLOG_ERROR("Stored task {} dropped: it counts files but lists none.", task_id_);
      dropped_ = true;
      task_.reset();
      return;
    }
    task_->SetUpdateTime(ReadLenientInt64(*element_, "update"));
    // A store edited by hand may name one id or version twice: the first entry wins.
    registry_.task_map_.emplace(task_id_, task_);
    registry_.version_map_.emplace(std::move(version_id_), task_id_);
    task_.reset();
  }

  bool dropped() const { return dropped_; }

 private:
  bool Drop(const char* what) {
    DropStoredTask(task_id_, what);
    dropped_ = true;
    return false;
  }

  const FilePath& download_root_;
  TaskRegistry& registry_;
  Task::Delegate* const delegate_;
  const json* element_ = nullptr;
  int64_t task_id_ = 0;
  std::string version_id_;
  QZDL_File::SharedFolder task_folder_;
  bool need_decompress_ = false;
  std::shared_ptr<Task> task_;
  const char* broken_path_ = nullptr;
  bool dropped_ = false;
};

namespace {

// Where the events of a parse of the store are: the task elements of a top-level array at depth 1,
// their keys at depth 2, the elements of an array under "file_list" at depth 3.
class StoreWalk {
 public:
  // The element of the task at depth 1 in which the event is, or -1 outside one.
  int64_t task() const { return task_; }
  // Whether the event completes an element of a task's file_list array (of its last "file_list" key
  // when the task names it more than once: the one a parsed document keeps).
  bool IsStoredFile(int depth, json::parse_event_t event) const {
    return depth == 3 && in_file_array_ && IsEnd(event) && file_list_keys_ == last_file_list_key_;
  }
  // Whether the event starts such an element (an object or array).
  bool IsStoredFileStart(int depth, json::parse_event_t event) const {
    return IsFileListElementStart(depth, event) && file_list_keys_ == last_file_list_key_;
  }
  // Whether the event starts an element (an object or array) of an earlier "file_list" of the task, one
  // that a parsed document does not keep.
  bool IsReplacedFileStart(int depth, json::parse_event_t event) const {
    return IsFileListElementStart(depth, event) && file_list_keys_ != last_file_list_key_;
  }
  bool IsTaskEnd(int depth, json::parse_event_t event) const {
    return task_ >= 0 && depth == 1 && IsEnd(event);
  }
  bool IsTaskStart(int depth, json::parse_event_t event) const {
    return top_is_array_ && depth == 1 &&
           (event == json::parse_event_t::object_start || event == json::parse_event_t::array_start ||
            event == json::parse_event_t::value);
  }

  // Called first for every event; expected_file_list_keys is how many "file_list" keys the current
  // task has (0 when unknown: every array under the key then counts).
  void See(int depth, json::parse_event_t event, const json& parsed, int expected_file_list_keys) {
    if (depth == 0 && event == json::parse_event_t::array_start) top_is_array_ = true;
    if (!top_is_array_) return;
    if (IsTaskStart(depth, event)) {
      ++task_;
      file_list_keys_ = 0;
      in_file_list_ = false;
      in_file_array_ = false;
    }
    last_file_list_key_ = expected_file_list_keys == 0 ? file_list_keys_ : expected_file_list_keys;
    if (depth == 2 && event == json::parse_event_t::key) {
      in_file_list_ = parsed.is_string() && parsed.get_ref<const std::string&>() == "file_list";
      in_file_array_ = false;
      if (in_file_list_) {
        ++file_list_keys_;
        if (expected_file_list_keys == 0) last_file_list_key_ = file_list_keys_;
      }
    }
    if (depth == 2 && in_file_list_ && event == json::parse_event_t::array_start) in_file_array_ = true;
  }

  int file_list_keys() const { return file_list_keys_; }

 private:
  bool IsFileListElementStart(int depth, json::parse_event_t event) const {
    return depth == 3 && in_file_array_ &&
           (event == json::parse_event_t::object_start || event == json::parse_event_t::array_start);
  }
  static bool IsEnd(json::parse_event_t event) {
    return event == json::parse_event_t::value || event == json::parse_event_t::object_end ||
           event == json::parse_event_t::array_end;
  }

  bool top_is_array_ = false;
  int64_t task_ = -1;
  int file_list_keys_ = 0;
  int last_file_list_key_ = 0;
  bool in_file_list_ = false;
  bool in_file_array_ = false;
};

}  // namespace

json ConfigController::ParseStoreOutline(std::istream& input, std::vector<int>& file_list_keys) {
  StoreWalk walk;
  // Each task element is taken out of the parse as it ends, as its stored files are: at every element's
  // end the parser looks through what the enclosing array still holds, so a kept element would make the
  // read quadratic in the number of tasks.
  json tasks = json::array();
  const json::parser_callback_t callback = [&](int depth, json::parse_event_t event, json& parsed) {
    walk.See(depth, event, parsed, 0);
    // A stored file refused at its start is skipped without being built.
    if (walk.IsStoredFileStart(depth, event) || walk.IsStoredFile(depth, event)) return false;
    if (walk.IsTaskEnd(depth, event)) {
      file_list_keys.resize(static_cast<size_t>(walk.task()) + 1);
      file_list_keys[static_cast<size_t>(walk.task())] = walk.file_list_keys();
      tasks.push_back(std::move(parsed));
      return false;
    }
    return true;
  };
  json outline = json::parse(input, callback, /*allow_exceptions=*/true, /*ignore_comments=*/false);
  // A top-level array is left empty: its elements are the ones taken out.
  if (outline.is_array()) return tasks;
  return outline;
}

bool ConfigController::RestoreFromOutline(const json& outline, const std::vector<int>& file_list_keys,
                                          std::istream& input, const FilePath& download_root,
                                          TaskRegistry& registry) {
  if (!outline.is_array()) {
    QZLOG_ERROR("Config broken! Not arrary!");
    return false;
  }
  auto keys_of = [&file_list_keys](int64_t task) {
    return task >= 0 && static_cast<size_t>(task) < file_list_keys.size()
               ? file_list_keys[static_cast<size_t>(task)]
               : 0;
  };
  TaskRestorer restorer(download_root, registry, task_delegate_);
  try {
    StoreWalk walk;
    bool taking = false;
    const json::parser_callback_t callback = [&](int depth, json::parse_event_t event, json& parsed) {
      const bool starts = walk.IsTaskStart(depth, event);
      walk.See(depth, event, parsed, keys_of(starts ? walk.task() + 1 : walk.task()));
      const size_t task = static_cast<size_t>(walk.task());
      if (starts) {
        // The same open file read again: a difference means it was changed meanwhile.
        if (task >= outline.size()) throw std::runtime_error("the store changed while it was read");
        taking = restorer.Begin(outline[task]);
      }
      // Skipped unbuilt: every element kept in an array would be looked through at each later end.
      if (walk.IsReplacedFileStart(depth, event)) return false;
      if (walk.IsStoredFile(depth, event)) {
        if (taking) restorer.AddFile(parsed);
        return false;
      }
      if (walk.IsTaskEnd(depth, event)) {
        if (taking) FinishTask(restorer, outline[task]);
        taking = false;
        return false;
      }
      return true;
    };
    const json rest = json::parse(input, callback, /*allow_exceptions=*/true, /*ignore_comments=*/false);
    static_cast<void>(rest);
  } catch (const json::exception& e) {
    QZLOG_ERROR("Config json parsed error with {} when parse config json.", e.what());
    throw;
  } catch (const std::exception& e) {
    QZLOG_ERROR("File system error with {} when parse config json.", e.what());
    throw;
  }
  return restorer.dropped();
}

void ConfigController::FinishTask(TaskRestorer& restorer, const json& element) {
  // An array file_list came element by element; any other value is walked as the JSON library walks
  // it (null as no element).
  if (element.is_object()) {
    const auto files = element.find("file_list");
    if (files != element.end() && !files->is_array()) {
      for (const json& file_object : *files) restorer.AddFile(file_object);
    }
  }
  restorer.End();
}

bool ConfigController::JsonObjToTaskInfo(const json& store, const FilePath& download_root,
                                         TaskRegistry& registry) {
  if (!store.is_array()) {
    QZLOG_ERROR("Config broken! Not arrary!");
    return false;
  }
  TaskRestorer restorer(download_root, registry, task_delegate_);
  try {
    for (const json& element : store) {
      if (!restorer.Begin(element)) continue;
      const auto files = element.find("file_list");
      if (files != element.end() && files->is_array()) {
        for (const json& file_object : *files) restorer.AddFile(file_object);
      }
      FinishTask(restorer, element);
    }
  } catch (const json::exception& e) {
    QZLOG_ERROR("Config json parsed error with {} when parse config json.", e.what());
    throw;
  } catch (const std::exception& e) {
    QZLOG_ERROR("File system error with {} when parse config json.", e.what());
    throw;
  }
  return restorer.dropped();
}

const char* ConfigController::BrokenFilePath(const Task& task, const std::string& download_path,
                                             const std::string& path, const std::string& base_file,
                                             const std::string& patch_url, int32_t type) {
  // The file is written into the task folder under this name, and deleted there by a clean cancel.
  if (!IsPlainName(download_path)) return "download path";
  // A moved file lands at this path under the decompress path; an extracted archive has none. An
  // update's target is a file under its root path.
  if (task.IsUpdatePatch() ? !IsPathText(path) || !NamesFileInside(path)
                           : (!task.NeedDecompress() || !path.empty()) && CheckFilePath(path) != 0)
    return "path";
  if (!IsPathText(base_file)) return "base file";
  // A patch is downloaded into the task folder under the last part of its URL.
  if (type == FILE_TYPE_PATCH && !HasPatchNameText(patch_url)) return "patch url";
  // A folder patch writes its patched folder into its base: the task's root path or a folder in it.
  if (type == FILE_TYPE_FOLDER_PATCH && !LiesWithin(task.GetRootPath(), FilePath(base_file)))
    return "base file";
  return nullptr;
}

void ConfigController::DropStoredTask(int64_t task_id, const char* what) {
  QZLOG_ERROR("Stored task {} dropped: its {} breaks the path rules.", task_id, what);
}

std::shared_ptr<QZDL_File> ConfigController::MakeRestoredFile(const json& file_object, int64_t size,
                                                              const QZDL_File::SharedFolder& task_folder,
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
  // A key after the first of its object.
  void NextKey(const char* key) {
    buffer_ += ',';
    Key(key);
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

// One element of a task's file_list, keys in ascending byte order as the store has always had them.
void WriteStoredFile(StoreTextWriter& out, const QZDL_File& file) {
  out.Raw("{");
  out.Key("base_file");
  out.Text(file.GetBaseFile().ToUtf8());
  out.NextKey("download_path");
  out.Text(file.GetDownloadPath());
  out.NextKey("file_id");
  out.Number(file.GetFileId());
  out.NextKey("md5");
  out.Text(file.GetMd5());
  out.NextKey("patch_url");
  out.Text(file.GetPatchUrl());
  out.NextKey("path");
  out.Text(file.GetPath());
  out.NextKey("size");
  out.Number(file.GetSize());
  out.NextKey("status");
  out.Number(file.GetStatus());
  out.NextKey("type");
  out.Number(file.GetType());
  out.NextKey("url");
  out.Text(file.GetUrl());
  out.Raw("}");
}

// The task's file_list array, flushed file by file; false when the sink refused a piece.
bool WriteFileList(StoreTextWriter& out, Task& task) {
  out.Raw("[");
  bool first_file = true;
  for (const auto& file_entry : task.GetFiles()) {
    if (!first_file) out.Raw(",");
    first_file = false;
    WriteStoredFile(out, *file_entry.second);
    if (!out.MaybeFlush()) return false;
  }
  out.Raw("]");
  return true;
}

// One task element, keys in ascending byte order; false when the sink refused a piece.
bool WriteStoredTask(StoreTextWriter& out, Task& task) {
  out.Raw("{");
  out.Key("decompress_path");
  out.Text(task.GetDecompressPath());
  out.NextKey("file_count");
  out.Unsigned(task.GetFileCount());
  out.NextKey("file_list");
  if (!WriteFileList(out, task)) return false;
  out.NextKey("need_decompress");
  out.Bool(task.NeedDecompress());
  out.NextKey("patch_folder");
  out.Bool(task.IsPatchFolder());
  out.NextKey("root_path");
  out.Text(task.GetRootPath().ToUtf8());
  out.NextKey("task_id");
  out.Number(task.GetTaskId());
  out.NextKey("total_size");
  out.Unsigned(task.GetTotalSize());
  out.NextKey("update");
  out.Number(task.GetUpdateTime());
  out.NextKey("update_patch");
  out.Bool(task.IsUpdatePatch());
  out.NextKey("use_patch");
  out.Bool(task.UsePatch());
  out.NextKey("version_id");
  out.Text(task.GetVersionId());
  out.Raw("}");
  return true;
}

}  // namespace

bool ConfigController::WriteStoreText(const std::map<int64_t, std::shared_ptr<Task>>& tasks,
                                      const std::function<bool(std::string_view)>& sink) {
  StoreTextWriter out(sink);
  out.Raw("[");
  bool first_task = true;
  for (const auto& entry : tasks) {
    if (!first_task) out.Raw(",");
    first_task = false;
    if (!WriteStoredTask(out, *entry.second)) return false;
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
