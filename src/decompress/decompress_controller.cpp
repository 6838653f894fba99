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

bool DecompressController::IsStopped(const std::weak_ptr<std::atomic<bool>>& stop_flag) {
  std::shared_ptr<std::atomic<bool>> flag = stop_flag.lock();
  return !flag || flag->load();
}

bool DecompressController::Admit(const std::function<void()>& log_refusal,
                                 const std::function<void()>& start_and_queue) {
  MutexLock lock(decompressing_mutex_);
  if (decompressing_count_ >= DEFAULT_POOL_SIZE) {
    log_refusal();
    return false;
  }
  ++decompressing_count_;
  try {
    // Nobody reads the job's future: the job reports through its callbacks.
    start_and_queue();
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
  return Admit([] { QZLOG_ERROR(REFUSED_ERROR); },
               [&] {
                 ExtractAll(zip_file, dest_folder, without_path, std::move(callback), std::move(progress),
                            std::move(stop_flag));
               });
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
  return Admit([] { QZLOG_INFO(REFUSED_WAITING); },
               [&] {
                 QZLOG_INFO("Start MD5 check in decompress thread {}, {}.", file.ToUtf8(), md5);
                 decompress_pool_->enqueue(
                     MD5CheckJob{FilePath(file), md5, std::move(stop_flag), std::move(callback)});
               });
}

}  // namespace QZDL
