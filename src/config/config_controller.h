#pragma once
// ConfigController: the task store, one JSON file (download_sdk_config) in the download root that keeps
// every task with its files across restarts. It holds no data but the delegate of the tasks it restores
// and takes no lock: its callers serialise it (the controller's mutex, or a scratch registry that belongs
// to one call). Nothing here throws.

#include <cstdint>
#include <functional>
#include <istream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "common/utils.h"
#include "task/task.h"

namespace QZDL {

class QZDL_File;
class TaskRegistry;

// Name of the file the store is written to before it replaces the store: beside the store in the root,
// so that the rename stays on one volume and never leaves a half-written store behind.
inline constexpr const char* DOWNLOAD_CONFIG_TEMP_SUFFIX = ".tmp";

class ConfigController {
 public:
  static ConfigController* GetInstance();

  ConfigController(const ConfigController&) = delete;
  ConfigController& operator=(const ConfigController&) = delete;

  // The delegate every restored task reports to: the controller that owns the store hands itself in
  // when it creates the store, before any read. Without one, restored tasks report nowhere.
  void SetTaskDelegate(Task::Delegate* delegate) { task_delegate_ = delegate; }

  // Creates the root and an empty store when missing, restores the stored tasks (Paused) into registry,
  // which the caller passes empty, and removes the folders of the root that no restored task owns.
  void Initialize(const FilePath& download_root, TaskRegistry& registry);
  // Reads and restores the store; deletes a store that fails to read; then prunes the root.
  void ParseConfig(const FilePath& download_root, TaskRegistry& registry);
  // The reading steps of ParseConfig only, for a scratch registry: nothing is created, deleted or
  // pruned (a store that fails to read just yields the tasks read before the failure).
  void ReadConfig(const FilePath& download_root, TaskRegistry& registry);
  // Restores the tasks of a parsed store. A task whose stored paths break a rule of task creation (see
  // task/path_rules.h) is dropped with an error line naming its id; true when one was. Raises what the
  // reading rules raise, after logging it.
  bool JsonObjToTaskInfo(const nlohmann::json& store, const FilePath& download_root, TaskRegistry& registry);
  // Rewrites the whole store from the tasks, in ascending task-id order. The text goes to a temporary
  // file that is flushed to disk and then renamed over the store, so a failed write keeps the old store.
  void WriteConfig(const std::map<int64_t, std::shared_ptr<Task>>& tasks, const FilePath& download_root);
  // The store text of the tasks, handed to sink in pieces of about 64 KiB as it is made (keys sorted,
  // file_list from each task's file map); false when the sink refused a piece. Raises the JSON library's
  // type error for text that is not valid UTF-8.
  static bool WriteStoreText(const std::map<int64_t, std::shared_ptr<Task>>& tasks,
                             const std::function<bool(std::string_view)>& sink);
  // Deletes the store; a missing store is no error.
  void CleanConfigFile(const FilePath& download_root);

  // Builds a restored file from one element of a stored "file_list": converts "status", "path",
  // "file_id" and "url" from the element and passes them with the values already read.
  static std::shared_ptr<QZDL_File> MakeRestoredFile(const nlohmann::json& file_object, int64_t size,
                                                     const std::shared_ptr<const FilePath>& task_folder,
                                                     const std::string& download_path,
                                                     const std::string& patch_url, const FilePath& base_file,
                                                     int32_t type);

 private:
  ConfigController() = default;
  ~ConfigController() = default;

  // Opens, reads and restores. false when the store could not be opened or failed to read (then the
  // store is deleted when repair is set); true when the caller may go on to prune.
  bool ReadStore(const FilePath& download_root, TaskRegistry& registry, bool repair);
  class TaskRestorer;
  // The parsed store without the elements of its file_list arrays; file_list_keys gets, for each task
  // element, how many "file_list" keys it names (a parsed document keeps the last one).
  static nlohmann::json ParseStoreOutline(std::istream& input, std::vector<int>& file_list_keys);
  // Reads the store from input again, restoring each task of the outline with the files of its
  // file_list as they are parsed. Returns and raises as JsonObjToTaskInfo.
  bool RestoreFromOutline(const nlohmann::json& outline, const std::vector<int>& file_list_keys,
                          std::istream& input, const FilePath& download_root, TaskRegistry& registry);
  // Walks a file_list that is no array as the JSON library walks it, then ends the task.
  static void FinishTask(TaskRestorer& restorer, const nlohmann::json& element);
  // Which path of a stored file of the task breaks its rule ("download path", "path", "base file",
  // "patch url"); null when none.
  static const char* BrokenFilePath(const Task& task, const std::string& download_path,
                                    const std::string& path, const std::string& base_file,
                                    const std::string& patch_url, int32_t type);
  static void DropStoredTask(int64_t task_id, const char* what);
  // Removes every directory directly in the root whose name no restored task has as version id.
  void PruneDownloadRoot(const FilePath& download_root, const TaskRegistry& registry);

  Task::Delegate* task_delegate_ = nullptr;
};

}  // namespace QZDL
