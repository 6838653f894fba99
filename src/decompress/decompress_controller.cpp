#include "decompress/decompress_controller.h"

#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "common/logger.h"
#include "common/mutex.h"
#include "common/thread_pool.h"
#include "platform/platform.h"

namespace QZDL {

namespace {

// Guards decompressing_count_ and the release waiters; never held while a callback runs.
Mutex decompressing_mutex_;
// Admitted jobs that have not yet ended (0 or 1).
int decompressing_count_ GUARDED_BY(decompressing_mutex_) = 0;
// Called once each when the admitted job leaves the count; made by the first waiter and handed to the
// job that ends, so no list is left to destroy while the pool (another source file) may still end a job
// during the unload.
std::vector<std::function<void()>>* release_waiters_ GUARDED_BY(decompressing_mutex_) = nullptr;
// The stop flags of the admitted jobs that have one, for the unload; a flag whose owner is gone is
// dropped at the next admission. Only the run loop (admitting) and the unload touch it, never a job, so
// it outlives every use although the pool may still end a job after it is gone.
std::vector<std::weak_ptr<std::atomic<bool>>> admitted_stop_flags_ GUARDED_BY(decompressing_mutex_);
// Set by StopAllJobs: every job admitted afterwards starts stopped.
bool stopping_all_jobs_ GUARDED_BY(decompressing_mutex_) = false;

bool SameFlag(const std::weak_ptr<std::atomic<bool>>& a, const std::weak_ptr<std::atomic<bool>>& b) {
  return !a.owner_before(b) && !b.owner_before(a);
}

// Keeps an admitted job's stop flag, raised at once during the unload.
void WatchStopFlag(const std::weak_ptr<std::atomic<bool>>& stop_flag) REQUIRES(decompressing_mutex_) {
  std::shared_ptr<std::atomic<bool>> flag = stop_flag.lock();
  if (!flag) return;
  if (stopping_all_jobs_) flag->store(true);
  std::erase_if(admitted_stop_flags_, [&](const std::weak_ptr<std::atomic<bool>>& kept) {
    return kept.expired() || SameFlag(kept, stop_flag);
  });
  admitted_stop_flags_.push_back(stop_flag);
}

}  // namespace

DecompressErr ConvertErrorCode(int error_code) {
  QZLOG_ERROR("Decompress files write failed with: {}", error_code);
  return platform::IsDiskFullError(error_code) ? DISK_FULL : WRITE_FILE_FAILED;
}

void DecompressController::JobScope::End() {
  if (ended_) return;
  ended_ = true;
  MutexLock lock(decompressing_mutex_);
  --decompressing_count_;
  waiters_.reset(release_waiters_);
  release_waiters_ = nullptr;
}

DecompressController::JobScope::~JobScope() {
  End();
  if (!waiters_) return;
  for (std::function<void()>& wake : *waiters_) wake();
}

void DecompressController::CallAfterRelease(std::function<void()> wake) {
  {
    MutexLock lock(decompressing_mutex_);
    if (decompressing_count_ >= DEFAULT_POOL_SIZE) {
      if (release_waiters_ == nullptr) release_waiters_ = new std::vector<std::function<void()>>();
      release_waiters_->push_back(std::move(wake));
      return;
    }
  }
  wake();
}

void DecompressController::StopAllJobs() {
  MutexLock lock(decompressing_mutex_);
  stopping_all_jobs_ = true;
  for (const std::weak_ptr<std::atomic<bool>>& kept : admitted_stop_flags_) {
    if (std::shared_ptr<std::atomic<bool>> flag = kept.lock()) flag->store(true);
  }
  admitted_stop_flags_.clear();
}

bool DecompressController::IsStopped(const std::weak_ptr<std::atomic<bool>>& stop_flag) {
  std::shared_ptr<std::atomic<bool>> flag = stop_flag.lock();
  return !flag || flag->load();
}

bool DecompressController::Admit(const std::function<void()>& log_refusal,
                                 const std::function<void()>& start_and_queue,
                                 const std::weak_ptr<std::atomic<bool>>& stop_flag) {
  MutexLock lock(decompressing_mutex_);
  if (decompressing_count_ >= DEFAULT_POOL_SIZE) {
    log_refusal();
    return false;
  }
  ++decompressing_count_;
  try {
    // Nobody reads the job's future: the job reports through its callbacks.
    start_and_queue();
    WatchStopFlag(stop_flag);
    return true;
  } catch (const std::exception& e) {
    // The job will never run (the pool stops while the library unloads, or copying the arguments
    // failed), so it must not stay counted.
    --decompressing_count_;
    QZLOG_ERROR("Can not queue decompress job: {}", e.what());
    return false;
  }
}

bool DecompressController::Extract(const FilePath& zip_file, const FilePath& dest_folder, bool without_path,
                                   DecompressCallback callback, UnzipProgressCallback progress,
                                   std::weak_ptr<std::atomic<bool>> stop_flag) {
  const std::weak_ptr<std::atomic<bool>> watched = stop_flag;
  return Admit([] { QZLOG_ERROR(REFUSED_ERROR); },
               [&] {
                 ExtractAll(zip_file, dest_folder, without_path, std::move(callback), std::move(progress),
                            std::move(stop_flag));
               },
               watched);
}

void DecompressController::ExtractAll(const FilePath& zip_file, const FilePath& dest_folder,
                                      bool without_path, DecompressCallback callback,
                                      UnzipProgressCallback progress,
                                      std::weak_ptr<std::atomic<bool>> stop_flag) {
  decompress_pool_->enqueue(ExtractAllJob{FilePath(zip_file), FilePath(dest_folder), without_path,
                                          std::move(callback), std::move(progress), std::move(stop_flag)});
}

bool DecompressController::OnlyMove(const FilePath& source, const FilePath& destination,
                                    DecompressCallback callback, const std::string& md5, bool is_move) {
  return Admit([] { QZLOG_INFO(REFUSED_WAITING); },
               [&] {
                 decompress_pool_->enqueue(
                     OnlyMoveJob{FilePath(source), FilePath(destination), std::move(callback), md5, is_move});
               });
}

bool DecompressController::MD5Check(const FilePath& file, const std::string& md5,
                                    std::weak_ptr<std::atomic<bool>> stop_flag, Md5CheckCallback callback) {
  const std::weak_ptr<std::atomic<bool>> watched = stop_flag;
  return Admit([] { QZLOG_INFO(REFUSED_WAITING); },
               [&] {
                 QZLOG_INFO("Start MD5 check in decompress thread {}, {}.", file.ToUtf8(), md5);
                 decompress_pool_->enqueue(
                     MD5CheckJob{FilePath(file), md5, std::move(stop_flag), std::move(callback)});
               },
               watched);
}

}  // namespace QZDL
