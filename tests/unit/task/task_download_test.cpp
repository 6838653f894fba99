// The download stage against real servers on 127.0.0.1: the in-process test server and nginx.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "download/http_downloader.h"
#include "http/nginx_server.h"
#include "http/test_http_server.h"
#include "http/test_process.h"
#include "task/task.h"
#include "task_test_support.h"

namespace QZDL {
namespace {

using test::EventReader;
using test::RecordingDelegate;
using test::TaskRun;
using test::WaitUntil;

namespace fs = std::filesystem;

// One file that the test servers hand out. The content is kept next to its size and id so that,
// after a download, the bytes on disk can be compared with what was served.
struct ServedFile {
  std::string name;
  size_t size;
  int32_t file_id;
  std::string content;
};

// Builds eight files with ids 1 to 8 in list order, 11,560,000 bytes in total. Four are over
// 2,000,000 bytes, three are small and one has no bytes at all, so one list covers the large,
// small and empty paths. The id is also passed to MakeContent along with the size.
std::vector<ServedFile> MixedFiles() {
  const std::vector<std::pair<std::string, size_t>> sizes = {
      {"l1.bin", 3500000}, {"l2.bin", 3000000}, {"l3.bin", 2600000}, {"l4.bin", 2300000},
      {"s1.bin", 100000},  {"s2.bin", 50000},   {"s3.bin", 10000},   {"empty.bin", 0}};
  std::vector<ServedFile> files;
  int32_t id = 1;
  for (const auto& [name, size] : sizes) {
    files.push_back({name, size, id, test::MakeContent(size, static_cast<uint32_t>(id))});
    ++id;
  }
  return files;
}

// Turns the served files into the JSON array a task parses. The url callback must be the same one
// later given to Mismatches, because the task's files are looked up there by the exact address
// written here.
nlohmann::json ListFor(const std::vector<ServedFile>& files,
                       const std::function<std::string(const std::string&)>& url) {
  nlohmann::json list = nlohmann::json::array();
  for (const ServedFile& f : files)
    list.push_back(test::FileEntry(url(f.name), static_cast<int64_t>(f.size), f.file_id));
  return list;
}

// Compares every file of the task with what was served; run on the loop at the hand-over, before the
// next stage can touch the files.
std::vector<std::string> Mismatches(Task& task, const std::vector<ServedFile>& served,
                                    const std::function<std::string(const std::string&)>& url) {
  // Problems are collected as text instead of asserted on the spot, so the callback that runs this
  // can hand them to the test body. An empty result means that each served file was found with
  // equal bytes.
  std::vector<std::string> wrong;
  for (const ServedFile& f : served) {
    auto it = task.GetFiles().find(url(f.name));
    if (it == task.GetFiles().end()) {
      wrong.push_back(f.name + " missing from the task");
      continue;
    }
    const fs::path path = it->second->GetFilePath().ToLongPath();
    std::error_code ec;
    // The existence test comes first and short-circuits, so a missing file is reported as
    // differing without being read. This also covers the empty file, which must exist on disk even
    // though it has no bytes.
    if (!fs::exists(path, ec) || test::ReadWholeFile(path) != f.content) wrong.push_back(f.name + " differs");
  }
  return wrong;
}

// file_reports: the files that report a finished transfer (files already on disk pass without one).
void ExpectHandOverOnce(TaskRun& run, const std::vector<ServedFile>& served, const EventReader& events,
                        int file_reports) {
  // A failed ASSERT in this helper returns from the helper only, and the calling test goes on.
  // Callers therefore still check their own results afterwards.
  ASSERT_TRUE(WaitUntil([&] { return run.delegate.downloaded.load() == 1; }, std::chrono::seconds(60)))
      << "state " << run.task->GetTaskState();
  // An empty job is sent through the run loop before the counters are read, so work queued ahead
  // of it gets its turn. A second hand-over would then show as 2 in the next check, which the wait
  // for exactly 1 could not tell.
  ASSERT_TRUE(test::RunOnLoop([] {}));
  EXPECT_EQ(run.delegate.downloaded.load(), 1);
  EXPECT_EQ(run.delegate.files_at_handover.load(), file_reports);
  EXPECT_EQ(run.delegate.file_downloaded.load(), file_reports);
  EXPECT_EQ(run.delegate.error_pauses.load(), 0);
  ASSERT_TRUE(test::EventLibraryLoaded()) << "the event library stand-in is missing";
  const auto leave = events.Events("leave_download");
  // This has to be an ASSERT because leave[0] is read next. Exactly one event is demanded, so a
  // stage that reported its end twice fails here.
  ASSERT_EQ(leave.size(), 1u);
  EXPECT_EQ(leave[0].json["state"], 103);
  // The event counts the bytes the task has, not the bytes it transferred. For MixedFiles the sum
  // is 11,560,000 in the test that fetches everything and also in the one where all files were
  // already on disk.
  uint64_t total = 0;
  for (const ServedFile& f : served) total += f.size;
  EXPECT_EQ(leave[0].json["downloaded_size"], total);
  EXPECT_EQ(events.Events("begin_download").size(), 1u);
}

// Checks the download order from the server's side: each time a file finishes, the set of paths
// requested so far is recorded, and the first two records show which files had been started by
// then.
TEST(TaskDownloadTest, MixedFilesCompleteLargestFirstTwoLargeAtATime) {
  test::TestHttpServer server;
  const auto served = MixedFiles();
  // Large files hold back their body for a moment, so that every request the task makes reaches the
  // server while they run.
  for (const ServedFile& f : served) {
    test::Fault fault;
    // The limit of 2,000,000 falls between l4.bin with 2,300,000 bytes and s1.bin with 100,000, so
    // the four large files stall for 300 ms after their first byte and the others are served with
    // a default Fault.
    if (f.size >= 2000000) {
      fault.stall_ms = 300;
      fault.stall_after_bytes = 1;
    }
    server.AddFile("/" + f.name, f.content, fault);
  }
  auto url = [&](const std::string& name) { return server.Url("/" + name); };

  TaskRun run("mixed-test-server");
  std::mutex mutex;  // guards seen and mismatches
  std::vector<std::set<std::string>> seen;
  std::vector<std::string> mismatches;
  // Runs once per finished file. The request log is copied into a set before the lock is taken, so
  // the mutex covers just the push into seen. A path requested twice appears once in the set,
  // which is why repeated requests are checked separately at the end.
  run.delegate.on_file_downloaded = [&](int) {
    std::set<std::string> paths;
    for (const auto& request : server.Requests()) paths.insert(request.path);
    std::lock_guard<std::mutex> lock(mutex);
    seen.push_back(paths);
  };
  // The comparison runs inside the hand-over callback, and only the finished result is stored
  // under the lock.
  run.delegate.on_downloaded = [&] {
    auto wrong = Mismatches(*run.task, served, url);
    std::lock_guard<std::mutex> lock(mutex);
    mismatches = wrong;
  };
  ASSERT_EQ(run.Parse(ListFor(served, url)), 0);
  // The reader is created before StartDownload so that it is in place when the begin_download
  // event is sent.
  EventReader events;
  ASSERT_EQ(run.task->StartDownload(), 0);
  // The expected number of reports is 8 and includes empty.bin, which counts as a finished file
  // although no request is made for it.
  ExpectHandOverOnce(run, served, events, static_cast<int>(served.size()));

  std::lock_guard<std::mutex> lock(mutex);
  // The streamed message is evaluated only when the expectation fails, so front() is not called on
  // an empty vector.
  EXPECT_TRUE(mismatches.empty()) << mismatches.front();
  // Guards the reads of seen[0] and seen[1] that follow.
  ASSERT_GE(seen.size(), 2u);
  // When the first file is done only the two largest were asked for; when the second is done, the
  // third largest at most joined them.
  for (const std::string& path : seen[0]) EXPECT_TRUE(path == "/l1.bin" || path == "/l2.bin") << path;
  for (const std::string& path : seen[1]) {
    EXPECT_TRUE(path == "/l1.bin" || path == "/l2.bin" || path == "/l3.bin") << path;
  }
  // Every file with bytes was fetched exactly once, from its start.
  for (const ServedFile& f : served) {
    // The counts are taken per path: seven files must show one request each, and empty.bin must
    // show none. An empty range on each request means that no transfer was split or resumed.
    const auto requests = server.Requests("/" + f.name);
    EXPECT_EQ(requests.size(), f.size == 0 ? 0u : 1u) << f.name;
    for (const auto& request : requests) EXPECT_EQ(request.range, "") << f.name;
  }
}

// Repeats the mixed download against a real nginx, without the request log. What is checked here
// is the hand-over, the events and the bytes on disk.
TEST(TaskDownloadTest, MixedFilesCompleteAgainstNginx) {
  const fs::path folder = test::MakeTestFolder("nginx-mixed");
  const fs::path root = folder / "www";
  fs::create_directories(root);
  const auto served = MixedFiles();
  for (const ServedFile& f : served) test::WriteWholeFile(root / f.name, f.content);
  std::unique_ptr<test::NginxServer> nginx;
  try {
    test::NginxServer::Options options;
    // In nginx, limit_rate applies to each response. At 8m, which is 8 MiB a second, the 3,500,000
    // bytes of l1.bin take about 0.4 seconds, so large transfers overlap for a while.
    options.limit_rate = "8m";
    nginx = std::make_unique<test::NginxServer>(folder / "nginx", root, options);
  } catch (const std::exception& e) {
    // A server that cannot be started is a property of the machine, so the test is skipped, not
    // failed. GTEST_SKIP also returns, so nginx is set in all the code below.
    GTEST_SKIP() << "nginx is not usable here: " << e.what();
  }
  auto url = [&](const std::string& name) { return nginx->Url("/" + name); };

  TaskRun run("mixed-nginx");
  // The placeholder entry makes the last check fail if the callback never ran. Starting from an
  // empty vector would let an omitted comparison look like a match.
  std::vector<std::string> mismatches{"not checked"};
  run.delegate.on_downloaded = [&] { mismatches = Mismatches(*run.task, served, url); };
  ASSERT_EQ(run.Parse(ListFor(served, url)), 0);
  EventReader events;
  ASSERT_EQ(run.task->StartDownload(), 0);
  ExpectHandOverOnce(run, served, events, static_cast<int>(served.size()));
  EXPECT_TRUE(mismatches.empty()) << mismatches.front();
}

// Here run supplies the folders and the delegate, while the task under test is a second one built
// by hand. Its own task is never started.
TEST(TaskDownloadTest, FilesAlreadyOnDiskNeedNoTransfer) {
  test::TestHttpServer server;
  const auto served = MixedFiles();
  // The files are offered by the server as well, so a needless transfer would succeed and be seen
  // in the request log instead of ending in an error.
  for (const ServedFile& f : served) server.AddFile("/" + f.name, f.content);
  TaskRun run("on-disk");
  // Files complete in the task folder, restored into the task as the store does.
  auto restored = std::make_shared<Task>("v1_file", 5, FilePath(run.decompress_path().string()), false, false,
                                         FilePath("/tmp/qzdl-r"), false, false, &run.delegate);
  // Each file is written in full but entered with status NEW. The task must therefore find out
  // from the disk, not from the stored status, that nothing is left to fetch.
  for (const ServedFile& f : served) {
    test::WriteWholeFile(run.task_folder() / f.name, f.content);
    const std::string url = server.Url("/" + f.name);
    restored->AddFile(url, std::make_shared<QZDL_File>(url, static_cast<int64_t>(f.size), f.file_id,
                                                       FilePath(run.task_folder().string()), f.name, f.name,
                                                       "", FilePath(), FILE_TYPE_WHOLE, FILE_STATUS_NEW));
  }
  EventReader events;
  // A restored task already has its files through AddFile, so it is started with Resume and no
  // list is parsed.
  ASSERT_EQ(restored->Resume(), 0);
  // The restored task was given the address of run.delegate, so its callbacks raise the counters
  // that this helper reads. Zero file reports are expected, yet the event must still state the
  // full size.
  ExpectHandOverOnce(run, served, events, 0);
  EXPECT_TRUE(server.Requests().empty());
  // This task was not created by TaskRun, so the test stops it itself, while the delegate it
  // points to still exists.
  restored->StopAndWait();
}

// A transfer cut off half-way is retried and resumes from the bytes it left on disk.
TEST(TaskDownloadTest, DroppedTransferIsRetriedFromItsBytesOnDisk) {
  test::TestHttpServer server;
  const std::string content = test::MakeContent(3000000, 9);
  // The fault applies to one request: the first is cut after 2,500,000 of 3,000,000 bytes, and the
  // next one is served normally.
  test::Fault drop;
  drop.drop_after_bytes = 2500000;
  drop.times = 1;
  server.AddFile("/cut.bin", content, drop);
  TaskRun run("retry");
  std::string on_disk;
  // The file is read during the hand-over callback, before a later stage can move or change it.
  // The test body compares the saved copy afterwards.
  run.delegate.on_downloaded = [&] {
    on_disk =
        test::ReadWholeFile(run.task->GetFiles().at(server.Url("/cut.bin"))->GetFilePath().ToLongPath());
  };
  // json::array is spelled out because a braced list holding a single JSON object can be taken as
  // a copy of that object instead of an array with one element.
  ASSERT_EQ(run.Parse(nlohmann::json::array({test::FileEntry(server.Url("/cut.bin"), 3000000, 1)})), 0);
  ASSERT_EQ(run.task->StartDownload(), 0);
  ASSERT_TRUE(WaitUntil([&] { return run.delegate.downloaded.load() == 1; }, std::chrono::seconds(60)));
  ASSERT_TRUE(test::RunOnLoop([] {}));
  // Comparing inside EXPECT_TRUE keeps two strings of 3,000,000 bytes out of the failure output.
  EXPECT_TRUE(on_disk == content);
  // A retried drop must stay inside the download stage: the delegate sees no error pause, only the
  // final hand-over.
  EXPECT_EQ(run.delegate.error_pauses.load(), 0);
  const auto requests = server.Requests("/cut.bin");
  // One request for the start and one for the rest. The second range begins at byte 2,500,000, so
  // just the last 500,000 bytes are sent again; a restart from zero would show an empty range.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].range, "");
  EXPECT_EQ(requests[1].range, "bytes=2500000-");
}

// A patch whose base file is missing is fetched as the whole file.
TEST(TaskDownloadTest, PatchWithoutItsBaseFileFetchesTheWholeFile) {
  test::TestHttpServer server;
  const std::string content = test::MakeContent(50000, 10);
  server.AddFile("/whole.bin", content);
  // The patch is really available on the server, so leaving it alone has to come from the missing
  // base file and not from a failed patch download.
  server.AddFile("/whole.patch", test::MakeContent(500, 11));
  const fs::path folder = test::MakeTestFolder("patch-fallback");
  fs::create_directories(folder / "root" / "v1_file");
  RecordingDelegate delegate;
  auto task = std::make_shared<Task>("v1_file", FilePath((folder / "out").string()), false, true,
                                     FilePath((folder / "installed").string()), false, false, &delegate);
  // The value -1 means that the patch stage has not been reached yet. It is atomic because the
  // callback writes it and the test body reads it.
  std::atomic<int> type_at_patch_stage{-1};
  std::string on_disk;
  delegate.on_patch_stage = [&] {
    // Called again when the patch stage ends; the first call is the hand-over from the download stage.
    if (type_at_patch_stage.load() != -1) return;
    const auto& file = task->GetFiles().begin()->second;
    type_at_patch_stage = file->GetType();
    on_disk = test::ReadWholeFile(file->GetFilePath().ToLongPath());
  };
  nlohmann::json entry = test::FileEntry(server.Url("/whole.bin"), 50000, 1);
  entry["patchUrl"] = server.Url("/whole.patch");
  // Nothing in this test creates a file of this name, which is what makes the patch unusable.
  entry["baseFile"] = "missing/old.bin";
  ASSERT_EQ(task->ParseFiles(nlohmann::json::array({entry}).dump(), FilePath((folder / "root").string())), 0);
  // The type is read on the run loop before the start. It proves that parsing keeps the entry as a
  // patch, so the change to a whole file seen later must have happened after StartDownload.
  ASSERT_TRUE(
      test::RunOnLoop([&] { EXPECT_EQ(task->GetFiles().begin()->second->GetType(), FILE_TYPE_PATCH); }));
  ASSERT_EQ(task->StartDownload(), 0);
  // A single-file patch task goes on to its patch stage, and the whole file through it to its place.
  ASSERT_TRUE(WaitUntil([&] { return delegate.patch_stage.load() >= 1; }));
  ASSERT_TRUE(WaitUntil([&] { return delegate.decompressed.load() == 1; }));
  ASSERT_TRUE(test::RunOnLoop([] {}));
  EXPECT_EQ(type_at_patch_stage.load(), FILE_TYPE_WHOLE);
  EXPECT_TRUE(on_disk == content);
  // The result lands in the output folder as file_1, and must equal the whole file's content after
  // passing through the patch stage.
  EXPECT_TRUE(test::ReadWholeFile(folder / "out" / "file_1") == content);
  // These two counts show the decision was made before any patch byte was asked for: no request
  // for the patch, one for the whole file.
  EXPECT_EQ(server.Requests("/whole.patch").size(), 0u);
  EXPECT_EQ(server.Requests("/whole.bin").size(), 1u);
  // For this task the hand-over goes through the patch stage callback, so the plain downloaded
  // callback must stay silent.
  EXPECT_EQ(delegate.downloaded.load(), 0);
  task->StopAndWait();
}

// Builds a fault that sets nothing but the HTTP status and leaves the other fields at their
// defaults.
test::Fault StatusFault(int status) {
  test::Fault fault;
  fault.status = status;
  return fault;
}

// One failing response and what must come of it. The code is expected as the task state and in the
// leave_download event, and the message both at the delegate and in the event.
struct ErrorCase {
  const char* name;
  test::Fault fault;
  int32_t code;
  std::string message;
};

TEST(TaskDownloadTest, TransferFailuresPauseWithTheirCodes) {
  // Status 403 has its own code, 210, while 404 and 500 share 205. The message still tells those
  // two apart, since it ends with the HTTP status.
  const std::vector<ErrorCase> cases = {
      {"forbidden", StatusFault(403), 210, "Maybe file invalid, curl status code: 403"},
      {"not found", StatusFault(404), 205, "Maybe file invalid, curl status code: 404"},
      {"server error", StatusFault(500), 205, "Maybe file invalid, curl status code: 500"},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Server, task and event reader are made anew for each case, so the counters start at zero and
    // the first message or event belongs to the case at hand.
    test::TestHttpServer server;
    server.AddFile("/good.bin", test::MakeContent(20000, 1));
    server.AddFile("/bad.bin", test::MakeContent(30000, 2), c.fault);
    TaskRun run(std::string("error-") + c.name);
    // The healthy file has id 3 and the failing one 12, so the later check on fileId proves that
    // the task names the culprit and not simply its first file. The query on the bad address is
    // not part of the path under which the server lists requests.
    nlohmann::json list = {test::FileEntry(server.Url("/good.bin"), 20000, 3),
                           test::FileEntry(server.Url("/bad.bin?token=1"), 30000, 12)};
    ASSERT_EQ(run.Parse(list), 0);
    EventReader events;
    ASSERT_EQ(run.task->StartDownload(), 0);
    ASSERT_TRUE(WaitUntil([&] { return run.delegate.error_pauses.load() >= 1; }));
    // The delegate's count and the paused status are awaited separately, because hearing about the
    // error does not by itself show that the pause is complete.
    ASSERT_TRUE(WaitUntil([&] { return run.task->GetStateHolder().GetStatusCode() == TASK_STATUS_PAUSED; }));
    ASSERT_TRUE(test::RunOnLoop([] {}));
    EXPECT_EQ(run.task->GetTaskState(), c.code);
    const auto info = nlohmann::json::parse(run.task->GetTaskInfo());
    // In the task info the error is carried by state while code stays 0. The leave_download event
    // checked below has the error code in both fields.
    EXPECT_EQ(info["code"], 0);
    EXPECT_EQ(info["fileId"], 12);
    EXPECT_EQ(info["remote_ip"], "127.0.0.1");
    EXPECT_EQ(info["state"], c.code);
    EXPECT_EQ(run.delegate.ErrorMessages().front(), c.message);
    EXPECT_EQ(run.delegate.downloaded.load(), 0);
    // Final errors are not retried.
    EXPECT_EQ(server.Requests("/bad.bin").size(), 1u);
    ASSERT_TRUE(test::EventLibraryLoaded()) << "the event library stand-in is missing";
    const auto leave = events.Events("leave_download");
    ASSERT_GE(leave.size(), 1u);
    EXPECT_EQ(leave[0].json["state"], c.code);
    EXPECT_EQ(leave[0].json["code"], c.code);
    EXPECT_EQ(leave[0].json["msg"], c.message);
  }
}

TEST(TaskDownloadTest, MissingFileOnNginxPausesWith205) {
  const fs::path folder = test::MakeTestFolder("nginx-404");
  fs::create_directories(folder / "www");
  std::unique_ptr<test::NginxServer> nginx;
  try {
    nginx = std::make_unique<test::NginxServer>(folder / "nginx", folder / "www");
  } catch (const std::exception& e) {
    GTEST_SKIP() << "nginx is not usable here: " << e.what();
  }
  TaskRun run("nginx-404-task");
  ASSERT_EQ(run.Parse(nlohmann::json::array({test::FileEntry(nginx->Url("/none.bin"), 100, 4)})), 0);
  ASSERT_EQ(run.task->StartDownload(), 0);
  ASSERT_TRUE(WaitUntil([&] { return run.delegate.error_pauses.load() >= 1; }));
  EXPECT_EQ(run.task->GetTaskState(), 205);
  EXPECT_EQ(nlohmann::json::parse(run.task->GetTaskInfo())["fileId"], 4);
}

// A file larger than the list says fails its size check: 208, and its bytes leave the task's count
// once the pause has finished.
TEST(TaskDownloadTest, FileFailingItsSizeCheckPausesWith208) {
  test::TestHttpServer server;
  // The server sends 1200 bytes for a file listed with 1000, so the transfer itself succeeds and
  // the failure comes from the size comparison after it.
  server.AddFile("/wrong.bin", test::MakeContent(1200, 5));
  TaskRun run("size-check");
  ASSERT_EQ(run.Parse(nlohmann::json::array({test::FileEntry(server.Url("/wrong.bin"), 1000, 21)})), 0);
  EventReader events;
  ASSERT_EQ(run.task->StartDownload(), 0);
  ASSERT_TRUE(WaitUntil([&] { return run.delegate.error_pauses.load() >= 1; }));
  ASSERT_TRUE(test::RunOnLoop([] {}));
  EXPECT_EQ(run.task->GetTaskState(), TASK_EVENT_CHECK_FAILED);
  EXPECT_EQ(run.task->GetStateHolder().GetStatusCode(), TASK_STATUS_PAUSED);
  EXPECT_EQ(run.delegate.ErrorMessages().front(),
            "File size not match. Real size in drive is 1200. Predicted size is 1000");
  const auto info = nlohmann::json::parse(run.task->GetTaskInfo());
  EXPECT_EQ(info["fileId"], 21);
  EXPECT_EQ(info["remote_ip"], "127.0.0.1");
  // The rejected file was deleted.
  EXPECT_TRUE(fs::is_empty(run.task_folder()));
  ASSERT_TRUE(test::EventLibraryLoaded()) << "the event library stand-in is missing";
  const auto leave = events.Events("leave_download");
  ASSERT_EQ(leave.size(), 1u);
  EXPECT_EQ(leave[0].json["state"], 208);
  EXPECT_EQ(leave[0].json["downloaded_size"], 1200u);  // sent before the bytes are taken off
  // Resume while the run loop is held: the count is readable before the stage recomputes it from disk.
  {
    test::RunLoopBlocker hold;
    // The inner braces matter: hold has to be released at their end, because the resumed download
    // needs the run loop to go on. While it is held, the count must be 0, meaning the 1200
    // rejected bytes were taken off.
    ASSERT_EQ(run.task->Resume(), 0);
    EXPECT_EQ(run.task->GetDownloadedSize(), 0);
  }
  // The server still sends 1200 bytes, so the resumed task fails the same check and pauses a
  // second time.
  ASSERT_TRUE(WaitUntil([&] { return run.delegate.error_pauses.load() >= 2; }));
}

// A server that stops sending: the task pauses itself with 207 "no speed" after eleven zero ticks
// (the tick period is shortened for the test).
TEST(TaskDownloadTest, StalledServerPausesWithNoSpeed) {
  test::TestHttpServer server;
  test::Fault stall;
  // The server sends 100,000 of 500,000 bytes and then holds back for 60 seconds. With ticks of 30
  // ms, eleven of them take about a third of a second, so the task gives up long before the server
  // would go on.
  stall.stall_ms = 60000;
  stall.stall_after_bytes = 100000;
  server.AddFile("/stall.bin", test::MakeContent(500000, 6), stall);
  Task::SetSpeedTickIntervalForTest(30);
  TaskRun run("stall");
  ASSERT_EQ(run.Parse(nlohmann::json::array({test::FileEntry(server.Url("/stall.bin"), 500000, 2)})), 0);
  ASSERT_EQ(run.task->StartDownload(), 0);
  // The outcome is stored first and asserted after the tick period is put back. The period is a
  // static setting shared by all tasks, so a failed wait must not leave the short value to later
  // tests.
  const bool paused = WaitUntil([&] { return run.delegate.error_pauses.load() >= 1; });
  Task::SetSpeedTickIntervalForTest(SPEED_TICK_MS);
  ASSERT_TRUE(paused);
  ASSERT_TRUE(WaitUntil([&] { return run.task->GetStateHolder().GetStatusCode() == TASK_STATUS_PAUSED; }));
  ASSERT_TRUE(test::RunOnLoop([] {}));
  EXPECT_EQ(run.task->GetTaskState(), TASK_EVENT_NO_SPEED);
  EXPECT_EQ(run.delegate.ErrorMessages().front(), "no speed");
  const auto info = nlohmann::json::parse(run.task->GetTaskInfo());
  // No single file is at fault when the speed drops to zero, so the info names file 0 and no
  // remote address, unlike the transfer errors.
  EXPECT_EQ(info["fileId"], 0);
  EXPECT_EQ(info["remote_ip"], "");
  server.ReleaseStalls();
}

// The speed metric, every interval while the task downloads (30 s in production; shortened here), and
// one closing report with the leave_download event; none after it.
TEST(TaskDownloadTest, SpeedMetricIsReportedEveryIntervalUntilTheStageEnds) {
  test::TestHttpServer server;
  const int64_t size = 600000;
  test::Fault slow;
  // At 600,000 bytes a second the file takes about one second. With a report every 100 ms that
  // leaves room for roughly ten, well above the three demanded below.
  slow.bytes_per_second = 600000;
  server.AddFile("/metric.bin", test::MakeContent(static_cast<size_t>(size), 9), slow);
  TaskRun run("metric");
  ASSERT_EQ(run.Parse(nlohmann::json::array({test::FileEntry(server.Url("/metric.bin"), size, 4)})), 0);
  EventReader events;
  // Both periods are shortened before the start and put back as soon as StartDownload returns.
  // Reports come quickly only if the start has already taken over the short values, so that order
  // must be kept.
  Task::SetSpeedMetricIntervalForTest(100);
  Task::SetSpeedTickIntervalForTest(50);
  ASSERT_EQ(run.task->StartDownload(), 0);
  Task::SetSpeedMetricIntervalForTest(SPEED_METRIC_MS);
  Task::SetSpeedTickIntervalForTest(SPEED_TICK_MS);
  // Waits for the end of decompression, not of the download, so that a metric still sent after the
  // download stage would be among the events examined.
  ASSERT_TRUE(WaitUntil([&] { return run.delegate.decompressed.load() == 1; }, std::chrono::seconds(30)));
  ASSERT_TRUE(test::RunOnLoop([] {}));

  ASSERT_TRUE(test::EventLibraryLoaded()) << "the event library stand-in is missing";
  const std::vector<std::string> names = events.Names();
  const auto leave = std::find(names.begin(), names.end(), "leave_download");
  ASSERT_NE(leave, names.end());
  // Counts from the leave_download event to the end of the list. One report is allowed there,
  // because the closing one may follow the event.
  EXPECT_LE(std::count(leave, names.end(), "download_speed_metric"), 1) << "reports after the stage ended";
  const auto metrics = events.Events("download_speed_metric");
  // The transfer takes about a second: several reports come before its end.
  ASSERT_GE(metrics.size(), 3u);
  uint64_t previous = 0;
  bool moving = false;
  for (const auto& metric : metrics) {
    // Each report must hold exactly two fields, both unsigned. Asserting the types first keeps the
    // conversions below from throwing on a wrong type.
    ASSERT_EQ(metric.json.size(), 2u) << metric.properties;
    ASSERT_TRUE(metric.json["downloaded_size"].is_number_unsigned()) << metric.properties;
    ASSERT_TRUE(metric.json["download_speed"].is_number_unsigned()) << metric.properties;
    const uint64_t downloaded = metric.json["downloaded_size"];
    // The count may stand still between two reports but never go back, and it may not pass the
    // file size of 600,000.
    EXPECT_GE(downloaded, previous) << metric.properties;
    EXPECT_LE(downloaded, static_cast<uint64_t>(size)) << metric.properties;
    previous = downloaded;
    // One report with a speed above zero is enough; single reports may show zero, for instance
    // before the first bytes arrive.
    moving |= metric.json["download_speed"].get<uint64_t>() > 0;
  }
  EXPECT_TRUE(moving) << "no report saw bytes flowing";
}

// A full disk: the task runs in a child process whose download root is a 1 MiB tmpfs mounted in a
// private mount namespace, so nothing stays mounted.
constexpr const char* FULL_DISK_ENV = "QZDL_TASK_FULL_DISK_ROOT";

// In a normal run the environment variable is unset and this test skips itself. It does its work
// when FullDiskPausesWith204 starts the test program again with the variable set to the small file
// system.
TEST(TaskDiskFullChild, PausesWith204) {
  const char* root = std::getenv(FULL_DISK_ENV);
  if (root == nullptr) GTEST_SKIP() << "runs only as the child of TaskDownloadTest.FullDiskPausesWith204";
  test::TestHttpServer server;
  // The file has 3,000,000 bytes and the disk 1,048,576, so writing must fail part of the way
  // through.
  server.AddFile("/big.bin", test::MakeContent(3000000, 8));
  RecordingDelegate delegate;
  auto task = std::make_shared<Task>("v1_file", FilePath("/tmp/qzdl-out"), true, false,
                                     FilePath("/tmp/qzdl-r"), false, false, &delegate);
  ASSERT_EQ(
      task->ParseFiles(nlohmann::json::array({test::FileEntry(server.Url("/big.bin"), 3000000, 31)}).dump(),
                       FilePath(root)),
      0);
  fs::create_directories(fs::path(root) / "v1_file");
  ASSERT_EQ(task->StartDownload(), 0);
  ASSERT_TRUE(WaitUntil([&] { return delegate.error_pauses.load() >= 1; }));
  ASSERT_TRUE(test::RunOnLoop([] {}));
  EXPECT_EQ(task->GetTaskState(), TASK_EVENT_DISK_FULL);
  EXPECT_EQ(nlohmann::json::parse(task->GetTaskInfo())["fileId"], 31);
  // Only the fixed start of the message is compared, since the rest depends on the system error.
  EXPECT_NE(delegate.ErrorMessages().front().find("io failure with system error "), std::string::npos)
      << delegate.ErrorMessages().front();
  task->StopAndWait();
}

TEST(TaskDownloadTest, FullDiskPausesWith204) {
  const fs::path mount_point = test::MakeTestFolder("full-disk");
  const std::string child =
      test::SelfExecutable().string() + " --gtest_filter=TaskDiskFullChild.PausesWith204";
  // The shell mounts the file system and then replaces itself with the test program by exec. The
  // program thus sees the mount, and its exit code is the one RunProcess gets.
  const std::string script =
      "mount -t tmpfs -o size=1m tmpfs '" + mount_point.string() + "' && exec " + child;
  // Tries the same mount alone first. If that fails, the machine does not permit it and the test
  // is skipped; once it works, a failure of the real run counts as a test failure. The probe's
  // mount disappears with its namespace, so the second run mounts afresh.
  const auto probe = test::RunProcess({"/usr/bin/unshare", "-m", "--propagation", "private", "sh", "-c",
                                       "mount -t tmpfs -o size=1m tmpfs '" + mount_point.string() + "'"},
                                      {}, std::chrono::seconds(20));
  if (probe.exit_code != 0) GTEST_SKIP() << "no private mount namespace with tmpfs here: " << probe.output;
  const auto result =
      test::RunProcess({"/usr/bin/unshare", "-m", "--propagation", "private", "sh", "-c", script},
                       {{FULL_DISK_ENV, mount_point.string()}}, std::chrono::seconds(120));
  EXPECT_EQ(result.exit_code, 0) << result.output;
  // The exit code alone is not enough, because a skipped test also ends with 0. Google Test then
  // reports 0 passed tests, so this text proves that the child really ran its body.
  EXPECT_NE(result.output.find("[  PASSED  ] 1 test"), std::string::npos) << result.output;
}

}  // namespace
}  // namespace QZDL
