// A stop that answered 0 is final for the run it stopped, as a host meets it through the exports: a new
// task paused or cancelled while it waits for the previous top task is not started afterwards, the folder
// removal of a finished task does not take the folder of the next task of that version, a task refused
// admission while another task gives its admissions back still runs, a move that ends after a pause
// is not counted again after the resume, a patch job that ends after a pause and a resume is not taken
// for the resumed run's job, a clean cancel during a folder patch's copy leaves the installed
// folder whole, a pause and a quick resume during an extraction never end with an entry cut short, and a
// folder patched before a pause is not patched again after the resume. The event library stand-in holds the
// run loop inside one event where a test must act while a job is still to come.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "folder_diff_writer.h"
#include "http/test_http_server.h"
#include "patch_tools.h"
#include "road_support.h"
#include "sdk_library.h"
#include "zip_writer.h"

namespace qzdl_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using road::CreationWatch;
using road::RemoteFile;

constexpr int NOT_FOUND = -100;
constexpr int DECOMPRESSING = 104;
constexpr int DECOMPRESSED = 105;
constexpr int CREATED = 107;
constexpr int PAUSED = 113;
constexpr int WAIT_MS = 30000;

class StopFinalityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sdk_.loaded()) << sdk_.load_error();
    root_ = sdk_.MakeFolder("downloads");
    out_ = sdk_.MakeFolder("out");
    small_ = QZDL::test::MakeContent(6000, 1);
    server_.AddFile("/a.bin", small_);
    server_.AddFile("/b.bin", small_);
  }

  void Init(int task_size) {
    const json init = {{"downloadPath", root_.string()}, {"taskSize", task_size}};
    ASSERT_EQ(SDK_FN(sdk_, QZDLSDKInit)(init.dump().c_str()), 0);
    ASSERT_EQ(sdk_.WaitForState(100), 100);
  }

  // A move task of one file of this route into out_/version.
  int64_t Download(const std::string& version, const std::string& route, int64_t size) {
    const std::string list = road::FileListJson({RemoteFile{server_.Url(route), size, 1, "f.bin"}});
    const fs::path out = out_ / version;
    return SDK_FN(sdk_, QZDLSDKDownload)(version.c_str(), list.c_str(), out.c_str(), false);
  }

  int State(int64_t id) const { return SDK_FN(sdk_, QZDLSDKGetTaskState)(id); }
  // Polls until the task reaches one of the states, or WAIT_MS; the last state seen.
  int WaitFor(int64_t id, const std::vector<int>& ends) const {
    return road::PollTaskState(sdk_, id, ends, WAIT_MS).last;
  }
  size_t EventCount(const std::string& name) const {
    size_t count = 0;
    for (const auto& event : sdk_.Events()) count += event.first == name ? 1 : 0;
    return count;
  }

  // Declared before the library so that the library (and its transfers) go first.
  QZDL::test::TestHttpServer server_;
  SdkLibrary sdk_;
  fs::path root_;
  fs::path out_;
  std::string small_;
};

// Every error state a task can end in, to stop a poll that waits for success.
std::vector<int> AndErrors(std::vector<int> states) {
  for (int code = 202; code <= 210; ++code) states.push_back(code);
  for (int code = 301; code <= 305; ++code) states.push_back(code);
  return states;
}

TEST_F(StopFinalityTest, ANewTaskStoppedWhileItWaitsForThePreviousTaskIsNotStarted) {
  enum class Stop { kPause, kCancel, kCancelAndClear };
  struct Case {
    const char* what;
    Stop stop;
  };
  Init(3);
  int round = 0;
  for (const Case& c : {Case{"pause", Stop::kPause}, Case{"cancel", Stop::kCancel},
                        Case{"cancel and clear", Stop::kCancelAndClear}}) {
    SCOPED_TRACE(c.what);
    const std::string first = "first" + std::to_string(round);
    const std::string second = "second" + std::to_string(round);
    const std::string second_route = "/second" + std::to_string(round) + ".bin";
    ++round;
    server_.AddFile(second_route, small_);
    const size_t begins = EventCount("begin_download");

    // The previous top task holds the run loop as it enters its unpack stage, so the new task's start
    // (the continuation of that task's pause) is still to come when the host stops the new task.
    EventHold hold(sdk_, "begin_decompress");
    ASSERT_TRUE(hold.armed());
    const int64_t previous = Download(first, "/a.bin", static_cast<int64_t>(small_.size()));
    ASSERT_GT(previous, 0);
    ASSERT_TRUE(hold.WaitHeld());
    const int64_t task = Download(second, second_route, static_cast<int64_t>(small_.size()));
    ASSERT_GT(task, 0);
    EXPECT_EQ(State(task), CREATED);
    switch (c.stop) {
      case Stop::kPause:
        EXPECT_EQ(SDK_FN(sdk_, QZDLSDKPause)(task), 0);
        break;
      case Stop::kCancel:
        EXPECT_EQ(SDK_FN(sdk_, QZDLSDKCancel)(task), 0);
        break;
      case Stop::kCancelAndClear:
        EXPECT_EQ(SDK_FN(sdk_, QZDLSDKCancelAndClear)(task), 0);
        break;
    }
    hold.Release();

    // Resuming the previous task posts its download stage behind the continuation; once that task is
    // in place again, whatever the continuation did has been done.
    ASSERT_EQ(WaitFor(previous, {PAUSED}), PAUSED);
    const int settled = c.stop == Stop::kPause ? PAUSED : NOT_FOUND;
    ASSERT_EQ(WaitFor(task, {settled}), settled);
    ASSERT_EQ(SDK_FN(sdk_, QZDLSDKResume)(previous), 0);
    ASSERT_EQ(WaitFor(previous, AndErrors({DECOMPRESSED})), DECOMPRESSED) << road::TaskInfo(sdk_, previous);
    // The previous task began twice (created, resumed); the stopped task never.
    EXPECT_EQ(EventCount("begin_download") - begins, 2u);
    EXPECT_TRUE(server_.Requests(second_route).empty());
    EXPECT_FALSE(fs::exists(out_ / second / "f.bin"));
    EXPECT_EQ(SDK_FN(sdk_, QZDLSDKFinish)(previous), 0);
    if (c.stop == Stop::kPause) {
      EXPECT_EQ(State(task), PAUSED);
      // The paused task is whole: resumed, it downloads and installs its file.
      ASSERT_EQ(SDK_FN(sdk_, QZDLSDKResume)(task), 0);
      ASSERT_EQ(WaitFor(task, AndErrors({DECOMPRESSED})), DECOMPRESSED) << road::TaskInfo(sdk_, task);
      EXPECT_TRUE(ReadFile(out_ / second / "f.bin") == small_);
      EXPECT_EQ(SDK_FN(sdk_, QZDLSDKFinish)(task), 0);
    } else {
      EXPECT_EQ(State(task), NOT_FOUND);
      EXPECT_EQ(fs::exists(root_ / (second + "_file")), c.stop == Stop::kCancel);
    }
  }
}

TEST_F(StopFinalityTest, FinishThenTheSameVersionAgainCompletesTheNewTask) {
  Init(1);
  // The run loop is held right after the task became Decompressed, so the removal of its folder that
  // Finish posts runs only after the new task of the same version has made that folder.
  EventHold hold(sdk_, "leave_decompress");
  ASSERT_TRUE(hold.armed());
  const int64_t first = Download("again", "/a.bin", static_cast<int64_t>(small_.size()));
  ASSERT_GT(first, 0);
  ASSERT_TRUE(hold.WaitHeld());
  ASSERT_EQ(State(first), DECOMPRESSED);
  ASSERT_EQ(SDK_FN(sdk_, QZDLSDKFinish)(first), 0);
  fs::remove(out_ / "again" / "f.bin");
  const int64_t second = Download("again", "/a.bin", static_cast<int64_t>(small_.size()));
  ASSERT_GT(second, 0);
  EXPECT_NE(second, first);
  EXPECT_TRUE(fs::is_directory(root_ / "again_file"));
  hold.Release();

  ASSERT_EQ(WaitFor(second, AndErrors({DECOMPRESSED})), DECOMPRESSED) << road::TaskInfo(sdk_, second);
  EXPECT_TRUE(ReadFile(out_ / "again" / "f.bin") == small_);
  EXPECT_TRUE(fs::is_directory(root_ / "again_file"));
  // Finished in turn, its folder goes as usual.
  EXPECT_EQ(SDK_FN(sdk_, QZDLSDKFinish)(second), 0);
  EXPECT_TRUE(road::WaitUntil([&] { return !fs::exists(root_ / "again_file"); }, WAIT_MS));
}

TEST_F(StopFinalityTest, ATaskRefusedAdmissionWhileAnotherTaskStopsStillRuns) {
  Init(3);
  // The waiting task's first request stalls, so it is still downloading when the other task preempts it.
  const std::string waiting = QZDL::test::MakeContent(400000, 2);
  QZDL::test::Fault stall_once;
  stall_once.stall_ms = 60000;
  stall_once.stall_after_bytes = 1000;
  stall_once.times = 1;
  server_.AddFile("/waiting.bin", waiting, stall_once);
  // Two large files that take their time: together they hold every admission the limiter gives.
  QZDL::test::Fault slow;
  slow.bytes_per_second = 400000;
  const size_t large = 1500000;
  server_.AddFile("/l1.bin", QZDL::test::MakeContent(large, 3), slow);
  server_.AddFile("/l2.bin", QZDL::test::MakeContent(large, 4), slow);

  const int64_t task = Download("waiting", "/waiting.bin", static_cast<int64_t>(waiting.size()));
  ASSERT_GT(task, 0);
  ASSERT_TRUE(road::WaitUntil([&] { return !server_.Requests("/waiting.bin").empty(); }, WAIT_MS));
  const std::string list = road::FileListJson({RemoteFile{server_.Url("/l1.bin"), large, 1, "l1.bin"},
                                               RemoteFile{server_.Url("/l2.bin"), large, 2, "l2.bin"}});
  const int64_t other = SDK_FN(sdk_, QZDLSDKDownload)("large", list.c_str(), (out_ / "large").c_str(), false);
  ASSERT_GT(other, 0);
  ASSERT_EQ(WaitFor(task, {PAUSED}), PAUSED);
  ASSERT_TRUE(road::WaitUntil(
      [&] { return !server_.Requests("/l1.bin").empty() && !server_.Requests("/l2.bin").empty(); }, WAIT_MS));

  // The resume pauses the other task; its admissions come back on the download thread, after the
  // resumed task has asked for one.
  ASSERT_EQ(SDK_FN(sdk_, QZDLSDKResume)(task), 0);
  ASSERT_EQ(WaitFor(task, AndErrors({DECOMPRESSED})), DECOMPRESSED) << road::TaskInfo(sdk_, task);
  EXPECT_TRUE(ReadFile(out_ / "waiting" / "f.bin") == waiting);
  EXPECT_EQ(WaitFor(other, {PAUSED}), PAUSED);
}

// Whether two paths lie on different file systems (a move between them is a copy).
bool OnAnotherVolume(const fs::path& a, const fs::path& b) {
  struct stat first {};
  struct stat second {};
  return ::stat(a.c_str(), &first) == 0 && ::stat(b.c_str(), &second) == 0 && first.st_dev != second.st_dev;
}

TEST_F(StopFinalityTest, AMoveThatEndsAfterAPauseIsNotCountedAgainAfterTheResume) {
  // A move onto another volume is a copy that takes a while: the pause's reset comes while it runs.
  const fs::path far_root = "/dev/shm";
  if (!OnAnotherVolume(root_, far_root)) GTEST_SKIP() << "/dev/shm is not another volume here";
  const fs::path far = far_root / ("qzdl-stop-finality-" + std::to_string(::getpid()));
  fs::remove_all(far);
  fs::create_directories(far);
  struct RemoveFar {
    fs::path path;
    ~RemoveFar() {
      std::error_code ec;
      fs::remove_all(path, ec);
    }
  } remove_far{far};

  Init(1);
  // The longer the copy, the likelier the pause's reset (a few thread hops) comes while it runs; the
  // larger size where the volume has room for it.
  struct statvfs shm {};
  const bool roomy = ::statvfs(far_root.c_str(), &shm) == 0 &&
                     static_cast<uint64_t>(shm.f_bavail) * shm.f_frsize >= (uint64_t{1} << 30);
  const size_t size = roomy ? (128u << 20) : (48u << 20);
  const std::string content = QZDL::test::MakeContent(size, 5);
  server_.AddFile("/big.bin", content);
  const std::string list =
      road::FileListJson({RemoteFile{server_.Url("/big.bin"), static_cast<int64_t>(size), 1, "big.bin"}});
  bool landed = false;
  // The pause must take effect after the copy has begun and before it ends; a round where it did not
  // is done again with a new version. The copy is watched through inotify, since a fast machine
  // copies the file within one sleep of a polling loop.
  for (int round = 0; round < 20 && !landed; ++round) {
    SCOPED_TRACE(round);
    const std::string version = "move" + std::to_string(round);
    const fs::path out = far / version;
    fs::create_directories(out);
    const fs::path partial = out / "big.bin.qzdl-move";
    CreationWatch watch(out);
    ASSERT_TRUE(watch.ok());
    const int64_t id = SDK_FN(sdk_, QZDLSDKDownload)(version.c_str(), list.c_str(), out.c_str(), false);
    ASSERT_GT(id, 0);
    ASSERT_TRUE(watch.WaitFor(partial.filename().string(), WAIT_MS)) << State(id);
    ASSERT_EQ(SDK_FN(sdk_, QZDLSDKPause)(id), 0);
    ASSERT_EQ(WaitFor(id, {PAUSED}), PAUSED);
    const fs::path source = root_ / (version + "_file");
    // The source leaves the task folder only when the copy is whole.
    bool source_left = false;
    for (const auto& entry : fs::directory_iterator(source)) source_left |= entry.is_regular_file();
    landed = source_left && fs::exists(partial);
    // The job ends on its own; the file it put in place counts once in the resumed run.
    ASSERT_TRUE(
        road::WaitUntil([&] { return fs::exists(out / "big.bin") && !fs::exists(partial); }, WAIT_MS));
    ASSERT_EQ(SDK_FN(sdk_, QZDLSDKResume)(id), 0);
    ASSERT_EQ(WaitFor(id, AndErrors({DECOMPRESSED})), DECOMPRESSED) << road::TaskInfo(sdk_, id);
    EXPECT_EQ(SDK_FN(sdk_, QZDLSDKGetDecompressedProgress)(id), 10000);
    EXPECT_EQ(fs::file_size(out / "big.bin"), size);
    EXPECT_EQ(SDK_FN(sdk_, QZDLSDKFinish)(id), 0);
  }
  EXPECT_TRUE(landed) << "no pause came while the copy ran";
}

// Regular files directly in a folder (none when it does not exist).
size_t FileCount(const fs::path& folder) {
  size_t count = 0;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    count += it->is_regular_file() ? 1 : 0;
  return count;
}

size_t CountSince(const std::vector<std::pair<std::string, json>>& events, size_t from,
                  const std::string& name) {
  size_t count = 0;
  for (size_t i = from; i < events.size(); ++i) count += events[i].first == name ? 1 : 0;
  return count;
}

TEST_F(StopFinalityTest, APatchJobThatEndsAfterAPauseAndAResumeIsNotTakenForTheResumedRunsJob) {
  Init(1);
  // The larger the base, the longer the patch job runs, and the likelier the pause and the resume both
  // come while it does. The new version differs from it by one byte per MiB.
  const size_t size = 64u << 20;
  const std::string base = QZDL::test::MakeContent(size, 6);
  std::string target = base;
  for (size_t at = 0; at < target.size(); at += 1u << 20) target[at] = static_cast<char>(target[at] ^ 0x5a);
  const fs::path installed = sdk_.MakeFolder("installed");
  const fs::path scratch = sdk_.MakeFolder("scratch");
  road::WriteFile(installed / "base.bin", base);
  road::WriteFile(scratch / "new.bin", target);
  ASSERT_TRUE(QZDL::test::MakeToolPatch(QZDL::test::PatchTool::kXdelta3, installed / "base.bin",
                                        scratch / "new.bin", scratch / "big.patch"));
  fs::remove(scratch / "new.bin");
  server_.AddFile("/big.bin", target);
  server_.AddFile("/big.patch", ReadFile(scratch / "big.patch"));
  const json list = json::array({{{"url", server_.Url("/big.bin")},
                                  {"size", size},
                                  {"fileId", 1},
                                  {"path", "big.bin"},
                                  {"baseFile", "base.bin"},
                                  {"patchUrl", server_.Url("/big.patch")}}});
  bool landed = false;
  // The pause and the resume must both come while the job writes its output; a round where they did
  // not is done again with a new version.
  for (int round = 0; round < 10 && !landed; ++round) {
    SCOPED_TRACE(round);
    const std::string version = "patch" + std::to_string(round);
    const fs::path out = out_ / version;
    const int64_t id = SDK_FN(sdk_, QZDLSDKDownloadWithPatch)(version.c_str(), list.dump().c_str(),
                                                              out.c_str(), false, true, installed.c_str());
    ASSERT_GT(id, 0);
    // The job writes its output (the file's local name begins with the URL's last part) for a while:
    // polling sees it begin.
    fs::path output;
    ASSERT_TRUE(road::WaitUntil(
        [&] {
          std::error_code ec;
          for (fs::directory_iterator it(root_ / (version + "_file"), ec), end; !ec && it != end;
               it.increment(ec))
            if (it->path().filename().string().rfind("big.bin_", 0) == 0) output = it->path();
          return !output.empty();
        },
        WAIT_MS))
        << State(id);
    ASSERT_EQ(SDK_FN(sdk_, QZDLSDKPause)(id), 0);
    ASSERT_EQ(WaitFor(id, {PAUSED}), PAUSED);
    const size_t resumed_at = sdk_.Events().size();
    ASSERT_EQ(SDK_FN(sdk_, QZDLSDKResume)(id), 0);
    // The stopped run's job still writes its output: the resumed run asked for the slot while it ran.
    landed = road::FileSize(output) < static_cast<int64_t>(size);
    ASSERT_EQ(WaitFor(id, AndErrors({DECOMPRESSED})), DECOMPRESSED) << road::TaskInfo(sdk_, id);
    // The resumed run's stages each ended once: one patch stage, one move.
    const auto events = sdk_.Events();
    EXPECT_EQ(CountSince(events, resumed_at, "leave_download"), 1u);
    EXPECT_EQ(CountSince(events, resumed_at, "begin_decompress"), 1u);
    EXPECT_EQ(CountSince(events, resumed_at, "leave_decompress"), 1u);
    EXPECT_EQ(SDK_FN(sdk_, QZDLSDKGetDecompressedProgress)(id), 10000);
    EXPECT_EQ(SDK_FN(sdk_, QZDLSDKFinish)(id), 0);
    EXPECT_TRUE(ReadFile(out / "big.bin") == target);
    fs::remove_all(out);
  }
  EXPECT_TRUE(landed) << "no pause and resume came while the patch job ran";
}

TEST_F(StopFinalityTest, ACleanCancelDuringAFolderPatchCopyLeavesTheInstalledFolderWhole) {
  enum class Stop { kCancelAndClear, kPauseThenCancelAndClear, kEviction, kClearAllTasks };
  struct Case {
    const char* what;
    Stop stop;
  };
  // A new tree of many large files, patched from an empty folder: its copy over the installed folder
  // takes a while, one file after the other.
  // Enough that a stop asked as the first file appears still meets the copy on a loaded sanitizer build.
  constexpr size_t FILES = 48;
  constexpr size_t FILE_SIZE = 2u << 20;
  std::vector<QZDL::test::NewFolderPath> tree;
  for (size_t i = 0; i < FILES; ++i) {
    const std::string name = "f" + std::to_string(100 + i) + ".bin";
    tree.push_back({name, QZDL::test::MakeContent(FILE_SIZE, static_cast<int>(10 + i))});
  }
  const std::string diff = QZDL::test::MakeFolderDiffFromEmpty(tree);
  server_.AddFile("/folder.diff", diff);
  Init(1);
  const fs::path installed = sdk_.MakeFolder("installed");
  int round = 0;
  for (const Case& c : {Case{"cancel and clear", Stop::kCancelAndClear},
                        Case{"pause, then cancel and clear", Stop::kPauseThenCancelAndClear},
                        Case{"eviction beyond the task limit", Stop::kEviction},
                        Case{"clear all tasks", Stop::kClearAllTasks}}) {
    SCOPED_TRACE(c.what);
    bool landed = false;
    // The cancel must come while the copy runs; a round where it did not is done again.
    for (int tries = 0; tries < 8 && !landed; ++tries, ++round) {
      SCOPED_TRACE(tries);
      const std::string version = "folder" + std::to_string(round);
      const fs::path game = installed / version;
      fs::create_directories(game);
      CreationWatch watch(game);
      ASSERT_TRUE(watch.ok());
      const json folders = json::array({{{"patchUrl", server_.Url("/folder.diff")},
                                         {"patchSize", diff.size()},
                                         {"folderId", 1},
                                         {"path", version}}});
      const int64_t id = SDK_FN(sdk_, QZDLSDKDownloadWithFolderPatch)(version.c_str(), installed.c_str(),
                                                                      folders.dump().c_str());
      ASSERT_GT(id, 0);
      // The first file of the new tree appears in the installed folder: the copy has begun.
      ASSERT_TRUE(watch.WaitFor("", WAIT_MS)) << State(id);
      std::vector<int64_t> others;
      const size_t before = FileCount(game);
      switch (c.stop) {
        case Stop::kCancelAndClear:
          ASSERT_EQ(SDK_FN(sdk_, QZDLSDKCancelAndClear)(id), 0);
          break;
        case Stop::kPauseThenCancelAndClear:
          ASSERT_EQ(SDK_FN(sdk_, QZDLSDKPause)(id), 0);
          ASSERT_EQ(WaitFor(id, {PAUSED}), PAUSED);
          ASSERT_EQ(SDK_FN(sdk_, QZDLSDKCancelAndClear)(id), 0);
          break;
        case Stop::kEviction:
          // A newer task beyond the limit of one cancels the folder patch cleanly.
          others.push_back(Download("other" + std::to_string(round), "/a.bin", 6000));
          ASSERT_GT(others.back(), 0);
          break;
        case Stop::kClearAllTasks:
          // Its removal of the whole download folder comes once the task has stopped.
          ASSERT_EQ(SDK_FN(sdk_, QZDLSDKClearAllTasks)(), 0);
          break;
      }
      // Still copying once the stop answered. Clearing answers only once the task has stopped, and the
      // copy goes on past a pause, so for those two the stop counts as landed when it came while the
      // copy ran; the cancel after the pause then meets the copy running or just ended.
      const bool stop_waits = c.stop == Stop::kClearAllTasks || c.stop == Stop::kPauseThenCancelAndClear;
      landed = (stop_waits ? before : FileCount(game)) < FILES;
      ASSERT_EQ(WaitFor(id, {NOT_FOUND}), NOT_FOUND);
      // The installed folder is wholly old (empty) or wholly new, never a mix.
      const size_t count = FileCount(game);
      EXPECT_TRUE(count == 0 || count == FILES) << count << " of " << FILES << " files copied";
      if (count == FILES) {
        for (const QZDL::test::NewFolderPath& file : tree)
          EXPECT_TRUE(ReadFile(game / file.path) == file.content) << file.path;
      }
      EXPECT_TRUE(road::WaitUntil([&] { return !fs::exists(root_ / (version + "_folder")); }, WAIT_MS));
      for (const int64_t other : others) SDK_FN(sdk_, QZDLSDKCancelAndClear)(other);
      for (const int64_t other : others) WaitFor(other, {NOT_FOUND});
    }
    EXPECT_TRUE(landed) << "no cancel came while the copy ran";
  }
}

TEST_F(StopFinalityTest, APauseAndAQuickResumeDuringAnExtractionNeverEndWithAnEntryCutShort) {
  // A stored archive of large entries extracted over an installation that already holds files of those
  // names: closing an overwritten file takes a while, during which the resume comes.
  constexpr int ENTRIES = 10;
  constexpr size_t ENTRY_SIZE = 40u << 20;
  const auto entry_name = [](int i) { return "e" + std::to_string(i) + ".bin"; };
  const auto entry_content = [](int i) {
    return QZDL::test::MakeContent(ENTRY_SIZE, static_cast<uint32_t>(40 + i));
  };
  const fs::path scratch = sdk_.MakeFolder("scratch");
  const fs::path installed = out_ / "game";
  fs::create_directories(installed);
  {
    std::vector<QZDL::test::ZipEntry> entries;
    for (int i = 0; i < ENTRIES; ++i) {
      entries.emplace_back(entry_name(i), entry_content(i), false);
      // The installed files of the earlier version: as large, other bytes.
      road::WriteFile(installed / entry_name(i),
                      QZDL::test::MakeContent(ENTRY_SIZE, static_cast<uint32_t>(90 + i)));
    }
    ASSERT_TRUE(QZDL::test::WriteZip(scratch / "big.zip", entries));
  }
  const int64_t zip_size = road::FileSize(scratch / "big.zip");
  server_.AddFile("/big.zip", ReadFile(scratch / "big.zip"));
  fs::remove(scratch / "big.zip");
  const std::string list = road::FileListJson({RemoteFile{server_.Url("/big.zip"), zip_size, 1, ""}});
  Init(1);

  int landed = 0;
  // The pause must come while the archive is being extracted; every round must end with every entry
  // whole, and rounds go on until several pauses have landed.
  for (int round = 0; round < 10 && landed < 3; ++round) {
    SCOPED_TRACE(round);
    const std::string version = "zip" + std::to_string(round);
    const int64_t id = SDK_FN(sdk_, QZDLSDKDownload)(version.c_str(), list.c_str(), installed.c_str(), true);
    ASSERT_GT(id, 0);
    // Some way into the extraction, a pause, and a resume as soon as the pause has ended.
    const int wait_progress = 1000 + 700 * (round % 10);
    ASSERT_TRUE(road::WaitUntil(
        [&] {
          return State(id) == DECOMPRESSED ||
                 (State(id) == DECOMPRESSING &&
                  SDK_FN(sdk_, QZDLSDKGetDecompressedProgress)(id) >= wait_progress);
        },
        WAIT_MS));
    if (State(id) == DECOMPRESSING && SDK_FN(sdk_, QZDLSDKPause)(id) == 0) {
      ASSERT_EQ(WaitFor(id, {PAUSED}), PAUSED);
      ASSERT_EQ(SDK_FN(sdk_, QZDLSDKResume)(id), 0);
      ++landed;
    }
    ASSERT_EQ(WaitFor(id, AndErrors({DECOMPRESSED})), DECOMPRESSED) << road::TaskInfo(sdk_, id);
    for (int i = 0; i < ENTRIES; ++i) {
      ASSERT_EQ(road::FileSize(installed / entry_name(i)), static_cast<int64_t>(ENTRY_SIZE)) << entry_name(i);
      EXPECT_TRUE(ReadFile(installed / entry_name(i)) == entry_content(i)) << entry_name(i);
    }
    EXPECT_EQ(SDK_FN(sdk_, QZDLSDKFinish)(id), 0);
  }
  EXPECT_GE(landed, 3) << "too few pauses came while the extraction ran";
}

// Whether every file of expected lies in folder with the same bytes (a folder patch keeps old files).
bool TreeContains(const fs::path& folder, const fs::path& expected) {
  std::error_code ec;
  for (fs::recursive_directory_iterator it(expected, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    const fs::path actual = folder / fs::relative(it->path(), expected);
    if (!fs::is_regular_file(actual) || ReadFile(actual) != ReadFile(it->path())) return false;
  }
  return !ec;
}

TEST_F(StopFinalityTest, AFolderPatchedBeforeAPauseIsNotPatchedAgainAfterTheResume) {
  if (!QZDL::test::HavePatchVectors())
    GTEST_SKIP() << "patch vectors not found at " << QZDL::test::PatchVectorsDir();
  const fs::path trees = sdk_.MakeFolder("trees");
  ASSERT_EQ(std::system(("tar -xzf '" + (QZDL::test::PatchVectorsDir() / "dir_trees.tar.gz").string() +
                         "' -C '" + trees.string() + "'")
                            .c_str()),
            0);
  const fs::path old_tree = trees / "dir/tree/old";
  const fs::path new_tree = trees / "dir/tree/new";
  const std::string tree_diff = ReadFile(QZDL::test::PatchVectorsDir() / "dir/tree/md5_lzma2.hdiff");
  // The folders are patched in no fixed order (it follows the order their downloads ended in): each
  // patch is also served late, so that rounds that fetch one of them late try both orders.
  QZDL::test::Fault late;
  late.stall_ms = 2000;
  server_.AddFile("/tree.hdiff", tree_diff);
  server_.AddFile("/late/tree.hdiff", tree_diff, late);
  // The other folder: many large files patched from an empty folder, whose copy takes a while.
  constexpr size_t FILES = 24;
  constexpr size_t FILE_SIZE = 2u << 20;
  std::vector<QZDL::test::NewFolderPath> big_tree;
  for (size_t i = 0; i < FILES; ++i) {
    const std::string name = "f" + std::to_string(100 + i) + ".bin";
    big_tree.push_back({name, QZDL::test::MakeContent(FILE_SIZE, static_cast<int>(60 + i))});
  }
  const std::string big_diff = QZDL::test::MakeFolderDiffFromEmpty(big_tree);
  server_.AddFile("/big.diff", big_diff);
  server_.AddFile("/late/big.diff", big_diff, late);
  Init(1);
  const fs::path installed = sdk_.MakeFolder("installed");
  bool landed = false;
  // The pause must come once the tree folder holds its new tree while the big folder is still being
  // patched; the two go in no fixed order, and a round where the pause missed is done again.
  for (int round = 0; round < 12 && !landed; ++round) {
    SCOPED_TRACE(round);
    const std::string version = "folders" + std::to_string(round);
    const std::string tree = version + "-tree";
    const std::string big = version + "-big";
    fs::create_directories(installed / tree);
    fs::copy(old_tree, installed / tree, fs::copy_options::recursive);
    fs::create_directories(installed / big);
    const bool tree_late = round % 2 == 0;
    const json folders = json::array(
        {{{"patchUrl", server_.Url(tree_late ? "/late/tree.hdiff" : "/tree.hdiff")},
          {"patchSize", road::FileSize(QZDL::test::PatchVectorsDir() / "dir/tree/md5_lzma2.hdiff")},
          {"folderId", 1},
          {"path", tree}},
         {{"patchUrl", server_.Url(tree_late ? "/big.diff" : "/late/big.diff")},
          {"patchSize", big_diff.size()},
          {"folderId", 2},
          {"path", big}}});
    const int64_t id = SDK_FN(sdk_, QZDLSDKDownloadWithFolderPatch)(version.c_str(), installed.c_str(),
                                                                    folders.dump().c_str());
    ASSERT_GT(id, 0);
    ASSERT_TRUE(road::WaitUntil(
        [&] {
          return State(id) == DECOMPRESSED || FileCount(installed / big) == FILES ||
                 TreeContains(installed / tree, new_tree);
        },
        WAIT_MS))
        << State(id);
    if (FileCount(installed / big) < FILES && State(id) == DECOMPRESSING &&
        SDK_FN(sdk_, QZDLSDKPause)(id) == 0) {
      landed = FileCount(installed / big) < FILES;
      ASSERT_EQ(WaitFor(id, {PAUSED}), PAUSED);
      ASSERT_EQ(SDK_FN(sdk_, QZDLSDKResume)(id), 0);
    }
    // The tree folder is not patched again over its new tree: the task ends well, both folders new.
    EXPECT_EQ(WaitFor(id, AndErrors({DECOMPRESSED, 306})), DECOMPRESSED) << road::TaskInfo(sdk_, id);
    EXPECT_TRUE(TreeContains(installed / tree, new_tree));
    ASSERT_EQ(FileCount(installed / big), FILES);
    for (const QZDL::test::NewFolderPath& file : big_tree)
      EXPECT_TRUE(ReadFile(installed / big / file.path) == file.content) << file.path;
    EXPECT_EQ(SDK_FN(sdk_, QZDLSDKFinish)(id), 0);
  }
  EXPECT_TRUE(landed) << "no pause came between the two folders' patches";
}

}  // namespace
}  // namespace qzdl_test
