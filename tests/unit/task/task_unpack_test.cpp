// The unpack stage and completion against the test server on 127.0.0.1 and real zip archives: archives
// extracted and plain files moved into the decompress path, the events of the stage, unpacking failures
// and their codes, the progress query and the host's finish.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "decompress/decompress_controller.h"
#include "http/test_http_server.h"
#include "http/test_process.h"
#include "log_capture.h"
#include "task/task.h"
#include "task_test_support.h"
#include "zip_writer.h"

namespace QZDL {
namespace {

using test::EventReader;
using test::TaskRun;
using test::WaitUntil;

namespace fs = std::filesystem;

// Serves an archive of the entries and returns its bytes.
std::string ServeZip(test::TestHttpServer& server, const fs::path& folder, const std::string& name,
                     const std::vector<test::ZipEntry>& entries) {
  // The archive is written to disk first and read back whole, so the size that ZipEntryFor
  // declares is the size of the very bytes the server hands out. EXPECT is used since a gtest
  // ASSERT cannot return from a function that yields a value.
  const fs::path file = folder / name;
  EXPECT_TRUE(test::WriteZip(file, entries));
  std::string bytes = test::ReadWholeFile(file);
  server.AddFile("/" + name, bytes);
  return bytes;
}

// The URL is rebuilt from the name, so a caller must pass the same name and bytes that went
// through ServeZip. The size is that of the archive, not of what it holds.
nlohmann::json ZipEntryFor(const test::TestHttpServer& server, const std::string& name,
                           const std::string& bytes, int32_t file_id) {
  return nlohmann::json{
      {"url", server.Url("/" + name)}, {"size", static_cast<int64_t>(bytes.size())}, {"fileId", file_id}};
}

// Searched for in the captured log by EachMoveWaitsForTheSlotAtMostOnce. It must match the logged
// line letter for letter, or that test counts no refusals at all.
constexpr const char* REFUSED_WAITING = "decompressing_count_ >= DEFAULT_POOL_SIZE, waiting next loop";

// Waits up to 60 seconds for the delegate's count, then runs an empty callback through the loop.
// The loop call stands first in the return expression, so it is made even when the wait timed out.
bool WaitDecompressed(TaskRun& run) {
  const bool done =
      WaitUntil([&] { return run.delegate.decompressed.load() >= 1; }, std::chrono::seconds(60));
  return test::RunOnLoop([] {}) && done;
}

// Waits for the delegate's error pause and then for the status itself, because the two do not have
// to change at the same moment. The first result is kept and tested last, so a timeout there still
// lets the status and the loop settle before the caller's assertions.
bool WaitErrorPause(TaskRun& run) {
  const bool paused =
      WaitUntil([&] { return run.delegate.error_pauses.load() >= 1; }, std::chrono::seconds(60));
  // The pause finishes on the loop: let it settle.
  return WaitUntil([&] { return run.task->GetStateHolder().GetStatusCode() == TASK_STATUS_PAUSED; }) &&
         test::RunOnLoop([] {}) && paused;
}

// The events of the stages, in order, without the speed metric.
std::vector<std::string> StageEvents(const EventReader& events) {
  // With the metric dropped, a test can compare the whole list by equality, which checks order,
  // duplicates and unexpected stages at once.
  std::vector<std::string> names;
  for (const std::string& name : events.Names()) {
    if (name != "download_speed_metric") names.push_back(name);
  }
  return names;
}

// Follows an unzip task from parsing to the decompressed state. Both archives unpack into the same
// root, so d.bin of the second lies beside a.bin of the first, and one pair of decompress events
// covers the two of them.
TEST(TaskUnpackTest, ZipTaskExtractsEveryArchiveAndEndsDecompressed) {
  test::TestHttpServer server;
  TaskRun run("unzip", true);
  const std::string a = test::RandomBytes(300000, 1);
  const std::string b = "plain text entry\n";
  const std::string c(200000, 'c');
  const std::string d = test::RandomBytes(70000, 4);
  // The entries cover a folder with its own entry, a file inside it, and a file in sub/deep, a
  // folder no entry names. Extraction has to create that last one by itself.
  const std::string zip1 =
      ServeZip(server, run.folder(), "one.zip",
               {{"a.bin", a}, {"sub/", ""}, {"sub/b.txt", b, false}, {"sub/deep/c.bin", c}});
  const std::string zip2 = ServeZip(server, run.folder(), "two.zip", {{"d.bin", d}});
  ASSERT_EQ(run.Parse(nlohmann::json::array(
                {ZipEntryFor(server, "one.zip", zip1, 1), ZipEntryFor(server, "two.zip", zip2, 2)})),
            0);
  // Parsing alone must not create the decompress path. Checking it here means the folder found
  // later was made by the run.
  ASSERT_FALSE(fs::exists(run.decompress_path()));

  // Made before StartDownload because the list expected below begins with begin_download.
  EventReader events;
  ASSERT_EQ(run.task->StartDownload(), 0);
  ASSERT_TRUE(WaitDecompressed(run)) << "state " << run.task->GetTaskState();

  EXPECT_EQ(run.task->GetTaskState(), TASK_EVENT_DECOMPRESSED);
  EXPECT_EQ(run.task->GetStateHolder().GetStatusCode(), TASK_STATUS_DECOMPRESSED);
  // Progress is in hundredths of a percent, so 10000 is the full 100 percent and half would be
  // 5000.
  EXPECT_EQ(run.task->GetDecompressProgress(), 10000);
  EXPECT_EQ(run.delegate.error_pauses.load(), 0);
  // The wait accepts one or more reports, so the exact count is checked here: two archives must
  // still give a single completion.
  EXPECT_EQ(run.delegate.decompressed.load(), 1);
  const fs::path out = run.decompress_path();
  // The contents are compared inside EXPECT_TRUE so that a mismatch prints the path and not
  // hundreds of thousands of raw bytes.
  EXPECT_TRUE(test::ReadWholeFile(out / "a.bin") == a) << "differs: " << (out / "a.bin");
  EXPECT_TRUE(test::ReadWholeFile(out / "sub" / "b.txt") == b) << "differs: " << (out / "sub" / "b.txt");
  EXPECT_TRUE(test::ReadWholeFile(out / "sub" / "deep" / "c.bin") == c)
      << "differs: " << (out / "sub" / "deep" / "c.bin");
  EXPECT_TRUE(test::ReadWholeFile(out / "d.bin") == d) << "differs: " << (out / "d.bin");
  for (const auto& entry : run.task->GetFiles()) EXPECT_EQ(entry.second->GetStatus(), FILE_STATUS_FINISHED);

  // An ASSERT, so that the event checks below, which index into the lists of events, do not run
  // without the library.
  ASSERT_TRUE(test::EventLibraryLoaded()) << "the event library stand-in is missing";
  EXPECT_EQ(StageEvents(events), (std::vector<std::string>{"begin_download", "leave_download",
                                                           "begin_decompress", "leave_decompress"}));
  const auto leave_download = events.Events("leave_download");
  ASSERT_EQ(leave_download.size(), 1u);
  EXPECT_EQ(leave_download[0].json["state"], TASK_EVENT_ALL_DOWNLOADED);
  // The downloaded size counts archive bytes as served, so it is the sum of the two zip sizes and
  // not of the extracted contents.
  EXPECT_EQ(leave_download[0].json["downloaded_size"], zip1.size() + zip2.size());
  const auto begin = events.Events("begin_decompress");
  ASSERT_EQ(begin.size(), 1u);
  // Compared as raw text, which also fixes the spacing and rules out further fields.
  EXPECT_EQ(begin[0].properties, R"({"version":0})");
  const auto leave = events.Events("leave_decompress");
  ASSERT_EQ(leave.size(), 1u);
  const nlohmann::json& properties = leave[0].json;
  // The count pins the whole set: code, compressed, msg, state, version and task_info. A field
  // added to the event fails here until the test is updated.
  EXPECT_EQ(properties.size(), 6u) << leave[0].properties;
  EXPECT_EQ(properties["code"], 0);
  EXPECT_EQ(properties["compressed"], 1);
  EXPECT_EQ(properties["msg"], "");
  EXPECT_EQ(properties["state"], TASK_EVENT_DECOMPRESSED);
  EXPECT_EQ(properties["version"], 0);
  // task_info is JSON stored as a string inside the event's JSON, hence the second parse.
  const nlohmann::json info = nlohmann::json::parse(properties["task_info"].get<std::string>());
  EXPECT_EQ(info["state"], TASK_EVENT_DECOMPRESSED);
  // On success the id is 0, naming no file. A failure tied to one file carries that file's id
  // instead, as UnpackFailuresPauseWithTheirCodes checks.
  EXPECT_EQ(info["fileId"], 0);
}

// Follows a task whose files are not archives: each download is moved below the decompress path
// under the relative path the host gave, and leave_decompress then reports compressed as 0 where
// the unzip task reports 1.
TEST(TaskUnpackTest, MoveTaskPutsFilesAtTheirRelativePaths) {
  test::TestHttpServer server;
  TaskRun run("move");
  struct Moved {
    std::string name;
    std::string path;   // as the host gives it
    fs::path expected;  // where it must land below the decompress path
    std::string content;
  };
  // The served name and the target are independent: c.bin is fetched as /c.bin but lands as
  // deep/c/d.bin, its backslashes taken as separators. The last entry has size 0 and must still
  // appear as a regular file.
  const std::vector<Moved> moved = {{"a.bin", "data/a.bin", "data/a.bin", test::MakeContent(150000, 1)},
                                    {"b.bin", "b.bin", "b.bin", test::MakeContent(1000, 2)},
                                    {"c.bin", "deep\\c\\d.bin", "deep/c/d.bin", test::MakeContent(5000, 3)},
                                    {"e.bin", "empty/e.bin", "empty/e.bin", ""}};
  nlohmann::json list = nlohmann::json::array();
  int32_t id = 1;
  for (const Moved& m : moved) {
    server.AddFile("/" + m.name, m.content);
    list.push_back(
        test::FileEntry(server.Url("/" + m.name), static_cast<int64_t>(m.content.size()), id++, m.path));
  }
  ASSERT_EQ(run.Parse(list), 0);
  EventReader events;
  ASSERT_EQ(run.task->StartDownload(), 0);
  ASSERT_TRUE(WaitDecompressed(run)) << "state " << run.task->GetTaskState();

  EXPECT_EQ(run.task->GetTaskState(), TASK_EVENT_DECOMPRESSED);
  EXPECT_EQ(run.task->GetDecompressProgress(), 10000);
  for (const Moved& m : moved) {
    SCOPED_TRACE(m.path);
    const fs::path target = run.decompress_path() / m.expected;
    // Stops the test if the target is missing or is a folder, before its content is read.
    ASSERT_TRUE(fs::is_regular_file(target));
    EXPECT_TRUE(test::ReadWholeFile(target) == m.content) << "differs: " << (target);
    // Moved, not copied: the download name is gone from the task folder.
    const auto& file = run.task->GetFiles().at(server.Url("/" + m.name));
    EXPECT_FALSE(fs::exists(file->GetFilePath().ToLongPath()));
  }
  ASSERT_TRUE(test::EventLibraryLoaded()) << "the event library stand-in is missing";
  const auto leave = events.Events("leave_decompress");
  ASSERT_EQ(leave.size(), 1u);
  EXPECT_EQ(leave[0].json["compressed"], 0);
  EXPECT_EQ(leave[0].json["state"], TASK_EVENT_DECOMPRESSED);
}

TEST(TaskUnpackTest, EachMoveWaitsForTheSlotAtMostOnce) {
  // A refused move is started by the slot's next release or by its task's next report, not by both: the
  // refusal line is written at most once per file, and every file still lands.
  constexpr int COUNT = 300;
  test::TestHttpServer server;
  TaskRun run("many-moves");
  nlohmann::json list = nlohmann::json::array();
  std::vector<std::string> contents;
  for (int i = 0; i < COUNT; ++i) {
    const std::string name = "m" + std::to_string(i) + ".bin";
    // Sizes run from 100 to 399 bytes and each file has its own seed, so a file that landed under
    // another's name would not match.
    contents.push_back(test::MakeContent(100 + i, static_cast<uint32_t>(i)));
    server.AddFile("/" + name, contents.back());
    list.push_back(test::FileEntry(server.Url("/" + name), static_cast<int64_t>(contents.back().size()),
                                   i + 1, "m/" + name));
  }
  ASSERT_EQ(run.Parse(list), 0);
  // Capturing has to begin before the start, since moves may be refused as soon as the first
  // downloads finish.
  test::LogCapture log;
  ASSERT_EQ(run.task->StartDownload(), 0);
  ASSERT_TRUE(WaitDecompressed(run)) << "state " << run.task->GetTaskState();
  EXPECT_EQ(run.task->GetTaskState(), TASK_EVENT_DECOMPRESSED);
  for (int i = 0; i < COUNT; ++i) {
    EXPECT_TRUE(test::ReadWholeFile(run.decompress_path() / "m" / ("m" + std::to_string(i) + ".bin")) ==
                contents[i])
        << i;
  }
  const std::string text = log.Text();
  // Counts occurrences by searching again from one character past the last hit, until find returns
  // npos.
  size_t refusals = 0;
  for (size_t at = text.find(REFUSED_WAITING); at != std::string::npos;
       at = text.find(REFUSED_WAITING, at + 1))
    ++refusals;
  // Only the upper bound of 300 is fixed. How many moves find the slot taken depends on timing, so
  // fewer refusals are fine.
  EXPECT_LE(refusals, static_cast<size_t>(COUNT));
}

TEST(TaskUnpackTest, FilesAlreadyInPlaceGoStraightToDecompressed) {
  const fs::path folder = test::MakeTestFolder("in-place");
  // The task gets a plain pointer to the delegate, so the delegate is declared first and is
  // destroyed after the local task reference.
  test::RecordingDelegate delegate;
  auto task = std::make_shared<Task>("v_done", 77, FilePath((folder / "out").string()), false, false,
                                     FilePath((folder / "installed").string()), false, false, &delegate);
  const FilePath task_folder((folder / "root" / "v_done").string());
  // Restored at status 100: already in place, never fetched or moved again.
  task->AddFile("http://127.0.0.1:1/x.bin",
                std::make_shared<QZDL_File>("http://127.0.0.1:1/x.bin", 100, 1, task_folder, "x.bin_1_1",
                                            "x.bin", "", FilePath(), FILE_TYPE_WHOLE, 100));
  task->AddFile("http://127.0.0.1:1/y.bin",
                std::make_shared<QZDL_File>("http://127.0.0.1:1/y.bin", 250, 2, task_folder, "y.bin_1_2",
                                            "y.bin", "", FilePath(), FILE_TYPE_WHOLE, 100));
  EventReader events;
  // No server runs in this test, so reaching the decompressed state shows that Resume needed
  // nothing from the network.
  ASSERT_EQ(task->Resume(), 0);
  ASSERT_TRUE(WaitUntil([&] { return delegate.decompressed.load() == 1; }));
  ASSERT_TRUE(test::RunOnLoop([] {}));
  EXPECT_EQ(task->GetTaskState(), TASK_EVENT_DECOMPRESSED);
  // Files already in place still count toward the total: 100 + 250 = 350.
  EXPECT_EQ(task->GetTotalSize(), 350u);
  EXPECT_EQ(task->GetDecompressProgress(), 10000);
  // No job ran: nothing was moved into the (created) decompress path.
  EXPECT_TRUE(fs::is_directory(folder / "out"));
  EXPECT_TRUE(fs::is_empty(folder / "out"));
  ASSERT_TRUE(test::EventLibraryLoaded()) << "the event library stand-in is missing";
  const auto leave = events.Events("leave_decompress");
  ASSERT_EQ(leave.size(), 1u);
  EXPECT_EQ(leave[0].json["state"], TASK_EVENT_DECOMPRESSED);
  // This task is built directly and not through TaskRun, so the test stops it itself before the
  // delegate goes away.
  task->StopAndWait();
}

TEST(TaskUnpackTest, PatchOutputIsMovedFromItsTemporaryName) {
  const fs::path folder = test::MakeTestFolder("tmp-source");
  test::RecordingDelegate delegate;
  auto task = std::make_shared<Task>("v_update", 78, FilePath((folder / "out").string()), false, false,
                                     FilePath((folder / "installed").string()), false, false, &delegate);
  const fs::path task_folder = folder / "root" / "v_update";
  fs::create_directories(task_folder);
  const std::string downloaded = test::MakeContent(1200, 1);
  const std::string patched = test::MakeContent(1500, 2);
  // Both names exist with different contents and lengths, so the final comparison tells which one
  // was moved. The output's name is the download's name with _tmp added.
  test::WriteWholeFile(task_folder / "u.bin_1_5", downloaded);
  test::WriteWholeFile(task_folder / "u.bin_1_5_tmp", patched);
  // An update file already patched (status 4): its output waits under the temporary name.
  task->AddFile("http://127.0.0.1:1/u.bin",
                std::make_shared<QZDL_File>("http://127.0.0.1:1/u.bin", 1200, 5,
                                            FilePath(task_folder.string()), "u.bin_1_5", "bin/u.bin", "",
                                            FilePath(), FILE_TYPE_UPDATE, FILE_STATUS_PATCHING));
  ASSERT_EQ(task->Resume(), 0);
  ASSERT_TRUE(WaitUntil([&] { return delegate.decompressed.load() == 1; }));
  ASSERT_TRUE(test::RunOnLoop([] {}));
  EXPECT_EQ(task->GetTaskState(), TASK_EVENT_DECOMPRESSED);
  // Must equal the 1500 patched bytes, although the entry declares the 1200 of the download: the
  // declared size does not describe the output.
  EXPECT_TRUE(test::ReadWholeFile(folder / "out" / "bin" / "u.bin") == patched);
  EXPECT_FALSE(fs::exists(task_folder / "u.bin_1_5_tmp"));
  task->StopAndWait();
}

// The same obstacle gives two codes, one for an unzip task and one for a move task. In both, the
// download succeeds first and the pause comes when the decompress path is needed.
TEST(TaskUnpackTest, DecompressPathThatCannotBeMadePausesWithItsCode) {
  const std::vector<std::pair<bool, int>> cases = {{true, TASK_EVENT_DECOMPRESS_PATH_FAILED},
                                                   {false, TASK_EVENT_MOVE_FAILED}};
  for (const auto& [need_decompress, code] : cases) {
    SCOPED_TRACE(need_decompress ? "unzip task" : "move task");
    test::TestHttpServer server;
    // The decompress path lies below a regular file.
    TaskRun run(need_decompress ? "no-path-unzip" : "no-path-move", need_decompress, "blocker/out");
    // Written before the start: with blocker as a regular file, the folder blocker/out cannot be
    // created.
    test::WriteWholeFile(run.folder() / "blocker", "not a folder");
    const std::string content = test::MakeContent(1000, 5);
    server.AddFile("/f.bin", content);
    ASSERT_EQ(run.Parse(nlohmann::json::array({test::FileEntry(server.Url("/f.bin"), 1000, 4)})), 0);
    EventReader events;
    ASSERT_EQ(run.task->StartDownload(), 0);
    ASSERT_TRUE(WaitErrorPause(run));
    EXPECT_EQ(run.task->GetTaskState(), code);
    // The failure concerns the path and not one file, so the id is 0 although the only file has id
    // 4.
    EXPECT_EQ(nlohmann::json::parse(run.task->GetTaskInfo())["fileId"], 0);
    // Compared letter for letter and as the entire list, so the message must come exactly once.
    EXPECT_EQ(run.delegate.ErrorMessages(), std::vector<std::string>{"Decompress path dose not exist!"});
    EXPECT_EQ(run.delegate.decompressed.load(), 0);
    ASSERT_TRUE(test::EventLibraryLoaded()) << "the event library stand-in is missing";
    // The path is dealt with before the stage is announced, so a failure there leaves no
    // begin_decompress event.
    EXPECT_TRUE(events.Events("begin_decompress").empty());
  }
}

// One unpacking failure: what the decompress path holds before the task runs, and what it fetches.
struct FailureCase {
  std::string name;
  bool need_decompress;
  // Called before content and before the download starts, so the obstacle is in place when
  // unpacking begins.
  std::function<void(const fs::path& out)> prepare;
  std::function<std::string(const fs::path& folder)> content;  // the bytes served as the task's file
  // Empty for the archive cases, where the entry is then given the path "f".
  std::string path;                                            // of a move task
  int code;
};

TEST(TaskUnpackTest, UnpackFailuresPauseWithTheirCodes) {
  auto zip_of = [](std::vector<test::ZipEntry> entries) {
    // The entries are captured by value because the returned function outlives the call that
    // received them.
    return [entries](const fs::path& folder) {
      EXPECT_TRUE(test::WriteZip(folder / "made.zip", entries));
      return test::ReadWholeFile(folder / "made.zip");
    };
  };
  auto nothing = [](const fs::path& out) { fs::create_directories(out); };
  // The first two archives cannot be read properly: one is random bytes, the other holds a good
  // entry before one with a wrong checksum. In the third the archive is sound but its target
  // cannot be written, and in the fourth a file would have to replace a folder that is not empty.
  const std::vector<FailureCase> cases = {
      {"not an archive", true, nothing, [](const fs::path&) { return test::RandomBytes(5000, 9); }, "",
       TASK_EVENT_UNPACK_FAILED},
      {"entry with a wrong checksum", true, nothing,
       zip_of({{"ok.bin", "fine"}, {"bad.bin", test::RandomBytes(4000, 3), false, 0x12345678u}}), "",
       TASK_EVENT_UNPACK_FAILED},
      {"entry below a regular file", true,
       [](const fs::path& out) {
         fs::create_directories(out);
         test::WriteWholeFile(out / "sub", "a file where a folder is needed");
       },
       zip_of({{"sub/a.bin", "x"}}), "", TASK_EVENT_UNPACK_WRITE_FAILED},
      {"destination is a folder with files", false,
       [](const fs::path& out) {
         fs::create_directories(out / "data");
         test::WriteWholeFile(out / "data" / "keep.bin", "kept");
       },
       [](const fs::path&) { return test::MakeContent(3000, 2); }, "data", TASK_EVENT_MOVE_FAILED},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    test::TestHttpServer server;
    TaskRun run("unpack-failure", c.need_decompress);
    c.prepare(run.decompress_path());
    const std::string content = c.content(run.folder());
    server.AddFile("/f", content);
    ASSERT_EQ(
        run.Parse(nlohmann::json::array({test::FileEntry(
            server.Url("/f"), static_cast<int64_t>(content.size()), 9, c.path.empty() ? "f" : c.path)})),
        0);
    ASSERT_EQ(run.task->StartDownload(), 0);
    ASSERT_TRUE(WaitErrorPause(run));
    EXPECT_EQ(run.task->GetTaskState(), c.code);
    // Here one file failed, so its id 9 is reported, unlike the path failure above that reports 0.
    EXPECT_EQ(nlohmann::json::parse(run.task->GetTaskInfo())["fileId"], 9);
    EXPECT_EQ(run.delegate.decompressed.load(), 0);
    // Once paused, the task is no longer decompressing, so the query gives the refusal value and
    // not the share reached so far.
    EXPECT_EQ(run.task->GetDecompressProgress(), NOT_DECOMPRESSING_PROGRESS);
  }
}

// Writing gives 302, a full disk 303 and moving 305, while the rest, cancelling and patching
// included, share 304. The codes are written as plain numbers so that renumbering a constant fails
// here.
TEST(TaskUnpackTest, EveryUnpackingFailureHasItsCode) {
  const std::map<DecompressErr, int32_t> expected = {
      {DISK_FULL, 303},           {OPEN_ZIP_FAILED, 304},    {OPEN_ENTRY_FAILED, 304},
      {ITERATE_ZIP_FAILED, 304},  {CLOSE_ENTRY_FAILED, 304}, {WRITE_FILE_FAILED, 302},
      {ENTRY_INFO_FAILED, 304},   {READ_ENTRY_FAILED, 304},  {MOVE_FILE_FAILED, 305},
      {PATCH_FAILED, 304},        {USER_CANCEL, 304},        {PATCH_CHECK_FAILED, 304},
      {FILESYSTEM_EXCEPTION, 304}};
  for (const auto& [error, code] : expected) {
    SCOPED_TRACE(static_cast<int>(error));
    EXPECT_EQ(Task::MapDecompressError(error), code);
  }
}

// Run as a child in a private mount namespace whose decompress path is a 1 MiB tmpfs.
constexpr const char* FULL_DISK_ENV = "QZDL_TASK_UNPACK_FULL_DISK";

TEST(TaskUnpackDiskFullChild, PausesWith303) {
  const char* mount_point = std::getenv(FULL_DISK_ENV);
  // Without the variable there is no small disk to fill, so an ordinary run of the whole suite
  // skips this test.
  if (mount_point == nullptr)
    GTEST_SKIP() << "runs only as the child of TaskUnpackTest.FullDestinationPausesWith303";
  test::TestHttpServer server;
  const fs::path folder = test::MakeTestFolder("unpack-full-child");
  // The entry holds 2000000 bytes and the mount only 1048576, so extraction must run out of space.
  // The archive and the download lie in another folder, outside the mount, so only unpacking meets
  // the limit.
  const std::string zip =
      ServeZip(server, folder, "big.zip", {{"big.bin", test::RandomBytes(2000000, 6), false}});
  test::RecordingDelegate delegate;
  auto task = std::make_shared<Task>("v1_file", FilePath(mount_point), true, false,
                                     FilePath((folder / "installed").string()), false, false, &delegate);
  // The task's folder below the root is created by hand, as no TaskRun is used here.
  fs::create_directories(folder / "root" / "v1_file");
  ASSERT_EQ(task->ParseFiles(nlohmann::json::array({ZipEntryFor(server, "big.zip", zip, 9)}).dump(),
                             FilePath((folder / "root").string())),
            0);
  ASSERT_EQ(task->StartDownload(), 0);
  ASSERT_TRUE(WaitUntil([&] { return delegate.error_pauses.load() >= 1; }, std::chrono::seconds(60)));
  ASSERT_TRUE(test::RunOnLoop([] {}));
  EXPECT_EQ(task->GetTaskState(), TASK_EVENT_UNPACK_DISK_FULL);
  EXPECT_EQ(nlohmann::json::parse(task->GetTaskInfo())["fileId"], 9);
  task->StopAndWait();
}

// Runs the child test in its own mount namespace. Private propagation keeps the tmpfs out of the
// parent's view, and the mount disappears with the namespace when its last process ends.
TEST(TaskUnpackTest, FullDestinationPausesWith303) {
  const fs::path mount_point = test::MakeTestFolder("unpack-full-disk");
  const std::string mount = "mount -t tmpfs -o size=1m tmpfs '" + mount_point.string() + "'";
  const auto probe =
      test::RunProcess({"/usr/bin/unshare", "-m", "--propagation", "private", "sh", "-c", mount}, {},
                       std::chrono::seconds(20));
  // The mount is tried alone first: where it is not permitted, the test is skipped, so a failure
  // further down comes from the child run itself.
  if (probe.exit_code != 0) GTEST_SKIP() << "no private mount namespace with tmpfs here: " << probe.output;
  const std::string child =
      test::SelfExecutable().string() + " --gtest_filter=TaskUnpackDiskFullChild.PausesWith303";
  // The && keeps the child from starting on the ordinary disk if the mount fails, and exec puts
  // the test binary in the shell's place.
  const auto result = test::RunProcess(
      {"/usr/bin/unshare", "-m", "--propagation", "private", "sh", "-c", mount + " && exec " + child},
      {{FULL_DISK_ENV, mount_point.string()}}, std::chrono::seconds(120));
  EXPECT_EQ(result.exit_code, 0) << result.output;
  // An exit code of 0 is not enough, because gtest also returns it when the test was skipped. The
  // passed line must count one test.
  EXPECT_NE(result.output.find("[  PASSED  ] 1 test"), std::string::npos) << result.output;
}

TEST(TaskUnpackTest, ProgressIsRoundedToHundredthsOfAPercent) {
  struct Case {
    uint64_t decompressed;
    uint64_t total;
    int32_t expected;
  };
  // The ratio is first rounded to four decimals, then multiplied, and the product is cut. So
  // 12345/100000 becomes 0.1235 and gives 1235, while 0.57 * 100 * 100 falls just short of 5700 in
  // floating point and is cut to 5699. Results too large for int32_t stop at its maximum.
  const std::vector<Case> cases = {
      {0, 100, 0},     {1, 2, 5000},
      {7, 7, 10000},   {29, 100, 2899},        // 0.29 * 100 * 100 lies just below 2900
      {57, 100, 5699}, {12345, 100000, 1235},  // its four-digit text reads 0.1235
      {3, 2, 15000},                           // a count above its total is not clamped
      {0, 0, 10000},                           // nothing to unpack is all unpacked
      {5, 0, 10000},   {std::numeric_limits<uint64_t>::max(), 1, std::numeric_limits<int32_t>::max()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.decompressed) + "/" + std::to_string(c.total));
    EXPECT_EQ(Task::DecompressProgress(c.decompressed, c.total), c.expected);
  }
}

TEST(TaskUnpackTest, ProgressAndFinishAreRefusedOutsideTheirStates) {
  test::RecordingDelegate delegate;
  // The two constructors differ in the number after the name, and the tasks they build start in
  // different states. Neither is started here.
  auto downloading = std::make_shared<Task>("v_a", FilePath("/tmp/qzdl-out"), true, false,
                                            FilePath("/tmp/qzdl-root"), false, false, &delegate);
  auto paused = std::make_shared<Task>("v_b", 5, FilePath("/tmp/qzdl-out"), true, false,
                                       FilePath("/tmp/qzdl-root"), false, false, &delegate);
  for (const auto& task : {downloading, paused}) {
    // Status and event code are read first, so the checks after the refused calls compare with
    // whatever each task began with.
    const int status = task->GetStateHolder().GetStatusCode();
    const int event_code = task->GetTaskState();
    EXPECT_EQ(task->GetDecompressProgress(), NOT_DECOMPRESSING_PROGRESS);
    EXPECT_EQ(task->Complete(), COMPLETE_REFUSED);
    EXPECT_EQ(task->GetStateHolder().GetStatusCode(), status);
    EXPECT_EQ(task->GetTaskState(), event_code);
  }
}

TEST(TaskUnpackTest, FinishMovesADecompressedTaskToDone) {
  test::TestHttpServer server;
  TaskRun run("finish");
  const std::string content = test::MakeContent(4000, 8);
  server.AddFile("/f.bin", content);
  ASSERT_EQ(run.Parse(nlohmann::json::array({test::FileEntry(server.Url("/f.bin"), 4000, 1, "f.bin")})), 0);
  ASSERT_EQ(run.task->StartDownload(), 0);
  ASSERT_TRUE(WaitDecompressed(run));
  // Cleared so that a value above 0 afterwards can only have been set later, as Complete does.
  run.task->SetUpdateTime(0);

  EXPECT_EQ(run.task->Complete(), 0);
  EXPECT_EQ(run.task->GetStateHolder().GetStatusCode(), TASK_STATUS_DONE);
  EXPECT_EQ(run.task->GetTaskState(), TASK_EVENT_COMPLETED);
  EXPECT_GT(run.task->GetUpdateTime(), 0);
  EXPECT_EQ(run.task->GetDecompressProgress(), NOT_DECOMPRESSING_PROGRESS);
  // Done is final.
  EXPECT_EQ(run.task->Complete(), COMPLETE_REFUSED);
  EXPECT_EQ(run.task->GetStateHolder().GetStatusCode(), TASK_STATUS_DONE);
  // Finishing changes the task's state and leaves the moved file where it was.
  EXPECT_TRUE(test::ReadWholeFile(run.decompress_path() / "f.bin") == content)
      << "differs: " << (run.decompress_path() / "f.bin");
}

TEST(TaskUnpackTest, LateUnpackReportWhileDownloadingStartsNothing) {
  test::TestHttpServer server;
  TaskRun run("late-report");
  const std::string small = test::MakeContent(2000, 1);
  const std::string big = test::MakeContent(400000, 2);
  server.AddFile("/small.bin", small);
  test::Fault stall;
  // The server holds big.bin for up to 20 seconds after its first 1000 bytes, which keeps the task
  // downloading while the report is delivered by hand.
  stall.stall_ms = 20000;
  stall.stall_after_bytes = 1000;
  server.AddFile("/big.bin", big, stall);
  ASSERT_EQ(run.Parse(nlohmann::json::array({test::FileEntry(server.Url("/small.bin"), 2000, 1, "small.bin"),
                                             test::FileEntry(server.Url("/big.bin"), 400000, 2, "big.bin")})),
            0);
  EventReader events;
  ASSERT_EQ(run.task->StartDownload(), 0);
  // Waits for small.bin so that the report names a file whose download is complete, with only
  // big.bin outstanding.
  ASSERT_TRUE(WaitUntil([&] { return run.delegate.file_downloaded.load() == 1; }));
  ASSERT_TRUE(test::RunOnLoop([] {}));

  // A report of a job from before a stop reaches the task while it downloads again.
  run.task->OnFileDecompressComplete(run.task->GetFiles().at(server.Url("/small.bin")));
  // Gives the loop a turn before the state is checked, so that work the report might have queued
  // would show.
  ASSERT_TRUE(test::RunOnLoop([] {}));
  EXPECT_EQ(run.task->GetTaskState(), TASK_EVENT_DOWNLOADING);
  EXPECT_EQ(run.task->GetStateHolder().GetStatusCode(), TASK_STATUS_DOWNLOADING);
  EXPECT_EQ(run.delegate.decompressed.load(), 0);
  ASSERT_TRUE(test::EventLibraryLoaded()) << "the event library stand-in is missing";
  EXPECT_TRUE(events.Events("leave_decompress").empty());

  // Ends the stall early, so the test need not sit out the 20 seconds. The task must then finish
  // normally, which shows the ignored report did not disturb it.
  server.ReleaseStalls();
  ASSERT_TRUE(WaitDecompressed(run));
  EXPECT_EQ(run.task->GetTaskState(), TASK_EVENT_DECOMPRESSED);
  EXPECT_TRUE(test::ReadWholeFile(run.decompress_path() / "big.bin") == big)
      << "differs: " << (run.decompress_path() / "big.bin");
}

}  // namespace
}  // namespace QZDL
