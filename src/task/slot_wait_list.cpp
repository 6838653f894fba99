/*
 * Tries a job once and, if it is refused, registers one wake-up for later.
 */
#include "task/slot_wait_list.h"

#include <utility>

#include "decompress/decompress_controller.h"

namespace QZDL {

bool SlotWaitList::Start(const std::function<bool()>& start, Wake wake) {
  if (start()) return true;
  DecompressController::CallAfterRelease(std::move(wake));
  return false;
}

}  // namespace QZDL
