#pragma once
// Asks the single worker slot for a job on behalf of a stage that waits when it is refused: the refused
// stage is woken once by the slot's next release (the end of whichever job holds it), never by polling.
// Run loop, where every job is admitted.

#include <functional>

namespace QZDL {

class SlotWaitList {
 public:
  // Called once, on the worker thread that frees the slot or on the caller's; it should only post.
  using Wake = std::function<void()>;

  // Runs start, which asks a DecompressController entry function and answers whether its job was
  // admitted. When it was not, wake is called after the slot's next release, or at once when the slot
  // has been freed since the refusal, so no release is missed. Returns start's answer.
  static bool Start(const std::function<bool()>& start, Wake wake);
};

}  // namespace QZDL
