#include "task/slot_wait_list.h"

#include <atomic>
#include <utility>

namespace QZDL {

// The token of one request: a release when its last holder lets go, if the job was admitted.
class SlotWaitList::Release {
 public:
  explicit Release(std::shared_ptr<State> state) : state_(std::move(state)) {}
  ~Release() {
    if (admitted_.load()) Released(*state_);
  }
  Release(const Release&) = delete;
  Release& operator=(const Release&) = delete;
  void Admit() { admitted_ = true; }

 private:
  std::shared_ptr<State> state_;
  std::atomic<bool> admitted_{false};
};

std::shared_ptr<SlotWaitList::State> SlotWaitList::SharedState() {
  static const std::shared_ptr<State> state = std::make_shared<State>();
  return state;
}

void SlotWaitList::Released(State& state) {
  std::vector<Wake> waiters;
  {
    std::lock_guard<std::mutex> lock(state.mutex);
    ++state.releases;
    waiters.swap(state.waiters);
  }
  for (Wake& wake : waiters) wake();
}

bool SlotWaitList::Start(const std::function<bool(const Token&)>& start, Wake wake) {
  std::shared_ptr<State> state = SharedState();
  uint64_t seen = 0;
  {
    std::lock_guard<std::mutex> lock(state->mutex);
    seen = state->releases;
  }
  // This reference keeps the token alive until it is marked, so a job that ends at once still counts.
  auto release = std::make_shared<Release>(state);
  if (start(release)) {
    release->Admit();
    return true;
  }
  release.reset();
  {
    std::lock_guard<std::mutex> lock(state->mutex);
    if (state->releases == seen) {
      state->waiters.push_back(std::move(wake));
      return false;
    }
  }
  wake();
  return false;
}

}  // namespace QZDL
