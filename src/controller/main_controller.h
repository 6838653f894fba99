#pragma once
// MainController: the one process-wide object behind the exported functions. Host threads call its
// operations from the exports; the run loop calls its jobs. It owns the task registry, the download root
// and the task limit (all guarded by mutex_) and the SDK state (atomic, read without a lock).

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/mutex.h"
#include "common/utils.h"
#include "task/task.h"
#include "task/task_registry.h"

namespace QZDL {

// The SDK state reported by QZDLSDKGetSDKState.
enum SdkState : int32_t {
  SDK_STATE_READY = 100,
  SDK_STATE_UNINITIALIZED = 114,
  SDK_STATE_INITIALIZING = 115,
};

// The version text of this build: the three-part version, a dot and the build number.
inline constexpr const char* SDK_VERSION_TEXT = "0.0.0.0";

class MainController : public Task::Delegate {
 public:
  using int64 = int64_t;
  using KeepMap = std::unordered_map<std::string, std::shared_ptr<std::unordered_set<std::string>>>;

  static MainController& GetInstance();

  MainController(const MainController&) = delete;
  MainController& operator=(const MainController&) = delete;

  // ---- lifecycle (host thread, except RebuildTasksInfo on the run loop) ----
  int Initialize(const std::string& init_json);
  void RebuildTasksInfo() EXCLUDES(mutex_);
  void InitLogger();
  int GetSDKState() const;

  // ---- settings (host thread) ----
  int SetDownloadPath(const std::string& path) EXCLUDES(mutex_);
  bool SetLogPath(const std::string& path);
  int SetSpeedLimit(int64 bytes_per_second);

  // ---- events of the task-creating exports (calling thread) ----
  void BeginTaskEvent(const std::string& msg, int code);
  void LeaveTaskEvent(const std::string& msg, int code);

  // ---- task creation (host thread) ----
  int64 DownloadFiles(std::string version_id, std::string download_files, std::string decompress_path,
                      bool need_decompress, bool use_patch, std::string root_path);
  int64 DownloadFolders(std::string version_id, std::string root_path, std::string download_folders);
  int64 Update(std::string version_id, std::string base_paths, std::string root_path,
               std::string download_url, std::string target_files);
  int64 UpdateV2(std::string version_id, std::string base_paths, std::string root_path,
                 std::string file_url_prefix, std::string patch_url_prefix, std::string total_files,
                 std::string patch_info, int md5_mode, int interface_version);

  // ---- task control and queries (host thread) ----
  int PauseTask(int64 task_id) EXCLUDES(mutex_);
  int ResumeTask(int64 task_id) EXCLUDES(mutex_);
  int CancelTask(int64 task_id, bool clean) EXCLUDES(mutex_);
  int CompleteTask(int64 task_id) EXCLUDES(mutex_);
  int ClearAllTasks() EXCLUDES(mutex_);
  int GetTaskState(int64 task_id) EXCLUDES(mutex_);
  std::string GetTaskInfo(int64 task_id) EXCLUDES(mutex_);
  int64 GetTaskDownloadSpeed(int64 task_id) EXCLUDES(mutex_);
  int64 GetDownloadedSize(int64 task_id) EXCLUDES(mutex_);
  int64 GetTotalDownloadSize(int64 task_id) EXCLUDES(mutex_);
  int GetDecompressProgress(int64 task_id) EXCLUDES(mutex_);

  // ---- estimates (host thread) ----
  int64 GetEstimatedDownloadSize(std::string version_id, std::string download_files);
  int64 GetEstimatedDownloadFolderSize(std::string version_id, std::string download_folders);
  int64 GetEstimatedDownloadSizeWithPath(std::string json_with_download_path, std::string version_id,
                                         std::string download_files);
  int64 GetEstimatedUpdateSize(std::string version_id, std::string base_paths, std::string root_path,
                               std::string download_url, std::string target_files);
  int64 GetNewTaskEstimatedDownloadSize(const std::string& version_id, const std::string& download_files);
  int64 GetNewTaskEstimatedDownloadFolderSize(const std::string& version_id,
                                              const std::string& download_folders);
  int64 GetEstimatedUpdateSizeV2(std::string version_id, std::string base_paths, std::string root_path,
                                 std::string file_url_prefix, std::string patch_url_prefix,
                                 std::string total_files, std::string patch_info);

  // ---- cleanup (host thread; the removal itself runs on the run loop) ----
  int RemoveUselessFiles(std::string root_path, std::string keep_list);
  void KeepFilesInFolders(const KeepMap& keep_map);

  // ---- Task::Delegate (run loop) ----
  void OnTaskDownloaded() override;
  void OnTaskPatchStage() override;
  void OnTaskFileDownloaded() override;
  void OnTaskFileDecompressed() override;
  void OnTaskFilePatchFailed() override;
  void OnTaskFilePatched() override;
  void OnTaskDecompressed(const std::string& version_id, int64_t task_id) override;
  void OnErrorPause(const std::string& version_id, int64_t task_id, const std::string& message) override;
  void OnTaskCanceled(const std::string& version_id, int64_t task_id, bool clean) EXCLUDES(mutex_) override;
  void OnTaskMerged() EXCLUDES(mutex_) override;

  // Most recently updated first (the registry's order).
  static bool CompareUpdateTime(const std::shared_ptr<Task>& a, const std::shared_ptr<Task>& b);

 private:
  MainController();
  ~MainController();

  // ---- task creation internals ----
  // version_id already carries its kind's suffix; download_files is a folder list when patch_folder.
  // Host thread, takes mutex_ itself.
  int64 CreateTaskAndDownload(const std::string& version_id, const std::string& download_files,
                              const FilePath& decompress_path, bool need_decompress, bool use_patch,
                              const FilePath& root_path, bool patch_folder = false);
  int64 CreateFolderPatchTaskAndDownload(const std::string& version_id, const FilePath& root_path,
                                         const std::string& download_folders);
  // What a merging request saw of its version's task before it read its input without mutex_: the
  // task's id and the download root.
  struct SeenTask {
    int64 task_id = 0;
    FilePath download_root;
  };
  // The registered task that a request merges into: the one it saw, still registered under its version
  // in the root it saw. Null (logged) when the root has changed, the tasks are being removed (a clear or
  // a change of the download root), or the version's task is gone or another one. Under mutex_.
  std::shared_ptr<Task> FindTaskToOverride(const std::string& version_id, const SeenTask& seen)
      REQUIRES(mutex_);
  // Merges input into the task of version_id that the request saw and restarts it; its id or a negative
  // code (-106 when that task or its root is gone). Takes mutex_ itself.
  int64 OverrideTask(const std::string& version_id, const SeenTask& seen, const std::string& input,
                     const FilePath& decompress_path, bool need_decompress, bool use_patch,
                     const FilePath& root_path, bool folder);
  // The continuation of a creation: once the previous top task has paused (run loop) or at once.
  void StartCreatedTaskAfterPause(const std::shared_ptr<Task>& task);

  // ---- update tasks (main_controller_update.cpp) ----
  using BasePaths = std::unordered_set<std::string>;
  // Reads the host's base path array into out: 0 or -119. Host thread, takes mutex_ itself.
  int CheckBasePaths(const std::string& base_paths, BasePaths& out) EXCLUDES(mutex_);
  // version_id already carries "_update". Host thread, takes mutex_ itself.
  int64 CreateUpdateTaskAndDownload(const std::string& version_id, const BasePaths& base_paths,
                                    const FilePath& root_path, const std::string& patch_url_prefix,
                                    const std::string& file_url_prefix, const nlohmann::json& target_files,
                                    bool skip_target_check);
  int64 CreateUpdateV2TaskAndDownload(const std::string& version_id, const BasePaths& base_paths,
                                      const FilePath& root_path, const std::string& patch_url_prefix,
                                      const std::string& file_url_prefix, const nlohmann::json& total_files,
                                      const nlohmann::json& patch_info, bool skip_target_check, int md5_mode,
                                      int interface_version);
  // Merges a new plan into the registered, Paused or FakeCanceled update task of version_id: its id,
  // -100, -101 or the validation's code. Take mutex_ themselves.
  int64 OverrideUpdateTask(const std::string& version_id, const SeenTask& seen, const BasePaths& base_paths,
                           const std::string& patch_url_prefix, const std::string& file_url_prefix,
                           const nlohmann::json& target_files, bool skip_target_check);
  int64 OverrideUpdateTaskV2(const std::string& version_id, const SeenTask& seen, const BasePaths& base_paths,
                             const std::string& patch_url_prefix, const std::string& file_url_prefix,
                             const nlohmann::json& target_files, bool skip_target_check,
                             const int& md5_check_mode);
  // What one planning job holds besides the task.
  struct UpdatePlan {
    BasePaths base_paths;
    nlohmann::json target_files;
    std::string patch_url_prefix;
    std::string file_url_prefix;
    bool skip_target_check = false;
  };
  // The planning jobs (run loop). Each plans the task and then starts or resumes it; a plan that failed
  // (Canceling, 209) stops there, and so does a job whose task was stopped or started meanwhile.
  void StartUpdateTaskAfterPause(const std::shared_ptr<Task>& task, const UpdatePlan& plan);
  void StartUpdateTask(const std::shared_ptr<Task>& task, const UpdatePlan& plan);
  void StartUpdateV2TaskAfterPause(const std::shared_ptr<Task>& task, const UpdatePlan& plan);
  void StartUpdateV2Task(const std::shared_ptr<Task>& task, const UpdatePlan& plan);
  void RestartOverriddenUpdateTask(const std::shared_ptr<Task>& task, const UpdatePlan& plan);
  void ResumeOverriddenUpdateTaskV2(const std::shared_ptr<Task>& task, const UpdatePlan& plan,
                                    int md5_check_mode);
  // Saves the store and resumes a planned merged task, under mutex_.
  void SaveAndResumeMergedTask(const std::shared_ptr<Task>& task) EXCLUDES(mutex_);
  // Shared steps of the jobs: plan a new task that nothing has stopped since, then save and start it.
  void PlanAndStartNewUpdateTask(const std::shared_ptr<Task>& task, const UpdatePlan& plan);
  // The download root of a planning job: true with it in root while the task is still registered and no
  // clear or change of the download root is removing the tasks; false (logged) when the job must leave
  // the task alone. Takes mutex_ itself.
  bool ReadRootOfRegisteredTask(const std::shared_ptr<Task>& task, FilePath& root) EXCLUDES(mutex_);
  // Plan a merged task that is still Paused or FakeCanceled; true when it may be resumed.
  bool PlanOverriddenUpdateTask(const std::shared_ptr<Task>& task, const UpdatePlan& plan,
                                bool mark_present_targets);
  // Saves the store and starts the task's download unless a host stopped it while it waited, keeping its
  // registration time as a floor. Takes mutex_ itself.
  void SaveAndStartDownload(const std::shared_ptr<Task>& task) EXCLUDES(mutex_);
  // The checks that open DownloadFiles and DownloadFolders, in this order (the first failing one decides):
  // -300 unless the SDK is ready, -103 for an empty file list, -105 for an empty version id, -112 for an
  // empty root path, then CheckVersionIdAndReadRoot. A file request names no root path here (without
  // use_patch it may be empty), a folder request no file list (its parser judges the list).
  struct EmptyInputs {
    bool file_list = false;
    bool root_path = false;
  };
  int64 OpenTaskRequest(const std::string& version_id, const EmptyInputs& empty, FilePath& download_root)
      EXCLUDES(mutex_);
  // -105 (logged when not empty) unless the version id names a folder directly inside the download root,
  // which it hands out; 0 otherwise. Takes mutex_ itself.
  int64 CheckVersionIdAndReadRoot(const std::string& version_id, FilePath& download_root) EXCLUDES(mutex_);
  // Makes the folder of a new task after taking it over from a finished task's removal: 0 or -106.
  int MakeTaskFolder(const FilePath& download_root, const std::string& version_id);
  // A version that CheckPreemption found unregistered, reserved for the new task of one request from
  // that check until RegisterTask takes it over, so that two requests at once never make two tasks of one
  // version. Given back when it goes out of scope unregistered (a parse or folder failure).
  class VersionReservation {
   public:
    VersionReservation() = default;
    ~VersionReservation();
    VersionReservation(const VersionReservation&) = delete;
    VersionReservation& operator=(const VersionReservation&) = delete;

   private:
    friend class MainController;
    MainController* controller_ = nullptr;
    std::string version_id_;
  };
  // Under mutex_: the top task, the download root, and whether version_id is registered and with which
  // id; an unregistered version is reserved into reservation. -101 (logged) when the top task is of
  // another version and cannot be preempted now, or when another request holds the version's reservation
  // (its task is being made, as a registered task that has not started refuses a merge).
  int CheckPreemption(const std::string& version_id, std::shared_ptr<Task>& top, FilePath& download_root,
                      bool& registered, int64& existing_id, VersionReservation& reservation) EXCLUDES(mutex_);
  // Gives a reservation back. Takes mutex_ itself.
  void ReleaseVersion(const std::string& version_id) EXCLUDES(mutex_);
  // A request for a registered version merges into its task: logs it, runs the override and answers the
  // registered task's id, or the override's error.
  int64 MergeIntoRegisteredTask(const std::string& version_id, int64 existing_id,
                                const std::function<int64()>& override_task);
  // A new task of this controller; null (logged) when it cannot be made.
  std::shared_ptr<Task> MakeNewTask(const std::string& version_id, const FilePath& decompress_path,
                                    bool need_decompress, bool use_patch, const FilePath& root_path,
                                    bool patch_folder, bool update_patch);
  // Registers a new task under mutex_ (both maps, newest update time), taking over its version's
  // reservation: 0, or -106 when the folder it made in download_root is gone or the root has changed
  // meanwhile, or a clear or change of the download root is under way (a ClearAllTasks or
  // SetDownloadPath came between), so that nothing is registered without its folder or under another
  // root. The folder made for a task refused so is removed again while the reservation still holds.
  int RegisterTask(const std::shared_ptr<Task>& task, VersionReservation& reservation,
                   const FilePath& download_root) EXCLUDES(mutex_);
  // What removes every task (ClearAllTasks, SetDownloadPath) stops every task, not only the top one: a
  // task resumed beside the top one would go on downloading for a task nobody holds. It loops, mutex_
  // held, until TasksNotStopped is empty, stopping each batch with StopAndWaitAll without mutex_, and
  // empties the registry in the same hold as the last check. TasksNotStopped marks each task it hands
  // out as removed, under mutex_, so that no merge (which holds mutex_) works on it while it stops.
  // StopEveryTask does that loop and then lets every job already queued on the run loop run (the store
  // writes and folder removals of the root), also without mutex_; root_changes_ keeps new ones from
  // being queued meanwhile.
  using StoppedTasks = std::unordered_set<std::shared_ptr<Task>>;
  void StopEveryTask() REQUIRES(mutex_);
  std::vector<std::shared_ptr<Task>> TasksNotStopped(const StoppedTasks& stopped) REQUIRES(mutex_);
  static void StopAndWaitAll(const std::vector<std::shared_ptr<Task>>& tasks, StoppedTasks& stopped);
  // Waits until the run loop has run every job posted before this call. Host thread, without mutex_.
  static void WaitForQueuedJobs();
  // Keeps a clean cancel that answered 0 out of every store write from now on, and writes the store
  // without it: the task never comes back, also when the process ends before the cancel has finished.
  void LeaveOutOfStore(const std::shared_ptr<Task>& task) REQUIRES(mutex_);
  // Cancels (cleanly) every task beyond the task limit, oldest first. Takes mutex_ itself.
  void CancelTasksOverLimit() EXCLUDES(mutex_);
  // Moves the task's update time past every other registered task's, so that a task started in the
  // same millisecond as another still becomes the top task. Caller holds mutex_.
  void MakeNewest(const std::shared_ptr<Task>& task) REQUIRES(mutex_);

  // ---- store ----
  // Posts a store write of the registry's current tasks and root, without the tasks whose clean cancel
  // is under way. Nothing is posted while a clear or a change of the download root removes the tasks:
  // their stops empty the tasks' files, and the old root's store keeps them as they were before.
  // Caller holds mutex_.
  void UpdateConfig() REQUIRES(mutex_);
  // Run-loop job: writes the snapshot.
  void SaveTasks(const TaskRegistry::TaskMap& tasks, const FilePath& download_root) EXCLUDES(mutex_);
  // Run-loop job: removes a finished task's folder, unless a new task of its version has taken the
  // folder over since.
  void RemoveTaskFolder(const FilePath& folder) EXCLUDES(removals_mutex_);
  // Host thread, before a new task makes its folder, without mutex_: a removal still owed to the folder
  // is done now (or, when it is running, waited for), so that the posted job never deletes the new
  // task's files.
  void TakeOverTaskFolder(const FilePath& folder) EXCLUDES(mutex_, removals_mutex_);
  // The delegate slots that only rewrite the store.
  void LockedUpdateConfig() EXCLUDES(mutex_);

  // ---- estimates (main_controller_estimates.cpp) ----
  // The registered task of version_id (FakeCanceled ones included), or null. Takes mutex_ itself.
  std::shared_ptr<Task> FindRegisteredTask(const std::string& version_id) EXCLUDES(mutex_);
  // The update estimates after their argument checks; version_id carries "_update", the prefixes end
  // in "/". Host thread; only the lookup of the registered task takes mutex_.
  int64 GetEstimatedUpdateSizeInternal(const std::string& version_id, const BasePaths& base_paths,
                                       const FilePath& root_path, const std::string& patch_url_prefix,
                                       const std::string& file_url_prefix, const nlohmann::json& target_files,
                                       bool skip_target_check);
  int64 GetEstimatedUpdateSizeInternalV2(const std::string& version_id, const BasePaths& base_paths,
                                         const FilePath& root_path, const std::string& patch_url_prefix,
                                         const std::string& file_url_prefix,
                                         const nlohmann::json& total_files, const nlohmann::json& patch_info,
                                         bool skip_target_check);
  // Plans a validated description (check_targets: validate it first, as version 1) on a copy of the
  // registered task of the version, or on a scratch task: the copy's remaining bytes or the scratch
  // task's planned total, or a negative code.
  int64 PlanUpdateEstimate(const std::string& version_id, const BasePaths& base_paths,
                           const FilePath& root_path, const std::string& patch_url_prefix,
                           const std::string& file_url_prefix, const nlohmann::json& target_files,
                           bool skip_target_check, bool check_targets);

  // Parses json_text, an object whose "downloadPath" names an existing folder (the init JSON, the estimate
  // with a path): 0 with the object in parsed and the folder in root, or -106 with a parse or file-system
  // failure logged. Any thread.
  static int ReadDownloadPath(const std::string& json_text, nlohmann::json& parsed, FilePath& root);

  // The task information of an id that is not registered.
  std::string UnknownTaskInfo() const;

  // The first lock of the whole order (common/mutex.h).
  Mutex mutex_ ACQUIRED_BEFORE(removals_mutex_);
  // Folders of finished tasks whose removal job has been posted: false while it waits, true while it
  // runs. removals_mutex_ is taken after mutex_ and never held while waiting on mutex_.
  Mutex removals_mutex_;
  CondVar removal_ended_;
  std::unordered_map<std::string, bool> pending_removals_ GUARDED_BY(removals_mutex_);
  TaskRegistry task_registry_ GUARDED_BY(mutex_);
  // Versions reserved by a creation that has not registered its task yet (VersionReservation).
  std::unordered_set<std::string> reserved_versions_ GUARDED_BY(mutex_);
  std::atomic<int32_t> sdk_state_;
  FilePath download_root_ GUARDED_BY(mutex_);
  int32_t task_size_ GUARDED_BY(mutex_);
  // How many ClearAllTasks and SetDownloadPath calls are removing the registered tasks now: while above
  // 0, no store write is posted, no task is registered or merged into and no task is finished.
  int root_changes_ GUARDED_BY(mutex_) = 0;
  // Registered tasks whose clean cancel answered 0 and has not finished: never written to the store.
  StoppedTasks clean_cancels_ GUARDED_BY(mutex_);
};

}  // namespace QZDL
