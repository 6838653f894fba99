#pragma once
// The one thread on which all task logic runs, one job after another in the order of posting.
// Any thread posts; Start, Stop and destruction are called from other threads than the loop's own.
// Owns its thread and its queue; jobs posted after the quit job are dropped unrun at destruction.

#include <functional>
#include <memory>
#include <thread>

#include "common/sequence_checker.h"
#include "common/task_queue.h"

namespace QZDL {

class MessageRunLoop {
 public:
  MessageRunLoop();
  ~MessageRunLoop();
  MessageRunLoop(const MessageRunLoop&) = delete;
  MessageRunLoop& operator=(const MessageRunLoop&) = delete;

  // Starts the loop thread (stopping a previous one first).
  void Start();
  // Queues a job (at the front when urgent); dropped when the queue is gone.
  void PostTask(std::function<void()> job, bool urgent);
  // Queues the quit job (urgent: before the waiting jobs; else after them) and joins the thread.
  void Stop(bool urgent);

 private:
  // Runs only as a job on the loop thread.
  void Quit();
  // The loop thread's body.
  void Run();

  // The loop thread of the present run (a new one after each Start), checked in debug builds.
  [[no_unique_address]] SequenceChecker loop_sequence_;
  bool quit_ GUARDED_BY(loop_sequence_) = true;
  std::unique_ptr<std::thread> thread_;
  std::unique_ptr<TaskQueue> queue_;
};

// The process-wide loop pointer; empty until StartMessageRunLoop. At exit the loop is stopped
// (queued jobs run first) and deleted.
std::unique_ptr<MessageRunLoop>& GetMessageRunLoop();
// Creates the loop when the pointer is empty, then starts it.
void StartMessageRunLoop(std::unique_ptr<MessageRunLoop>& loop);
// Posts when the loop exists; otherwise the job is released without running.
void PostToMessageRunLoop(std::unique_ptr<MessageRunLoop>& loop, std::function<void()> job, bool urgent);
// Stops the loop (queued jobs run first), destroys it and empties the pointer.
void StopMessageRunLoop(std::unique_ptr<MessageRunLoop>& loop);

}  // namespace QZDL
