// Host threads that ask at the same moment for one new version, of every kind of task, get one task
// between them; what removes every task stops every task, also one resumed beside the top one; and the
// store names the registered tasks and nothing else. Everything goes through the exports against an
// in-process server on 127.0.0.1 that sends slowly, so a task stays where the test needs it.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <latch>
#include <map>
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

constexpr int64_t SLOW_SIZE = 4 << 20;
constexpr int THREADS = 8;
constexpr int ROUNDS = 20;
constexpr int WAIT_MS = 20000;

// One kind of creating request, for a version id; each kind has a task folder suffix of its own.
struct RequestKind {
  const char* name;
  std::function<int64_t(const std::string& version)> call;
};

class ConcurrentRequestsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sdk_.loaded()) << sdk_.load_error();
    downloads_ = sdk_.MakeFolder("downloads");
    install_ = sdk_.MakeFolder("install");
    out_ = sdk_.MakeFolder("out");
    fs::create_directories(install_ / "game" / "one");
    QZDL::test::Fault slow;
    slow.bytes_per_second = 200000;
    server_.AddFile("/f/slow.bin", QZDL::test::MakeContent(SLOW_SIZE, 1), slow);
  }

  void Init(int task_size) {
    const json init = {{"downloadPath", downloads_.string()}, {"taskSize", task_size}};
    ASSERT_EQ(SDK_FN(sdk_, QZDLSDKInit)(init.dump().c_str()), 0);
    ASSERT_EQ(sdk_.WaitForState(100), 100);
  }

  std::string FileList() const {
    return road::FileListJson({{server_.Url("/f/slow.bin"), SLOW_SIZE, 1, "slow.bin"}});
  }

  // Every creating export, with arguments that make a task that downloads slowly.
  std::vector<RequestKind> Kinds() const {
    const std::string list = FileList();
    const std::string install = install_.string();
    const std::string out = out_.string();
    const std::string prefix = server_.Url("/f");
    const std::string folders = json::array({{{"patchUrl", server_.Url("/f/slow.bin")},
                                              {"patchSize", SLOW_SIZE},
                                              {"folderId", 1},
                                              {"path", "game/one"}}})
                                    .dump();
    const json target = {{"name", "slow.bin"}, {"size", SLOW_SIZE}, {"md5", "ab"}, {"fileId", 1}};
    const std::string targets = json{{"files", json::array({target})}}.dump();
    const std::string totals = json::array({target}).dump();
    const SdkLibrary& sdk = sdk_;
    return {
        {"Download",
         [&sdk, list, out](const std::string& v) {
           return SDK_FN(sdk, QZDLSDKDownload)(v.c_str(), list.c_str(), out.c_str(), false);
         }},
        {"DownloadWithPatch",
         [&sdk, list, out, install](const std::string& v) {
           return SDK_FN(sdk, QZDLSDKDownloadWithPatch)(v.c_str(), list.c_str(), out.c_str(), false, false,
                                                        install.c_str());
         }},
        {"DownloadWithFolderPatch",
         [&sdk, install, folders](const std::string& v) {
           return SDK_FN(sdk, QZDLSDKDownloadWithFolderPatch)(v.c_str(), install.c_str(), folders.c_str());
         }},
        {"Update",
         [&sdk, install, prefix, targets](const std::string& v) {
           return SDK_FN(sdk, QZDLSDKUpdate)(v.c_str(), "[]", install.c_str(), prefix.c_str(),
                                             targets.c_str());
         }},
        {"UpdateV2",
         [&sdk, install, prefix, totals](const std::string& v) {
           return SDK_FN(sdk, QZDLSDKUpdateV2)(v.c_str(), "[]", install.c_str(), prefix.c_str(),
                                               prefix.c_str(), totals.c_str(), R"({"files":[]})");
         }},
        {"UpdateV3",
         [&sdk, install, prefix, totals](const std::string& v) {
           return SDK_FN(sdk, QZDLSDKUpdateV3)(v.c_str(), "[]", install.c_str(), prefix.c_str(),
                                               prefix.c_str(), totals.c_str(), R"({"files":[]})", 2);
         }},
    };
  }

  int State(int64_t id) const { return SDK_FN(sdk_, QZDLSDKGetTaskState)(id); }

  // The task ids the store names, with their version ids.
  std::map<int64_t, std::string> StoredTasks() const {
    std::map<int64_t, std::string> tasks;
    const json store = road::ReadStore(downloads_);
    if (!store.is_array()) return tasks;
    for (const json& task : store) tasks[task.value("task_id", int64_t{0})] = task.value("version_id", "");
    return tasks;
  }

  SdkLibrary sdk_;
  QZDL::test::TestHttpServer server_;
  fs::path downloads_, install_, out_;
};

// The answers of THREADS threads released at one moment with the same request.
std::vector<int64_t> AskAtOnce(const std::function<int64_t()>& call) {
  std::vector<int64_t> answers(THREADS, 0);
  std::latch start(THREADS);
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      answers[t] = call();
    });
  }
  for (std::thread& thread : threads) thread.join();
  return answers;
}

TEST_F(ConcurrentRequestsTest, RequestsAtOnceForOneNewVersionMakeOneTaskOfEveryKind) {
  Init(ROUNDS + 1);
  const std::vector<RequestKind> kinds = Kinds();
  std::set<int64_t> made;
  for (int round = 0; round < ROUNDS; ++round) {
    const RequestKind& kind = kinds[round % kinds.size()];
    SCOPED_TRACE(std::string(kind.name) + " round " + std::to_string(round));
    const std::string version = "v" + std::to_string(round);
    const std::vector<int64_t> answers = AskAtOnce([&] { return kind.call(version); });
    std::set<int64_t> ids;
    for (int64_t answer : answers) {
      // The others are answered as a request for a task of that version that has not started yet.
      if (answer > 0) {
        ids.insert(answer);
      } else {
        EXPECT_EQ(answer, -101);
      }
    }
    ASSERT_EQ(ids.size(), 1u) << "tasks made for one version: " << ids.size();
    const int64_t id = *ids.begin();
    made.insert(id);
    // The next round's version preempts this task once it downloads.
    EXPECT_TRUE(road::WaitUntil([&] { return State(id) == 112; }, WAIT_MS)) << State(id);
  }
  // The store names exactly the registered tasks, one per version, each with its folder; a restart
  // restores them all.
  std::map<int64_t, std::string> stored;
  EXPECT_TRUE(road::WaitUntil(
      [&] {
        stored = StoredTasks();
        return stored.size() == made.size();
      },
      WAIT_MS));
  std::set<std::string> versions;
  for (const auto& [id, version] : stored) {
    EXPECT_EQ(made.count(id), 1u) << id;
    EXPECT_TRUE(versions.insert(version).second) << version;
    EXPECT_TRUE(fs::is_directory(downloads_ / version)) << version;
  }
  sdk_.Unload();
  SdkLibrary restarted;
  ASSERT_TRUE(restarted.loaded()) << restarted.load_error();
  const json init = {{"downloadPath", downloads_.string()}, {"taskSize", ROUNDS + 1}};
  ASSERT_EQ(SDK_FN(restarted, QZDLSDKInit)(init.dump().c_str()), 0);
  ASSERT_EQ(restarted.WaitForState(100), 100);
  for (int64_t id : made) EXPECT_NE(SDK_FN(restarted, QZDLSDKGetTaskState)(id), -100) << id;
}

// A task resumed by a second request for its paused version runs beside the top task; clearing every
// task must stop both, or the one left running holds its download admissions for ever and no later file
// is let through.
TEST_F(ConcurrentRequestsTest, ClearAllTasksStopsATaskResumedBesideTheTopOne) {
  Init(3);
  // Slow enough that B still downloads when A has been asked for again, also on a loaded machine.
  QZDL::test::Fault paced;
  paced.bytes_per_second = 400000;
  server_.AddFile("/a.bin", QZDL::test::MakeContent(3 << 20, 2), paced);
  server_.AddFile("/b1.bin", QZDL::test::MakeContent(3 << 20, 3), paced);
  server_.AddFile("/b2.bin", QZDL::test::MakeContent(3 << 20, 4), paced);
  server_.AddFile("/c.bin", QZDL::test::MakeContent(430000, 5));
  const std::string a_list = road::FileListJson({{server_.Url("/a.bin"), 3 << 20, 1, "a.bin"}});
  const std::string b_list = road::FileListJson(
      {{server_.Url("/b1.bin"), 3 << 20, 1, "b1.bin"}, {server_.Url("/b2.bin"), 3 << 20, 2, "b2.bin"}});
  const std::string c_list = road::FileListJson({{server_.Url("/c.bin"), 430000, 1, "c.bin"}});
  auto download = [&](const char* version, const std::string& list) {
    return SDK_FN(sdk_, QZDLSDKDownload)(version, list.c_str(), (out_ / version).c_str(), false);
  };

  // 1. A downloads. 2. B preempts it. 3. A asked for again resumes beside B.
  const int64_t a = download("a", a_list);
  ASSERT_GT(a, 0);
  ASSERT_TRUE(road::WaitUntil([&] { return State(a) == 112; }, WAIT_MS));
  const int64_t b = download("b", b_list);
  ASSERT_GT(b, 0);
  ASSERT_TRUE(road::WaitUntil([&] { return State(b) == 112 && State(a) == 113; }, WAIT_MS));
  ASSERT_EQ(download("a", a_list), a);
  ASSERT_TRUE(road::WaitUntil([&] { return State(a) == 112; }, WAIT_MS));
  EXPECT_EQ(State(b), 112);

  // 4. Everything is cleared. 5. C gets through: nothing holds the admissions of B's large files.
  EXPECT_EQ(SDK_FN(sdk_, QZDLSDKClearAllTasks)(), 0);
  EXPECT_EQ(State(a), -100);
  EXPECT_EQ(State(b), -100);
  const int64_t c = download("c", c_list);
  ASSERT_GT(c, 0);
  EXPECT_TRUE(road::WaitUntil([&] { return State(c) == 105; }, WAIT_MS)) << State(c);
  EXPECT_EQ(road::FileSize(out_ / "c" / "c.bin"), 430000);
}

}  // namespace
}  // namespace qzdl_test
