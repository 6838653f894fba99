// The patch stage of an update task against the test server on 127.0.0.1: update files patched with a
// bsdiff patch made here and checked by their MD5, whole files checked by MD5 in the check mode, and the
// failures that pause the task (208, 308). Also the keys of folder patch lists (ParseFolders against
// MergeFolders) as one table.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/utils.h"
#include "http/nginx_server.h"
#include "http/test_http_server.h"
#include "patch_tools.h"
#include "task/task.h"
#include "task_test_support.h"

namespace QZDL {
namespace {

using test::EventReader;
using test::WaitUntil;

namespace fs = std::filesystem;

// An update task with its own folders, filled with hand-made files as the update planning makes them.
struct UpdateRun {
  // Makes the folders before the task, so that root/v1_update and the installed folder are in
  // place when it is built. The task gets a pointer to the delegate member, so an UpdateRun must
  // stay where it was constructed.
  explicit UpdateRun(const std::string& name)
      : folder(test::MakeTestFolder(name)), task_folder(folder / "root" / "v1_update") {
    fs::create_directories(task_folder);
    fs::create_directories(folder / "installed");
    task = std::make_shared<Task>("v1_update", FilePath((folder / "out").string()), false, true,
                                  FilePath((folder / "installed").string()), false, true, &delegate);
  }
  // Waits for a task that is not already cancelling to stop while the delegate still exists. This
  // also happens when an ASSERT leaves a case early.
  ~UpdateRun() {
    if (task->GetStateHolder().GetStatusCode() != TASK_STATUS_CANCELING) task->StopAndWait();
  }

  // The url is both the file's address and its key in the task, and path names the file in the
  // task folder as well as the installed file it is based on. The digest is set before the task
  // takes the file.
  std::shared_ptr<QZDL_File> Add(const std::string& url, int64_t size, int32_t id, const std::string& path,
                                 int32_t type, const std::string& md5) {
    auto file = std::make_shared<QZDL_File>(url, size, id, FilePath(task_folder.string()), path, "",
                                            FilePath((folder / "installed" / path).string()), type);
    file->SetMd5(md5);
    task->AddFile(url, file);
    return file;
  }

  // Members are built in this order, which task_folder relies on because it is derived from
  // folder, and destroyed in reverse, so the task is released before the delegate it points to.
  fs::path folder;
  fs::path task_folder;
  test::RecordingDelegate delegate;
  std::shared_ptr<Task> task;
};

// Each case installs the old bytes, serves one body and lets a task run until it has finished or
// paused on an error. The outcome is then read from the task's state, the events, the delegate's
// counters and the files on disk.
TEST(TaskPatchTest, UpdateFilesArePatchedAndCheckedByTheirDigest) {
  const fs::path scratch = test::MakeTestFolder("update-patch-sources");
  const std::string old_bytes = test::MakeContent(80000, 1);
  std::string new_bytes = old_bytes;
  // 5000 bytes go in at 30000 and 2000 leave at 60000, so the new content has 80000 + 5000 - 2000
  // = 83000 bytes. A task that merely copied the installed file would fail the comparison at the
  // end.
  new_bytes.insert(30000, test::MakeContent(5000, 2));
  new_bytes.erase(60000, 2000);
  test::WriteWholeFile(scratch / "old", old_bytes);
  test::WriteWholeFile(scratch / "new", new_bytes);
  ASSERT_TRUE(
      test::MakeToolPatch(test::PatchTool::kBsdiff, scratch / "old", scratch / "new", scratch / "patch"));
  const std::string patch = test::ReadWholeFile(scratch / "patch");
  const std::string new_md5 = GetFileMD5(FilePath((scratch / "new").string()));
  // A real digest that belongs to other content, used as the wrong one.
  const std::string other_md5 = GetFileMD5(FilePath((scratch / "old").string()));

  test::TestHttpServer server;
  server.AddFile("/u.patch", patch);
  // These bytes do not come from the patch tool, so they arrive in full and fail only when the
  // patch is applied.
  server.AddFile("/broken.patch", test::MakeContent(2000, 3));
  server.AddFile("/w.bin", new_bytes);

  struct Case {
    std::string what;
    int md5_mode;
    int32_t type;
    std::string route;
    std::string md5;
    int32_t event_code;   // where the task ends
    int patch_fail_code;  // the code of "patch_fail", 0 for none
    std::string message;  // of the error pause
  };
  // An update file has its output checked against the digest even in mode 0, as the second row
  // shows, while the whole files that carry a digest are checked in mode 1. A wrong digest ends in
  // TASK_EVENT_CHECK_FAILED both ways, but only the patched file also reports "patch_fail", with
  // 13. A patch that cannot be applied reports 11 and ends in an event of its own.
  const std::vector<Case> cases = {
      {"patch applied and its output matches", 0, FILE_TYPE_UPDATE, "/u.patch", new_md5,
       TASK_EVENT_DECOMPRESSED, 0, ""},
      {"patched output with another digest", 0, FILE_TYPE_UPDATE, "/u.patch", other_md5,
       TASK_EVENT_CHECK_FAILED, 13, ""},
      {"patch that cannot be applied", 0, FILE_TYPE_UPDATE, "/broken.patch", new_md5,
       TASK_EVENT_UPDATE_PATCH_FAILED, 11, ""},
      {"check mode, whole file that matches", 1, FILE_TYPE_WHOLE, "/w.bin", new_md5, TASK_EVENT_DECOMPRESSED,
       0, ""},
      {"check mode, whole file with another digest", 1, FILE_TYPE_WHOLE, "/w.bin", other_md5,
       TASK_EVENT_CHECK_FAILED, 0, "md5 not match"},
      {"whole file outside the check mode", 0, FILE_TYPE_WHOLE, "/w.bin", "", TASK_EVENT_DECOMPRESSED, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // One run per case: its destructor stops the task before the next case uses the same folder
    // name.
    UpdateRun run("update-patch");
    fs::create_directories(run.folder / "installed" / "bin");
    test::WriteWholeFile(run.folder / "installed" / "bin" / "u.bin", old_bytes);
    // One arm is a literal, so the whole conditional yields a temporary string holding a copy of
    // the chosen content. The const reference keeps that temporary alive until the end of the
    // iteration.
    const std::string& served = c.route == "/w.bin" ? new_bytes : c.route == "/u.patch" ? patch : "";
    // The task is told the size of the body it will receive, so an update file carries the length
    // of its patch and not the 83000 bytes it turns into. The broken patch has no arm of its own
    // above, hence its 2000 is written out and must agree with the server's content.
    const int64_t size = c.route == "/broken.patch" ? 2000 : static_cast<int64_t>(served.size());
    auto file = run.Add(server.Url(c.route), size, 7, "bin/u.bin", c.type, c.md5);
    // Mode and event reader are both in place before the start, so the first check and the first
    // event already meet them.
    run.task->SetCheckMd5Mode(c.md5_mode);
    EventReader reader;
    ASSERT_EQ(run.task->StartDownload(), 0);
    // A callback must have come and the state must have settled, since the two need not happen at
    // the same moment. An error pause ends the wait as well, so a failing case does not wait for a
    // success that cannot come.
    ASSERT_TRUE(WaitUntil([&] {
      return run.delegate.decompressed.load() + run.delegate.error_pauses.load() > 0 &&
             (run.task->GetTaskState() == TASK_EVENT_DECOMPRESSED ||
              run.task->GetStateHolder().GetStatusCode() == TASK_STATUS_PAUSED);
    }));
    // An empty job goes through the run loop, so that work queued ahead of it is done before the
    // results are read.
    ASSERT_TRUE(test::RunOnLoop([] {}));
    EXPECT_EQ(run.task->GetTaskState(), c.event_code);
    const std::vector<test::RecordedEvent> fails = reader.Events("patch_fail");
    if (c.patch_fail_code == 0) {
      EXPECT_TRUE(fails.empty());
      EXPECT_EQ(run.delegate.file_patch_failed.load(), 0);
    } else {
      // Has to be an ASSERT, because the lines below index the first event.
      ASSERT_EQ(fails.size(), 1u);
      EXPECT_EQ(fails[0].json["code"], c.patch_fail_code);
      EXPECT_EQ(fails[0].json["file_id"], 7);
      EXPECT_EQ(run.delegate.file_patch_failed.load(), 1);
    }
    if (c.event_code == TASK_EVENT_DECOMPRESSED) {
      // Comparing inside EXPECT_TRUE keeps a mismatch from printing two strings of 83000 bytes.
      EXPECT_TRUE(test::ReadWholeFile(run.folder / "out" / "bin" / "u.bin") == new_bytes);
      EXPECT_EQ(run.task->GetDecompressProgress(), 10000);
    } else {
      // The task info names the file that caused the pause and repeats the event code as its
      // state.
      const nlohmann::json info = nlohmann::json::parse(run.task->GetTaskInfo());
      EXPECT_EQ(info["fileId"], 7);
      EXPECT_EQ(info["state"], c.event_code);
      ASSERT_EQ(run.delegate.ErrorMessages().size(), 1u);
      // Position 0 means that the message begins with the expected text; details may follow it.
      EXPECT_EQ(run.delegate.ErrorMessages()[0].find(c.message), 0u) << run.delegate.ErrorMessages()[0];
      // A failed file must not reach the output folder, even when its patch was applied and only
      // the digest was wrong.
      EXPECT_FALSE(fs::exists(run.folder / "out" / "bin" / "u.bin"));
    }
    // Selected by message and not by TASK_EVENT_CHECK_FAILED, which the patched output with
    // another digest shares.
    if (c.message == "md5 not match") {
      // The file that failed its check is thrown away and its bytes leave the count.
      EXPECT_FALSE(fs::exists(file->GetFilePath().ToLongPath()));
      EXPECT_EQ(file->GetStatus(), FILE_STATUS_NEW);
    }
    // The installed base is never written.
    EXPECT_TRUE(test::ReadWholeFile(run.folder / "installed" / "bin" / "u.bin") == old_bytes);
  }
}

// A restored single-file patch whose patch is already whole on disk goes straight to its patch stage: by
// its status when the store recorded the end of the transfer, else through the server's 416 to a resume
// from the patch's end. Either way the task ends with the new file and no whole file is fetched.
TEST(TaskPatchTest, RestoredPatchThatIsAlreadyWholeIsNotFetchedAgain) {
  const fs::path scratch = test::MakeTestFolder("whole-patch-sources");
  const std::string old_bytes = test::MakeContent(90000, 5);
  std::string new_bytes = old_bytes;
  new_bytes.insert(1000, test::MakeContent(3000, 6));
  test::WriteWholeFile(scratch / "old", old_bytes);
  test::WriteWholeFile(scratch / "new", new_bytes);
  ASSERT_TRUE(
      test::MakeToolPatch(test::PatchTool::kBsdiff, scratch / "old", scratch / "new", scratch / "patch"));
  const std::string patch = test::ReadWholeFile(scratch / "patch");
  // nginx, which answers a range from a file's end with 416, as the servers in front of hosts do.
  const fs::path www = test::MakeTestFolder("whole-patch-www");
  test::WriteWholeFile(www / "p.diff", patch);
  test::WriteWholeFile(www / "f.bin", new_bytes);
  // One server, and so one access log, serves both cases; the checks below have to allow for
  // entries of an earlier case.
  test::NginxServer server(test::MakeTestFolder("whole-patch-nginx"), www);
  // Reads the log anew on each call and joins status and Range header in log order, giving entries
  // such as "416 bytes=500-".
  auto patch_ranges = [&] {
    std::vector<std::string> ranges;
    for (const test::AccessRecord& r : server.AccessLog()) {
      if (r.uri == "/p.diff") ranges.push_back(std::to_string(r.status) + " " + r.range);
    }
    return ranges;
  };
  auto whole_requests = [&] {
    int count = 0;
    for (const test::AccessRecord& r : server.AccessLog()) count += r.uri == "/f.bin" ? 1 : 0;
    return count;
  };

  struct Case {
    std::string what;
    int32_t stored_status;
    std::vector<std::string> patch_requests;  // their Range headers
  };
  // The expected range starts at the patch's length. With a patch of 500 bytes the last byte is
  // number 499, so a resume asks for "bytes=500-" and the server has nothing left to send. The
  // first case must not ask for the patch at all.
  const std::vector<Case> cases = {
      {"stored as downloaded", FILE_STATUS_DOWNLOADED, {}},
      {"stored before its transfer ended",
       FILE_STATUS_DOWNLOADING,
       {"416 bytes=" + std::to_string(patch.size()) + "-"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Marks where this case's entries begin in the shared log.
    const size_t before = patch_ranges().size();
    const fs::path folder = test::MakeTestFolder("whole-patch");
    const fs::path task_folder = folder / "root" / "v1_file";
    fs::create_directories(task_folder);
    fs::create_directories(folder / "installed");
    test::WriteWholeFile(folder / "installed" / "f.bin", old_bytes);
    // The name joins the patch's file name and the file id, 3. Under another name the task would
    // not find the patch on disk and would have to fetch it.
    test::WriteWholeFile(task_folder / "p.diff_3", patch);
    test::RecordingDelegate delegate;
    // The constructor that takes a task id builds the task as a restored one, which is why it is
    // resumed below and not started.
    auto task = std::make_shared<Task>("v1_file", 7, FilePath((folder / "out").string()), false, true,
                                       FilePath((folder / "installed").string()), false, false, &delegate);
    // The size is that of the whole file; the patch's own length is not passed. The stored status
    // is the only input that differs between the two cases.
    auto file = std::make_shared<QZDL_File>(
        server.Url("/f.bin"), new_bytes.size(), 3, FilePath(task_folder.string()), "f.bin_1_3", "f.bin",
        server.Url("/p.diff"), FilePath((folder / "installed" / "f.bin").string()), FILE_TYPE_PATCH,
        c.stored_status);
    task->AddFile(server.Url("/f.bin"), file);
    ASSERT_EQ(task->Resume(), 0);
    ASSERT_TRUE(WaitUntil([&] { return delegate.decompressed.load() + delegate.error_pauses.load() > 0; }));
    ASSERT_TRUE(test::RunOnLoop([] {}));
    EXPECT_EQ(task->GetTaskState(), TASK_EVENT_DECOMPRESSED) << task->GetTaskInfo();
    EXPECT_TRUE(test::ReadWholeFile(folder / "out" / "f.bin") == new_bytes);
    const std::vector<std::string> ranges = patch_ranges();
    // Compares just the entries added by this case, in number and order, so a second request for
    // the patch would fail here too.
    EXPECT_EQ(std::vector<std::string>(ranges.begin() + static_cast<std::ptrdiff_t>(before), ranges.end()),
              c.patch_requests);
    // The delegate is a local of this iteration, so the task has to be at rest before it goes out
    // of scope.
    task->StopAndWait();
  }
  // Checked once after the loop, as the log covers both cases.
  EXPECT_EQ(whole_requests(), 0);
}

// The key and value rules of folder patch lists, the same entries read by a new task and merged into a
// paused one: the patch URL without its query keys a new task's map, the whole patch URL a merge's.
TEST(TaskPatchTest, FolderListKeyRules) {
  const std::string p = "http://127.0.0.1:1/p.hdiff";
  auto folder = [&](const std::string& url, nlohmann::json size, nlohmann::json id, nlohmann::json path) {
    nlohmann::json entry = {{"patchUrl", url}, {"patchSize", size}, {"folderId", id}};
    if (!path.is_discarded()) entry["path"] = path;
    return entry;
  };
  const nlohmann::json no_path = nlohmann::json(nlohmann::json::value_t::discarded);
  struct Case {
    std::string what;
    std::string list;
    int parse;
    int merge;
  };
  const std::vector<Case> cases = {
      {"two folders", nlohmann::json{folder(p, 10, 1, "a"), folder(p + "2", 10, 2, "b")}.dump(), 0, 0},
      {"not JSON", "[{", FOLDER_LIST_INVALID, FOLDER_LIST_INVALID},
      {"not an array", R"({"patchUrl":"x"})", FOLDER_LIST_INVALID, FOLDER_LIST_INVALID},
      {"empty array", "[]", FOLDER_LIST_EMPTY, FOLDER_LIST_EMPTY},
      {"element not an object", "[1]", FOLDER_LIST_INVALID, FOLDER_LIST_INVALID},
      {"patch size 0", nlohmann::json::array({folder(p, 0, 1, "a")}).dump(), FOLDER_LIST_INVALID, 0},
      {"negative patch size", nlohmann::json::array({folder(p, -1, 1, "a")}).dump(), FOLDER_LIST_INVALID,
       FOLDER_LIST_INVALID},
      {"patch size missing", R"([{"patchUrl":"http://h/p","folderId":1,"path":"a"}])", FOLDER_LIST_INVALID,
       FOLDER_LIST_INVALID},
      {"empty patch url", nlohmann::json::array({folder("", 10, 1, "a")}).dump(), FOLDER_LIST_INVALID,
       FOLDER_LIST_INVALID},
      {"same patch url twice", nlohmann::json{folder(p, 10, 1, "a"), folder(p, 10, 2, "b")}.dump(),
       FOLDER_URL_REPEATED, FOLDER_URL_REPEATED},
      {"patch urls that differ after the query",
       nlohmann::json{folder(p + "?t=1", 10, 1, "a"), folder(p + "?t=2", 10, 2, "b")}.dump(),
       FOLDER_URL_REPEATED, 0},
      {"same path twice", nlohmann::json{folder(p, 10, 1, "a"), folder(p + "2", 10, 2, "a")}.dump(),
       FOLDER_LIST_INVALID, FOLDER_LIST_INVALID},
      {"paths that differ by a trailing separator",
       nlohmann::json{folder(p, 10, 1, "a"), folder(p + "2", 10, 2, "a/")}.dump(), 0, 0},
      {"empty path", nlohmann::json::array({folder(p, 10, 1, "")}).dump(), FILE_PATH_EMPTY, FILE_PATH_EMPTY},
      {"null path", nlohmann::json::array({folder(p, 10, 1, nullptr)}).dump(), FILE_PATH_EMPTY,
       FILE_PATH_EMPTY},
      {"no path", nlohmann::json::array({folder(p, 10, 1, no_path)}).dump(), FILE_PATH_EMPTY,
       FILE_PATH_EMPTY},
      {"path of another type", nlohmann::json::array({folder(p, 10, 1, 7)}).dump(), FOLDER_LIST_INVALID,
       FOLDER_LIST_INVALID},
      {"empty path and a negative id", nlohmann::json::array({folder(p, 10, -1, "")}).dump(),
       FOLDER_LIST_INVALID, FOLDER_LIST_INVALID},
      {"boolean id", nlohmann::json::array({folder(p, 10, true, "a")}).dump(), 0, 0},
      {"path climbing out of the root", nlohmann::json::array({folder(p, 10, 1, "../elsewhere")}).dump(),
       FOLDER_LIST_INVALID, FOLDER_LIST_INVALID},
      {"path climbing out inside", nlohmann::json::array({folder(p, 10, 1, "a/../../b")}).dump(),
       FOLDER_LIST_INVALID, FOLDER_LIST_INVALID},
      {"absolute path", nlohmann::json::array({folder(p, 10, 1, "/etc")}).dump(), FOLDER_LIST_INVALID,
       FOLDER_LIST_INVALID},
      {"backslash absolute path", nlohmann::json::array({folder(p, 10, 1, "\\etc")}).dump(),
       FOLDER_LIST_INVALID, FOLDER_LIST_INVALID},
      {"path that stays inside", nlohmann::json::array({folder(p, 10, 1, "a/../b")}).dump(), 0, 0},
  };
  const fs::path base = test::MakeTestFolder("folder-keys");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto fresh = std::make_shared<Task>("v_folder", FilePath((base / "root").string()), false, true,
                                        FilePath((base / "installed").string()), true, false, nullptr);
    EXPECT_EQ(fresh->ParseFolders(c.list, FilePath((base / "downloads").string())), c.parse);
    auto paused = std::make_shared<Task>("v_folder", 42, FilePath((base / "root").string()), false, true,
                                         FilePath((base / "installed").string()), true, false, nullptr);
    EXPECT_EQ(paused->MergeFolders(c.list, FilePath((base / "downloads").string())), c.merge);
    ASSERT_TRUE(test::RunOnLoop([] {}));
    if (c.merge == 0) {
      // Every merged folder is a folder patch carrying its whole patch URL, keyed by it.
      EXPECT_EQ(paused->GetStateHolder().GetStatusCode(), TASK_STATUS_DOWNLOADING);
      for (const auto& [key, file] : paused->GetFiles()) {
        EXPECT_EQ(file->GetType(), FILE_TYPE_FOLDER_PATCH);
        EXPECT_EQ(file->GetPatchUrl(), key);
        EXPECT_EQ(file->GetUrl(), key);
      }
    }
    if (c.parse == 0) {
      for (const auto& [key, file] : fresh->GetFiles()) {
        EXPECT_EQ(file->GetType(), FILE_TYPE_FOLDER_PATCH);
        EXPECT_EQ(file->GetPatchUrl(), "");
        EXPECT_EQ(key, GetUrlWithoutQuery(file->GetUrl()));
        EXPECT_EQ(file->GetBaseFile(),
                  FilePath((base / "installed").string()) / HostRelativePath(file->GetPath()));
      }
      EXPECT_EQ(fresh->GetFiles().size(), nlohmann::json::parse(c.list).size());
    }
    // A list that cannot be read leaves a new task cancelling with 209, and a paused one paused.
    if (c.parse == FOLDER_LIST_INVALID && c.list == "[{") {
      EXPECT_EQ(fresh->GetTaskState(), TASK_EVENT_PARSE_FAILED);
      EXPECT_EQ(fresh->GetStateHolder().GetStatusCode(), TASK_STATUS_CANCELING);
      EXPECT_EQ(paused->GetStateHolder().GetStatusCode(), TASK_STATUS_PAUSED);
    }
  }
}

}  // namespace
}  // namespace QZDL
