// Merging a new list into the existing task of the same version: accepted while Paused or FakeCanceled,
// refused while the task works, and a failed merge leaves the state as it was.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>

#include "http/test_http_server.h"
#include "task/task.h"
#include "task_test_support.h"

namespace QZDL {
namespace {

using test::TaskRun;
using test::WaitUntil;

namespace fs = std::filesystem;

// Returns void because gtest's ASSERT macros need that. A failure in here leaves only this helper,
// not the test that called it.
void PauseAndWait(Task& task) {
  // Shared with the callback, so the flag outlives this function if the wait runs out before the
  // callback comes.
  auto paused = std::make_shared<std::atomic<bool>>(false);
  ASSERT_EQ(task.Pause([paused] { *paused = true; }), 0);
  ASSERT_TRUE(WaitUntil([&] { return paused->load(); }));
  // The callback may run inside a loop job that is still at work; one more round lets that job end
  // before the status is read.
  ASSERT_TRUE(test::RunOnLoop([] {}));
  ASSERT_EQ(task.GetStateHolder().GetStatusCode(), TASK_STATUS_PAUSED);
}

// Offers a list to the run's own task and gives back the result of Override. Both flags after the
// download root are false, so the files are moved to decompress_path under the path of their entry
// and not unzipped.
int64_t OverrideWith(TaskRun& run, const nlohmann::json& list, const fs::path& decompress_path,
                     bool patch_folder = false) {
  return run.task->Override(list.dump(), FilePath(decompress_path.string()),
                            FilePath(run.download_root().string()), false, false,
                            FilePath((run.folder() / "installed").string()), patch_folder);
}

// The whole way of a merge: download part of a file, pause, merge a list with a new query, a
// second file and another target folder, then start again and find both files complete in the new
// place.
TEST(TaskOverrideTest, MergeIntoPausedTaskKeepsKnownFilesAndAddsNewOnes) {
  test::TestHttpServer server;
  const std::string kept = test::MakeContent(600000, 1);
  const std::string added = test::MakeContent(40000, 2);
  // The first file stalls after some bytes, so the pause finds it partly on disk.
  test::Fault stall;
  // The reply stops for 20 seconds after 200000 of 600000 bytes, which leaves time to pause in the
  // middle of the file. It does so once, so the request after the merge is not held up.
  stall.stall_ms = 20000;
  stall.stall_after_bytes = 200000;
  stall.times = 1;
  server.AddFile("/kept.bin", kept, stall);
  server.AddFile("/added.bin", added);

  TaskRun run("override-paused");
  const int64_t task_id = run.task->GetTaskId();
  ASSERT_EQ(
      run.Parse(nlohmann::json::array({test::FileEntry(server.Url("/kept.bin"), 600000, 1, "kept.bin")})), 0);
  ASSERT_EQ(run.task->StartDownload(), 0);
  ASSERT_TRUE(WaitUntil([&] { return server.BytesSent() >= 200000; }));
  PauseAndWait(*run.task);
  // Only after the pause: released earlier, the rest of the file could arrive and nothing would be
  // left to resume.
  server.ReleaseStalls();
  // Taken before the merge, so that the object and its local name can be compared afterwards.
  const Task::FilePtr known = run.task->GetFiles().at(server.Url("/kept.bin"));
  const std::string local_name = known->GetDownloadPath();

  const fs::path new_out = run.folder() / "new-out";
  // The token makes the URL differ from the stored one only in its query, so this entry has to
  // meet the known file and not add a second copy.
  ASSERT_EQ(OverrideWith(run,
                         nlohmann::json::array(
                             {test::FileEntry(server.Url("/kept.bin?token=2"), 600000, 1, "kept.bin"),
                              test::FileEntry(server.Url("/added.bin"), 40000, 2, "sub/added.bin")}),
                         new_out),
            0);
  EXPECT_EQ(run.task->GetTaskId(), task_id);
  EXPECT_EQ(run.task->GetStateHolder().GetStatusCode(), TASK_STATUS_DOWNLOADING);
  // The status already says Downloading, but the event code is that of a task not yet begun:
  // Override starts no transfer, StartDownload has to be called again.
  EXPECT_EQ(run.task->GetTaskState(), TASK_EVENT_CREATED);
  EXPECT_EQ(run.task->GetDecompressPath(), new_out.string());

  ASSERT_TRUE(test::RunOnLoop([] {}));  // the merged files are installed
  EXPECT_EQ(run.task->GetFileCount(), 2u);
  // 600000 + 40000; the kept file counts with its full size, not with what is still to come.
  EXPECT_EQ(run.task->GetTotalSize(), 640000u);
  ASSERT_EQ(run.task->GetFiles().count(server.Url("/kept.bin")), 1u);
  EXPECT_EQ(run.task->GetFiles().at(server.Url("/kept.bin")), known);
  EXPECT_EQ(known->GetDownloadPath(), local_name);

  ASSERT_EQ(run.task->StartDownload(), 0);
  // No archive is involved, but the move into new_out belongs to this stage as well, so the files
  // are looked for only after it.
  ASSERT_TRUE(WaitUntil([&] { return run.delegate.decompressed.load() == 1; }, std::chrono::seconds(60)));
  ASSERT_TRUE(test::RunOnLoop([] {}));
  EXPECT_EQ(run.task->GetTaskState(), TASK_EVENT_DECOMPRESSED);
  EXPECT_TRUE(test::ReadWholeFile(new_out / "kept.bin") == kept) << "differs: " << (new_out / "kept.bin");
  EXPECT_TRUE(test::ReadWholeFile(new_out / "sub" / "added.bin") == added)
      << "differs: " << (new_out / "sub" / "added.bin");
  // The kept file resumed from its bytes on disk.
  bool resumed = false;
  // The first request had nothing on disk to go on from, so a single request with a range is
  // enough to show the resume.
  for (const auto& request : server.Requests("/kept.bin")) resumed = resumed || !request.range.empty();
  EXPECT_TRUE(resumed);
}

// A refusal because the task is busy comes before anything is taken over: target folder, state
// codes and files all stay. A merge that fails on its list behaves differently, see the next test.
TEST(TaskOverrideTest, MergeIsRefusedWhileTheTaskDownloads) {
  test::TestHttpServer server;
  test::Fault stall;
  stall.stall_ms = 20000;
  stall.stall_after_bytes = 1000;
  server.AddFile("/f.bin", test::MakeContent(100000, 3), stall);
  TaskRun run("override-busy");
  ASSERT_EQ(run.Parse(nlohmann::json::array({test::FileEntry(server.Url("/f.bin"), 100000, 1, "f.bin")})), 0);
  ASSERT_EQ(run.task->StartDownload(), 0);
  // Once the server has seen the request the task is at work, and the stall keeps it there during
  // the checks.
  ASSERT_TRUE(WaitUntil([&] { return !server.Requests("/f.bin").empty(); }));

  EXPECT_EQ(OverrideWith(run, nlohmann::json::array({test::FileEntry(server.Url("/g.bin"), 10, 2, "g.bin")}),
                         run.folder() / "elsewhere"),
            TASK_NOT_OPERABLE);
  EXPECT_EQ(run.task->GetDecompressPath(), run.decompress_path().string());
  EXPECT_EQ(run.task->GetStateHolder().GetStatusCode(), TASK_STATUS_DOWNLOADING);
  EXPECT_EQ(run.task->GetTaskState(), TASK_EVENT_DOWNLOADING);
  EXPECT_EQ(run.task->GetFileCount(), 1u);
  // Ends the stall now instead of letting its 20 seconds run on.
  server.ReleaseStalls();
}

TEST(TaskOverrideTest, FailedMergeLeavesTheEventCodePathsAndFlagsAsTheyWere) {
  struct Case {
    std::string name;
    std::string input;
    bool patch_folder;
    int64_t code;
  };
  const std::vector<Case> cases = {
      {"not an array", R"({"url":"x"})", false, FILE_LIST_INVALID},
      {"empty list", "[]", false, FILE_LIST_EMPTY},
      {"folder list with an empty path",
       R"([{"patchUrl":"http://127.0.0.1:1/p","folderId":1,"path":"","patchSize":1}])", true,
       FILE_PATH_EMPTY},
      {"empty folder list", "[]", true, FOLDER_LIST_EMPTY},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = test::MakeTestFolder("override-failed");
    auto task = std::make_shared<Task>("v_restored", 42, FilePath((folder / "out").string()), true, false,
                                       FilePath((folder / "installed").string()), false, false, nullptr);
    const fs::path new_out = folder / "new-out";
    EXPECT_EQ(task->Override(c.input, FilePath(new_out.string()), FilePath((folder / "root").string()), false,
                             false, FilePath((folder / "installed").string()), c.patch_folder),
              c.code);
    EXPECT_EQ(task->GetStateHolder().GetStatusCode(), TASK_STATUS_PAUSED);
    EXPECT_EQ(task->GetTaskState(), TASK_EVENT_PAUSED);
    // A refused request changes nothing of the task.
    EXPECT_EQ(task->GetDecompressPath(), (folder / "out").string());
    EXPECT_TRUE(task->NeedDecompress());
    EXPECT_FALSE(task->IsPatchFolder());
  }
}

// A cancel with false as its first argument keeps the task for later use. A merge then takes it up
// like a paused one, and the download runs to its end.
TEST(TaskOverrideTest, CanceledTaskKeptForLaterTakesAMerge) {
  test::TestHttpServer server;
  const std::string content = test::MakeContent(20000, 4);
  server.AddFile("/f.bin", content);
  TaskRun run("override-fake-canceled");
  ASSERT_EQ(run.Parse(nlohmann::json::array({test::FileEntry(server.Url("/f.bin"), 20000, 1, "f.bin")})), 0);
  // Nothing has been started yet; a parsed list already puts the task into Downloading, and from
  // there it can be paused.
  PauseAndWait(*run.task);
  ASSERT_EQ(run.task->Cancel(false, FilePath(run.download_root().string())), 0);
  // Cancel returning 0 only means it was accepted; the delegate tells when it is done, and the
  // merge has to wait for that.
  ASSERT_TRUE(WaitUntil([&] { return run.delegate.canceled.load() == 1; }));
  ASSERT_TRUE(run.task->IsFakeCanceled());

  ASSERT_EQ(
      OverrideWith(run, nlohmann::json::array({test::FileEntry(server.Url("/f.bin"), 20000, 1, "f.bin")}),
                   run.decompress_path()),
      0);
  EXPECT_EQ(run.task->GetStateHolder().GetStatusCode(), TASK_STATUS_DOWNLOADING);
  ASSERT_EQ(run.task->StartDownload(), 0);
  ASSERT_TRUE(WaitUntil([&] { return run.delegate.decompressed.load() == 1; }, std::chrono::seconds(60)));
  ASSERT_TRUE(test::RunOnLoop([] {}));
  EXPECT_TRUE(test::ReadWholeFile(run.decompress_path() / "f.bin") == content)
      << "differs: " << (run.decompress_path() / "f.bin");
}

TEST(TaskOverrideTest, ACleanlyCancelledTaskTakesNoMergeAndNoCancelBeforeItsOwnerDropsIt) {
  test::TestHttpServer server;
  server.AddFile("/f.bin", test::MakeContent(20000, 5));
  TaskRun run("override-clean-canceled");
  ASSERT_EQ(run.Parse(nlohmann::json::array({test::FileEntry(server.Url("/f.bin"), 20000, 1, "f.bin")})), 0);
  PauseAndWait(*run.task);
  // The owner is told on the run loop when the cancel has finished and drops the task then; a host
  // request of the same version that comes in before that must not be taken into the task.
  std::atomic<int> status_at_delegate{-1};
  std::atomic<int64_t> merge_at_delegate{1};
  std::atomic<int> cancel_at_delegate{1};
  // Both requests are made from inside the callback, the earliest moment at which the owner knows
  // of the cancel and the task still exists.
  run.delegate.on_canceled = [&] {
    status_at_delegate = run.task->GetStateHolder().GetStatusCode();
    merge_at_delegate =
        OverrideWith(run, nlohmann::json::array({test::FileEntry(server.Url("/f.bin"), 20000, 1, "f.bin")}),
                     run.decompress_path());
    cancel_at_delegate = run.task->Cancel(true, FilePath(run.download_root().string()));
  };
  ASSERT_EQ(run.task->Cancel(true, FilePath(run.download_root().string())), 0);
  // At least one, not exactly one: a second cancel that got through would raise the count, and the
  // wait should still end. The exact count is checked further down.
  ASSERT_TRUE(WaitUntil([&] { return run.delegate.canceled.load() >= 1; }));
  // The same status as after a cancel that keeps the task, and yet the merge is refused here. The
  // status alone doesn't say whether a task can be taken up again.
  EXPECT_EQ(status_at_delegate.load(), TASK_STATUS_FAKE_CANCELED);
  EXPECT_EQ(merge_at_delegate.load(), TASK_NOT_OPERABLE);
  EXPECT_EQ(cancel_at_delegate.load(), CANCEL_REFUSED);
  // Had the merge or the second cancel left a job behind, it would run now, before the final
  // checks.
  ASSERT_TRUE(test::RunOnLoop([] {}));
  // Nothing was started or cancelled again: the task is as the cancel left it.
  EXPECT_EQ(run.task->GetStateHolder().GetStatusCode(), TASK_STATUS_FAKE_CANCELED);
  EXPECT_EQ(run.task->GetTaskState(), TASK_EVENT_PAUSED);
  EXPECT_EQ(run.delegate.canceled.load(), 1);
  // The clean cancel has removed the task's folder, and the refused merge must not have made it
  // again.
  EXPECT_FALSE(fs::exists(run.task_folder()));
}

}  // namespace
}  // namespace QZDL
