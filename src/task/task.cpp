// The task object: constructors, destructor, queries and the file map. The stages live in their own
// sources (task_download.cpp, task_events.cpp, task_stop.cpp, task_files.cpp, task_patch.cpp,
// task_unpack.cpp).

#include "task/task.h"

#include <algorithm>
#include <utility>

#include "common/logger.h"
#include "common/message_run_loop.h"
#include "platform/platform.h"

namespace QZDL {

namespace {

int64_t NowMs() { return platform::WallNowMs(); }

// The current time in milliseconds, moved past the last id handed out so that two tasks made in the same
// millisecond still get different ids.
int64_t NewTaskId() {
  static std::atomic<int64_t> last_id{0};
  const int64_t now = NowMs();
  int64_t previous = last_id.load();
  int64_t id = 0;
  do {
    // With a last id of 1000, a clock at 1000 or set back to 900 gives 1001, so ids keep rising
    // while the process runs. A failed exchange reloads previous with the other thread's id, and
    // the next pass computes from that.
    id = std::max(now, previous + 1);
  } while (!last_id.compare_exchange_weak(previous, id));
  return id;
}

}  // namespace

Task::Task(std::string version_id, const FilePath& decompress_path, bool need_decompress, bool use_patch,
           const FilePath& root_path, bool patch_folder, bool update_patch, Delegate* delegate)
    : task_id_(NewTaskId()),
      need_decompress_(need_decompress),
      use_patch_(use_patch),
      patch_folder_(patch_folder),
      update_patch_(update_patch),
      root_path_(root_path),
      decompress_path_(decompress_path),
      version_id_(std::move(version_id)),
      delegate_(delegate),
      stop_flag_(std::make_shared<std::atomic<bool>>(false)),
      update_time_(NowMs()),
      state_holder_(
          std::make_unique<TaskStateHolder>(MakeTaskState(TASK_STATUS_DOWNLOADING), TASK_EVENT_CREATED)) {
  has_plan_ = !update_patch;
}

// The given id is used as it is and does not advance the counter in NewTaskId. update_time_ stays
// 0 until SetUpdateTime or UpdateTime is called.
Task::Task(std::string version_id, int64_t task_id, const FilePath& decompress_path, bool need_decompress,
           bool use_patch, const FilePath& root_path, bool patch_folder, bool update_patch,
           Delegate* delegate)
    : task_id_(task_id),
      need_decompress_(need_decompress),
      use_patch_(use_patch),
      patch_folder_(patch_folder),
      update_patch_(update_patch),
      root_path_(root_path),
      decompress_path_(decompress_path),
      version_id_(std::move(version_id)),
      delegate_(delegate),
      stop_flag_(std::make_shared<std::atomic<bool>>(false)),
      state_holder_(std::make_unique<TaskStateHolder>(MakeTaskState(TASK_STATUS_PAUSED), TASK_EVENT_PAUSED)) {
}

// Everything is read under the other task's lock: a merge or a planning on the run loop may be
// replacing its file map and sums meanwhile.
Task::Task(const Task& other) : Task(other, MutexLock(other.mutex_)) {}

// The lock is a temporary of the delegating call and lives until this constructor returns, so
// every member is read under it. The map copy shares the file objects with the other task. The
// stop flag is new, so stopping one task does not stop the other, and the queue, stage sets, speed
// fields and update time start at their defaults.
Task::Task(const Task& other, const MutexLock& /*other_lock*/)
    : QZDL_File::Observer(),
      std::enable_shared_from_this<Task>(),
      files_(other.files_),
      task_id_(other.task_id_),
      total_size_(other.total_size_),
      downloaded_size_(other.downloaded_size_),
      decompressed_size_(other.decompressed_size_),
      file_count_(other.file_count_),
      need_decompress_(other.need_decompress_),
      use_patch_(other.use_patch_),
      patch_folder_(other.patch_folder_),
      update_patch_(other.update_patch_),
      root_path_(other.root_path_),
      decompress_path_(other.decompress_path_),
      version_id_(other.version_id_),
      delegate_(other.delegate_),
      stop_flag_(std::make_shared<std::atomic<bool>>(false)),
      state_holder_(std::make_unique<TaskStateHolder>(MakeTaskState(TASK_STATUS_PAUSED), TASK_EVENT_PAUSED)) {
}

// The timers stop first because their callbacks work on this task's members from the timer thread.
// Left to the members' own destructors, state_holder_, declared last, would go first and the
// timers later.
Task::~Task() {
  speed_timer_.Stop(false);
  metric_timer_.Stop(false);
  download_queue_ = DownloadQueue();
  downloading_files_.clear();
  downloaded_files_.clear();
  processing_files_.clear();
  patched_files_.clear();
  files_.clear();
  state_holder_.reset();
  delegate_ = nullptr;
}

// Codes 107 to 111 (created, pausing, resuming, canceling, completed) refuse an operation;
// downloading (112), paused (113) and the error codes, such as 206, give 0.
int Task::CheckOperable() const {
  const int32_t code = state_holder_->GetEventCode();
  return (code >= TASK_EVENT_CREATED && code <= TASK_EVENT_COMPLETED) ? TASK_NOT_OPERABLE : 0;
}

// The exact opposite of the range in CheckOperable, so a task that is downloading (112) also
// counts as idle here.
bool Task::IsIdle() const {
  const int32_t code = state_holder_->GetEventCode();
  return code < TASK_EVENT_CREATED || code > TASK_EVENT_COMPLETED;
}

// Judged by the status, not the event code. A status not listed counts as active, so a task still
// pausing or canceling is active until that has finished.
bool Task::IsActive() const {
  switch (state_holder_->GetStatusCode()) {
    case TASK_STATUS_DONE:
    case TASK_STATUS_FAKE_CANCELED:
    case TASK_STATUS_PAUSED:
    case TASK_STATUS_DECOMPRESSED:
      return false;
    default:
      return true;
  }
}

bool Task::IsPausedOrFakeCanceled() const {
  const int status = state_holder_->GetStatusCode();
  return status == TASK_STATUS_PAUSED || status == TASK_STATUS_FAKE_CANCELED;
}

// Both values come from one Get, so they belong to the same moment; two separate reads could pair
// an old code with a new status.
bool Task::IsWaitingToStart() const {
  const TaskStatePair state = state_holder_->Get();
  return state.event_code == TASK_EVENT_CREATED && state.status == TASK_STATUS_DOWNLOADING;
}

bool Task::IsFakeCanceled() const { return state_holder_->GetStatusCode() == TASK_STATUS_FAKE_CANCELED; }

int64_t Task::GetDownloadSpeed() const {
  // Outside Downloading the caller gets a marker value instead of the last measured speed. The
  // status is read before mutex_ is taken, so a stop in between can still return a speed.
  if (state_holder_->GetStatusCode() != TASK_STATUS_DOWNLOADING) return NOT_DOWNLOADING_SPEED;
  MutexLock lock(mutex_);
  return static_cast<int64_t>(download_speed_);
}

int64_t Task::GetDownloadedSize() const {
  if (state_holder_->GetStatusCode() != TASK_STATUS_DOWNLOADING) return NOT_DOWNLOADING_SIZE;
  MutexLock lock(mutex_);
  return static_cast<int64_t>(downloaded_size_);
}

uint64_t Task::GetTotalSize() const {
  MutexLock lock(mutex_);
  return total_size_;
}

uint32_t Task::GetFileCount() const {
  MutexLock lock(mutex_);
  return file_count_;
}

void Task::UpdateTime() { update_time_ = NowMs(); }

// The task must already be held by a shared_ptr, otherwise weak_from_this is empty and the file
// has no observer. The reference is weak because files_ owns the file, and a strong one back would
// keep both alive. The key drops the query, so the same address with another query finds the same
// entry.
void Task::AddFile(const std::string& url, const FilePtr& file) {
  MutexLock lock(mutex_);
  files_.emplace(GetUrlWithoutQuery(url), file);
  // Patch bytes on disk for a patch, else the downloaded bytes.
  downloaded_size_ += static_cast<uint64_t>(file->GetDownloadedSize());
  total_size_ += static_cast<uint64_t>(file->GetSize());
  file->SetObserver(weak_from_this());
  file_count_ += 1;
}

std::shared_ptr<std::atomic<bool>> Task::RunStopFlag() const {
  MutexLock lock(mutex_);
  return stop_flag_;
}

void Task::RaiseStop() { RunStopFlag()->store(true); }

// Paused counts as stopping too, so a job posted before the pause and run after it can still tell
// that it has nothing to do.
bool Task::IsStopping() const {
  const int status = state_holder_->GetStatusCode();
  return status == TASK_STATUS_CANCELING || status == TASK_STATUS_PAUSING || status == TASK_STATUS_PAUSED;
}

// The job may run after the caller has returned, so it must keep what it uses alive itself or
// check that it still exists.
void Task::Post(std::function<void()> job) {
  PostToMessageRunLoop(GetMessageRunLoop(), std::move(job), false);
}

}  // namespace QZDL
