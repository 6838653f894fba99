// The task object: constructors, queries, the file map, the speed tick and the error mapping.

#include "task/task.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "http/test_http_server.h"
#include "task_test_support.h"

namespace QZDL {
namespace {

std::shared_ptr<Task> NewTask(Task::Delegate* delegate = nullptr) {
  return std::make_shared<Task>("v_file", FilePath("/tmp/qzdl-out"), true, false, FilePath("/tmp/qzdl-root"),
                                false, false, delegate);
}

// Passing an id selects the constructor for a task known from before: it keeps that id, starts
// paused and has update time 0, where NewTask() gets a generated id and the current status of a
// download.
std::shared_ptr<Task> RestoredTask() {
  return std::make_shared<Task>("v_file", 1234, FilePath("/tmp/qzdl-out"), true, false,
                                FilePath("/tmp/qzdl-root"), false, false, nullptr);
}

TEST(TaskTest, NewAndRestoredTasksStartAsTheySay) {
  auto fresh = NewTask();
  // A new task's event code says created while its status is already downloading. That is why it
  // counts as active and is not operable before StartDownload() has been called.
  EXPECT_EQ(fresh->GetTaskState(), TASK_EVENT_CREATED);
  EXPECT_EQ(fresh->GetStateHolder().GetStatusCode(), TASK_STATUS_DOWNLOADING);
  EXPECT_EQ(fresh->CheckOperable(), TASK_NOT_OPERABLE);
  EXPECT_FALSE(fresh->IsIdle());
  EXPECT_TRUE(fresh->IsActive());
  EXPECT_GT(fresh->GetTaskId(), 0);
  EXPECT_GT(fresh->GetUpdateTime(), 0);

  auto restored = RestoredTask();
  EXPECT_EQ(restored->GetTaskState(), TASK_EVENT_PAUSED);
  EXPECT_EQ(restored->GetTaskId(), 1234);
  EXPECT_EQ(restored->GetUpdateTime(), 0);
  EXPECT_EQ(restored->CheckOperable(), 0);
  EXPECT_TRUE(restored->IsIdle());
  EXPECT_FALSE(restored->IsActive());
  // A paused task and one cancelled with its folder kept share this query; IsFakeCanceled() tells
  // them apart.
  EXPECT_TRUE(restored->IsPausedOrFakeCanceled());
  EXPECT_FALSE(restored->IsFakeCanceled());
}

TEST(TaskTest, TasksMadeTogetherGetDistinctIds) {
  std::set<int64_t> ids;
  std::vector<std::shared_ptr<Task>> tasks;
  for (int i = 0; i < 50; ++i) {
    tasks.push_back(NewTask());
    ids.insert(tasks.back()->GetTaskId());
  }
  // The set drops duplicates, so equal sizes mean that 50 tasks made in a tight loop have 50
  // different ids.
  EXPECT_EQ(ids.size(), tasks.size());
}

TEST(TaskTest, SpeedAndSizeAreRefusedOutsideDownloading) {
  auto task = RestoredTask();
  // The update itself is accepted in the paused state; it is the getters that refuse to answer.
  task->OnUpdateDownloadedSize(500);
  EXPECT_EQ(task->GetDownloadSpeed(), NOT_DOWNLOADING_SPEED);
  EXPECT_EQ(task->GetDownloadedSize(), NOT_DOWNLOADING_SIZE);
  auto downloading = NewTask();
  downloading->OnUpdateDownloadedSize(500);
  // The size follows an update at once, but the speed is computed only by a tick, and none has
  // happened yet.
  EXPECT_EQ(downloading->GetDownloadSpeed(), 0);
  EXPECT_EQ(downloading->GetDownloadedSize(), 500);
}

TEST(TaskTest, AddFileCountsBytesOnDiskAndKeepsTheFirstEntry) {
  const auto folder = test::MakeTestFolder("add-file");
  // The name matches the local file name given to the first entry, so its 300 bytes are found as
  // already downloaded.
  test::WriteWholeFile(folder / "a.bin_1_1", std::string(300, 'a'));
  auto task = RestoredTask();
  auto a = std::make_shared<QZDL_File>("http://h/a.bin?t=1", 1000, 1, FilePath(folder.string()), "a.bin_1_1",
                                       "", "", FilePath(), FILE_TYPE_WHOLE, FILE_STATUS_NEW);
  auto again = std::make_shared<QZDL_File>("http://h/a.bin?t=2", 7, 2, FilePath(folder.string()), "x", "", "",
                                           FilePath(), FILE_TYPE_WHOLE, FILE_STATUS_NEW);
  task->AddFile(a->GetUrl(), a);
  task->AddFile(again->GetUrl(), again);
  EXPECT_EQ(task->GetFiles().size(), 1u);
  EXPECT_EQ(task->GetFiles().at("http://h/a.bin"), a);
  // The second entry is not stored in the map but still counts in the totals: 1000 + 7 = 1007
  // bytes and 2 files for 1 map entry.
  EXPECT_EQ(task->GetTotalSize(), 1007u);
  EXPECT_EQ(task->GetFileCount(), 2u);
  // A restored task is paused and would refuse to give its size, so it is taken through resuming
  // to downloading first.
  ASSERT_EQ(task->GetStateHolder().ToResuming(), 0);
  ASSERT_EQ(task->GetStateHolder().ToDownloading(), 0);
  EXPECT_EQ(task->GetDownloadedSize(), 300);
}

TEST(TaskTest, CopySharesFilesAndStartsPaused) {
  auto task = NewTask();
  ASSERT_EQ(task->ParseFiles(
                R"([{"url":"http://h/a","size":10,"fileId":1},{"url":"http://h/b","size":5,"fileId":2}])",
                FilePath("/tmp/qzdl-download")),
            0);
  // Lets the jobs posted so far run before the task is copied.
  ASSERT_TRUE(test::RunOnLoop([] {}));
  Task copy(*task);
  EXPECT_EQ(copy.GetStateHolder().GetStatusCode(), TASK_STATUS_PAUSED);
  EXPECT_EQ(copy.GetTaskId(), task->GetTaskId());
  EXPECT_EQ(copy.GetVersionId(), "v_file");
  EXPECT_EQ(copy.GetTotalSize(), 15u);
  EXPECT_EQ(copy.GetFileCount(), 2u);
  // This compares shared pointers, so the copy holds the very same file objects; a change to a
  // file through one task is seen through the other.
  EXPECT_EQ(copy.GetFiles().at("http://h/a"), task->GetFiles().at("http://h/a"));
}

TEST(TaskTest, TransferErrorsMapToEventCodes) {
  struct Case {
    int error;
    int32_t zero_speed_seconds;
    int32_t expected;
  };
  // Each row is error, seconds at zero speed, expected event code. Only error 3 is tried with
  // different times: 9 s still gives 0, while 10 s and 11 s give 207. The unlisted errors 9999 and
  // 42 fall back to 206, the same code as error 6.
  const std::vector<Case> cases = {
      {0, 0, 0},   {1, 0, 204}, {2, 0, 205}, {3, 9, 0},      {3, 10, 207}, {3, 11, 207},
      {5, 0, 202}, {6, 0, 206}, {7, 0, 210}, {9999, 0, 206}, {42, 0, 206},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.error) + "/" + std::to_string(c.zero_speed_seconds));
    EXPECT_EQ(Task::MapDownloadError(c.error, c.zero_speed_seconds), c.expected);
  }
}

// 1,000,000 bytes in the first second and nothing after: the smoothed speed decays to 0, and the 11th
// tick in a row at 0 starts the error pause 207 "no speed".
TEST(TaskTest, SpeedDecaysAndTheEleventhZeroTickPauses) {
  // Declared before the task, so it is destroyed after it; the task holds only a plain pointer to
  // it.
  test::RecordingDelegate delegate;
  auto task = NewTask(&delegate);
  task->OnUpdateDownloadedSize(1000000);
  // Each tick gives 0.3 of the old speed plus 0.7 of the bytes since the last tick, cut to a whole
  // number: 0.7 * 1000000 = 700000, then 0.3 * 700000 = 210000. Near the end 45 gives 13.5, cut to
  // 13, then 3.9 to 3 and 0.9 to 0.
  const std::vector<int64_t> expected = {700000, 210000, 63000, 18900, 5670, 1701, 510, 153, 45, 13, 3, 0};
  for (size_t i = 0; i < expected.size(); ++i) {
    task->OnSpeedTick();
    EXPECT_EQ(task->GetDownloadSpeed(), expected[i]) << "tick " << i + 1;
  }
  // The tick that reached 0 was the first zero tick; nine more leave the task downloading.
  for (int i = 0; i < 9; ++i) task->OnSpeedTick();
  EXPECT_EQ(task->GetStateHolder().GetStatusCode(), TASK_STATUS_DOWNLOADING);
  {
    test::RunLoopBlocker hold;  // the pause has begun but its chain has not run yet
    task->OnSpeedTick();
    EXPECT_EQ(task->GetStateHolder().GetStatusCode(), TASK_STATUS_PAUSING);
  }
  ASSERT_TRUE(test::WaitUntil([&] { return delegate.error_pauses.load() == 1; }));
  EXPECT_EQ(task->GetTaskState(), TASK_EVENT_NO_SPEED);
  EXPECT_EQ(task->GetStateHolder().GetStatusCode(), TASK_STATUS_PAUSED);
  EXPECT_EQ(delegate.ErrorMessages(), std::vector<std::string>{"no speed"});
  const auto info = nlohmann::json::parse(task->GetTaskInfo());
  // No single file caused this pause, so the file id is 0 and the remote address is empty.
  EXPECT_EQ(info["fileId"], 0);
  EXPECT_EQ(info["remote_ip"], "");
  EXPECT_EQ(info["state"], 207);
}

TEST(TaskTest, ADroppedCountIsNoProgress) {
  auto task = NewTask();
  task->OnUpdateDownloadedSize(1000);
  task->OnSpeedTick();
  EXPECT_EQ(task->GetDownloadSpeed(), 700);
  // The count falls from 1000 to 400, and the tick takes this as 0 new bytes: 0.3 * 700 = 210.
  // Using the raw -600 would give 210 - 420 = -210, a negative speed.
  task->OnUpdateDownloadedSize(-600);
  task->OnSpeedTick();
  EXPECT_EQ(task->GetDownloadSpeed(), 210);
}

TEST(TaskTest, BytesTakenBackHideNoProgressOfTheSameSecond) {
  auto task = NewTask();
  task->OnUpdateDownloadedSize(1000);
  task->OnSpeedTick();
  EXPECT_EQ(task->GetDownloadSpeed(), 700);
  // 600 bytes of a file that starts over are taken back, and 300 new bytes arrive in the same second.
  task->OnUpdateDownloadedSize(-600);
  task->OnUpdateDownloadedSize(300);
  EXPECT_EQ(task->GetDownloadedSize(), 700);
  task->OnSpeedTick();
  EXPECT_EQ(task->GetDownloadSpeed(), 420);
}

TEST(TaskTest, HashingForThePlanningIsNoStall) {
  test::RecordingDelegate delegate;
  auto task = NewTask(&delegate);
  task->SetMd5Checking(true);
  // These 30 ticks are far more than the 11 that start a pause, but ticks during the hashing are
  // not counted.
  for (int i = 0; i < 30; ++i) task->OnSpeedTick();
  EXPECT_EQ(task->GetStateHolder().GetStatusCode(), TASK_STATUS_DOWNLOADING);
  task->SetMd5Checking(false);
  // The count starts from 0 once the hashing ends: 10 ticks are still tolerated and the next one
  // pauses. Had the earlier 30 been counted, the first tick here would have paused the task.
  for (int i = 0; i < 10; ++i) task->OnSpeedTick();
  EXPECT_EQ(task->GetStateHolder().GetStatusCode(), TASK_STATUS_DOWNLOADING);
  task->OnSpeedTick();
  // The loop is not held, so the task may be pausing or already paused by now; only leaving the
  // downloading status is certain.
  EXPECT_NE(task->GetStateHolder().GetStatusCode(), TASK_STATUS_DOWNLOADING);
  // The delegate is a local of this test, so its callback has to have come before the test
  // returns.
  ASSERT_TRUE(test::WaitUntil([&] { return delegate.error_pauses.load() == 1; }));
}

TEST(TaskTest, CheckOperableFollowsTheEventCode) {
  test::RecordingDelegate delegate;
  auto task = NewTask(&delegate);
  EXPECT_EQ(task->CheckOperable(), TASK_NOT_OPERABLE);  // 107
  // The completion callback may be null; the delegate is told of the error all the same.
  task->OnErrorPause(TASK_EVENT_INVALID_URL_OR_STATUS, 7, "bad", "127.0.0.1", nullptr);
  ASSERT_TRUE(test::WaitUntil([&] { return delegate.error_pauses.load() == 1; }));
  EXPECT_EQ(task->GetTaskState(), 205);
  EXPECT_EQ(task->CheckOperable(), 0);
  EXPECT_TRUE(task->IsIdle());
  EXPECT_EQ(nlohmann::json::parse(task->GetTaskInfo())["fileId"], 7);
}

}  // namespace
}  // namespace QZDL
