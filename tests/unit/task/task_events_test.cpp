// The events a task sends (as the event library stand-in records them) and its task information.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "http/test_http_server.h"
#include "task/task.h"
#include "task_test_support.h"

namespace QZDL {
namespace {

using test::EventReader;

// The four tasks most cases here are run with. MakeTask turns a kind into constructor flags: each
// but kPlain uses patches, kFolderPatch alone sets the folder flag and kUpdate alone the update
// flag. A new kind needs its place in those conditions and in the expected tables of the tests
// that loop over kinds.
enum class Kind { kPlain, kSinglePatch, kFolderPatch, kUpdate };

// Paths and version are the same for each kind, so a difference between two events comes from the
// flags alone. The delegate is null; a test that has to wait for a stage builds its own task with
// a RecordingDelegate.
std::shared_ptr<Task> MakeTask(Kind kind, bool need_decompress = true) {
  const bool use_patch = kind != Kind::kPlain;
  return std::make_shared<Task>("v_file", FilePath("/tmp/qzdl-out"), need_decompress, use_patch,
                                FilePath("/tmp/qzdl-root"), kind == Kind::kFolderPatch, kind == Kind::kUpdate,
                                nullptr);
}

class TaskEventsTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp makes gtest skip the test body, so a missing library shows as this
  // one message and not as a row of wrong event counts.
  void SetUp() override {
    ASSERT_TRUE(test::EventLibraryLoaded()) << "the event library stand-in is not beside the test executable";
  }
};

// A single-patch task reports version 0 just as a plain one does; only folder patches (1) and
// updates (2) stand out.
TEST_F(TaskEventsTest, BeginEventsCarryTheKindOfTask) {
  const std::vector<std::pair<Kind, std::string>> cases = {
      {Kind::kPlain, R"({"version":0})"},
      {Kind::kSinglePatch, R"({"version":0})"},
      {Kind::kFolderPatch, R"({"version":1})"},
      {Kind::kUpdate, R"({"version":2})"},
  };
  for (const auto& [kind, expected] : cases) {
    SCOPED_TRACE(expected);
    // Made inside the loop and before the upload: the count of one below holds only if events of
    // earlier rounds stay out of it.
    EventReader reader;
    MakeTask(kind)->UploadEvent("begin_download");
    const auto events = reader.Events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].name, "begin_download");
    EXPECT_EQ(events[0].properties, expected);
  }
}

TEST_F(TaskEventsTest, LeaveDownloadCarriesItsSevenProperties) {
  const std::vector<std::pair<Kind, int>> patch_modes = {
      {Kind::kPlain, 0}, {Kind::kSinglePatch, 1}, {Kind::kFolderPatch, 2}, {Kind::kUpdate, 3}};
  for (const auto& [kind, patch_mode] : patch_modes) {
    SCOPED_TRACE(patch_mode);
    auto task = MakeTask(kind);
    // Gives downloaded_size a value other than zero without any transfer.
    task->OnUpdateDownloadedSize(4321);
    EventReader reader;
    task->UploadLeaveDownloadingEvent(205, 205, "Maybe file invalid", task->GetTaskInfo());
    // The metric timer never ran: no speed metric follows.
    const auto events = reader.Events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].name, "leave_download");
    const nlohmann::json& p = events[0].json;
    // The comparisons by key below would not notice an added property; the count does.
    EXPECT_EQ(p.size(), 7u);
    EXPECT_EQ(p["code"], 205);
    EXPECT_EQ(p["state"], 205);
    EXPECT_EQ(p["downloaded_size"], 4321u);
    EXPECT_EQ(p["msg"], "Maybe file invalid");
    EXPECT_EQ(p["patch_mode"], patch_mode);
    // version is coarser than patch_mode: a single patch has patch_mode 1 but version 0, an update
    // has 3 and 2.
    EXPECT_EQ(p["version"], kind == Kind::kUpdate ? 2 : kind == Kind::kFolderPatch ? 1 : 0);
    // The task information travels as a string, its quotes escaped in the properties' text.
    ASSERT_TRUE(p["task_info"].is_string());
    EXPECT_EQ(p["task_info"], task->GetTaskInfo());
    // Parsing undoes the escaping, so it can only be seen in the raw text. The code inside the
    // task information is the task's own and still 0, although the event was sent with 205.
    EXPECT_NE(events[0].properties.find(R"("task_info":"{\"code\":0,)"), std::string::npos)
        << events[0].properties;
  }
}

// MakeTask can't build this mix, as it turns patches on for each update. The update flag alone
// still gives version 2, while patch_mode drops from 3 to 0.
TEST_F(TaskEventsTest, PatchModeIsZeroWithoutPatches) {
  auto task = std::make_shared<Task>("v_update", FilePath("/tmp/qzdl-out"), true, false,
                                     FilePath("/tmp/qzdl-root"), false, true, nullptr);
  EventReader reader;
  task->UploadLeaveDownloadingEvent(103, 0, "", task->GetTaskInfo());
  ASSERT_EQ(reader.Events().size(), 1u);
  EXPECT_EQ(reader.Events()[0].json["patch_mode"], 0);
  EXPECT_EQ(reader.Events()[0].json["version"], 2);
}

TEST_F(TaskEventsTest, LeaveDownloadOfAStartedStageClosesTheMetricSeries) {
  test::RecordingDelegate delegate;
  const auto folder = test::MakeTestFolder("metric-series");
  auto task = std::make_shared<Task>("v_file", FilePath((folder / "out").string()), false, false,
                                     FilePath("/tmp/qzdl-root"), false, false, &delegate);
  // Has to exist before StartDownload, or begin_download could be missed.
  EventReader reader;
  // A task without files goes from the start of its stage straight to the hand-over.
  ASSERT_EQ(task->StartDownload(), 0);
  ASSERT_TRUE(test::WaitUntil([&] { return delegate.downloaded.load() == 1; }));
  // The delegate is called while the loop may still be busy with the same job. An empty job that
  // has run after it means that job is over and its events are recorded.
  ASSERT_TRUE(test::RunOnLoop([] {}));
  // The stage's own events (the next stage may add its own after them).
  std::vector<std::string> names = reader.Names();
  // Checked before the resize, which would fill a shorter list up with empty names.
  ASSERT_GE(names.size(), 3u);
  names.resize(3);
  EXPECT_EQ(names, (std::vector<std::string>{"begin_download", "leave_download", "download_speed_metric"}));
  const auto leave = reader.Events("leave_download");
  ASSERT_EQ(leave.size(), 1u);
  EXPECT_EQ(leave[0].json["state"], 103);
  EXPECT_EQ(leave[0].json["code"], 0);
  EXPECT_EQ(leave[0].json["msg"], "");
  const auto metric = reader.Events("download_speed_metric");
  ASSERT_EQ(metric.size(), 1u);
  // No file means no bytes, so both numbers are 0. Comparing the whole text also rules out further
  // keys.
  EXPECT_EQ(metric[0].properties, R"({"download_speed":0,"downloaded_size":0})");
}

// The compressed property follows the need_decompress flag and travels as the number 1 or 0, not
// as a JSON boolean.
TEST_F(TaskEventsTest, LeaveDecompressCarriesItsSixProperties) {
  for (bool compressed : {true, false}) {
    SCOPED_TRACE(compressed);
    auto task = MakeTask(Kind::kPlain, compressed);
    EventReader reader;
    task->UploadLeaveDecompressingEvent(105, 0, "", task->GetTaskInfo());
    const auto events = reader.Events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].name, "leave_decompress");
    EXPECT_EQ(events[0].json.size(), 6u);
    EXPECT_EQ(events[0].json["compressed"], compressed ? 1 : 0);
    EXPECT_EQ(events[0].json["state"], 105);
    EXPECT_EQ(events[0].json["task_info"], task->GetTaskInfo());
  }
}

TEST_F(TaskEventsTest, InvalidUtf8InAMessageIsReplaced) {
  auto task = MakeTask(Kind::kPlain);
  EventReader reader;
  // The byte ff can't occur in UTF-8 and comes out as U+FFFD (ef bf bd), while the valid
  // three-byte character at the end passes unchanged. The space after \xff also ends the escape: a
  // hex digit there would be read as part of it.
  task->UploadLeaveDecompressingEvent(304, 304, "bad \xff text \xe4\xb8\xad", task->GetTaskInfo());
  const auto events = reader.Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].json["msg"], "bad \xef\xbf\xbd text \xe4\xb8\xad");
}

TEST_F(TaskEventsTest, PatchFailuresNameTheFileOrTheFolder) {
  // One reader takes both events, so they are compared in the order of the two calls. The third
  // argument is sent as file_id for a single patch and as folder_id for a folder patch, and the
  // event name changes with it.
  EventReader reader;
  MakeTask(Kind::kSinglePatch)->UploadPatchFailedEvent(11, "patch broke", 4);
  MakeTask(Kind::kFolderPatch)->UploadPatchFailedEvent(11, "folder broke", 9);
  const auto events = reader.Events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].name, "patch_fail");
  EXPECT_EQ(events[0].properties, R"({"code":11,"file_id":4,"msg":"patch broke"})");
  EXPECT_EQ(events[1].name, "folder_patch_fail");
  EXPECT_EQ(events[1].properties, R"({"code":11,"folder_id":9,"msg":"folder broke"})");
}

// Reads no events and so does without the fixture. folderIds is present, though empty, for a
// folder task and left out entirely for a plain one; the other keys are the same.
TEST(TaskInfoTest, PlainAndFolderTasksAnswerTheirKeys) {
  auto plain = MakeTask(Kind::kPlain);
  EXPECT_EQ(plain->GetTaskInfo(), R"({"code":0,"fileId":0,"remote_ip":"","state":107})");
  auto folder = MakeTask(Kind::kFolderPatch);
  EXPECT_EQ(folder->GetTaskInfo(), R"({"code":0,"fileId":0,"folderIds":[],"remote_ip":"","state":107})");
}

}  // namespace
}  // namespace QZDL
