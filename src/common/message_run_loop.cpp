// The message run loop and the process-wide loop pointer.

#include "common/message_run_loop.h"

#include <exception>
#include <utility>

#include "common/logger.h"
#include "common/mutex.h"

namespace QZDL {

MessageRunLoop::MessageRunLoop() : queue_(std::make_unique<TaskQueue>()) {}

MessageRunLoop::~MessageRunLoop() {
  Stop(false);
  // Jobs posted after the quit job go with the queue, unrun.
  queue_.reset();
  thread_.reset();
}

void MessageRunLoop::Start() {
  if (thread_) Stop(false);
  thread_ = std::make_unique<std::thread>(&MessageRunLoop::Run, this);
}

void MessageRunLoop::PostTask(std::function<void()> job, bool urgent) {
  if (queue_) queue_->Push(std::move(job), urgent);
}

void MessageRunLoop::Stop(bool urgent) {
  PostTask([this] { Quit(); }, urgent);
  if (thread_ && thread_->joinable()) thread_->join();
}

void MessageRunLoop::Quit() {
  loop_sequence_.Check();
  quit_ = true;
}

void MessageRunLoop::Run() {
  // Started anew on another thread than the previous run's, which has ended (Start joins it).
  loop_sequence_.Detach();
  loop_sequence_.Check();
  quit_ = false;
  while (!quit_) {
    std::function<void()> job;
    queue_->Pop(job);
    try {
      job();
    } catch (const std::exception& e) {
      // Jobs handle their own failures; one that does not must not end the loop.
      QZLOG_ERROR("A run loop job failed: {}", e.what());
    } catch (...) {
      QZLOG_ERROR("A run loop job failed with an unknown exception.");
    }
  }
}

namespace {

// Guards the process-wide pointer itself: other threads post while the controller's destructor stops and
// empties it. Never held while a loop is joined, because jobs on the loop post too.
Mutex& LoopPointerMutex() {
  static Mutex mutex;
  return mutex;
}

// Takes the loop out of the pointer, then stops it (queued jobs run first; what they post then is dropped,
// as it would come after the quit job anyway) and deletes it.
void StopAndDelete(std::unique_ptr<MessageRunLoop>& loop) {
  std::unique_ptr<MessageRunLoop> stopping;
  {
    MutexLock lock(LoopPointerMutex());
    stopping = std::move(loop);
  }
  if (stopping) stopping->Stop(false);
}

// Holds the process-wide loop; at exit stops it and deletes it.
struct RunLoopHolder {
  std::unique_ptr<MessageRunLoop> loop;
  ~RunLoopHolder() { StopAndDelete(loop); }
};

}  // namespace

std::unique_ptr<MessageRunLoop>& GetMessageRunLoop() {
  LoopPointerMutex();  // made first, so that it outlives the holder
  static RunLoopHolder holder;
  return holder.loop;
}

void StartMessageRunLoop(std::unique_ptr<MessageRunLoop>& loop) {
  MessageRunLoop* started = nullptr;
  {
    MutexLock lock(LoopPointerMutex());
    if (!loop) loop = std::make_unique<MessageRunLoop>();
    started = loop.get();
  }
  started->Start();
}

void PostToMessageRunLoop(std::unique_ptr<MessageRunLoop>& loop, std::function<void()> job, bool urgent) {
  MutexLock lock(LoopPointerMutex());
  if (loop) loop->PostTask(std::move(job), urgent);
}

void StopMessageRunLoop(std::unique_ptr<MessageRunLoop>& loop) { StopAndDelete(loop); }

}  // namespace QZDL
