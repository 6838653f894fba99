#include "download/download_limiter.h"

#include <utility>

namespace QZDL {

bool DownloadLimiter::TryAcquire(const QZDL_File* file, int64_t size, Wake wake) {
  MutexLock lock(mutex_);
  if (admitted_.count(file) != 0) return true;
  // The first two files always start; further ones only while small and the running ones total little.
  if (count_ >= max_count_ || (count_ >= min_count_ && (size >= max_size_ || total_size_ >= max_size_))) {
    // Kept under the same lock as the refusal, so a give-back between the two cannot be missed.
    if (wake) waiters_.push_back(std::move(wake));
    return false;
  }
  total_size_ += size;
  count_ += 1;
  admitted_.emplace(file, size);
  return true;
}

void DownloadLimiter::Release(const QZDL_File* file) {
  std::vector<Wake> waiters;
  {
    MutexLock lock(mutex_);
    auto it = admitted_.find(file);
    if (it == admitted_.end()) return;
    total_size_ -= it->second;
    count_ -= 1;
    admitted_.erase(it);
    waiters.swap(waiters_);
  }
  for (Wake& wake : waiters) wake();
}

int64_t DownloadLimiter::GetTotalSize() const {
  MutexLock lock(mutex_);
  return total_size_;
}

int32_t DownloadLimiter::GetCount() const {
  MutexLock lock(mutex_);
  return count_;
}

}  // namespace QZDL
