#pragma once
// Task: one download, folder-patch or update job for one version of the host's content. It owns that
// version's files, its state holder and two timers, learns of its files as their observer and reports to
// its owner through Task::Delegate. Stage work runs on the message run loop; observer operations arrive
// on the download, worker and timer threads and only post or start the error pause. Always held by
// std::shared_ptr (make_shared). Lock order: the controller's mutex, mutex_, then the holder's mutex.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <queue>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/mutex.h"
#include "common/result_codes.h"
#include "common/sequence_checker.h"
#include "common/timer.h"
#include "common/utils.h"
#include "download/download_limiter.h"
#include "download/qz_file.h"
#include "task/slot_wait_list.h"
#include "task/task_state.h"

namespace QZDL {

// The task event code: what the host polls as the task's state, and the "state" of the leave events.
enum TaskEventCode : int32_t {
  TASK_EVENT_ALL_DOWNLOADED = 103,  // only the "state" of the leave_download closing a finished stage
  TASK_EVENT_DECOMPRESSING = 104,   // patching, unzipping or moving
  TASK_EVENT_DECOMPRESSED = 105,
  TASK_EVENT_STOPPED = 106,  // only the "state" of the leave event of a cancel or a stop-and-wait
  TASK_EVENT_CREATED = 107,
  TASK_EVENT_PAUSING = 108,
  TASK_EVENT_RESUMING = 109,
  TASK_EVENT_CANCELING = 110,
  TASK_EVENT_COMPLETED = 111,
  TASK_EVENT_DOWNLOADING = 112,
  TASK_EVENT_PAUSED = 113,
  TASK_EVENT_FOLDER_PATCH_FAILED = 306,
  // Error pauses.
  TASK_EVENT_FILE_NOT_WRITABLE = 202,
  TASK_EVENT_UPDATE_TARGETS_REJECTED = 203,
  TASK_EVENT_DISK_FULL = 204,
  TASK_EVENT_INVALID_URL_OR_STATUS = 205,
  TASK_EVENT_TRANSFER_FAILED = 206,
  TASK_EVENT_NO_SPEED = 207,
  TASK_EVENT_CHECK_FAILED = 208,
  TASK_EVENT_PARSE_FAILED = 209,
  TASK_EVENT_FORBIDDEN = 210,
  TASK_EVENT_DECOMPRESS_PATH_FAILED = 301,
  TASK_EVENT_UNPACK_WRITE_FAILED = 302,
  TASK_EVENT_UNPACK_DISK_FULL = 303,
  TASK_EVENT_UNPACK_FAILED = 304,
  TASK_EVENT_MOVE_FAILED = 305,
  TASK_EVENT_UPDATE_PATCH_FAILED = 308,
};

// Download stage constants.
inline constexpr int SPEED_TICK_MS = 1000;
inline constexpr int SPEED_METRIC_MS = 30000;
inline constexpr double SPEED_NEW_WEIGHT = 0.7;
inline constexpr double SPEED_OLD_WEIGHT = 1.0 - SPEED_NEW_WEIGHT;  // 0.30000000000000004
inline constexpr int32_t NO_SPEED_TICKS = 10;
inline constexpr int32_t RETRY_DELAY_STEP_MS = 100;

class Task final : public QZDL_File::Observer, public std::enable_shared_from_this<Task> {
 public:
  // The owner's interface (MainController). Every call site skips a null delegate.
  class Delegate {
   public:
    virtual void OnTaskDownloaded() {}
    virtual void OnTaskPatchStage() {}
    virtual void ReservedNotify() {}
    virtual void OnTaskFileDownloaded() {}
    virtual void OnTaskFileDecompressed() {}
    virtual void OnTaskFilePatchFailed() {}
    virtual void OnTaskFilePatched() {}
    virtual void OnTaskDecompressed(const std::string& /*version_id*/, int64_t /*task_id*/) {}
    virtual void OnErrorPause(const std::string& /*version_id*/, int64_t /*task_id*/,
                              const std::string& /*message*/) {}
    virtual void OnTaskCanceled(const std::string& /*version_id*/, int64_t /*task_id*/, bool /*clean*/) {}
    // A merge's files were installed late, once the stopped run's jobs had ended (run loop).
    virtual void OnTaskMerged() {}

   protected:
    // The task never owns or deletes its delegate.
    ~Delegate() = default;
  };

  using FilePtr = std::shared_ptr<QZDL_File>;
  using FileMap = std::unordered_map<std::string, FilePtr>;
  using FileSet = std::unordered_set<FilePtr>;
  using DownloadQueue = std::priority_queue<FilePtr, std::vector<FilePtr>, QZDL_File::Cmp>;
  // Called at most once when a stop has finished; never called when empty.
  using Continuation = std::function<void()>;

  // A new task: Downloading, event code 107, a fresh task id.
  Task(std::string version_id, const FilePath& decompress_path, bool need_decompress, bool use_patch,
       const FilePath& root_path, bool patch_folder, bool update_patch, Delegate* delegate);
  // A task restored from the store: Paused, event code 113.
  Task(std::string version_id, int64_t task_id, const FilePath& decompress_path, bool need_decompress,
       bool use_patch, const FilePath& root_path, bool patch_folder, bool update_patch, Delegate* delegate);
  // A copy for estimates: the same file objects, sizes, flags, paths and ids, all read under the other
  // task's mutex_; Paused. MakeEstimateCopy also replaces the file objects by copies.
  Task(const Task& other);
  Task& operator=(const Task&) = delete;
  ~Task();

  // ---- queries and small operations (any thread) ----
  // The event code; the status and the event code change together (see task_state.h).
  int GetTaskState() const { return state_holder_->GetEventCode(); }
  int CheckOperable() const;
  bool IsIdle() const;
  bool IsActive() const;
  bool IsPausedOrFakeCanceled() const;
  bool IsFakeCanceled() const;
  // An update task that no plan has filled yet (still to be planned, or its only plan failed): stored, it
  // would come back as a task with nothing to do, which a resume would report installed.
  bool HasNoPlan() const { return !has_plan_.load(); }
  // A new task that nothing has started, paused or cancelled yet (event code 107, Downloading).
  bool IsWaitingToStart() const;
  bool UsePatch() const { return use_patch_; }
  int64_t GetDownloadSpeed() const;
  int64_t GetDownloadedSize() const;
  void UpdateTime();
  void SetCheckMd5Mode(const int& mode) { md5_check_mode_ = mode; }
  void SetMd5Checking(bool checking) { md5_checking_ = checking; }
  // Store reader: adds a restored file and its sizes.
  void AddFile(const std::string& url, const FilePtr& file);

  const std::string& GetVersionId() const { return version_id_; }
  int64_t GetTaskId() const { return task_id_; }
  uint64_t GetTotalSize() const;
  uint32_t GetFileCount() const;
  FileMap& GetFiles() { return files_; }
  std::string GetDecompressPath() const { return decompress_path_.ToUtf8(); }
  FilePath GetRootPath() const { return root_path_; }
  bool NeedDecompress() const { return need_decompress_; }
  bool IsPatchFolder() const { return patch_folder_; }
  bool IsUpdatePatch() const { return update_patch_; }
  int64_t GetUpdateTime() const { return update_time_.load(); }
  void SetUpdateTime(int64_t update_time) { update_time_ = update_time; }
  TaskStateHolder& GetStateHolder() { return *state_holder_; }

  // ---- download file list (host thread) ----
  int ParseFiles(const std::string& download_files, const FilePath& download_root);
  // Merges a list with the task's present paths and flags.
  int MergeFiles(const std::string& download_files, const FilePath& download_root);
  // Installs a merge result through the run loop, once no job of the stopped run is at work any more,
  // and moves the task on to Downloading. update_known (when set) gives the known files their new
  // descriptions there, first; the moved files (put elsewhere than before) are no longer finished: the
  // next run puts them in place again.
  void MergeTaskInternal(std::shared_ptr<FileMap> files, int count, int64_t total, int64_t downloaded,
                         std::vector<FilePtr> moved = {}, Continuation update_known = {});
  // Re-targets a Paused or FakeCanceled task and merges a file list (patch_folder false) or a folder
  // list into it: 0, TASK_NOT_OPERABLE in any other state or once a clean cancel was accepted, else the
  // merge's code. Host thread, under the controller's mutex.
  int64_t Override(const std::string& input, const FilePath& decompress_path, const FilePath& download_root,
                   bool need_decompress, bool use_patch, const FilePath& root_path, bool patch_folder);

  // ---- estimates on a live task (host thread; they change nothing) ----
  // The checks of one download file list entry, in their order and with their log lines: 0, or the
  // list's code. key receives the URL without its query; seen tells whether a key came before.
  static int CheckFileEntry(const std::string& url, int32_t file_id, bool negative_size,
                            const std::function<bool(const std::string&)>& seen, std::string& key);
  // sum + size; raises std::overflow_error when that does not fit 64 bits, so that a list whose byte
  // count no int64_t holds is refused instead of wrapping into a negative answer.
  static int64_t AddByteCount(int64_t sum, int64_t size);
  // The bytes a download file list would still fetch: what a known file lacks, the size of a new one;
  // FILE_LIST_INVALID or FILE_URL_REPEATED for a bad list.
  int64_t GetEstimatedDownloadSize(const std::string& files_json) const;
  // The same for a folder patch list; FOLDER_LIST_INVALID for a bad list.
  int64_t GetEstimatedDownloadFolderSize(const std::string& folders_json) const;
  // total_size_ - downloaded_size_.
  int64_t GetRemainingSize() const;
  // A private task to plan an estimate on: a copy of this task (make_shared, so planning can observe
  // its files) holding copies of the file objects, which no other thread sees.
  std::shared_ptr<Task> MakeEstimateCopy() const;

  // ---- folder patch list (host thread) ----
  int ParseFolders(const std::string& download_folders, const FilePath& download_root);
  // Merges a list with the task's present paths and flags.
  int MergeFolders(const std::string& download_folders, const FilePath& download_root);

  // ---- update targets (calling thread; they only read their inputs) ----
  // Validates a version-1 target description: 0, UPDATE_TARGETS_INVALID or FILE_URL_REPEATED. Only the
  // exception path writes the task (event code 203, Canceling).
  int CheckUpdateFiles(const std::string& patch_url_prefix, const std::string& file_url_prefix,
                       const nlohmann::json& target_files);
  // Validates total files and patch info of versions 2 and 3 and, on 0, stores the merged target list
  // under "files" of out_target_files: 0, TOTAL_FILES_INVALID, PATCH_INFO_INVALID or FILE_URL_REPEATED.
  static int CheckUpdateFilesV2(const std::string& file_url_prefix, const std::string& patch_url_prefix,
                                const nlohmann::json& total_files, const nlohmann::json& patch_info,
                                nlohmann::json& out_target_files, int interface_version);

  // ---- update planning (run loop for a registered task; any thread for a task nobody else sees) ----
  // Replaces files_ and the sums by the plan for a validated target description. false when the plan
  // failed: the task is then error-paused with event code 209 (see TaskStateHolder::ToPlanFailed) and
  // keeps its previous map whole.
  bool ParseUpdateFiles(const std::unordered_set<std::string>& base_paths, const nlohmann::json& target_files,
                        const FilePath& download_root, const std::string& patch_url_prefix,
                        const std::string& file_url_prefix, bool skip_target_check,
                        bool mark_present_targets);
  // Whether the target at root_path_ / path is already in place (size, then MD5 unless ".chk").
  bool IsTargetFileExists(const std::string& path, const std::string& md5, int64_t size);

  // ---- download stage (run loop unless said otherwise) ----
  // Starts or restarts the stage (run loop or the controller's thread); always 0.
  int StartDownload();
  void HandleNextFileDownload(bool auto_pop);
  bool AfterDownload(const FilePtr& file);
  // Timer callbacks (timer thread).
  void OnSpeedTick();
  void ReportSpeedMetric();
  // Run loop, asked by each speed tick: whether a job of the task is at work, for the next tick.
  void NoteJobAtWork();
  // Test seam: the period of the speed tick for tasks started afterwards (SPEED_TICK_MS by default).
  static void SetSpeedTickIntervalForTest(int interval_ms);
  // Test seam: the period of the speed-metric report for tasks started afterwards (SPEED_METRIC_MS).
  static void SetSpeedMetricIntervalForTest(int interval_ms);

  // ---- patch stage (next stage after a patch task's downloads) ----
  void StartPatchingProgress();
  void HandleNextFilePatch();
  bool PatchFileWithType(const FilePtr& file);
  void OnMd5Checked(bool ok, const FilePtr& file);

  // ---- unpack stage and completion ----
  void StartUnzipOrMove();
  void HandleNextFileDecompress();
  // Decompressed with event_code (105, or 306 for a folder patch with failed folders), then tells the owner.
  void SetTaskDecompressed(int32_t event_code);
  int Complete();
  int GetDecompressProgress();
  // The progress in hundredths of a percent for these counts; a total of 0 counts as all unpacked.
  static int32_t DecompressProgress(uint64_t decompressed, uint64_t total);
  // The task event code of an error pause for an unpacking failure.
  static int32_t MapDecompressError(DecompressErr error);

  // ---- events and task information (calling thread) ----
  std::string GetTaskInfo() const;
  void UploadEvent(const std::string& name);
  void UploadLeaveDownloadingEvent(int state, int code, const std::string& msg, const std::string& task_info);
  void UploadLeaveDecompressingEvent(int state, int code, const std::string& msg,
                                     const std::string& task_info);
  void UploadPatchFailedEvent(int code, const std::string& msg, int id);

  // ---- pause, resume, cancel and error pause ----
  int Pause(Continuation continuation);
  int Resume();
  int Cancel(bool clean, const FilePath& root_path);
  void OnErrorPause(int32_t code, int32_t file_id, const std::string& message, const std::string& remote_ip,
                    Continuation callback);
  // Host thread only, never the run loop or the download thread, with no lock a run-loop job takes.
  void StopAndWait();
  // Taken before a StopAndWait whose caller then drops the task: as after an accepted clean cancel,
  // neither a merge nor a cancel takes the task up again, since its files are released on the run loop.
  void AcceptRemoval() { clean_cancel_accepted_ = true; }
  void PauseDownload(Continuation continuation);
  void PauseDownloadDone(Continuation continuation);
  void ForceCancel(Continuation continuation);

  // ---- QZDL_File::Observer ----
  void OnUpdateDownloadedSize(int64_t bytes) override;
  void OnFileDownloadComplete(FilePtr file) override;
  void OnFileDownloadError(FilePtr file, int error, const std::string& message,
                           const std::string& remote_ip) override;
  void OnRetry(FilePtr file, int retry_times) override;
  void OnDecompressedSize(int64_t bytes) override;
  void OnFileDecompressError(FilePtr file, DecompressErr error, const std::string& message) override;
  void OnFileDecompressComplete(FilePtr file) override;
  void OnFilePatchComplete(FilePtr file) override;
  void OnFilePatchError(FilePtr file, DecompressErr error, const std::string& message) override;

  // The task event code of an error pause for a transfer error; 0 when the error pauses nothing.
  static int32_t MapDownloadError(int error, int32_t zero_speed_seconds);

 private:
  // What a merge re-targets the task to, and the event code it shows once accepted (KEEP_EVENT_CODE for
  // none).
  struct MergeTarget {
    FilePath decompress_path;
    bool need_decompress;
    bool use_patch;
    FilePath root_path;
    bool patch_folder;
    int32_t event_code;
  };
  MergeTarget CurrentMergeTarget() const;
  // A merge reads and checks its whole list for target before it changes the task; on 0 the task has
  // taken target (AcceptMergeTarget) and the merged list.
  int MergeFiles(const std::string& download_files, const FilePath& download_root, const MergeTarget& target);
  int MergeFolders(const std::string& download_folders, const FilePath& download_root,
                   const MergeTarget& target);
  void AcceptMergeTarget(const MergeTarget& target);
  // Posted by MergeTaskInternal: installs the merged files, at once or after the jobs at work.
  void InstallMergedFiles(const std::shared_ptr<FileMap>& files, int64_t downloaded, int64_t total, int count,
                          const std::vector<FilePtr>& moved, const Continuation& update_known);
  // The end of an install that waited for the jobs: the next run may start, and the store is written.
  void EndInstallAfterJobs();
  // A file that was settled (in place, or a folder whose patch failed) is new again.
  static void Unsettle(const FilePtr& file);

  // The copy behind the public copy constructor, made while other_lock holds other.mutex_.
  Task(const Task& other, const MutexLock& other_lock) REQUIRES(other.mutex_);
  // The bytes still needed for an entry under key: what the known file lacks, else entry_size.
  int64_t BytesStillNeeded(const std::string& key, int64_t entry_size) const;

  // Posted jobs of the download stage.
  void FillDownloadQueue();
  // FillDownloadQueue, unless the task has been stopped since stop_epoch.
  void FillDownloadQueueOfRun(uint64_t stop_epoch);
  void HandleFileDownloadComplete(const FilePtr& file);
  void HandleFileRetry(const FilePtr& file);
  // The wake-up handed to the downloader with a file it may refuse; empty when one is already waiting.
  DownloadLimiter::Wake AdmissionWake();
  void OnAdmissionFreed(uint64_t stop_epoch);
  // Runs report (a job's callback into its file) when the job belongs to the task's present run, and
  // answers whether it did. Worker thread.
  bool ReportForRun(uint64_t stop_epoch, const std::function<void()>& report) EXCLUDES(job_reports_mutex_);
  // stop_epoch_ read off the run loop: the run loop writes it only under job_reports_mutex_, which the
  // caller holds, a rule (written under both, read under either) the analysis cannot state.
  uint64_t StopEpochForReport() const REQUIRES(job_reports_mutex_) NO_THREAD_SAFETY_ANALYSIS {
    return stop_epoch_;
  }
  // The stage whose job waits for the worker slot: a wake-up for another stage starts nothing.
  enum class WorkerStage { kNone, kPatch, kUnpack };
  // Starts one job of a stage through the single worker slot; every stage's jobs go through here. When
  // the slot is refused, the loop of the stage then waiting runs once on the run loop after the slot's
  // next release (unless the task was stopped or has left the stage by then), and until it has run every
  // further call answers false without asking the slot: the release starts a waiting stage once, instead
  // of the stage's own reports retrying it while the slot is still taken.
  // While a job of a stopped run is still at work (it may be writing one of this run's files), no job
  // starts: the end of the last such job runs the waiting stage instead of the slot's release.
  bool StartWithWorkerSlot(const std::function<bool()>& start, WorkerStage stage);
  void OnSlotFreed(uint64_t stop_epoch);
  // Runs the loop of the stage that waits for the worker slot.
  void RunWaitingStage();
  // A job of this task has ended and made its report (posted by the slot's release).
  void OnJobEnded();
  // Runs continuation once no job of this task is at work any more: at once, or when the last one ends.
  void RunAfterJobs(Continuation continuation);
  // A downloaded file that needs no job (skipped, finished, or with record_failed_folder a folder whose
  // patch failed) counts as unpacked at once and leaves downloaded_files_: true. Otherwise false.
  bool PassSettledFile(const FilePtr& file, bool record_failed_folder);
  // Posted jobs and steps of the patch stage.
  bool StartMd5Check(const FilePtr& file);
  void HandleFilePatchComplete(const FilePtr& file);
  void HandleFilePatchError(const FilePtr& file, DecompressErr error, const std::string& message);
  // A single-file patch whose patch was fetched whole before a stop needs no transfer again: its resume
  // would start at the patch's end, which the server refuses.
  static bool PatchAlreadyFetched(const FilePtr& file);
  // The continuation of an error pause for a file whose bytes were thrown away: they leave the
  // downloaded count once the pause has finished, and only while the task lives.
  Continuation SubtractFileBytes(uint64_t bytes);
  // Posted jobs and steps of the unpack stage.
  bool StartDecompressJob(const FilePtr& file);
  // A file that a stopped run's job put in place (a move, a folder patch): the next run passes it
  // without a job.
  void SettleStoppedRunFile(const FilePtr& file);
  void HandleFileDecompressComplete(const FilePtr& file);
  // Posted by ParseFiles, ParseFolders and MergeTaskInternal.
  void InstallParsedFiles(const std::shared_ptr<FileMap>& files, int64_t downloaded, int64_t total,
                          int count);
  // Deletes the local files of the files that a merge left out (nothing resumes or unpacks them), except
  // names that a kept file still uses.
  void RemoveDroppedFiles(const FileMap& previous);
  static std::vector<FilePath> LocalPaths(const QZDL_File& file);

  // Jobs of the stop chain.
  void StopDownloadJob(Continuation continuation);
  void ResetDownloadState(Continuation continuation);
  void FinishPause(Continuation continuation);
  void FinishCancel(bool clean, const FilePath& root_path);
  void FinishErrorPause(int32_t code, int32_t file_id, const std::string& message,
                        const std::string& remote_ip, int32_t previous_event_code, Continuation callback);
  void FinishForceCancel(Continuation continuation);
  // The end of a force cancel: the files closed and let go, then the continuation.
  void ReleaseFiles(Continuation continuation);
  // The leave event that a stop sends for the event code the task had (112 or 104; none otherwise); its
  // task information shows shown_event_code as the state.
  void UploadLeaveEventFor(int32_t event_code, int state, int code, const std::string& msg,
                           int32_t shown_event_code);
  // The task information with shown_event_code as its state, or the present event code when empty.
  std::string TaskInfo(std::optional<int32_t> shown_event_code) const;

  // Properties shared by the events.
  int EventVersion() const;
  int PatchMode() const;
  void SendEvent(const std::string& name, const std::string& properties) const;

  // The present run's stop flag; RaiseStop raises it (run loop).
  std::shared_ptr<std::atomic<bool>> RunStopFlag() const EXCLUDES(mutex_);
  void RaiseStop() EXCLUDES(mutex_);

  // Whether the state is one in which the download stage does nothing more.
  bool IsStopping() const;
  static void Post(std::function<void()> job);

  FileMap files_;
  int64_t task_id_ = 0;
  uint64_t total_size_ GUARDED_BY(mutex_) = 0;
  uint64_t downloaded_size_ GUARDED_BY(mutex_) = 0;
  uint64_t decompressed_size_ GUARDED_BY(mutex_) = 0;
  uint32_t file_count_ GUARDED_BY(mutex_) = 0;
  bool need_decompress_ = false;
  bool use_patch_ = false;
  bool patch_folder_ = false;
  bool update_patch_ = false;
  FilePath root_path_;
  FilePath decompress_path_;
  std::string version_id_;
  Delegate* delegate_ = nullptr;
  int32_t error_file_id_ GUARDED_BY(mutex_) = 0;
  std::string remote_ip_ GUARDED_BY(mutex_);
  std::unordered_set<int32_t> failed_folder_ids_ GUARDED_BY(mutex_);
  // The present run's stop flag, handed weakly to its extraction and MD5 jobs. Each run has its own: a
  // stop raises it for good, and the next run starts with a new one, so that a stopped run's job still
  // sees its stop however soon the task is resumed.
  std::shared_ptr<std::atomic<bool>> stop_flag_ GUARDED_BY(mutex_);
  uint64_t last_tick_size_ GUARDED_BY(mutex_) = 0;
  uint64_t last_second_bytes_ GUARDED_BY(mutex_) = 0;
  uint64_t download_speed_ GUARDED_BY(mutex_) = 0;
  Timer speed_timer_;
  Timer metric_timer_;
  int32_t zero_speed_seconds_ GUARDED_BY(mutex_) = 0;
  // The file whose transfer failure started the error pause under way (compared, never used).
  const QZDL_File* error_paused_file_ GUARDED_BY(mutex_) = nullptr;
  // Written on the download thread, read and cleared on the run loop.
  std::atomic<int32_t> retry_delay_ms_{0};
  int32_t md5_check_mode_ = 0;
  std::atomic<int64_t> update_time_{0};
  // Set by the update planning while it hashes a target; read by the speed tick.
  std::atomic<bool> md5_checking_{false};
  // Whether a job of the task was at work when the run loop last looked (NoteJobAtWork); read by the
  // speed tick, which sees no stall while one works.
  std::atomic<bool> job_at_work_{false};
  // Set once a cancel that deletes the folder has answered 0: from then on the task only waits for its
  // owner to drop it, so neither a merge nor another cancel may take it up again (host threads).
  std::atomic<bool> clean_cancel_accepted_{false};
  // A merge's files are not installed yet (they wait for a stopped run's jobs): the task's map is the
  // previous one until then, so no other merge may read it (host threads; cleared on the run loop).
  std::atomic<bool> merge_installing_{false};
  // The last plan of this update task failed (209): there is no plan to resume, only a new request of the
  // same version (which plans again) or a cancel.
  std::atomic<bool> plan_failed_{false};
  // False for a new update task until a plan has filled it; a failed re-plan keeps the earlier plan.
  std::atomic<bool> has_plan_{true};
  // Guards the size, speed and error fields above and the replacement of files_.
  mutable Mutex mutex_;
  // The message run loop, which alone touches the members it guards (checked in debug builds).
  [[no_unique_address]] SequenceChecker run_loop_sequence_;
  DownloadQueue download_queue_ GUARDED_BY(run_loop_sequence_);
  // Counts the stops, so that a wake-up for the worker slot or the downloader's admissions asked for
  // before a stop starts nothing, and a job of a stopped run counts nothing. Written on the run loop
  // under job_reports_mutex_, read there without it.
  uint64_t stop_epoch_ GUARDED_BY(run_loop_sequence_) = 0;
  // Held while a job's report is delivered, so that a stop's reset comes wholly before or after it.
  Mutex job_reports_mutex_ ACQUIRED_BEFORE(mutex_);
  // A refusal of the downloader's admission limit waits for a give-back.
  bool admission_wake_pending_ GUARDED_BY(run_loop_sequence_) = false;
  WorkerStage worker_stage_ GUARDED_BY(run_loop_sequence_) = WorkerStage::kNone;
  // A wake-up for the worker slot is on its way; it counts only while slot_wake_epoch_ is stop_epoch_.
  bool slot_wake_pending_ GUARDED_BY(run_loop_sequence_) = false;
  uint64_t slot_wake_epoch_ GUARDED_BY(run_loop_sequence_) = 0;
  // Jobs of this task admitted and not yet ended, and how many of them a stop left running (every job
  // at work when a stop resets the run; none starts while any is left).
  uint32_t jobs_in_flight_ GUARDED_BY(run_loop_sequence_) = 0;
  uint32_t stopped_run_jobs_ GUARDED_BY(run_loop_sequence_) = 0;
  // The stage was held back because a stopped run's job was still at work.
  bool stage_waits_for_jobs_ GUARDED_BY(run_loop_sequence_) = false;
  // A merge's files wait for the stopped run's jobs to end; the next run's download stage waits with them.
  bool install_waits_for_jobs_ GUARDED_BY(run_loop_sequence_) = false;
  // What waits for the end of every job at work: the rest of a stop that removes what a job may still
  // read or write (a clean cancel's folder removal, a force cancel).
  Continuation after_jobs_ GUARDED_BY(run_loop_sequence_);
  FileSet downloading_files_ GUARDED_BY(run_loop_sequence_);
  FileSet downloaded_files_ GUARDED_BY(run_loop_sequence_);
  FileSet processing_files_ GUARDED_BY(run_loop_sequence_);
  FileSet patched_files_ GUARDED_BY(run_loop_sequence_);
  // The status and the event code.
  std::unique_ptr<TaskStateHolder> state_holder_;
};

}  // namespace QZDL
