/*
 * Gives each StoreTest its own root_ in a new folder, while the logger and the controller behind
 * Store() are shared by the whole process. SetUp() notes the length of the log and NewLog()
 * returns what was added after it, so tests in one process must run one after another. The JSON
 * builders make stored objects for a test to write out itself; MakeTask() and MakeFile() make the
 * live objects that a write takes.
 */
#pragma once
// Shared helpers of the task-store tests: a fresh download root per test, the process's log file read
// from where the test began, and builders for stored task and file objects.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "common/logger.h"
#include "common/utils.h"
#include "config/config_controller.h"
#include "download/qz_file.h"
#include "task/task.h"
#include "task/task_registry.h"

namespace QZDL::store_test {

namespace fs = std::filesystem;
using nlohmann::json;

// The process id keeps parallel test programs apart. The path is fixed at the first call, so a
// forked child goes on using its parent's log.
inline fs::path LogFilePath() {
  static const fs::path path =
      fs::path(QZDL_BINARY_DIR) / "unit_config_logs" / ("store_test_" + std::to_string(::getpid()) + ".log");
  return path;
}

// The logger can be set up once per process; every test reads the part written since it began.
inline void EnsureLogger() {
  static std::once_flag once;
  std::call_once(once, [] {
    fs::create_directories(LogFilePath().parent_path());
    InitFileLogger(LogFilePath(), 52428800, 3);
  });
}

// A file that is missing or cannot be opened reads as an empty string, so a test that needs the
// difference must check for existence too.
inline std::string ReadFileText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void WriteFileText(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    EnsureLogger();
    std::error_code ec;
    log_offset_ = fs::exists(LogFilePath(), ec) ? fs::file_size(LogFilePath(), ec) : 0;
    std::string pattern = (fs::temp_directory_path() / "qzdl_store_XXXXXX").string();
    // mkdtemp fills in the six X characters in place, so afterwards pattern holds the real path.
    // On failure base_ stays empty and TearDown() has nothing to remove.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    base_ = pattern;
    root_ = base_ / "root";
    fs::create_directories(root_);
  }

  void TearDown() override {
    std::error_code ec;
    fs::remove_all(base_, ec);
  }

  // Log text written since the test began.
  std::string NewLog() const {
    std::string all = ReadFileText(LogFilePath());
    // A log no longer than the offset yields an empty string; substr would throw for an offset
    // past the end.
    return log_offset_ < all.size() ? all.substr(log_offset_) : std::string();
  }

  FilePath Root() const { return FilePath(root_.string()); }
  fs::path StoreFile() const { return root_ / DOWNLOAD_CONFIG_NAME; }
  fs::path TempFile() const {
    return root_ / (std::string(DOWNLOAD_CONFIG_NAME) + DOWNLOAD_CONFIG_TEMP_SUFFIX);
  }
  void MakeFolders(std::initializer_list<const char*> names) const {
    for (const char* name : names) fs::create_directories(root_ / name);
  }
  bool Has(const char* name) const { return fs::exists(root_ / name); }

  ConfigController& Store() { return *ConfigController::GetInstance(); }

  fs::path base_;
  fs::path root_;
  size_t log_offset_ = 0;
};

// One stored file object with every key; tests change or erase keys from it.
inline json FileJson(const std::string& url, int64_t size = 10, int32_t file_id = 1) {
  return json{{"base_file", ""},
              {"download_path", "dl_" + std::to_string(file_id)},
              {"file_id", file_id},
              {"md5", ""},
              {"path", "p/" + std::to_string(file_id)},
              {"patch_url", ""},
              {"size", size},
              {"status", 0},
              {"type", 0},
              {"url", url}};
}

// One stored task object with every key.
inline json TaskJson(int64_t task_id, const std::string& version_id, json files = json::array()) {
  // Braced lists are evaluated from left to right, so files.size() is read before files is moved
  // away. With "file_list" placed first the count would be 0. "total_size" stays 0 whatever the
  // files say.
  return json{{"decompress_path", "/dest"},
              {"file_count", files.size()},
              {"file_list", std::move(files)},
              {"need_decompress", true},
              {"patch_folder", false},
              {"root_path", "/base"},
              {"task_id", task_id},
              {"total_size", 0},
              {"update", 1000},
              {"update_patch", false},
              {"use_patch", false},
              {"version_id", version_id}};
}

inline std::shared_ptr<Task> MakeTask(const std::string& version_id, int64_t task_id) {
  return std::make_shared<Task>(version_id, task_id, FilePath("/dest"), true, false, FilePath("/base"), false,
                                false, nullptr);
}

// Every file gets the path "out.bin"; only the URL, size, id and download path tell files apart.
inline std::shared_ptr<QZDL_File> MakeFile(const FilePath& folder, const std::string& url, int64_t size,
                                           int32_t file_id) {
  return std::make_shared<QZDL_File>(url, size, file_id, folder, "dl_" + std::to_string(file_id), "out.bin",
                                     "", FilePath(""), 0, 0);
}

}  // namespace QZDL::store_test
