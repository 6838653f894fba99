// A change of the download root as a host meets it through the exports, with a second host thread where
// the moment matters: the old root's store keeps its paused tasks with their files while another thread
// pauses them, a finished task stays gone when the same root is set again, a merge sent while the root
// changes goes into the task it saw or answers -106, a creation that loses that race leaves no folder,
// and a clean cancel that answered 0 stays final when the host exits while the task's job runs.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "http/test_http_server.h"
#include "road_support.h"
#include "sdk_library.h"
#include "zip_writer.h"

namespace qzdl_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using road::RemoteFile;

constexpr int NOT_FOUND = -100;
constexpr int FOLDER_GONE = -106;
constexpr int REFUSED_WHILE_RUNNING = -211;
constexpr int DECOMPRESSING = 104;
constexpr int DECOMPRESSED = 105;
constexpr int PAUSED = 113;
constexpr int WAIT_MS = 30000;
constexpr int64_t BIG_SIZE = 4 << 20;
constexpr int64_t SMALL_SIZE = 6000;

// Every error state a task can end in, to stop a poll that waits for success.
std::vector<int> AndErrors(std::vector<int> states) {
  for (int code = 202; code <= 210; ++code) states.push_back(code);
  for (int code = 301; code <= 306; ++code) states.push_back(code);
  return states;
}

// What the store says of each task: version -> (file count, total size, (url, local name, size) per file).
using StoredFiles = std::vector<std::tuple<std::string, std::string, int64_t>>;
using StoreSummary = std::map<std::string, std::tuple<int64_t, int64_t, StoredFiles>>;
StoreSummary Summarize(const json& store) {
  StoreSummary summary;
  if (!store.is_array()) return summary;
  for (const json& task : store) {
    StoredFiles files;
    for (const json& file : task.value("file_list", json::array()))
      files.emplace_back(file.value("url", ""), file.value("download_path", ""),
                         file.value("size", int64_t{0}));
    summary[task.value("version_id", "")] = {task.value("file_count", int64_t{-1}),
                                             task.value("total_size", int64_t{-1}), files};
  }
  return summary;
}

class RootSwitchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sdk_.loaded()) << sdk_.load_error();
    a_ = sdk_.MakeFolder("root_a");
    b_ = sdk_.MakeFolder("root_b");
    out_ = sdk_.MakeFolder("out");
    install_ = sdk_.MakeFolder("install");
    big_ = QZDL::test::MakeContent(BIG_SIZE, 3);
    server_.AddFile("/big1.bin", big_, Slow());
    server_.AddFile("/big2.bin", big_, Slow());
    server_.AddFile("/small.bin", QZDL::test::MakeContent(SMALL_SIZE, 4));
  }

  static QZDL::test::Fault Slow() {
    QZDL::test::Fault slow;
    slow.bytes_per_second = 200000;
    return slow;
  }

  void Init(const fs::path& root, int task_size) {
    const json init = {{"downloadPath", root.string()}, {"taskSize", task_size}};
    ASSERT_EQ(SDK_FN(sdk_, QZDLSDKInit)(init.dump().c_str()), 0);
    ASSERT_EQ(sdk_.WaitForState(100), 100);
  }

  // A move task of one file of this route into out_/version.
  int64_t Download(const std::string& version, const std::string& route, int64_t size) {
    const std::string list = road::FileListJson({RemoteFile{server_.Url(route), size, 1, "f.bin"}});
    const fs::path out = out_ / version;
    return SDK_FN(sdk_, QZDLSDKDownload)(version.c_str(), list.c_str(), out.c_str(), false);
  }
  int SetRoot(const fs::path& root) const { return SDK_FN(sdk_, QZDLSDKSetDownloadPath)(root.c_str()); }
  int State(int64_t id) const { return SDK_FN(sdk_, QZDLSDKGetTaskState)(id); }
  int Pause(int64_t id) const { return SDK_FN(sdk_, QZDLSDKPause)(id); }
  int64_t Total(int64_t id) const { return SDK_FN(sdk_, QZDLSDKGetTotalDownloadSize)(id); }
  int WaitFor(int64_t id, const std::vector<int>& ends) const {
    return road::PollTaskState(sdk_, id, ends, WAIT_MS).last;
  }
  // Pauses the task unless it has stopped already, and waits until it has.
  void Settle(int64_t id) const {
    Pause(id);
    WaitFor(id, AndErrors({PAUSED, NOT_FOUND}));
  }
  // An update request of interface version 2 for the version, with these targets under install_.
  int64_t UpdateV2(const std::string& version, const json& totals) const {
    const std::string prefix = server_.Url("/");
    return SDK_FN(sdk_, QZDLSDKUpdateV2)(version.c_str(), "[]", install_.c_str(), prefix.c_str(),
                                         prefix.c_str(), totals.dump().c_str(), R"({"files":[]})");
  }

  // Declared before the library so that the library (and its transfers) go first.
  QZDL::test::TestHttpServer server_;
  SdkLibrary sdk_;
  fs::path a_, b_, out_, install_;
  std::string big_;
};

TEST_F(RootSwitchTest, TheOldRootsStoreKeepsItsPausedTasksWithTheirFilesWhileAnotherThreadPausesThem) {
  Init(a_, 3);
  const int64_t first = Download("v1", "/big1.bin", BIG_SIZE);
  ASSERT_GT(first, 0);
  const int64_t second = Download("v2", "/big2.bin", BIG_SIZE);
  ASSERT_GT(second, 0);
  ASSERT_EQ(WaitFor(first, {PAUSED}), PAUSED);
  Settle(second);
  ASSERT_EQ(State(second), PAUSED);
  // The store of A names both tasks with their file before the first switch.
  StoreSummary before;
  ASSERT_TRUE(road::WaitUntil(
      [&] {
        before = Summarize(road::ReadStore(a_));
        return before.size() == 2 && std::get<2>(before["v1_file"]).size() == 1 &&
               std::get<2>(before["v2_file"]).size() == 1;
      },
      WAIT_MS));

  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    // Another host thread pauses the tasks the switch removes, again and again: each refused pause
    // asks for a store write while the switch stops the tasks.
    std::atomic<bool> switching{true};
    std::thread pauser([&] {
      while (switching.load()) {
        Pause(first);
        Pause(second);
      }
    });
    const int switched = SetRoot(b_);
    switching = false;
    pauser.join();
    ASSERT_EQ(switched, 0);
    EXPECT_EQ(State(first), NOT_FOUND);
    // Every write for A has run once the switch has answered: A's store is as it was.
    EXPECT_EQ(Summarize(road::ReadStore(a_)), before);
    ASSERT_EQ(SetRoot(a_), 0);
    ASSERT_EQ(State(first), PAUSED);
    EXPECT_EQ(Total(first), BIG_SIZE);
    EXPECT_EQ(Total(second), BIG_SIZE);
  }

  // Restored with their files, both tasks complete and install them.
  server_.SetFault("/big1.bin", {});
  server_.SetFault("/big2.bin", {});
  for (const auto& [id, version] : {std::pair{first, "v1"}, std::pair{second, "v2"}}) {
    SCOPED_TRACE(version);
    ASSERT_EQ(SDK_FN(sdk_, QZDLSDKResume)(id), 0);
    ASSERT_EQ(WaitFor(id, AndErrors({DECOMPRESSED})), DECOMPRESSED) << road::TaskInfo(sdk_, id);
    EXPECT_EQ(road::FileSize(out_ / version / "f.bin"), BIG_SIZE);
  }
}

TEST_F(RootSwitchTest, AFinishedTaskStaysGoneWhenTheSameRootIsSetAgain) {
  Init(a_, 3);
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const int64_t id = Download("done", "/small.bin", SMALL_SIZE);
    ASSERT_GT(id, 0);
    ASSERT_EQ(WaitFor(id, AndErrors({DECOMPRESSED})), DECOMPRESSED) << road::TaskInfo(sdk_, id);
    ASSERT_EQ(SDK_FN(sdk_, QZDLSDKFinish)(id), 0);
    ASSERT_EQ(SetRoot(a_), 0);
    // The finish's store write and folder removal had run before the store was read again.
    EXPECT_EQ(State(id), NOT_FOUND);
    EXPECT_EQ(Summarize(road::ReadStore(a_)).count("done_file"), 0u);
    EXPECT_FALSE(fs::exists(a_ / "done_file"));
  }
}

TEST_F(RootSwitchTest, AnUpdateMergeSentWhileTheRootChangesGoesIntoTheTaskItSawOrAnswers106) {
  Init(a_, 3);
  const json one = json::array({{{"name", "big1.bin"}, {"size", BIG_SIZE}, {"md5", "ab"}, {"fileId", 1}}});
  // A paused task of version "u" in each root.
  std::map<std::string, int64_t> ids;
  for (const fs::path& root : {a_, b_}) {
    if (root == b_) {
      ASSERT_EQ(SetRoot(b_), 0);
    }
    const int64_t id = UpdateV2("u", one);
    ASSERT_GT(id, 0);
    ASSERT_TRUE(road::WaitUntil([&] { return Total(id) == BIG_SIZE; }, WAIT_MS));
    Settle(id);
    ASSERT_EQ(State(id), PAUSED) << road::TaskInfo(sdk_, id);
    ids[root.filename().string()] = id;
  }
  const int64_t in_a = ids["root_a"];
  const int64_t in_b = ids["root_b"];
  ASSERT_NE(in_a, in_b);
  // A long list keeps the request busy checking it after it has seen its task.
  json many = json::array();
  for (int i = 0; i < 40000; ++i)
    many.push_back(
        {{"name", "m/" + std::to_string(i) + ".bin"}, {"size", 10}, {"md5", "ab"}, {"fileId", i + 2}});

  constexpr int64_t MANY_TOTAL = 40000 * 10;
  // What B's task plans: its first plan, until the request merges into it as B's task.
  int64_t b_total = BIG_SIZE;
  // The switch is sent a moment after the request, that moment moved by what each round shows, from
  // the middle of the request's own length on.
  ASSERT_EQ(SetRoot(a_), 0);
  const auto begin = std::chrono::steady_clock::now();
  ASSERT_EQ(UpdateV2("u", many), in_a);
  const int length_us = static_cast<int>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - begin)
          .count());
  Settle(in_a);
  const int step_us = std::max(200, length_us / 16);
  int refused = 0;
  int delay_us = length_us / 2;
  for (int round = 0; round < 40 && refused < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round) + " delay " + std::to_string(delay_us) + " us");
    ASSERT_EQ(SetRoot(a_), 0);
    ASSERT_EQ(State(in_a), PAUSED) << road::TaskInfo(sdk_, in_a);
    int64_t answer = 0;
    std::thread request([&] { answer = UpdateV2("u", many); });
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us));
    int switched = SetRoot(b_);
    request.join();
    if (switched == REFUSED_WHILE_RUNNING) {
      // The merge came first and resumed A's task.
      Settle(in_a);
      switched = SetRoot(b_);
    }
    ASSERT_EQ(switched, 0);
    if (answer == in_b) {
      // The switch came first: the request saw B's task and merged into it.
      delay_us += step_us;
      EXPECT_TRUE(road::WaitUntil([&] { return Total(in_b) == MANY_TOTAL; }, WAIT_MS));
      Settle(in_b);
      b_total = MANY_TOTAL;
      continue;
    }
    ASSERT_TRUE(answer == in_a || answer == FOLDER_GONE) << answer;
    if (answer == in_a) delay_us = std::max(0, delay_us - step_us / 2);
    if (answer == FOLDER_GONE) ++refused;
    // B's task took nothing of the request meant for A's task: it stays paused with its plan.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(State(in_b), PAUSED) << road::TaskInfo(sdk_, in_b);
    EXPECT_EQ(Total(in_b), b_total);
    Settle(in_b);
  }
  std::cout << refused << " requests answered -106" << std::endl;
  EXPECT_GT(refused, 0) << "the switch never came while the request checked its list";
}

TEST_F(RootSwitchTest, ACreationThatLosesTheRaceWithASwitchLeavesNoFolder) {
  // One task per root at a time: older ones are evicted, so the stores stay small.
  Init(a_, 1);
  // A long list keeps the request busy reading it before it makes its folder.
  std::vector<RemoteFile> files;
  for (int i = 0; i < 10000; ++i)
    files.push_back({server_.Url("/n/" + std::to_string(i)), BIG_SIZE, i + 1, std::to_string(i)});
  const std::string list = road::FileListJson(files);

  // The switch is sent a moment after the request, that moment moved by what each round shows, from
  // the middle of the time the list takes to read on.
  const auto begin = std::chrono::steady_clock::now();
  ASSERT_GT(SDK_FN(sdk_, QZDLSDKGetEstimatedDownloadSize)("calibration", list.c_str()), 0);
  const int length_us = static_cast<int>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - begin)
          .count());
  const int step_us = std::max(200, length_us / 16);
  int refused = 0;
  int delay_us = length_us / 2;
  for (int round = 0; round < 40 && refused < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round) + " delay " + std::to_string(delay_us) + " us");
    ASSERT_EQ(SetRoot(a_), 0);
    const std::string version = "n" + std::to_string(round);
    const fs::path out = out_ / version;
    int64_t answer = 0;
    std::thread request(
        [&] { answer = SDK_FN(sdk_, QZDLSDKDownload)(version.c_str(), list.c_str(), out.c_str(), false); });
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us));
    const int switched = SetRoot(b_);
    request.join();
    if (switched == REFUSED_WHILE_RUNNING) {
      // Registered and started in A first: the switch came late.
      Settle(answer);
      ASSERT_EQ(SetRoot(b_), 0);
      delay_us = std::max(0, delay_us - step_us / 2);
      continue;
    }
    ASSERT_EQ(switched, 0);
    if (answer > 0) {
      if (State(answer) == NOT_FOUND) {
        // Registered in A before the switch came.
        delay_us = std::max(0, delay_us - step_us / 2);
      } else {
        // The request saw root B: the switch came early.
        Settle(answer);
        delay_us += step_us;
      }
      continue;
    }
    ASSERT_EQ(answer, FOLDER_GONE);
    ++refused;
    EXPECT_FALSE(fs::exists(a_ / (version + "_file")));
    EXPECT_FALSE(fs::exists(b_ / (version + "_file")));
  }
  std::cout << refused << " requests answered -106" << std::endl;
  EXPECT_GT(refused, 0) << "the switch never came while the request read its list";
}

constexpr const char* ENV_ROOT = "QZDL_CANCEL_CHILD_ROOT";
constexpr const char* ENV_URL = "QZDL_CANCEL_CHILD_URL";
constexpr const char* ENV_SIZE = "QZDL_CANCEL_CHILD_SIZE";
constexpr const char* ENV_DEST = "QZDL_CANCEL_CHILD_DEST";

// The host that exits: it unzips one big archive, cancels cleanly as soon as the extraction runs and
// leaves at once, unloading the library while the extraction still works.
TEST(DISABLED_CancelHostChild, CancelsAndClearsDuringAnExtractionAndExits) {
  if (road::Env(ENV_ROOT).empty()) GTEST_SKIP() << "run by RootSwitchTest only";
  SdkLibrary sdk;
  ASSERT_TRUE(sdk.loaded()) << sdk.load_error();
  const std::string init = json{{"downloadPath", road::Env(ENV_ROOT)}}.dump();
  ASSERT_EQ(SDK_FN(sdk, QZDLSDKInit)(init.c_str()), 0);
  ASSERT_EQ(sdk.WaitForState(100, 20000), 100);
  const std::string list =
      road::FileListJson({RemoteFile{road::Env(ENV_URL), std::stoll(road::Env(ENV_SIZE)), 1, ""}});
  const int64_t id = SDK_FN(sdk, QZDLSDKDownload)("zip", list.c_str(), road::Env(ENV_DEST).c_str(), true);
  ASSERT_GT(id, 0);
  std::cout << "task " << id << std::endl;
  const int reached = road::PollTaskState(sdk, id, AndErrors({DECOMPRESSING, DECOMPRESSED}), 60000).last;
  if (reached != DECOMPRESSING) {
    // The extraction ended between two polls; the parent tries again.
    std::cout << "missed in " << reached << std::endl;
    return;
  }
  ASSERT_EQ(SDK_FN(sdk, QZDLSDKCancelAndClear)(id), 0);
  std::cout << "canceled in " << SDK_FN(sdk, QZDLSDKGetTaskState)(id) << std::endl;
}

TEST_F(RootSwitchTest, ACleanCancelThatAnsweredStaysFinalWhenTheHostExitsDuringTheJob) {
  // One stored entry big enough that its extraction outlasts the host's exit.
  const fs::path zip = sdk_.MakeFolder("zips") / "big.zip";
  ASSERT_TRUE(
      QZDL::test::WriteZip(zip, {QZDL::test::ZipEntry("big.bin", std::string(128 << 20, 'z'), false)}));
  const std::string bytes = ReadFile(zip);
  server_.AddFile("/big.zip", bytes);
  const fs::path dest = out_ / "zip";
  // Repeated until a host cancels while the extraction runs.
  for (int attempt = 0; attempt < 6; ++attempt) {
    SCOPED_TRACE("attempt " + std::to_string(attempt));
    const fs::path root = sdk_.MakeFolder("exit_root_" + std::to_string(attempt));
    road::ChildHost child;
    const fs::path output = sdk_.folder() / ("child_" + std::to_string(attempt) + ".txt");
    ASSERT_TRUE(child.Start("DISABLED_CancelHostChild.CancelsAndClearsDuringAnExtractionAndExits",
                            {{ENV_ROOT, root.string()},
                             {ENV_URL, server_.Url("/big.zip")},
                             {ENV_SIZE, std::to_string(bytes.size())},
                             {ENV_DEST, dest.string()}},
                            output));
    const int status = child.WaitFor(120000);
    const std::string text = ReadFile(output);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << text;
    if (text.find("missed in ") != std::string::npos) continue;
    ASSERT_NE(text.find("canceled in "), std::string::npos) << text;
    const size_t at = text.find("task ");
    ASSERT_NE(at, std::string::npos) << text;
    const int64_t id = std::stoll(text.substr(at + 5));
    std::cout << text.substr(text.find("canceled in ")) << std::endl;

    // The restarted host finds neither the task nor its folder.
    EXPECT_EQ(Summarize(road::ReadStore(root)).count("zip_file"), 0u) << ReadFile(road::StorePath(root));
    Init(root, 1);
    EXPECT_EQ(State(id), NOT_FOUND);
    EXPECT_FALSE(fs::exists(root / "zip_file"));
    return;
  }
  FAIL() << "no host cancelled while the extraction ran";
}

}  // namespace
}  // namespace qzdl_test
