#pragma once
// Admission limit of the downloader: many small files may run side by side, large files at most two at
// a time, never more than LIMITER_MAX_COUNT. Called on the run loop and on the download thread; each
// admission belongs to one file and is given back exactly once.

#include <cstdint>
#include <functional>
#include <unordered_map>
#include <vector>

#include "common/mutex.h"

namespace QZDL {

class QZDL_File;

inline constexpr int64_t LIMITER_MAX_SIZE = 0x200000;
inline constexpr int32_t LIMITER_MAX_COUNT = 20;
inline constexpr int32_t LIMITER_MIN_COUNT = 2;

class DownloadLimiter {
 public:
  // Called once, after an admission has been given back, on the thread that gave it back; only posts.
  using Wake = std::function<void()>;

  // True when the file now holds an admission for size bytes (also when it already held one); false
  // and nothing changed when refused. A refused caller's wake (when not empty) is kept until the next
  // give-back, so that a task whose files are all refused by other tasks' admissions is tried again.
  bool TryAcquire(const QZDL_File* file, int64_t size, Wake wake = {}) EXCLUDES(mutex_);
  // Gives back the file's admission with the size it was taken for; nothing when it holds none.
  void Release(const QZDL_File* file) EXCLUDES(mutex_);

  int64_t GetTotalSize() const;
  int32_t GetCount() const;

 private:
  int64_t total_size_ GUARDED_BY(mutex_) = 0;
  int32_t count_ GUARDED_BY(mutex_) = 0;
  // Guards total_size_, count_, admitted_ and waiters_; never held while a waiter is called.
  mutable Mutex mutex_;
  const int64_t max_size_ = LIMITER_MAX_SIZE;
  const int32_t max_count_ = LIMITER_MAX_COUNT;
  const int32_t min_count_ = LIMITER_MIN_COUNT;
  // The files holding an admission and the size each took, so a give-back happens once and with the
  // size that was counted.
  std::unordered_map<const QZDL_File*, int64_t> admitted_ GUARDED_BY(mutex_);
  std::vector<Wake> waiters_ GUARDED_BY(mutex_);
};

}  // namespace QZDL
