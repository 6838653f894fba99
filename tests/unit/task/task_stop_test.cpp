// Pause, resume, cancel, error pause and stop-and-wait of a task that is downloading from a real server.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "download/http_downloader.h"
#include "http/test_http_server.h"
#include "task/task.h"
#include "task_test_support.h"

namespace QZDL {
namespace {

using test::EventReader;
using test::RunLoopBlocker;
using test::TaskRun;
using test::WaitUntil;

namespace fs = std::filesystem;

// At the 200000 bytes per second of Slow(), 3000000 bytes take about 15 s and 200000 bytes about 1
// s, so the large transfer is still under way when a test stops the task.
constexpr size_t SLOW_SIZE = 3000000;
constexpr size_t SMALL_SIZE = 200000;

test::Fault Slow() {
  test::Fault fault;
  fault.bytes_per_second = 200000;
  return fault;
}

// A server with one slow large file and one slow small file, and a task fetching both that has received
// some bytes already.
class StopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    big_ = test::MakeContent(SLOW_SIZE, 11);
    small_ = test::MakeContent(SMALL_SIZE, 12);
    server_.AddFile("/big.bin", big_, Slow());
    server_.AddFile("/small.bin", small_, Slow());
    // The run's folder is named after the test that is running, so the tests of this suite do not
    // share one.
    run_ = std::make_unique<TaskRun>(::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Two JSON objects in braces become an array, which is the file list. The query of the small
    // file's URL is no part of its key: ResumeContinuesFromTheBytesOnDisk finds the file under the
    // bare "/small.bin" address.
    ASSERT_EQ(run_->Parse(nlohmann::json{test::FileEntry(server_.Url("/big.bin"), SLOW_SIZE, 1),
                                         test::FileEntry(server_.Url("/small.bin?sig=abc"), SMALL_SIZE, 2)}),
              0);
    ASSERT_EQ(task()->StartDownload(), 0);
    ASSERT_EQ(task()->GetTaskState(), TASK_EVENT_DOWNLOADING);
    // 40000 bytes is less than either file's size, so the tests begin with bytes received and much
    // still to fetch.
    ASSERT_TRUE(WaitUntil([&] { return task()->GetDownloadedSize() > 40000; }));
  }

  Task* task() { return run_->task.get(); }
  // Called while the task is paused, so the requests that a resume sends meet no rate limit and
  // the rest arrives well within the test's wait.
  void Unthrottle() {
    server_.SetFault("/big.bin", test::Fault());
    server_.SetFault("/small.bin", test::Fault());
  }
  // Pause() only starts the pause, so its end has to be waited for. The status code is polled
  // rather than the event code, because a cancel that keeps the folder also ends with the event
  // code TASK_EVENT_PAUSED.
  bool WaitPaused() {
    return WaitUntil([&] { return task()->GetStateHolder().GetStatusCode() == TASK_STATUS_PAUSED; });
  }

  // Members are destroyed in reverse order: run_ goes first and stops its task while the server
  // and the contents still exist. Keep run_ last.
  test::TestHttpServer server_;
  std::string big_;
  std::string small_;
  std::unique_ptr<TaskRun> run_;
};

TEST_F(StopTest, PauseLeavesAtOnceAndFinishesAfterTheReset) {
  EventReader events;
  std::atomic<int> status_at_continuation{-1};
  std::atomic<int> code_at_continuation{-1};
  {
    // With the run loop held, the jobs posted by Pause() cannot run, so the pausing state can be
    // observed. The scope has to close before the wait below, since the pause needs the loop to
    // finish.
    RunLoopBlocker hold;
    ASSERT_EQ(task()->Pause([&] {
      status_at_continuation = task()->GetStateHolder().GetStatusCode();
      // Stored last because the wait below polls this value: once it is no longer -1, the status
      // has been stored too.
      code_at_continuation = task()->GetTaskState();
    }),
              0);
    EXPECT_EQ(task()->GetTaskState(), TASK_EVENT_PAUSING);
    EXPECT_EQ(task()->CheckOperable(), TASK_NOT_OPERABLE);
    ASSERT_TRUE(test::EventLibraryLoaded()) << "the event library stand-in is missing";
    // The leave event is already recorded while the loop is held, so it is sent by the Pause()
    // call itself and not by a job that it posts.
    const auto leave = events.Events("leave_download");
    ASSERT_EQ(leave.size(), 1u);
    EXPECT_EQ(leave[0].json["state"], 113);
    EXPECT_EQ(leave[0].json["code"], 0);
    EXPECT_EQ(leave[0].json["msg"], "");
  }
  ASSERT_TRUE(WaitUntil([&] { return code_at_continuation.load() != -1; }));
  EXPECT_EQ(status_at_continuation.load(), TASK_STATUS_PAUSED);
  EXPECT_EQ(code_at_continuation.load(), TASK_EVENT_PAUSED);
  EXPECT_EQ(task()->GetTaskState(), TASK_EVENT_PAUSED);
  // Once paused, both getters answer with their refusal values instead of the last figures.
  EXPECT_EQ(task()->GetDownloadSpeed(), NOT_DOWNLOADING_SPEED);
  EXPECT_EQ(task()->GetDownloadedSize(), NOT_DOWNLOADING_SIZE);

  // A second pause is refused, and its continuation runs before it returns.
  bool ran = false;
  EXPECT_EQ(task()->Pause([&] { ran = true; }), PAUSE_REFUSED);
  EXPECT_TRUE(ran);
  // The transfers are gone, the retry counts are 0.
  EXPECT_EQ(HttpDownloader::GetInstance()->GetLimiter()->GetCount(), 0);
  // The file map is read in a run loop job, so that no other job of the loop changes it meanwhile.
  ASSERT_TRUE(test::RunOnLoop([&] {
    for (auto& entry : task()->GetFiles()) EXPECT_EQ(entry.second->GetRetryTimes(), 0);
  }));
}

TEST_F(StopTest, ResumeContinuesFromTheBytesOnDisk) {
  ASSERT_EQ(task()->Pause(nullptr), 0);
  ASSERT_TRUE(WaitPaused());
  int64_t on_disk = 0;
  ASSERT_TRUE(test::RunOnLoop(
      [&] { on_disk = task()->GetFiles().at(server_.Url("/big.bin"))->GetDownloadedSize(); }));
  // Both bounds matter: with 0 bytes on disk a continued transfer would look like a fresh one, and
  // with the full size there would be nothing left to request.
  ASSERT_GT(on_disk, 0);
  ASSERT_LT(on_disk, static_cast<int64_t>(SLOW_SIZE));

  // The placeholder entry makes the test fail if the callback never runs; the callback clears it
  // before comparing.
  std::vector<std::string> mismatches{"not checked"};
  run_->delegate.on_downloaded = [&] {
    mismatches.clear();
    const std::vector<std::pair<std::string, std::string>> expected = {{server_.Url("/big.bin"), big_},
                                                                       {server_.Url("/small.bin"), small_}};
    for (const auto& [key, content] : expected) {
      if (test::ContentOf(*task()->GetFiles().at(key), run_->decompress_path()) != content) {
        mismatches.push_back(key);
      }
    }
  };
  Unthrottle();
  // Made after the pause, so the one begin event counted below belongs to the resume and not to
  // the start in SetUp.
  EventReader events;
  ASSERT_EQ(task()->Resume(), 0);
  EXPECT_EQ(task()->GetTaskState(), TASK_EVENT_DOWNLOADING);
  EXPECT_EQ(task()->Resume(), RESUME_REFUSED);
  // The delegate raises this counter after on_downloaded has returned, so the comparison is
  // complete when the wait ends.
  ASSERT_TRUE(WaitUntil([&] { return run_->delegate.downloaded.load() == 1; }, std::chrono::seconds(60)));
  ASSERT_TRUE(test::RunOnLoop([] {}));
  EXPECT_TRUE(mismatches.empty()) << mismatches.front();
  const auto requests = server_.Requests("/big.bin");
  // One request comes from SetUp and one from the resume. With 120000 bytes on disk, the second
  // would carry the range "bytes=120000-", open-ended from the first missing byte.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].range, "bytes=" + std::to_string(on_disk) + "-");
  ASSERT_TRUE(test::EventLibraryLoaded()) << "the event library stand-in is missing";
  const auto begin = events.Events("begin_download");
  ASSERT_EQ(begin.size(), 1u);
  EXPECT_EQ(begin[0].properties, R"({"version":0})");
}

TEST_F(StopTest, CancelKeepsOrDeletesTheTaskFolder) {
  const fs::path folder = run_->task_folder();
  std::atomic<int> folder_existed_at_delegate{-1};
  // Runs before the delegate raises its canceled counter, so each wait on that counter finds the
  // result stored: 1 for present, 0 for gone, -1 for not called.
  run_->delegate.on_canceled = [&] { folder_existed_at_delegate = fs::exists(folder) ? 1 : 0; };
  EventReader events;
  {
    RunLoopBlocker hold;
    ASSERT_EQ(task()->Cancel(false, FilePath(run_->download_root().string())), 0);
    EXPECT_EQ(task()->GetTaskState(), TASK_EVENT_CANCELING);
  }
  ASSERT_TRUE(WaitUntil([&] { return run_->delegate.canceled.load() == 1; }));
  // The status and the event code differ here: a cancel that keeps the folder has its own status,
  // but its event code is that of a pause.
  EXPECT_EQ(task()->GetStateHolder().GetStatusCode(), TASK_STATUS_FAKE_CANCELED);
  EXPECT_EQ(task()->GetTaskState(), TASK_EVENT_PAUSED);
  EXPECT_EQ(folder_existed_at_delegate.load(), 1);
  EXPECT_EQ(run_->delegate.CancelCleans(), std::vector<bool>{false});
  ASSERT_TRUE(test::EventLibraryLoaded()) << "the event library stand-in is missing";
  const auto leave = events.Events("leave_download");
  ASSERT_EQ(leave.size(), 1u);
  EXPECT_EQ(leave[0].json["state"], 106);

  // A kept cancelled task can be resumed, and cancelled again with its folder.
  ASSERT_EQ(task()->Resume(), 0);
  ASSERT_TRUE(WaitUntil([&] { return task()->GetDownloadedSize() > 0; }));
  ASSERT_EQ(task()->Cancel(true, FilePath(run_->download_root().string())), 0);
  ASSERT_TRUE(WaitUntil([&] { return run_->delegate.canceled.load() == 2; }));
  // The folder is already gone when the delegate is told, so a host may rely on that at the
  // callback. Only the task's folder is deleted; the download root stays.
  EXPECT_EQ(folder_existed_at_delegate.load(), 0);
  EXPECT_EQ(run_->delegate.CancelCleans(), (std::vector<bool>{false, true}));
  EXPECT_TRUE(fs::exists(run_->download_root()));
}

TEST_F(StopTest, CancelIsRefusedWhilePausing) {
  // Held for the whole body, so the task cannot leave the pausing state. The hold ends with the
  // body, before the fixture stops the task.
  RunLoopBlocker hold;
  ASSERT_EQ(task()->Pause(nullptr), 0);
  EXPECT_EQ(task()->Cancel(false, FilePath(run_->download_root().string())), CANCEL_REFUSED);
  EXPECT_EQ(task()->GetTaskState(), TASK_EVENT_PAUSING);
}

TEST_F(StopTest, ErrorPauseWhilePausedReplacesTheCode) {
  ASSERT_EQ(task()->Pause(nullptr), 0);
  ASSERT_TRUE(WaitPaused());
  // Made after the pause has ended, so the pause's own leave event is not counted in the check for
  // no events at the end.
  EventReader events;
  std::atomic<int> callbacks{0};
  task()->OnErrorPause(TASK_EVENT_INVALID_URL_OR_STATUS, 7, "second", "10.0.0.1", [&] { ++callbacks; });
  ASSERT_TRUE(WaitUntil([&] { return callbacks.load() == 1; }));
  EXPECT_EQ(task()->GetTaskState(), 205);
  EXPECT_EQ(task()->GetStateHolder().GetStatusCode(), TASK_STATUS_PAUSED);
  auto info = nlohmann::json::parse(task()->GetTaskInfo());
  EXPECT_EQ(info["fileId"], 7);
  EXPECT_EQ(info["remote_ip"], "10.0.0.1");
  // A later error replaces the event code and the details in the task info, while the status stays
  // paused. The delegate still hears of both errors, in order.
  task()->OnErrorPause(TASK_EVENT_FORBIDDEN, 8, "third", "10.0.0.2", [&] { ++callbacks; });
  ASSERT_TRUE(WaitUntil([&] { return callbacks.load() == 2; }));
  EXPECT_EQ(task()->GetTaskState(), 210);
  info = nlohmann::json::parse(task()->GetTaskInfo());
  EXPECT_EQ(info["fileId"], 8);
  EXPECT_EQ(run_->delegate.ErrorMessages(), (std::vector<std::string>{"second", "third"}));
  // The event code before each of them was already no downloading code: no leave event.
  ASSERT_TRUE(test::EventLibraryLoaded()) << "the event library stand-in is missing";
  EXPECT_TRUE(events.Events().empty());
}

TEST_F(StopTest, StopAndWaitReturnsWithTheTransfersGone) {
  EventReader events;
  // The checks follow without any wait because the call returns only when the stop is complete. It
  // changes the status but leaves the event code at downloading, and the file map is emptied.
  // TaskRun's destructor sees the canceling status and does not stop the task a second time.
  task()->StopAndWait();
  EXPECT_EQ(task()->GetStateHolder().GetStatusCode(), TASK_STATUS_CANCELING);
  EXPECT_EQ(task()->GetTaskState(), TASK_EVENT_DOWNLOADING);
  EXPECT_TRUE(task()->GetFiles().empty());
  EXPECT_EQ(HttpDownloader::GetInstance()->GetLimiter()->GetCount(), 0);
  ASSERT_TRUE(test::EventLibraryLoaded()) << "the event library stand-in is missing";
  const auto leave = events.Events("leave_download");
  ASSERT_EQ(leave.size(), 1u);
  EXPECT_EQ(leave[0].json["state"], 106);
}

}  // namespace
}  // namespace QZDL
