#pragma once
// Wakes tasks whose unpacking job the single worker slot refused, once a job has left the slot. An
// admitted job's callbacks hold a token; the worker drops the job, and with it the token, only after the
// job has run and left the slot, reported or not (a stopped extraction reports nothing), and that marks
// a release. Any thread; the list's mutex is never held while a waiter is called.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace QZDL {

class SlotWaitList {
 public:
  // Called once, on the thread that frees the slot or on the caller's; it should only post.
  using Wake = std::function<void()>;
  // Tied into every callback of the job, so that it lives as long as the job does.
  using Token = std::shared_ptr<const void>;

  // Asks for the slot: start gets a token and answers whether its job was admitted. When it was not,
  // wake is called after the next release, or at once when a release has happened since this call began,
  // so a release between the refusal and the registration is never missed. Returns start's answer.
  static bool Start(const std::function<bool(const Token&)>& start, Wake wake);

 private:
  struct State {
    std::mutex mutex;  // guards releases and waiters
    uint64_t releases = 0;
    std::vector<Wake> waiters;
  };
  class Release;

  // The state lives as long as any token: jobs that end while the library unloads still find it.
  static std::shared_ptr<State> SharedState();
  static void Released(State& state);
};

}  // namespace QZDL
