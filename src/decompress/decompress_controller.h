#pragma once
// The gate between the tasks and the one worker thread: admits at most DEFAULT_POOL_SIZE unpacking,
// patching, moving or MD5 job at a time and queues it on the decompress pool. Entry functions are called
// on the message run loop; the jobs and every callback they make run on the worker thread. It has no
// object: its only state is the admission counter and its mutex (file scope in the source).

#include <zip.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "common/utils.h"
#include "decompress/decompress_error.h"

namespace QZDL {

// Completion of an extraction, move or patch: kind, whether the receiver deletes the downloaded source,
// and a UTF-8 message (empty on success).
using DecompressCallback = std::function<void(DecompressErr, bool, const std::string&)>;
// Archive bytes that one extracted chunk stands for.
using UnzipProgressCallback = std::function<void(uint32_t)>;
// Fraction (0 to 1) of a folder patch copied into place.
using PatchProgressCallback = std::function<void(float)>;
// Completion of an MD5 check: whether the digest matched (a stopped check counts as a match).
using Md5CheckCallback = std::function<void(bool)>;

// Logs the system error of a failed file creation or write and maps it: a full volume to DISK_FULL,
// anything else to WRITE_FILE_FAILED.
DecompressErr ConvertErrorCode(int error_code);

class DecompressController {
 public:
  // The most jobs admitted at once; the decompress pool has as many workers.
  static constexpr int DEFAULT_POOL_SIZE = 1;

  // Each entry function admits its job and returns true (exactly one completion report follows, except
  // for an extraction stopped through its flag), or refuses, logs, and returns false without ever calling
  // the callbacks. The stop flag counts as set when it holds true or its owner is gone.
  static bool Extract(const FilePath& zip_file, const FilePath& dest_folder, bool without_path,
                      DecompressCallback callback, UnzipProgressCallback progress,
                      std::weak_ptr<std::atomic<bool>> stop_flag);
  static bool OnlyMove(const FilePath& source, const FilePath& destination, DecompressCallback callback,
                       const std::string& md5, bool is_move);
  static bool PatchFile(const FilePath& old_file, const FilePath& patch_file, const FilePath& new_file,
                        DecompressCallback callback);
  static bool PatchFolder(const FilePath& old_folder, const FilePath& patch_file, const FilePath& temp_folder,
                          DecompressCallback callback, PatchProgressCallback progress);
  static bool MD5Check(const FilePath& file, const std::string& md5,
                       std::weak_ptr<std::atomic<bool>> stop_flag, Md5CheckCallback callback);

  // Unload: raises the stop flag of every admitted extraction and MD5 check, and of every such job
  // admitted from now on, so that the worker pool's end waits for each only until its next chunk. Jobs
  // without a flag (moves, patches) run to their end. Any thread; called once the library unloads.
  static void StopAllJobs();

  // Calls wake once the slot is free: at once on this thread when no job is admitted, else on the worker
  // thread once the admitted job has left the count and made its report, so that whatever the report
  // posted comes before what wake posts. Meant for a caller whose entry function was just refused, or
  // that waits for the end of the job it just started; wake should only post. Run loop (where jobs are
  // admitted, so the slot cannot be taken again between a refusal and this call).
  static void CallAfterRelease(std::function<void()> wake);

  // Extracts the entry of the open archive at index into dest_folder (worker thread). A stop seen before
  // a chunk leaves the partly written file and returns nullopt: the extraction ends there, unreported.
  static std::optional<DecompressErr> ExtractCurrentFile(zip_t* archive, zip_uint64_t index,
                                                         const FilePath& dest_folder, bool without_path,
                                                         const UnzipProgressCallback& progress,
                                                         const std::weak_ptr<std::atomic<bool>>& stop_flag);

 private:
  // What a job hands to its completion callback once it has left the admission count.
  struct Report {
    DecompressErr kind = DECOMPRESS_OK;
    bool remove_source = false;
    std::string message;
  };

  // Job records: copies of the entry functions' arguments, run once on the worker thread.
  struct ExtractAllJob {
    FilePath zip_file;
    FilePath dest_folder;
    bool without_path = false;
    DecompressCallback callback;
    UnzipProgressCallback progress;
    std::weak_ptr<std::atomic<bool>> stop_flag;
    bool operator()() const;
  };
  struct OnlyMoveJob {
    FilePath source;
    FilePath destination;
    DecompressCallback callback;
    std::string md5;
    bool is_move = true;
    bool operator()() const;
    // The phases of the job, in their order; each that ends the job sets report.
    bool Run(Report& report) const;
    bool MakeParentFolder(Report& report) const;
    // The job's result when it ends here (report set); nullopt when the move or copy failed at the
    // system (ec) and ReportPlacementFailure classifies it.
    std::optional<bool> MoveIntoPlace(Report& report, std::error_code& ec) const;
    std::optional<bool> CopyIntoPlace(Report& report, std::error_code& ec) const;
    bool AcceptSameDestination(Report& report) const;
    void ReportPlacementFailure(Report& report, const std::error_code& ec) const;
  };
  struct PatchFileJob {
    FilePath old_file;
    FilePath patch_file;
    FilePath new_file;
    DecompressCallback callback;
    void operator()() const;
  };
  struct PatchFolderJob {
    FilePath old_folder;
    FilePath patch_file;
    FilePath temp_folder;
    DecompressCallback callback;
    PatchProgressCallback progress;
    void operator()() const;
    // The phases of the job, in their order; each that ends the job sets report.
    bool PrepareTempFolder(Report& report) const;
    void PatchAndCopy(Report& report) const;
    bool PatchIntoTempFolder(Report& report) const;
    void CopyOverOldFolder(Report& report) const;
  };
  struct MD5CheckJob {
    FilePath file;
    std::string md5;
    std::weak_ptr<std::atomic<bool>> stop_flag;
    Md5CheckCallback callback;
    bool operator()() const;
  };

  // Leaves the admission count exactly once: at End(), or at destruction when a job is ended by an
  // exception none of its handlers took, so that later jobs are still admitted. The waiters of the
  // release are called at destruction, after the job's report.
  class JobScope {
   public:
    JobScope() = default;
    ~JobScope();
    JobScope(const JobScope&) = delete;
    JobScope& operator=(const JobScope&) = delete;
    void End();

   private:
    bool ended_ = false;
    std::unique_ptr<std::vector<std::function<void()>>> waiters_;
  };

  // Refusal logs of the entry functions (each names its own level).
  static constexpr const char* REFUSED_WAITING =
      "decompressing_count_ >= DEFAULT_POOL_SIZE, waiting next loop";
  static constexpr const char* REFUSED_ERROR = "Error!!! : decompressing_count_ >= DEFAULT_POOL_SIZE";

  // Admission: under the admission mutex, refuses with log_refusal while a job is admitted, else counts
  // the job and runs start_and_queue (start log, copies, enqueue), and keeps the job's stop flag (if it
  // has one) for StopAllJobs. False when refused.
  static bool Admit(const std::function<void()>& log_refusal, const std::function<void()>& start_and_queue,
                    const std::weak_ptr<std::atomic<bool>>& stop_flag = {});
  // Copies the arguments into a job and queues it; called by Extract with the admission mutex held.
  static void ExtractAll(const FilePath& zip_file, const FilePath& dest_folder, bool without_path,
                         DecompressCallback callback, UnzipProgressCallback progress,
                         std::weak_ptr<std::atomic<bool>> stop_flag);
  static bool IsStopped(const std::weak_ptr<std::atomic<bool>>& stop_flag);
};

}  // namespace QZDL
