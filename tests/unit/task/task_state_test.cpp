#include "task/task_state.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/message_run_loop.h"
#include "http/test_process.h"

namespace QZDL {
namespace {

struct Operation {
  const char* name;
  // A plain function pointer is enough, because the lambdas in the table capture nothing.
  int (*run)(TaskStateHolder&, EventChange);
  TaskStatus target;
  int refusal;
};

const std::vector<Operation>& Operations() {
  // ToFakeCanceled and ForceToCanceling are left out because they succeed from every state and
  // have no refusal to check.
  static const std::vector<Operation> operations = {
      {"ToPausing", [](TaskStateHolder& h, EventChange e) { return h.ToPausing(e); }, TASK_STATUS_PAUSING,
       -200},
      {"ToPaused", [](TaskStateHolder& h, EventChange e) { return h.ToPaused(e); }, TASK_STATUS_PAUSED, -200},
      {"ToResuming", [](TaskStateHolder& h, EventChange e) { return h.ToResuming(e); }, TASK_STATUS_RESUMING,
       -201},
      {"ToDownloading", [](TaskStateHolder& h, EventChange e) { return h.ToDownloading(e); },
       TASK_STATUS_DOWNLOADING, 1},
      {"ToDecompressing", [](TaskStateHolder& h, EventChange e) { return h.ToDecompressing(e); },
       TASK_STATUS_DECOMPRESSING, -202},
      {"ToDecompressed", [](TaskStateHolder& h, EventChange e) { return h.ToDecompressed(e); },
       TASK_STATUS_DECOMPRESSED, -202},
      {"ToCompleting", [](TaskStateHolder& h, EventChange e) { return h.ToCompleting(e); },
       TASK_STATUS_COMPLETING, -203},
      {"ToCanceling", [](TaskStateHolder& h, EventChange e) { return h.ToCanceling(e); },
       TASK_STATUS_CANCELING, -207},
      {"ToDone", [](TaskStateHolder& h, EventChange e) { return h.ToDone(e); }, TASK_STATUS_DONE, -203},
  };
  return operations;
}

// The state machine: current state -> the targets it accepts.
const std::map<TaskStatus, std::set<TaskStatus>>& Accepts() {
  // No state accepts itself, and a resuming task can be neither paused nor cancelled until it has
  // moved on. FAKE_CANCELED appears only as a source, since no checked operation leads to it. DONE
  // accepts nothing and is final.
  static const std::map<TaskStatus, std::set<TaskStatus>> accepts = {
      {TASK_STATUS_PAUSING, {TASK_STATUS_PAUSED}},
      {TASK_STATUS_PAUSED, {TASK_STATUS_RESUMING, TASK_STATUS_CANCELING}},
      {TASK_STATUS_RESUMING, {TASK_STATUS_DOWNLOADING, TASK_STATUS_DECOMPRESSING}},
      {TASK_STATUS_DOWNLOADING, {TASK_STATUS_PAUSING, TASK_STATUS_DECOMPRESSING, TASK_STATUS_CANCELING}},
      {TASK_STATUS_DECOMPRESSING, {TASK_STATUS_PAUSING, TASK_STATUS_DECOMPRESSED, TASK_STATUS_CANCELING}},
      {TASK_STATUS_DECOMPRESSED, {TASK_STATUS_PAUSING, TASK_STATUS_COMPLETING, TASK_STATUS_CANCELING}},
      {TASK_STATUS_COMPLETING, {TASK_STATUS_CANCELING, TASK_STATUS_DONE}},
      {TASK_STATUS_CANCELING, {TASK_STATUS_DONE}},
      {TASK_STATUS_FAKE_CANCELED, {TASK_STATUS_RESUMING, TASK_STATUS_CANCELING}},
      {TASK_STATUS_DONE, {}},
  };
  return accepts;
}

TEST(TaskStateTest, StatesCarryTheirNamesAndCodes) {
  // The order matters: the loop compares each row's index with the status code, from 0 for Pausing
  // to 9 for Done.
  const std::vector<std::pair<TaskStatus, std::string>> expected = {
      {TASK_STATUS_PAUSING, "Pausing"},
      {TASK_STATUS_PAUSED, "Paused"},
      {TASK_STATUS_RESUMING, "Resuming"},
      {TASK_STATUS_DOWNLOADING, "Downloading"},
      {TASK_STATUS_DECOMPRESSING, "Decompressing"},
      {TASK_STATUS_DECOMPRESSED, "Decompressed"},
      {TASK_STATUS_COMPLETING, "Completing"},
      {TASK_STATUS_CANCELING, "Canceling"},
      {TASK_STATUS_FAKE_CANCELED, "FakeCanceled"},
      {TASK_STATUS_DONE, "Done"},
  };
  for (size_t code = 0; code < expected.size(); ++code) {
    SCOPED_TRACE(expected[code].second);
    TaskStateHolder holder(MakeTaskState(expected[code].first));
    EXPECT_EQ(holder.GetStatusCode(), static_cast<int>(code));
    EXPECT_EQ(holder.GetName(), expected[code].second);
  }
}

// Every checked operation from every state: allowed ones answer 0 and move to the target, refused ones
// answer their refusal code and leave the state as it was.
TEST(TaskStateTest, EveryTransitionFollowsTheTable) {
  // Counts the accepted pairs. The rows of the table add up to 1+2+2+3+3+3+2+1+2+0 = 19, so a
  // transition added or lost there shows up even though the loop follows the table.
  int allowed = 0;
  for (const auto& [from, targets] : Accepts()) {
    for (const Operation& operation : Operations()) {
      SCOPED_TRACE(std::string(MakeTaskState(from)->GetName()) + " " + operation.name);
      // A new holder for each of the 10 x 9 pairs, so that an accepted transition does not change
      // the starting state of the next one.
      TaskStateHolder holder(MakeTaskState(from));
      const int result = operation.run(holder, {});
      if (targets.count(operation.target) != 0) {
        ++allowed;
        EXPECT_EQ(result, 0);
        EXPECT_EQ(holder.GetStatusCode(), operation.target);
      } else {
        EXPECT_EQ(result, operation.refusal);
        EXPECT_EQ(holder.GetStatusCode(), from);
      }
    }
  }
  EXPECT_EQ(allowed, 19);  // the transitions the table allows
}

// A failed update plan error-pauses a task that nothing runs (new and not started, Paused, FakeCanceled):
// never left cancelling with nothing to end it.
TEST(TaskStateTest, AFailedPlanErrorPausesATaskThatNothingRuns) {
  const std::set<TaskStatus> from_allowed = {TASK_STATUS_DOWNLOADING, TASK_STATUS_PAUSED,
                                             TASK_STATUS_FAKE_CANCELED};
  for (const auto& entry : Accepts()) {
    const TaskStatus from = entry.first;
    SCOPED_TRACE(MakeTaskState(from)->GetName());
    TaskStateHolder holder(MakeTaskState(from), 107);
    const int result = holder.ToPlanFailed({209});
    if (from_allowed.count(from) != 0) {
      EXPECT_EQ(result, 0);
      EXPECT_EQ(holder.GetStatusCode(), TASK_STATUS_PAUSED);
      EXPECT_EQ(holder.GetEventCode(), 209);
      // The ways out: a cancel, or a new plan (which resumes).
      EXPECT_EQ(holder.ToCanceling(), 0);
    } else {
      EXPECT_EQ(result, -200);
      EXPECT_EQ(holder.GetStatusCode(), from);
      EXPECT_EQ(holder.GetEventCode(), 107);
    }
  }
}

TEST(TaskStateTest, UncheckedTransitionsSucceedFromEveryState) {
  for (const auto& entry : Accepts()) {
    SCOPED_TRACE(MakeTaskState(entry.first)->GetName());
    TaskStateHolder fake(MakeTaskState(entry.first));
    EXPECT_EQ(fake.ToFakeCanceled(), 0);
    EXPECT_EQ(fake.GetStatusCode(), TASK_STATUS_FAKE_CANCELED);
    EXPECT_EQ(fake.GetName(), "FakeCanceled");
    // Needs its own holder, as the first one has already left the state under test.
    TaskStateHolder forced(MakeTaskState(entry.first));
    forced.ForceToCanceling();
    EXPECT_EQ(forced.GetStatusCode(), TASK_STATUS_CANCELING);
  }
}

TEST(TaskStateTest, OrdinaryRoadsRunThrough) {
  TaskStateHolder holder(MakeTaskState(TASK_STATUS_DOWNLOADING));
  EXPECT_EQ(holder.ToPausing(), 0);
  EXPECT_EQ(holder.ToPaused(), 0);
  EXPECT_EQ(holder.ToResuming(), 0);
  EXPECT_EQ(holder.ToDownloading(), 0);
  EXPECT_EQ(holder.ToDecompressing(), 0);
  EXPECT_EQ(holder.ToDecompressed(), 0);
  EXPECT_EQ(holder.ToCompleting(), 0);
  EXPECT_EQ(holder.ToDone(), 0);
  // Done refuses even a cancel, and the refusal leaves the name as it was.
  EXPECT_EQ(holder.ToCanceling(), -207);
  EXPECT_EQ(holder.GetName(), "Done");
}

// The event code moves with the status: an allowed transition sets both, a refused one sets neither, or
// only the event code when the change asks for it; KEEP_EVENT_CODE leaves the event code of an allowed
// one. The previous event code is reported either way.
TEST(TaskStateTest, TheEventCodeChangesWithTheStatus) {
  // The two codes differ, so it can be told whether the event code was written or kept.
  constexpr int32_t BEFORE = 112;
  constexpr int32_t AFTER = 208;
  const EventChange::Refusal refusals[] = {EventChange::Refusal::kChangesNothing,
                                           EventChange::Refusal::kSetsEventCode};
  for (const auto& [from, targets] : Accepts()) {
    for (const Operation& operation : Operations()) {
      for (const EventChange::Refusal refusal : refusals) {
        for (const int32_t code : {AFTER, KEEP_EVENT_CODE}) {
          SCOPED_TRACE(std::string(MakeTaskState(from)->GetName()) + " " + operation.name + " " +
                       std::to_string(code) +
                       (refusal == EventChange::Refusal::kSetsEventCode ? " sets" : ""));
          TaskStateHolder holder(MakeTaskState(from), BEFORE);
          const bool allowed = targets.count(operation.target) != 0;
          const int result = operation.run(holder, {code, refusal});
          EXPECT_EQ(result, allowed ? 0 : operation.refusal);
          const TaskStatePair pair = holder.Get();
          EXPECT_EQ(pair.status, allowed ? operation.target : from);
          // Example: ToPaused from Paused is refused with -200 and the status stays. With code 208
          // the event code then becomes 208 under kSetsEventCode but stays 112 under
          // kChangesNothing. KEEP_EVENT_CODE leaves 112 in every combination.
          const bool sets =
              code != KEEP_EVENT_CODE && (allowed || refusal == EventChange::Refusal::kSetsEventCode);
          EXPECT_EQ(pair.event_code, sets ? AFTER : BEFORE);
          EXPECT_EQ(holder.GetEventCode(), pair.event_code);
          EXPECT_EQ(holder.GetStatusCode(), pair.status);
        }
      }
    }
  }
  for (const auto& entry : Accepts()) {
    SCOPED_TRACE(MakeTaskState(entry.first)->GetName());
    TaskStateHolder pausing(MakeTaskState(entry.first), BEFORE);
    int32_t previous = 0;
    // The result is ignored on purpose: most states refuse this call, and the previous code has to
    // be reported all the same.
    pausing.ToPausing({AFTER}, &previous);
    EXPECT_EQ(previous, BEFORE);
    TaskStateHolder canceling(MakeTaskState(entry.first), BEFORE);
    // Reset so that the value left by the first call cannot satisfy the next check.
    previous = 0;
    canceling.ToCanceling({AFTER}, &previous);
    EXPECT_EQ(previous, BEFORE);
    TaskStateHolder fake(MakeTaskState(entry.first), BEFORE);
    EXPECT_EQ(fake.ToFakeCanceled({113}), 0);
    EXPECT_EQ(fake.Get().event_code, 113);
    TaskStateHolder forced(MakeTaskState(entry.first), BEFORE);
    // Takes no event change, so the code from before stays while the status is forced.
    forced.ForceToCanceling();
    EXPECT_EQ(forced.Get().event_code, BEFORE);
    TaskStateHolder alone(MakeTaskState(entry.first), BEFORE);
    // Returns the code it replaces and leaves the status alone.
    EXPECT_EQ(alone.SetEventCode(AFTER), BEFORE);
    EXPECT_EQ(alone.Get().status, entry.first);
    EXPECT_EQ(alone.Get().event_code, AFTER);
  }
}

// A poll on another thread only ever sees pairs that one transition leaves, while the task runs through
// pause, resume and restart again and again.
TEST(TaskStateTest, APollNeverSeesAPairNoTransitionMakes) {
  TaskStateHolder holder(MakeTaskState(TASK_STATUS_DOWNLOADING), 112);
  const std::set<std::pair<int, int32_t>> made = {{TASK_STATUS_DOWNLOADING, 112},
                                                  {TASK_STATUS_PAUSING, 108},
                                                  {TASK_STATUS_PAUSED, 113},
                                                  {TASK_STATUS_RESUMING, 109},
                                                  {TASK_STATUS_DOWNLOADING, 109}};
  std::atomic<bool> done{false};
  std::thread changer([&] {
    // Each round ends in the pair it began with, so the next round's ToPausing is accepted again.
    for (int round = 0; round < 20000; ++round) {
      holder.ToPausing({108});
      holder.ToPaused({113});
      holder.ToResuming({109});
      holder.ToDownloading();
      holder.SetEventCode(112);
    }
    done = true;
  });
  int polls = 0;
  int unexpected = 0;
  while (!done.load()) {
    // Status and code come from a single call; reading them with two getters would let a
    // transition slip in between.
    const TaskStatePair pair = holder.Get();
    if (made.count({pair.status, pair.event_code}) == 0) ++unexpected;
    ++polls;
  }
  // The thread uses locals of this test by reference, so it must end before they do, and before
  // the final pair is read.
  changer.join();
  EXPECT_EQ(unexpected, 0) << "of " << polls << " polls";
  EXPECT_EQ(holder.Get().status, TASK_STATUS_DOWNLOADING);
  EXPECT_EQ(holder.Get().event_code, 112);
}

// The process exits while a run-loop job still changes a state: the static destructors run before the
// run loop is stopped, and the states the job moves to must still be there.
TEST(DISABLED_TaskStateExitChild, ChangesAStateWhileTheProcessExits) {
  // The test ends its process, so besides the DISABLED_ prefix it needs this variable to run;
  // asking for disabled tests by hand only skips it.
  if (std::getenv("QZDL_STATE_EXIT_CHILD") == nullptr) GTEST_SKIP() << "run by TaskStateTest only";
  // Holder and promise are shared with the job, which still uses them after this thread has gone
  // on to exit.
  auto holder = std::make_shared<TaskStateHolder>(MakeTaskState(TASK_STATUS_DOWNLOADING));
  auto started = std::make_shared<std::promise<void>>();
  PostToMessageRunLoop(
      GetMessageRunLoop(),
      [holder, started] {
        // Signals before the sleep, so that the exit begins during the 300 milliseconds and the
        // two changes below fall into it.
        started->set_value();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        holder->ToCanceling();
        holder->ToFakeCanceled();
      },
      false);
  // Without this wait the process could exit before the job had begun.
  started->get_future().wait();
  // Exit code 3 tells that the job changed the state before the exit began, in which case the run
  // would prove nothing.
  std::exit(holder->GetStatusCode() == TASK_STATUS_DOWNLOADING ? 0 : 3);
}

TEST(TaskStateTest, StateChangesStillWorkWhileTheProcessExits) {
  // Runs this same executable again, as the exit would otherwise end the whole test run. A crash
  // during the child's exit shows up as an exit code other than 0.
  const test::ProcessResult result =
      test::RunProcess({test::SelfExecutable().string(), "--gtest_filter=DISABLED_TaskStateExitChild.*",
                        "--gtest_also_run_disabled_tests"},
                       {{"QZDL_STATE_EXIT_CHILD", "1"}}, std::chrono::seconds(60));
  EXPECT_EQ(result.exit_code, 0) << result.output;
}

}  // namespace
}  // namespace QZDL
