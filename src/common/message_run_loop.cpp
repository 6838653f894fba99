// The message run loop and the process-wide loop pointer.

#include "common/message_run_loop.h"

#include <exception>
#include <utility>

#include "common/logger.h"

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

void MessageRunLoop::Quit() { quit_ = true; }

void MessageRunLoop::Run() {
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

// Holds the process-wide loop; at exit stops it (queued jobs run first) and deletes it.
struct RunLoopHolder {
  std::unique_ptr<MessageRunLoop> loop;
  ~RunLoopHolder() { DestroyMessageRunLoop(); }
  void DestroyMessageRunLoop() {
    if (loop) {
      loop->Stop(false);
      loop.reset();
    }
  }
};

}  // namespace

std::unique_ptr<MessageRunLoop>& GetMessageRunLoop() {
  static RunLoopHolder holder;
  return holder.loop;
}

void StartMessageRunLoop(std::unique_ptr<MessageRunLoop>& loop) {
  if (!loop) loop = std::make_unique<MessageRunLoop>();
  loop->Start();
}

void PostToMessageRunLoop(std::unique_ptr<MessageRunLoop>& loop, std::function<void()> job, bool urgent) {
  if (loop) loop->PostTask(std::move(job), urgent);
}

void StopMessageRunLoop(std::unique_ptr<MessageRunLoop>& loop) {
  if (loop) {
    loop->Stop(false);
    loop.reset();
  }
}

}  // namespace QZDL
