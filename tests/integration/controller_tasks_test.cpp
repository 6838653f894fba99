// Task creation, preemption, control and the download root through the exports, with real transfers
// from an in-process server on 127.0.0.1 that sends slowly, so a task stays Downloading while the test
// acts on it.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "http/test_http_server.h"
#include "sdk_library.h"

namespace qzdl_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The tests drive whole task lives through the exports: a request returns an id or a negative
// code, and state, store file and folders are then compared with what should follow. Much of the
// work runs after a call has returned, so WaitUntil() polls for the outcome, while results that
// must hold at once are read directly. Init() has to come before any request. The slow file keeps
// a task in progress long enough to be paused, preempted or cancelled, and the small one lets a
// task run to its end.
constexpr int NOT_FOUND = -100;
constexpr int DOWNLOADING = 112;
constexpr int PAUSED = 113;
constexpr int DECOMPRESSED = 105;
constexpr size_t SLOW_FILE_SIZE = 4 << 20;
constexpr int64_t SLOW_RATE = 200000;  // bytes per second: the slow file takes about 20 s
constexpr int WAIT_MS = 15000;

// Polls until the condition holds, at most timeout_ms; the condition's last answer.
bool WaitUntil(const std::function<bool()>& condition, int timeout_ms = WAIT_MS) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  // The deadline is what normally ends the wait: 1,000,000 turns of 2 ms would take over half an
  // hour.
  for (int i = 0; i < 1000000; ++i) {
    if (condition()) return true;
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return condition();
}

// Shared setup: a server with a slow and a small file, a download root and an output folder. The
// library is loaded but not started, so a test chooses its task limit through Init().
class ControllerTasksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sdk_.loaded()) << sdk_.load_error();
    root_ = sdk_.MakeFolder("downloads");
    out_ = sdk_.MakeFolder("out");
    QZDL::test::Fault slow;
    slow.bytes_per_second = SLOW_RATE;
    server_.AddFile("/slow.bin", QZDL::test::MakeContent(SLOW_FILE_SIZE, 3), slow);
    small_ = QZDL::test::MakeContent(5000, 4);
    server_.AddFile("/small.bin", small_);
  }

  void Init(int task_size = 0) {
    json init = {{"downloadPath", root_.string()}};
    // With 0 the key is left out and the library's own default applies, under which a new version
    // cancels the downloading one. Tests that need several tasks side by side pass 3.
    if (task_size > 0) init["taskSize"] = task_size;
    ASSERT_EQ(SDK_FN(sdk_, QZDLSDKInit)(init.dump().c_str()), 0);
    ASSERT_EQ(sdk_.WaitForState(100), 100);
  }

  // Builds a list of one file that is saved as f.bin in the output folder. The size has to be the
  // real length of what the route serves.
  std::string List(const std::string& route, size_t size) const {
    return json::array({{{"url", server_.Url(route)}, {"size", size}, {"fileId", 1}, {"path", "f.bin"}}})
        .dump();
  }

  // A download of the slow file into its own folder under out_.
  int64_t StartSlow(const std::string& version) {
    const std::string list = List("/slow.bin", SLOW_FILE_SIZE);
    const fs::path out = out_ / version;
    // The answer is a positive task id or a negative code, so callers compare it with a known id
    // as well as with codes such as -101.
    return SDK_FN(sdk_, QZDLSDKDownload)(version.c_str(), list.c_str(), out.c_str(), false);
  }

  int State(int64_t id) const { return SDK_FN(sdk_, QZDLSDKGetTaskState)(id); }
  bool WaitState(int64_t id, int state) const {
    return WaitUntil([&] { return State(id) == state; });
  }

  std::string Info(int64_t id) const {
    char* block = SDK_FN(sdk_, QZDLSDKGetTaskInfo)(id);
    // The text is copied before the block goes back to the library, which has to free its own
    // memory.
    std::string text = block != nullptr ? block : "";
    SDK_FN(sdk_, QZDLSDKFree)(block);
    return text;
  }

  // The task ids in the store of the root; empty when there is no readable store.
  std::vector<int64_t> StoredIds(const fs::path& root) const {
    std::vector<int64_t> ids;
    // A missing or half-written file gives a discarded value instead of an exception, so polling
    // can go on while the store is being rewritten. As a result !Stored(id) also holds when there
    // is no readable store.
    json store = json::parse(ReadFile(root / "download_sdk_config"), nullptr, false);
    if (!store.is_array()) return ids;
    for (const json& task : store) ids.push_back(task.value("task_id", int64_t{0}));
    return ids;
  }
  bool Stored(int64_t id) const {
    for (int64_t stored : StoredIds(root_)) {
      if (stored == id) return true;
    }
    return false;
  }

  // Declared before the library so that the library (and its transfers) go first.
  QZDL::test::TestHttpServer server_;
  // Members are destroyed in reverse order, so moving this above the server would take the server
  // away under running transfers.
  SdkLibrary sdk_;
  fs::path root_;
  fs::path out_;
  std::string small_;
};

TEST_F(ControllerTasksTest, PerIdOperationsOnUnknownIdsAnswerNotFound) {
  Init();
  // No task has been created yet, so any number would do as an unknown id.
  const int64_t unknown = 4242;
  EXPECT_EQ(SDK_FN(sdk_, QZDLSDKPause)(unknown), NOT_FOUND);
  EXPECT_EQ(SDK_FN(sdk_, QZDLSDKResume)(unknown), NOT_FOUND);
  EXPECT_EQ(SDK_FN(sdk_, QZDLSDKCancel)(unknown), NOT_FOUND);
  EXPECT_EQ(SDK_FN(sdk_, QZDLSDKCancelAndClear)(unknown), NOT_FOUND);
  EXPECT_EQ(SDK_FN(sdk_, QZDLSDKFinish)(unknown), NOT_FOUND);
  EXPECT_EQ(SDK_FN(sdk_, QZDLSDKGetTaskState)(unknown), NOT_FOUND);
  EXPECT_EQ(SDK_FN(sdk_, QZDLSDKGetDownloadSpeed)(unknown), NOT_FOUND);
  EXPECT_EQ(SDK_FN(sdk_, QZDLSDKGetDownloadedSize)(unknown), NOT_FOUND);
  EXPECT_EQ(SDK_FN(sdk_, QZDLSDKGetTotalDownloadSize)(unknown), NOT_FOUND);
  EXPECT_EQ(SDK_FN(sdk_, QZDLSDKGetDecompressedProgress)(unknown), NOT_FOUND);
  // This export returns text and not a number, so the refusal shows up as the state inside the
  // JSON.
  EXPECT_EQ(Info(unknown), R"({"code":0,"fileId":0,"state":-100})");
  EXPECT_NE(ReadFile(sdk_.log_file()).find("Should not run here"), std::string::npos);
}

TEST_F(ControllerTasksTest, VersionIdsThatLeaveTheDownloadRootAreRefused) {
  Init();
  const fs::path outside = sdk_.folder() / "outside";
  // The forms covered are a step to the parent, both kinds of separator, the two dot names and
  // absolute paths.
  const std::vector<std::string> versions = {"../x", "a/b", "a\\b", "..", ".", outside.string(), "/x"};
  const std::string list = List("/small.bin", small_.size());
  for (const std::string& version : versions) {
    SCOPED_TRACE(version);
    const fs::path out = out_ / "v";
    EXPECT_EQ(SDK_FN(sdk_, QZDLSDKDownload)(version.c_str(), list.c_str(), out.c_str(), false), -105);
    EXPECT_EQ(SDK_FN(sdk_, QZDLSDKDownloadWithFolderPatch)(version.c_str(), out.c_str(), "[]"), -105);
  }
  // A task's folder is the version id plus "_file" inside the root. If "../x" were accepted, it
  // would create x_file beside the download root, which is the path looked at here.
  EXPECT_FALSE(fs::exists(sdk_.folder() / "x_file"));
  EXPECT_FALSE(fs::exists(outside.string() + "_file"));
  EXPECT_FALSE(fs::exists(root_ / "a"));
  // Nothing was registered: the store holds no task.
  EXPECT_TRUE(StoredIds(root_).empty());
  // A plain id still works.
  const fs::path out = out_ / "ok";
  // Uses the same list as the refused requests, which shows that the version id was the reason for
  // those refusals.
  EXPECT_GT(SDK_FN(sdk_, QZDLSDKDownload)("ok", list.c_str(), out.c_str(), false), 0);
}

TEST_F(ControllerTasksTest, CreationArgumentsAreCheckedInOrder) {
  Init();
  const std::string list = List("/small.bin", small_.size());
  const std::string out = (out_ / "o").string();
  const std::string inside = (root_ / "in").string();
  struct Case {
    const char* what;
    std::string version, files, decompress, root;
    bool use_patch;
    int64_t expected;
  };
  const std::vector<Case> cases = {
      {"empty list", "v", "", out, "", false, -103},
      {"empty version", "", list, out, "", false, -105},
      {"empty decompress path", "v", list, "", "", false, -107},
      {"decompress path is the root", "v", list, root_.string(), "", false, -112},
      {"decompress path inside the root", "v", list, inside, "", false, -112},
      {"patch without root path", "v", list, out, "", true, -112},
      {"root path inside the root", "v", list, out, inside, false, -112},
      {"patch task with a list that is not JSON", "v", "[", out, (out_ / "base").string(), true, -104},
      // The system would see "f.bin" and nothing of what follows the NUL.
      {"NUL in a file path", "v",
       json::array({{{"url", server_.Url("/small.bin")},
                     {"size", small_.size()},
                     {"fileId", 1},
                     {"path", std::string("f.bin\0/../../x", 14)}}})
           .dump(),
       out, "", false, -111},
      // Two sizes that fit 64 bits whose sum does not.
      {"sizes whose sum overflows", "v",
       json::array(
           {{{"url", server_.Url("/a.bin")}, {"size", 6000000000000000000}, {"fileId", 1}, {"path", "a"}},
            {{"url", server_.Url("/b.bin")}, {"size", 6000000000000000000}, {"fileId", 2}, {"path", "b"}}})
           .dump(),
       out, "", false, -104},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(SDK_FN(sdk_, QZDLSDKDownloadWithPatch)(c.version.c_str(), c.files.c_str(), c.decompress.c_str(),
                                                     false, c.use_patch, c.root.c_str()),
              c.expected);
  }
  // A file where the version folder would go: the folder cannot be made.
  { std::ofstream blocker(root_ / "blocked_file"); }
  EXPECT_EQ(SDK_FN(sdk_, QZDLSDKDownload)("blocked", list.c_str(), out.c_str(), false), -106);
  const std::string folders =
      R"([{"patchUrl":"http://127.0.0.1:1/p1","path":"a","folderId":1,"patchSize":6000000000000000000},)"
      R"({"patchUrl":"http://127.0.0.1:1/p2","path":"b","folderId":2,"patchSize":6000000000000000000}])";
  EXPECT_EQ(SDK_FN(sdk_, QZDLSDKDownloadWithFolderPatch)("folders", out.c_str(), folders.c_str()), -115)
      << "patch sizes whose sum overflows";
  EXPECT_TRUE(StoredIds(root_).empty());
}

TEST_F(ControllerTasksTest, PauseResumeAndTheirRefusalsOnARealTask) {
  Init();
  const int64_t id = StartSlow("pr");
  ASSERT_GT(id, 0);
  ASSERT_TRUE(WaitState(id, DOWNLOADING)) << State(id);
  // The parsed list is installed by a run-loop job, which may come just after the start.
  EXPECT_TRUE(WaitUntil(
      [&] { return SDK_FN(sdk_, QZDLSDKGetTotalDownloadSize)(id) == static_cast<int64_t>(SLOW_FILE_SIZE); }));
  // Finish is for tasks that are done; the refusal must leave this one running, since it is paused
  // further down.
  EXPECT_EQ(SDK_FN(sdk_, QZDLSDKFinish)(id), -203) << "a downloading task cannot be finished";
  EXPECT_EQ(SDK_FN(sdk_, QZDLSDKGetDecompressedProgress)(id), -206);

  EXPECT_EQ(SDK_FN(sdk_, QZDLSDKPause)(id), 0);
  ASSERT_TRUE(WaitState(id, PAUSED)) << State(id);
  // A paused task has no speed and no downloaded size to give, each refused with its own code, but
  // its total size stays available.
  EXPECT_EQ(SDK_FN(sdk_, QZDLSDKGetDownloadSpeed)(id), -204);
  EXPECT_EQ(SDK_FN(sdk_, QZDLSDKGetDownloadedSize)(id), -205);
  EXPECT_EQ(SDK_FN(sdk_, QZDLSDKGetTotalDownloadSize)(id), static_cast<int64_t>(SLOW_FILE_SIZE));

  // A second pause is refused, and the store is rewritten all the same.
  fs::remove(root_ / "download_sdk_config");
  // The store was deleted just before, so its return with this task in it shows that it was
  // written anew after the refused call.
  EXPECT_EQ(SDK_FN(sdk_, QZDLSDKPause)(id), -200);
  EXPECT_TRUE(WaitUntil([&] { return Stored(id); }));

  EXPECT_EQ(SDK_FN(sdk_, QZDLSDKResume)(id), 0);
  EXPECT_TRUE(WaitState(id, DOWNLOADING)) << State(id);
  EXPECT_EQ(SDK_FN(sdk_, QZDLSDKResume)(id), -201) << "a downloading task cannot be resumed";
  // Right after a resume nothing may have arrived yet, so 0 is a valid answer; what matters is
  // that the paused refusal -205 is gone.
  EXPECT_GE(SDK_FN(sdk_, QZDLSDKGetDownloadedSize)(id), 0);
}

TEST_F(ControllerTasksTest, FinishOfADecompressedTaskRemovesItAndItsFolder) {
  Init();
  const std::string list = List("/small.bin", small_.size());
  const fs::path out = out_ / "fin";
  const int64_t id = SDK_FN(sdk_, QZDLSDKDownload)("fin", list.c_str(), out.c_str(), false);
  ASSERT_GT(id, 0);
  ASSERT_TRUE(WaitState(id, DECOMPRESSED)) << State(id) << " " << Info(id);
  // Compared inside EXPECT_TRUE so that a failure does not print 5000 bytes of content.
  EXPECT_TRUE(ReadFile(out / "f.bin") == small_);
  EXPECT_EQ(SDK_FN(sdk_, QZDLSDKFinish)(id), 0);
  // Read without waiting: the id must be unknown as soon as Finish returns. The folder and the
  // store entry go later and are polled below.
  EXPECT_EQ(State(id), NOT_FOUND);
  EXPECT_EQ(Info(id), R"({"code":0,"fileId":0,"state":-100})");
  EXPECT_EQ(SDK_FN(sdk_, QZDLSDKFinish)(id), NOT_FOUND);
  EXPECT_TRUE(WaitUntil([&] { return !fs::exists(root_ / "fin_file"); }));
  EXPECT_TRUE(WaitUntil([&] { return !Stored(id); }));
  EXPECT_TRUE(fs::exists(out / "f.bin")) << "the host's files stay";
}

TEST_F(ControllerTasksTest, AnErrorPauseIsSeenThroughTheExportsAndTheTaskResumesFromIt) {
  Init();
  // The server sends fewer bytes than the list promises, after holding its body until the test has
  // seen the first store write.
  const std::string content = QZDL::test::MakeContent(6000, 8);
  QZDL::test::Fault stall;
  stall.stall_ms = 60000;
  stall.stall_after_bytes = 1000;
  server_.AddFile("/short.bin", content.substr(0, 5000), stall);
  const std::string list = List("/short.bin", content.size());
  const fs::path out = out_ / "err";
  const int64_t id = SDK_FN(sdk_, QZDLSDKDownload)("err", list.c_str(), out.c_str(), false);
  ASSERT_GT(id, 0);
  ASSERT_TRUE(WaitUntil([&] { return Stored(id) && !server_.Requests("/short.bin").empty(); }));
  fs::remove(root_ / "download_sdk_config");
  server_.ReleaseStalls();

  constexpr int CHECK_FAILED = 208;
  ASSERT_TRUE(WaitState(id, CHECK_FAILED)) << State(id) << " " << Info(id);
  EXPECT_EQ(Info(id), R"({"code":0,"fileId":1,"remote_ip":"127.0.0.1","state":208})");
  EXPECT_EQ(SDK_FN(sdk_, QZDLSDKGetDownloadSpeed)(id), -204) << "the task is paused";
  EXPECT_EQ(SDK_FN(sdk_, QZDLSDKGetTotalDownloadSize)(id), static_cast<int64_t>(content.size()));
  EXPECT_EQ(SDK_FN(sdk_, QZDLSDKFinish)(id), -203);
  // The error pause rewrote the store, with the task in it.
  EXPECT_TRUE(WaitUntil([&] { return Stored(id); }));
  EXPECT_NE(ReadFile(sdk_.log_file()).find("Error occurred pause"), std::string::npos);

  // The server has the whole file now: the resumed task fetches it again and puts it in place.
  server_.AddFile("/short.bin", content);
  EXPECT_EQ(SDK_FN(sdk_, QZDLSDKResume)(id), 0);
  ASSERT_TRUE(WaitState(id, DECOMPRESSED)) << State(id) << " " << Info(id);
  EXPECT_TRUE(ReadFile(out / "f.bin") == content);
  EXPECT_EQ(Info(id), R"({"code":0,"fileId":1,"remote_ip":"127.0.0.1","state":105})");
}

TEST_F(ControllerTasksTest, CancelKeepsTheTaskStoredAndCancelAndClearRemovesIt) {
  Init(3);
  struct Case {
    const char* version;
    bool clean;
  };
  for (const Case& c : {Case{"keep", false}, Case{"clear", true}}) {
    SCOPED_TRACE(c.version);
    const int64_t id = StartSlow(c.version);
    ASSERT_GT(id, 0);
    ASSERT_TRUE(WaitState(id, DOWNLOADING)) << State(id);
    const fs::path folder = root_ / (std::string(c.version) + "_file");
    ASSERT_TRUE(fs::is_directory(folder));
    // The slow transfer writes no store until the cancel: a store that comes back is the cancel's.
    ASSERT_TRUE(WaitUntil([&] { return Stored(id); }));
    fs::remove(root_ / "download_sdk_config");
    EXPECT_EQ(c.clean ? SDK_FN(sdk_, QZDLSDKCancelAndClear)(id) : SDK_FN(sdk_, QZDLSDKCancel)(id), 0);
    ASSERT_TRUE(WaitState(id, NOT_FOUND)) << State(id);
    ASSERT_TRUE(WaitUntil([&] { return fs::exists(root_ / "download_sdk_config"); }));
    if (c.clean) {
      EXPECT_TRUE(WaitUntil([&] { return !Stored(id); }));
      EXPECT_TRUE(WaitUntil([&] { return !fs::exists(folder); }));
    } else {
      // Once the cancel has run, the store is rewritten with the task still in it.
      EXPECT_TRUE(Stored(id));
      EXPECT_TRUE(fs::is_directory(folder));
      EXPECT_EQ(SDK_FN(sdk_, QZDLSDKCancel)(id), NOT_FOUND) << "a cancelled task is invisible by id";
      // A new request of the same version revives it under its id.
      EXPECT_EQ(StartSlow(c.version), id);
      EXPECT_TRUE(WaitState(id, DOWNLOADING)) << State(id);
      EXPECT_EQ(SDK_FN(sdk_, QZDLSDKPause)(id), 0);
      EXPECT_TRUE(WaitState(id, PAUSED)) << State(id);
    }
  }
}

TEST_F(ControllerTasksTest, ANewVersionCancelsTheDownloadingTaskWithTheDefaultLimit) {
  Init();
  const int64_t first = StartSlow("one");
  ASSERT_GT(first, 0);
  ASSERT_TRUE(WaitState(first, DOWNLOADING)) << State(first);
  const int64_t second = StartSlow("two");
  ASSERT_GT(second, 0);
  EXPECT_NE(second, first);
  EXPECT_TRUE(WaitState(second, DOWNLOADING)) << State(second);
  // With the default limit the first task is removed and not merely paused, so its id becomes
  // unknown and its folder goes.
  EXPECT_TRUE(WaitState(first, NOT_FOUND)) << State(first);
  EXPECT_TRUE(WaitUntil([&] { return !fs::exists(root_ / "one_file"); }));
  EXPECT_TRUE(fs::is_directory(root_ / "two_file"));
  // The whole list is compared, so a leftover entry of the first task would fail the test just as
  // a missing second one would.
  EXPECT_TRUE(WaitUntil([&] { return StoredIds(root_) == std::vector<int64_t>{second}; }))
      << ReadFile(root_ / "download_sdk_config");
}

TEST_F(ControllerTasksTest, ALargerLimitKeepsThePreemptedTaskPausedAndCancelsTheOldest) {
  Init(3);
  std::vector<int64_t> ids;
  for (const char* version : {"a", "b", "c"}) {
    const int64_t id = StartSlow(version);
    ASSERT_GT(id, 0) << version;
    ASSERT_TRUE(WaitState(id, DOWNLOADING)) << version << " " << State(id);
    // Only one task downloads at a time: when "c" starts, both "a" and "b" must be paused. After
    // the loop three tasks exist, which fills the limit.
    for (int64_t earlier : ids) EXPECT_TRUE(WaitState(earlier, PAUSED)) << State(earlier);
    ids.push_back(id);
  }
  for (const char* version : {"a_file", "b_file", "c_file"}) EXPECT_TRUE(fs::is_directory(root_ / version));

  // Resuming a paused task pauses the downloading one; the resumed one is now the most recent.
  EXPECT_EQ(SDK_FN(sdk_, QZDLSDKResume)(ids[0]), 0);
  EXPECT_TRUE(WaitState(ids[0], DOWNLOADING)) << State(ids[0]);
  EXPECT_TRUE(WaitState(ids[2], PAUSED)) << State(ids[2]);

  // A fourth version: the least recently updated task (b) goes with its folder.
  const int64_t fourth = StartSlow("d");
  ASSERT_GT(fourth, 0);
  EXPECT_TRUE(WaitState(fourth, DOWNLOADING)) << State(fourth);
  // By creation "a" is the oldest, but its resume made it recent. From least to most recent the
  // order is now b, c, a, so "d" pushes out "b" and the other two only stay paused.
  EXPECT_TRUE(WaitState(ids[1], NOT_FOUND)) << State(ids[1]);
  EXPECT_TRUE(WaitUntil([&] { return !fs::exists(root_ / "b_file"); }));
  EXPECT_EQ(State(ids[0]), PAUSED);
  EXPECT_EQ(State(ids[2]), PAUSED);
  EXPECT_TRUE(fs::is_directory(root_ / "a_file"));
  EXPECT_TRUE(fs::is_directory(root_ / "c_file"));

  // QZDLSDKClearAllTasks: every id is gone and so is the download root.
  EXPECT_EQ(SDK_FN(sdk_, QZDLSDKClearAllTasks)(), 0);
  for (int64_t id : {ids[0], ids[1], ids[2], fourth}) EXPECT_EQ(State(id), NOT_FOUND);
  EXPECT_FALSE(fs::exists(root_));
}

TEST_F(ControllerTasksTest, TheSameVersionMergesWhilePausedAndIsRefusedWhileDownloading) {
  Init();
  const int64_t id = StartSlow("same");
  ASSERT_GT(id, 0);
  ASSERT_TRUE(WaitState(id, DOWNLOADING)) << State(id);
  // The same version cannot be merged into a running task. The refusal must not disturb that task,
  // which the state check below confirms.
  EXPECT_EQ(StartSlow("same"), -101);
  EXPECT_NE(ReadFile(sdk_.log_file()).find("Merge task failed with -101."), std::string::npos);
  EXPECT_EQ(State(id), DOWNLOADING);

  EXPECT_EQ(SDK_FN(sdk_, QZDLSDKPause)(id), 0);
  ASSERT_TRUE(WaitState(id, PAUSED)) << State(id);
  // The request returns the existing id, so no second task is made, and it also starts the paused
  // download again without a call to Resume.
  EXPECT_EQ(StartSlow("same"), id);
  EXPECT_TRUE(WaitState(id, DOWNLOADING)) << State(id);
}

TEST_F(ControllerTasksTest, SetDownloadPathRefusesWhileDownloadingAndRestoresTheStoreOfTheNewRoot) {
  Init(3);
  const int64_t id = StartSlow("moving");
  ASSERT_GT(id, 0);
  ASSERT_TRUE(WaitState(id, DOWNLOADING)) << State(id);
  const fs::path other = sdk_.MakeFolder("other");
  // The root cannot change under a running download, and the refusal leaves the task downloading.
  EXPECT_EQ(SDK_FN(sdk_, QZDLSDKSetDownloadPath)(other.c_str()), -211);
  EXPECT_EQ(State(id), DOWNLOADING);
  EXPECT_EQ(SDK_FN(sdk_, QZDLSDKSetDownloadPath)(""), -106);
  // The task is still downloading here, yet the answer is -106 and not -211, so a bad folder is
  // refused before the running task is considered.
  EXPECT_EQ(SDK_FN(sdk_, QZDLSDKSetDownloadPath)((sdk_.folder() / "missing").c_str()), -106);

  EXPECT_EQ(SDK_FN(sdk_, QZDLSDKPause)(id), 0);
  ASSERT_TRUE(WaitState(id, PAUSED)) << State(id);
  // The entry in this root's store is what brings the task back later, so it has to be on disk
  // before the root is changed.
  ASSERT_TRUE(WaitUntil([&] { return Stored(id); }));
  EXPECT_EQ(SDK_FN(sdk_, QZDLSDKSetDownloadPath)(other.c_str()), 0);
  EXPECT_EQ(State(id), NOT_FOUND) << "the new root's store holds no task";
  // Switching to an empty folder writes a store there at once, even with no task to put in it.
  EXPECT_TRUE(fs::exists(other / "download_sdk_config"));

  // Back to the first root: its store brings the task back, paused, with its id.
  EXPECT_EQ(SDK_FN(sdk_, QZDLSDKSetDownloadPath)(root_.c_str()), 0);
  // Read without waiting: the tasks of the new root are restored before the call returns. The
  // resume below then shows that the stored entry is enough to go on downloading.
  EXPECT_EQ(State(id), PAUSED);
  EXPECT_EQ(SDK_FN(sdk_, QZDLSDKResume)(id), 0);
  EXPECT_TRUE(WaitState(id, DOWNLOADING)) << State(id);
}

TEST_F(ControllerTasksTest, ErrorAnswerBodiesNeverReachTheFileSoTheResumeCompletesByteIdentical) {
  Init();
  // Two answers of 500 with a short body, then the file.
  const std::string content = QZDL::test::MakeContent(100000, 9);
  QZDL::test::Fault twice;
  twice.status = 500;
  twice.times = 2;
  server_.AddFile("/flaky.bin", content, twice);
  const std::string list = List("/flaky.bin", content.size());
  const fs::path out = out_ / "flaky";
  const int64_t id = SDK_FN(sdk_, QZDLSDKDownload)("flaky", list.c_str(), out.c_str(), false);
  ASSERT_GT(id, 0);
  constexpr int UNWANTED_STATUS = 205;
  ASSERT_TRUE(WaitState(id, UNWANTED_STATUS)) << State(id) << " " << Info(id);
  EXPECT_EQ(SDK_FN(sdk_, QZDLSDKResume)(id), 0);
  ASSERT_TRUE(WaitUntil([&] { return server_.Requests("/flaky.bin").size() >= 2; }));
  ASSERT_TRUE(WaitState(id, UNWANTED_STATUS)) << State(id) << " " << Info(id);
  EXPECT_EQ(SDK_FN(sdk_, QZDLSDKResume)(id), 0);
  ASSERT_TRUE(WaitState(id, DECOMPRESSED)) << State(id) << " " << Info(id);
  EXPECT_TRUE(ReadFile(out / "f.bin") == content) << "the installed file holds an error body";
  const std::vector<QZDL::test::RecordedRequest> requests = server_.Requests("/flaky.bin");
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[2].range, "") << "nothing of the error answers was kept to resume after";
}

// Every request is accepted: the version id is judged from its text, whatever the folder removal of the
// previous Finish is doing, and that removal never takes the new task's folder.
TEST_F(ControllerTasksTest, FinishThenTheSameVersionAgainTwentyTimesCompletesEveryTask) {
  Init();
  const std::string second = QZDL::test::MakeContent(300000, 5);
  server_.AddFile("/second.bin", second);
  const std::string list = json::array({{{"url", server_.Url("/small.bin")},
                                         {"size", small_.size()},
                                         {"fileId", 1},
                                         {"path", "a/small.bin"}},
                                        {{"url", server_.Url("/second.bin")},
                                         {"size", second.size()},
                                         {"fileId", 2},
                                         {"path", "second.bin"}}})
                               .dump();
  const fs::path out = out_ / "again";
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    // The host's copies go, so that each round's files are the new task's own.
    fs::remove_all(out);
    const int64_t id = SDK_FN(sdk_, QZDLSDKDownload)("hc-again", list.c_str(), out.c_str(), false);
    ASSERT_GT(id, 0) << "a version id that worked before was refused";
    ASSERT_TRUE(WaitUntil([&] {
      const int state = State(id);
      return state == DECOMPRESSED || (state >= 202 && state <= 210) || (state >= 301 && state <= 305);
    })) << State(id);
    ASSERT_EQ(State(id), DECOMPRESSED) << Info(id);
    EXPECT_TRUE(ReadFile(out / "a" / "small.bin") == small_);
    EXPECT_TRUE(ReadFile(out / "second.bin") == second);
    // At once, while the folder removal of this Finish may still be pending.
    ASSERT_EQ(SDK_FN(sdk_, QZDLSDKFinish)(id), 0);
  }
}

}  // namespace
}  // namespace qzdl_test
