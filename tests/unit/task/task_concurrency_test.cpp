// Thread-heavy task tests (also run under ThreadSanitizer): host pauses racing transfer completions,
// error pauses from the download thread while the host pauses, and readers polling all the while.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "http/test_http_server.h"
#include "task/task.h"
#include "task_test_support.h"

namespace QZDL {
namespace {

using test::TaskRun;
using test::WaitUntil;

// Polls the host-side queries of a task from its own thread until stopped.
class Poller {
 public:
  // The answers are thrown away: the point is that these calls overlap with state changes made on
  // other threads.
  explicit Poller(Task* task)
      : thread_([this, task] {
          while (!stop_.load()) {
            task->GetTaskState();
            task->GetTaskInfo();
            task->GetDownloadSpeed();
            task->GetDownloadedSize();
            task->CheckOperable();
            task->IsActive();
            ++polls_;
          }
        }) {}
  // The thread uses the task through a plain pointer until this join returns, so a Poller has to
  // be declared after the TaskRun that holds the task and is then destroyed before it.
  ~Poller() {
    stop_ = true;
    thread_.join();
  }
  int polls() const { return polls_.load(); }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int> polls_{0};
  // Declared last because members are initialised in order of declaration: the thread starts at
  // once and reads both atomics.
  std::thread thread_;
};

TEST(TaskConcurrencyTest, PausesRacingCompletionsLoseNoFile) {
  test::TestHttpServer server;
  constexpr int FILES = 40;
  std::vector<std::string> contents;
  nlohmann::json list = nlohmann::json::array();
  for (int i = 0; i < FILES; ++i) {
    // Sizes run from 20000 to 58883 bytes and each file has its own seed, so a file mixed up with
    // another or cut short does not match.
    contents.push_back(test::MakeContent(20000 + static_cast<size_t>(i) * 997, static_cast<uint32_t>(i)));
    const std::string path = "/f" + std::to_string(i) + ".bin";
    server.AddFile(path, contents.back());
    list.push_back(test::FileEntry(server.Url(path), static_cast<int64_t>(contents.back().size()), i));
  }
  TaskRun run("pause-race");
  // The value -1 means that no hand-over has happened, which the final check must not confuse with
  // 0 mismatches.
  std::atomic<int> wrong{-1};
  run.delegate.on_downloaded = [&] {
    int mismatches = 0;
    for (int i = 0; i < FILES; ++i) {
      const auto& file = run.task->GetFiles().at(server.Url("/f" + std::to_string(i) + ".bin"));
      if (test::ContentOf(*file, run.decompress_path()) != contents[static_cast<size_t>(i)]) ++mismatches;
    }
    // Stored once after the loop, so a reader on another thread does not see a partial count. A
    // later hand-over overwrites the result of an earlier one.
    wrong = mismatches;
  };
  ASSERT_EQ(run.Parse(list), 0);
  Poller poller(run.task.get());
  ASSERT_EQ(run.task->StartDownload(), 0);

  int before = 0;
  for (int round = 0; round < 15; ++round) {
    // The delay cycles through 0, 1, 2 and 3 ms, so the pauses meet the transfers at different
    // points.
    std::this_thread::sleep_for(std::chrono::milliseconds(round % 4));
    // The callback shares ownership of the flag, so it stays valid even if a failed assertion
    // leaves this round before the callback has run.
    auto finished = std::make_shared<std::atomic<bool>>(false);
    const int result = run.task->Pause([finished] { *finished = true; });
    // A refusal is a legal outcome of the race, but its callback must still arrive and the task
    // must still reach the paused status.
    ASSERT_TRUE(result == 0 || result == PAUSE_REFUSED) << result;
    ASSERT_TRUE(WaitUntil([&] { return finished->load(); }));
    ASSERT_TRUE(WaitUntil([&] { return run.task->GetStateHolder().GetStatusCode() == TASK_STATUS_PAUSED; }));
    // Taken while the task is paused and before it resumes, so a higher count later can only come
    // from a hand-over after this point.
    before = run.delegate.downloaded.load();
    ASSERT_EQ(run.task->Resume(), 0);
  }
  // The stage started by the last resume runs to its hand-over with every file whole.
  ASSERT_TRUE(WaitUntil([&] { return run.delegate.downloaded.load() > before; }, std::chrono::seconds(90)))
      << "state " << run.task->GetTaskState();
  ASSERT_TRUE(test::RunOnLoop([] {}));
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(run.delegate.error_pauses.load(), 0);
  EXPECT_GT(poller.polls(), 0);
}

TEST(TaskConcurrencyTest, ErrorPausesFromTheDownloadThreadWhileTheHostPauses) {
  test::TestHttpServer server;
  nlohmann::json list = nlohmann::json::array();
  std::vector<int32_t> forbidden_ids;
  for (int i = 0; i < 24; ++i) {
    const std::string path = "/g" + std::to_string(i) + ".bin";
    test::Fault fault;
    // Files 3, 7, 11, 15, 19 and 23 answer 403; the other 18 are served normally.
    if (i % 4 == 3) {
      fault.status = 403;
      forbidden_ids.push_back(i);
    }
    server.AddFile(path, test::MakeContent(15000, static_cast<uint32_t>(i)), fault);
    list.push_back(test::FileEntry(server.Url(path), 15000, i));
  }
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    TaskRun run("error-race-" + std::to_string(round));
    ASSERT_EQ(run.Parse(list), 0);
    Poller poller(run.task.get());
    ASSERT_EQ(run.task->StartDownload(), 0);
    // The delay grows from 0 to 21 ms over the eight rounds, which shifts the host's pause against
    // the one caused by a 403.
    std::this_thread::sleep_for(std::chrono::milliseconds(round * 3));
    const int result = run.task->Pause(nullptr);
    ASSERT_TRUE(result == 0 || result == PAUSE_REFUSED) << result;
    // No callback was passed to Pause, so the status is polled instead.
    ASSERT_TRUE(WaitUntil([&] { return run.task->GetStateHolder().GetStatusCode() == TASK_STATUS_PAUSED; }));
    // Every stop chain still under way has finished once the force cancel has.
    run.task->StopAndWait();
    const int code = run.task->GetTaskState();
    // Either pause may win the race, so both end states are right.
    EXPECT_TRUE(code == TASK_EVENT_PAUSED || code == TASK_EVENT_FORBIDDEN) << code;
    if (code == TASK_EVENT_FORBIDDEN) {
      // When the error wins, the reported file must be one that the server really refused, not
      // just any file in flight.
      const int32_t file_id = nlohmann::json::parse(run.task->GetTaskInfo())["fileId"];
      EXPECT_NE(std::find(forbidden_ids.begin(), forbidden_ids.end(), file_id), forbidden_ids.end())
          << file_id;
      EXPECT_GE(run.delegate.error_pauses.load(), 1);
    }
  }
}

// A task whose first file is refused because another task's files hold every admission runs as soon
// as those are given back, although none of its own transfers would run its loop again.
TEST(TaskConcurrencyTest, TaskRefusedAdmissionRunsOnceAnotherTaskGivesItsAdmissionsBack) {
  test::TestHttpServer server;
  test::Fault stall;
  // The stall outlasts the 30 second wait below, so the two large files cannot finish by
  // themselves and free their admissions that way.
  stall.stall_ms = 60000;
  stall.stall_after_bytes = 1000;
  const int64_t large = 1500000;
  server.AddFile("/hold1.bin", test::MakeContent(large, 1), stall);
  server.AddFile("/hold2.bin", test::MakeContent(large, 2), stall);
  const std::string small = test::MakeContent(5000, 3);
  server.AddFile("/small.bin", small);

  TaskRun holder("admission-holder");
  ASSERT_EQ(holder.Parse(nlohmann::json::array({test::FileEntry(server.Url("/hold1.bin"), large, 1),
                                                test::FileEntry(server.Url("/hold2.bin"), large, 2)})),
            0);
  ASSERT_EQ(holder.task->StartDownload(), 0);
  // Both large transfers must have reached the server before the second task starts; otherwise the
  // small file could be admitted first.
  ASSERT_TRUE(WaitUntil(
      [&] { return !server.Requests("/hold1.bin").empty() && !server.Requests("/hold2.bin").empty(); }));

  TaskRun waiter("admission-waiter");
  ASSERT_EQ(waiter.Parse(nlohmann::json::array({test::FileEntry(server.Url("/small.bin"), 5000, 3)})), 0);
  ASSERT_EQ(waiter.task->StartDownload(), 0);
  ASSERT_TRUE(test::RunOnLoop([] {}));  // its file has been offered and refused
  EXPECT_TRUE(server.Requests("/small.bin").empty());
  EXPECT_EQ(waiter.delegate.downloaded.load(), 0);

  std::atomic<bool> paused{false};
  // Pausing the first task gives its admissions back. The second task gets no call from the test
  // after this, so it has to be woken by that release.
  ASSERT_EQ(holder.task->Pause([&] { paused = true; }), 0);
  ASSERT_TRUE(WaitUntil([&] { return paused.load(); }));
  EXPECT_TRUE(WaitUntil([&] { return waiter.delegate.decompressed.load() == 1; }, std::chrono::seconds(30)))
      << "state " << waiter.task->GetTaskState();
  ASSERT_TRUE(test::RunOnLoop([] {}));
  EXPECT_EQ(waiter.task->GetTaskState(), TASK_EVENT_DECOMPRESSED);
  // The task has a single file, so the first entry of the map is that file.
  EXPECT_TRUE(test::ContentOf(*waiter.task->GetFiles().begin()->second, waiter.decompress_path()) == small);
  server.ReleaseStalls();
}

// The no-speed watchdog on the timer thread pausing a task while the host pauses and resumes it.
TEST(TaskConcurrencyTest, WatchdogPausesWhileTheHostPauses) {
  test::TestHttpServer server;
  test::Fault stall;
  stall.stall_ms = 60000;
  stall.stall_after_bytes = 1000;
  server.AddFile("/stall.bin", test::MakeContent(100000, 3), stall);
  // The interval is static and so shared by all tasks in the process. It is shortened before the
  // task starts and put back after the last wait.
  Task::SetSpeedTickIntervalForTest(2);
  TaskRun run("watchdog-race");
  ASSERT_EQ(run.Parse(nlohmann::json::array({test::FileEntry(server.Url("/stall.bin"), 100000, 5)})), 0);
  Poller poller(run.task.get());
  ASSERT_EQ(run.task->StartDownload(), 0);
  for (int round = 0; round < 10; ++round) {
    // The results are ignored in this loop, since the watchdog may have paused the task first and
    // either call can then be refused.
    run.task->Pause(nullptr);
    WaitUntil([&] { return run.task->GetStateHolder().GetStatusCode() == TASK_STATUS_PAUSED; });
    run.task->Resume();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // The host has resumed for the last time, so only the watchdog can bring about this state. The
  // outcome is kept in a variable so that the interval is restored and the stalls are released
  // before it is judged.
  const bool paused = WaitUntil([&] { return run.task->GetTaskState() == TASK_EVENT_NO_SPEED; });
  Task::SetSpeedTickIntervalForTest(SPEED_TICK_MS);
  server.ReleaseStalls();
  EXPECT_TRUE(paused) << run.task->GetTaskState();
}

}  // namespace
}  // namespace QZDL
