// Estimates on a live task: how many bytes a download or folder list would still fetch from this task,
// the remaining bytes of a planned copy, and that copy. Host threads, while the task may be running on
// the run loop and the download thread; nothing here writes to the task, its files or the disk.

#include <exception>
#include <functional>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <unordered_set>

#include "common/logger.h"
#include "task/json_reader.h"
#include "task/task.h"

namespace QZDL {

namespace {

void LogEstimateFailure(int64_t task_id, const std::string& version_id, const std::exception& e) {
  QZLOG_ERROR("Estimated task download size failed by task id: {} version_id: {}, err msg: {}", task_id,
              version_id, e.what());
}

}  // namespace

int Task::CheckFileEntry(const std::string& url, int32_t file_id, bool negative_size,
                         const std::function<bool(const std::string&)>& seen, std::string& key) {
  if (url.empty()) {
    QZLOG_ERROR("url is empty");
    return FILE_LIST_INVALID;
  }
  key = GetUrlWithoutQuery(url);
  if (file_id < 0) {
    QZLOG_ERROR("file_id is invalid! {}", file_id);
    return FILE_LIST_INVALID;
  }
  if (seen(key)) {
    // Logged without the query, which may carry an access token.
    QZLOG_ERROR("url is repeated! {}", key);
    return FILE_URL_REPEATED;
  }
  if (negative_size) {
    QZLOG_ERROR("size is less than 0. {}", key);
    return FILE_LIST_INVALID;
  }
  return 0;
}

int64_t Task::AddByteCount(int64_t sum, int64_t size) {
  int64_t result = 0;
  if (__builtin_add_overflow(sum, size, &result))
    throw std::overflow_error("sum of sizes out of range for a 64-bit integer");
  return result;
}

int64_t Task::BytesStillNeeded(const std::string& key, int64_t entry_size) const {
  FilePtr known;
  {
    MutexLock lock(mutex_);
    auto it = files_.find(key);
    if (it != files_.end()) known = it->second;
  }
  if (!known) return entry_size;
  // The counters as they stand now: an estimate of a downloading task is a snapshot.
  return known->GetSize() - known->GetDownloadedSize();
}

int64_t Task::GetEstimatedDownloadSize(const std::string& files_json) const {
  try {
    const nlohmann::json list = ParseJson(files_json);
    int64_t sum = 0;
    std::unordered_set<std::string> keys;
    for (const nlohmann::json& entry : list) {
      const std::string url = ReadLenientText(entry, "url");
      const int64_t size = ReadRequiredInt64(entry, "size");
      const int32_t file_id = ReadRequiredId(entry, "fileId");
      std::string key;
      const int refused = CheckFileEntry(
          url, file_id, size < 0, [&keys](const std::string& k) { return keys.count(k) != 0; }, key);
      if (refused != 0) return refused;
      sum = AddByteCount(sum, BytesStillNeeded(key, size));
      keys.insert(key);
    }
    return sum;
  } catch (const std::exception& e) {
    LogEstimateFailure(task_id_, version_id_, e);
    return FILE_LIST_INVALID;
  }
}

int64_t Task::GetEstimatedDownloadFolderSize(const std::string& folders_json) const {
  try {
    const nlohmann::json list = ParseJson(folders_json);
    int64_t sum = 0;
    std::unordered_set<std::string> keys;
    std::unordered_set<std::string> paths;
    for (const nlohmann::json& entry : list) {
      const std::string key = GetUrlWithoutQuery(ReadRequiredText(entry, "patchUrl"));
      const std::string path = ReadRequiredText(entry, "path");
      const int64_t patch_size = ReadRequiredInt64(entry, "patchSize");
      const int32_t folder_id = ReadRequiredId(entry, "folderId");
      // Unlike the folder list parser, a folder id of 0 is refused; a patch size of 0 adds nothing, and a
      // negative one is no byte count.
      if (keys.count(key) != 0 || paths.count(path) != 0 || path.empty() || folder_id <= 0 ||
          patch_size < 0) {
        return FOLDER_LIST_INVALID;
      }
      sum = AddByteCount(sum, BytesStillNeeded(key, patch_size));
      paths.insert(path);
      keys.insert(key);
    }
    return sum;
  } catch (const std::exception& e) {
    LogEstimateFailure(task_id_, version_id_, e);
    return FOLDER_LIST_INVALID;
  }
}

int64_t Task::GetRemainingSize() const {
  MutexLock lock(mutex_);
  return static_cast<int64_t>(total_size_) - static_cast<int64_t>(downloaded_size_);
}

std::shared_ptr<Task> Task::MakeEstimateCopy() const {
  auto copy = std::make_shared<Task>(*this);
  // Each file is copied under its own mutex, with no lock of this task held (a file's lock comes first).
  for (auto& entry : copy->files_) entry.second = std::make_shared<QZDL_File>(*entry.second);
  return copy;
}

}  // namespace QZDL
