// Several host threads call every export at once for a bounded time, over a few version ids so that
// requests collide, with a share of malformed JSON, against an in-process server on 127.0.0.1. Then every
// answer must have been a documented one, every task left behind must finish after a resume in the same
// process, the store must name exactly the registered tasks, and a restart must restore them. Under the
// sanitizer builds a report fails the test.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "http/test_http_server.h"
#include "road_support.h"
#include "sdk_library.h"

namespace qzdl_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// How long the host threads call; the whole test stays well inside a minute on the sanitizer builds.
constexpr auto STORM_DURATION = std::chrono::seconds(15);
constexpr auto QUIET_END = std::chrono::seconds(3);
constexpr int HOST_THREADS = 6;
constexpr int MAX_CALLS_PER_THREAD = 400000;
constexpr int TASK_SIZE = 3;
constexpr int SETTLE_MS = 90000;
constexpr int FINISH_MS = 30000;
constexpr const char* VERSIONS[] = {"s0", "s1", "s2"};
constexpr const char* MALFORMED[] = {"{", "[", R"([{"url":)", "null", R"({"files":)", "[1,2]"};
constexpr int64_t A_SIZE = 300000;
constexpr int64_t B_SIZE = 1 << 20;

// The states a task may report, and the negative results the exports may give (the public header and
// the README).
bool DocumentedState(int64_t state) {
  return state == -100 || state == 104 || state == 105 || (state >= 107 && state <= 113) ||
         (state >= 202 && state <= 210) || (state >= 301 && state <= 306) || state == 308;
}
bool DocumentedCode(int64_t code) {
  return code == -1 || (code <= -100 && code >= -123) || (code <= -200 && code >= -211) || code == -300 ||
         code == -301;
}
bool Finished(int state) { return state == 105 || state == 306; }
bool ErrorPause(int state) {
  return (state >= 202 && state <= 210) || (state >= 301 && state <= 305) || state == 308;
}

std::string Md5Of(const std::string& content, const fs::path& scratch) {
  road::WriteFile(scratch, content);
  const std::string out = RunCommand("md5sum '" + scratch.string() + "' 2>/dev/null");
  return out.size() >= 32 ? out.substr(0, 32) : "";
}

class StormTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sdk_.loaded()) << sdk_.load_error();
    root_ = sdk_.MakeFolder("downloads");
    other_root_ = sdk_.MakeFolder("downloads_other");
    const fs::path work = sdk_.MakeFolder("work");
    out_ = work / "out";
    install_ = work / "install";
    junk_ = work / "clean";
    for (const char* version : VERSIONS) {
      fs::create_directories(install_ / version / "game" / "one");
      fs::create_directories(out_ / version);
    }
    fs::create_directories(junk_ / "junk");
    const std::string a = QZDL::test::MakeContent(A_SIZE, 11);
    const std::string b = QZDL::test::MakeContent(B_SIZE, 12);
    server_.AddFile("/s/a.bin", a, Paced());
    server_.AddFile("/s/b.bin", b, Paced());
    a_md5_ = Md5Of(a, work / "a.tmp");
    b_md5_ = Md5Of(b, work / "b.tmp");
    ASSERT_EQ(a_md5_.size(), 32u);
    ASSERT_EQ(SDK_FN(sdk_, QZDLSDKInit)(InitJson().c_str()), 0);
    ASSERT_EQ(sdk_.WaitForState(100), 100);
  }

  static QZDL::test::Fault Paced() {
    QZDL::test::Fault paced;
    paced.bytes_per_second = 1000000;
    return paced;
  }
  std::string InitJson() const {
    return json{{"downloadPath", root_.string()}, {"taskSize", TASK_SIZE}}.dump();
  }

  std::string Files() const {
    return road::FileListJson(
        {{server_.Url("/s/a.bin"), A_SIZE, 1, "a.bin"}, {server_.Url("/s/b.bin"), B_SIZE, 2, "sub/b.bin"}});
  }
  std::string Folders() const {
    return json::array({{{"patchUrl", server_.Url("/s/a.bin")},
                         {"patchSize", A_SIZE},
                         {"folderId", 1},
                         {"path", "game/one"}}})
        .dump();
  }
  json Targets() const {
    return json::array({{{"name", "a.bin"}, {"size", A_SIZE}, {"md5", a_md5_}, {"fileId", 1}},
                        {{"name", "b.bin"}, {"size", B_SIZE}, {"md5", b_md5_}, {"fileId", 2}}});
  }

  // The known task ids, newest last.
  std::vector<int64_t> Ids() {
    std::lock_guard<std::mutex> lock(mutex_);
    return ids_;
  }
  void Note(int64_t id) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (std::find(ids_.begin(), ids_.end(), id) == ids_.end()) ids_.push_back(id);
  }
  int64_t SomeId(uint64_t pick) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (ids_.empty()) return static_cast<int64_t>(pick % 1000) + 1;
    return ids_[ids_.size() - 1 - pick % std::min<size_t>(ids_.size(), 16)];
  }
  void Check(bool documented, const std::string& call, int64_t answer) {
    if (documented) return;
    std::lock_guard<std::mutex> lock(mutex_);
    if (undocumented_.size() < 20) undocumented_.push_back(call + " answered " + std::to_string(answer));
  }

  void HostThread(uint64_t seed, std::chrono::steady_clock::time_point end);
  void OneCall(uint64_t r, bool may_clear);
  // Makes root the download root again, finishes every task left behind there and checks its store
  // against what its tasks hold; the tasks seen registered and the stored ones.
  void SettleRoot(const fs::path& root, std::set<int64_t>& visible, std::map<int64_t, std::string>& stored);
  // Makes root the download root, pausing the tasks while a running top task refuses the switch.
  void SwitchTo(const fs::path& root, const std::vector<int64_t>& ids);

  int State(int64_t id) const { return SDK_FN(sdk_, QZDLSDKGetTaskState)(id); }

  SdkLibrary sdk_;
  QZDL::test::TestHttpServer server_;
  fs::path root_, other_root_, out_, install_, junk_;
  std::string a_md5_, b_md5_;
  std::mutex mutex_;  // guards ids_, cancelled_ and undocumented_
  std::vector<int64_t> ids_;
  std::set<int64_t> cancelled_;  // ids a non-clean cancel answered 0 for: they may stay stored, unseen
  std::vector<std::string> undocumented_;
  std::atomic<int> calls_{0};
  std::atomic<int> switches_{0};
};

void StormTest::HostThread(uint64_t seed, std::chrono::steady_clock::time_point end) {
  uint64_t state = seed;
  for (int i = 0; i < MAX_CALLS_PER_THREAD && std::chrono::steady_clock::now() < end; ++i) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    // The last stretch removes no task as a whole, so that tasks are left behind to finish and restore.
    OneCall(state >> 16, std::chrono::steady_clock::now() < end - QUIET_END);
    ++calls_;
  }
}

void StormTest::OneCall(uint64_t r, bool may_clear) {
  const SdkLibrary& sdk = sdk_;
  const std::string version = VERSIONS[(r >> 8) % 3];
  const bool malformed = (r >> 12) % 6 == 0;
  const std::string bad = MALFORMED[(r >> 16) % std::size(MALFORMED)];
  const std::string files = malformed ? bad : Files();
  const std::string folders = malformed ? bad : Folders();
  const std::string targets = malformed ? bad : json{{"files", Targets()}}.dump();
  const std::string totals = malformed ? bad : Targets().dump();
  const std::string install = (install_ / version).string();
  const std::string out = (out_ / version).string();
  const std::string prefix = server_.Url("/s");
  const int64_t id = SomeId(r >> 20);
  auto created = [&](const char* call, int64_t answer) {
    if (answer > 0) Note(answer);
    Check(answer > 0 || DocumentedCode(answer), call, answer);
  };
  auto code = [&](const char* call, int64_t answer) {
    Check(answer == 0 || DocumentedCode(answer), call, answer);
  };
  auto size = [&](const char* call, int64_t answer) {
    Check(answer >= 0 || DocumentedCode(answer), call, answer);
  };
  const uint64_t pick = r % 1000;
  if (pick == 0 && may_clear) {
    Check(SDK_FN(sdk, QZDLSDKClearAllTasks)() == 0, "ClearAllTasks", 1);
    return;
  }
  if (pick >= 1 && pick <= 4 && may_clear) {
    // Between the two roots, while the other threads pause, resume and finish their tasks.
    const fs::path& root = (r >> 24) % 2 == 0 ? root_ : other_root_;
    // A running top task refuses the switch: the newest tasks are paused first.
    const std::vector<int64_t> ids = Ids();
    for (size_t i = ids.size(); i > 0 && i + 3 > ids.size(); --i) SDK_FN(sdk, QZDLSDKPause)(ids[i - 1]);
    const int switched = SDK_FN(sdk, QZDLSDKSetDownloadPath)(root.c_str());
    if (switched == 0) ++switches_;
    code("SetDownloadPath", switched);
    return;
  }
  switch (pick % 28) {
    case 0:
      created("Download", SDK_FN(sdk, QZDLSDKDownload)(version.c_str(), files.c_str(), out.c_str(), false));
      break;
    case 1:
      created("DownloadWithPatch",
              SDK_FN(sdk, QZDLSDKDownloadWithPatch)(version.c_str(), files.c_str(), out.c_str(), false, false,
                                                    install.c_str()));
      break;
    case 2:
      created("DownloadWithFolderPatch",
              SDK_FN(sdk, QZDLSDKDownloadWithFolderPatch)(version.c_str(), install.c_str(), folders.c_str()));
      break;
    case 3:
      created("Update", SDK_FN(sdk, QZDLSDKUpdate)(version.c_str(), "[]", install.c_str(), prefix.c_str(),
                                                   targets.c_str()));
      break;
    case 4:
      created("UpdateV2", SDK_FN(sdk, QZDLSDKUpdateV2)(version.c_str(), "[]", install.c_str(), prefix.c_str(),
                                                       prefix.c_str(), totals.c_str(), R"({"files":[]})"));
      break;
    case 5:
      created("UpdateV3", SDK_FN(sdk, QZDLSDKUpdateV3)(version.c_str(), "[]", install.c_str(), prefix.c_str(),
                                                       prefix.c_str(), totals.c_str(), R"({"files":[]})", 2));
      break;
    case 6:
    case 7:
      code("Pause", SDK_FN(sdk, QZDLSDKPause)(id));
      break;
    case 8:
    case 9:
      code("Resume", SDK_FN(sdk, QZDLSDKResume)(id));
      break;
    case 10: {
      const int answer = SDK_FN(sdk, QZDLSDKCancel)(id);
      if (answer == 0) {
        std::lock_guard<std::mutex> lock(mutex_);
        cancelled_.insert(id);
      }
      code("Cancel", answer);
      break;
    }
    case 11:
      code("CancelAndClear", SDK_FN(sdk, QZDLSDKCancelAndClear)(id));
      break;
    case 12:
      code("Finish", SDK_FN(sdk, QZDLSDKFinish)(id));
      break;
    case 13:
    case 14: {
      const int state = SDK_FN(sdk, QZDLSDKGetTaskState)(id);
      Check(DocumentedState(state), "GetTaskState", state);
      break;
    }
    case 15: {
      char* info = SDK_FN(sdk, QZDLSDKGetTaskInfo)(id);
      Check(info != nullptr && json::parse(info, nullptr, false).is_object(), "GetTaskInfo", 0);
      SDK_FN(sdk, QZDLSDKFree)(info);
      break;
    }
    case 16:
      size("GetDownloadSpeed", SDK_FN(sdk, QZDLSDKGetDownloadSpeed)(id));
      break;
    case 17:
      size("GetDownloadedSize", SDK_FN(sdk, QZDLSDKGetDownloadedSize)(id));
      break;
    case 18:
      size("GetTotalDownloadSize", SDK_FN(sdk, QZDLSDKGetTotalDownloadSize)(id));
      break;
    case 19: {
      const int progress = SDK_FN(sdk, QZDLSDKGetDecompressedProgress)(id);
      Check((progress >= 0 && progress <= 10000) || DocumentedCode(progress), "GetDecompressedProgress",
            progress);
      break;
    }
    case 20:
      size("GetEstimatedDownloadSize",
           SDK_FN(sdk, QZDLSDKGetEstimatedDownloadSize)(version.c_str(), files.c_str()));
      break;
    case 21:
      size("GetEstimatedDownloadFolderSize",
           SDK_FN(sdk, QZDLSDKGetEstimatedDownloadFolderSize)(version.c_str(), folders.c_str()));
      break;
    case 22:
      size("GetEstimatedUpdateSize",
           SDK_FN(sdk, QZDLSDKGetEstimatedUpdateSize)(version.c_str(), "[]", install.c_str(), prefix.c_str(),
                                                      targets.c_str()));
      break;
    case 23:
      size("GetEstimatedUpdateSizeV2", SDK_FN(sdk, QZDLSDKGetEstimatedUpdateSizeV2)(
                                           version.c_str(), "[]", install.c_str(), prefix.c_str(),
                                           prefix.c_str(), totals.c_str(), R"({"files":[]})"));
      break;
    case 24: {
      const std::string with_path = malformed ? bad : json{{"downloadPath", root_.string()}}.dump();
      size("EstimatedDownloadSizeWithPath", SDK_FN(sdk, QZDLSDKEstimatedDownloadSizeWithPath)(
                                                with_path.c_str(), version.c_str(), files.c_str()));
      break;
    }
    case 25: {
      road::WriteFile(junk_ / "junk" / ("j" + std::to_string(r % 8)), "junk");
      const std::string keep =
          malformed ? bad : json::array({{{"path", "junk"}, {"files", json::array()}}}).dump();
      code("ClearUselessFiles", SDK_FN(sdk, QZDLSDKClearUselessFiles)(junk_.c_str(), keep.c_str()));
      break;
    }
    case 26:
      code("DownloadSpeedLimit", SDK_FN(sdk, QZDLSDKDownloadSpeedLimit)((r >> 24) % 2 == 0 ? 0 : 3000000));
      break;
    default: {
      const int sdk_state = SDK_FN(sdk, QZDLSDKGetSDKState)();
      Check(sdk_state == 100, "GetSDKState", sdk_state);
      // A second initialisation; -106 when a ClearAllTasks has just removed the download folder.
      const int init = SDK_FN(sdk, QZDLSDKInit)(InitJson().c_str());
      Check(init == -301 || init == -106, "Init", init);
      SDK_FN(sdk, QZDLSDKSetUserDataPath)(junk_.c_str());
      break;
    }
  }
}

void StormTest::SwitchTo(const fs::path& root, const std::vector<int64_t>& ids) {
  EXPECT_TRUE(road::WaitUntil(
      [&] {
        const int switched = SDK_FN(sdk_, QZDLSDKSetDownloadPath)(root.c_str());
        if (switched != 0) {
          for (int64_t id : ids) SDK_FN(sdk_, QZDLSDKPause)(id);
        }
        return switched == 0;
      },
      FINISH_MS));
}

void StormTest::SettleRoot(const fs::path& root, std::set<int64_t>& visible,
                           std::map<int64_t, std::string>& stored) {
  // A ClearAllTasks may have removed the root last; a running top task refuses the switch until it is
  // paused.
  fs::create_directories(root);
  const std::vector<int64_t> ids = Ids();
  // The store the last switch away from the root left: every task in it lists the files it counts.
  const json left = road::ReadStore(root);
  for (const json& task : left.is_array() ? left : json::array()) {
    EXPECT_EQ(task.value("file_count", int64_t{-1}),
              static_cast<int64_t>(task.value("file_list", json::array()).size()))
        << "task " << task.value("task_id", int64_t{0}) << " was stored without its files";
  }
  SwitchTo(root, ids);
  // Restored, each task holds what the store said of it.
  for (const json& task : left.is_array() ? left : json::array()) {
    const int64_t id = task.value("task_id", int64_t{0});
    if (State(id) == -100) continue;
    EXPECT_EQ(SDK_FN(sdk_, QZDLSDKGetTotalDownloadSize)(id), task.value("total_size", int64_t{-1}))
        << "task " << id;
  }
  // Resuming a task pauses the top one, also one that has finished (105); a finished task is therefore
  // counted once and not resumed again.
  std::set<int64_t> finished;
  auto all_finished = [&] {
    bool done = true;
    for (int64_t id : ids) {
      const int state = State(id);
      if (state == -100 || finished.count(id) != 0) continue;
      if (Finished(state)) {
        finished.insert(id);
        continue;
      }
      done = false;
      if (state == 113 || ErrorPause(state)) {
        SDK_FN(sdk_, QZDLSDKResume)(id);
        road::WaitUntil(
            [&] {
              const int now = State(id);
              return Finished(now) || now == 113 || ErrorPause(now);
            },
            FINISH_MS);
        if (Finished(State(id))) finished.insert(id);
      }
    }
    return done;
  };
  EXPECT_TRUE(road::WaitUntil(all_finished, SETTLE_MS));
  visible.clear();
  for (int64_t id : ids) {
    const int state = State(id);
    if (state == -100) continue;
    visible.insert(id);
    EXPECT_EQ(finished.count(id), 1u) << "task " << id << " stays in " << state;
  }

  // The store names the registered tasks: every visible one, and otherwise only cancelled ones that a
  // cancel keeps, each with its folder and no version twice.
  std::set<int64_t> cancelled;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    cancelled = cancelled_;
  }
  json store;
  auto matches = [&] {
    stored.clear();
    store = road::ReadStore(root);
    if (!store.is_array()) return visible.empty();
    for (const json& task : store) stored[task.value("task_id", int64_t{0})] = task.value("version_id", "");
    for (int64_t id : visible) {
      if (stored.count(id) == 0) return false;
    }
    for (const auto& entry : stored) {
      if (visible.count(entry.first) == 0 && cancelled.count(entry.first) == 0) return false;
    }
    return true;
  };
  EXPECT_TRUE(road::WaitUntil(matches, FINISH_MS));
  std::set<std::string> versions;
  for (const auto& [id, version] : stored) {
    EXPECT_TRUE(visible.count(id) == 1 || cancelled.count(id) == 1)
        << "stored task " << id << " is not registered";
    EXPECT_TRUE(versions.insert(version).second) << "version " << version << " stored twice";
    EXPECT_TRUE(fs::is_directory(root / version)) << "stored task " << id << " has no folder";
  }
  for (int64_t id : visible) EXPECT_EQ(stored.count(id), 1u) << "registered task " << id << " is not stored";
  // Each stored task lists the files it counts, and a registered one holds what the store says of it.
  for (const json& task : store.is_array() ? store : json::array()) {
    const int64_t id = task.value("task_id", int64_t{0});
    const json files = task.value("file_list", json::array());
    EXPECT_EQ(task.value("file_count", int64_t{-1}), static_cast<int64_t>(files.size()))
        << "stored task " << id << " counts other files than it lists";
    int64_t total = 0;
    for (const json& file : files) total += file.value("size", int64_t{0});
    EXPECT_EQ(task.value("total_size", int64_t{-1}), total) << "stored task " << id;
    if (visible.count(id) != 0) {
      EXPECT_EQ(SDK_FN(sdk_, QZDLSDKGetTotalDownloadSize)(id), total) << "stored task " << id;
    }
  }
}

TEST_F(StormTest, HostThreadsCallingEveryExportLeaveFinishableTasksAndAStoreOfExactlyThem) {
  const auto end = std::chrono::steady_clock::now() + STORM_DURATION;
  std::vector<std::thread> hosts;
  for (int t = 0; t < HOST_THREADS; ++t)
    hosts.emplace_back([this, t, end] { HostThread(0x9e3779b97f4a7c15ULL * (t + 1), end); });
  for (std::thread& host : hosts) host.join();
  EXPECT_GT(calls_.load(), 0);
  std::cout << calls_.load() << " calls, " << switches_.load() << " root switches answered 0" << std::endl;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const std::string& line : undocumented_) ADD_FAILURE() << line;
  }

  // Every task left behind finishes after a resume: one at a time, at full speed, root by root; the
  // root of the restart below last.
  ASSERT_EQ(SDK_FN(sdk_, QZDLSDKDownloadSpeedLimit)(0), 0);
  server_.SetFault("/s/a.bin", {});
  server_.SetFault("/s/b.bin", {});
  const std::vector<int64_t> ids = Ids();
  std::set<int64_t> visible;
  std::map<int64_t, std::string> stored;
  // Each root's store is then one that a switch away from it left: while the root is the download root,
  // its tasks still running write it.
  SwitchTo(sdk_.MakeFolder("downloads_neutral"), ids);
  for (const fs::path& root : {other_root_, root_}) {
    SCOPED_TRACE(root.filename().string());
    SettleRoot(root, visible, stored);
  }

  // A restart restores exactly the stored tasks (the download folder made again when a ClearAllTasks
  // removed it last).
  sdk_.Unload();
  fs::create_directories(root_);
  SdkLibrary restarted;
  ASSERT_TRUE(restarted.loaded()) << restarted.load_error();
  ASSERT_EQ(SDK_FN(restarted, QZDLSDKInit)(InitJson().c_str()), 0);
  ASSERT_EQ(restarted.WaitForState(100), 100);
  for (int64_t id : ids) {
    const int state = SDK_FN(restarted, QZDLSDKGetTaskState)(id);
    if (visible.count(id) != 0) {
      EXPECT_NE(state, -100) << "registered task " << id << " was not restored";
    }
    if (stored.count(id) == 0) {
      EXPECT_EQ(state, -100) << "task " << id << " came back without being stored";
    }
  }
}

}  // namespace
}  // namespace qzdl_test
