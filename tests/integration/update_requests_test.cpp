// The argument checks of the update exports, in their order, with the codes and log lines a host gets,
// the refusals that concern a registered update task, and the preemption of another version's task. Nothing
// here downloads to completion: an in-process server sends slowly so a task stays where the test needs it.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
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

// Polls on the calling thread every 2 ms and reports a timeout as false instead of failing the
// test. The condition is evaluated once more after the deadline, so a state reached during the
// last sleep still counts.
bool WaitUntil(const std::function<bool()>& condition, int timeout_ms = 15000) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return condition();
}

// Each test gets its own library wrapper, server, download root and install root. A failed ASSERT
// in SetUp is fatal, so the test body doesn't run against an SDK that never reached its ready
// state.
class UpdateRequestsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sdk_.loaded()) << sdk_.load_error();
    downloads_ = sdk_.MakeFolder("downloads");
    install_ = sdk_.MakeFolder("install");
    QZDL::test::Fault slow;
    // The 4 MiB file is 4194304 bytes; at 100000 bytes per second one response takes about 42 s.
    // That is longer than the default 15 s of WaitUntil, which keeps a task in its downloading
    // state while a test acts on it. Raising the rate or shrinking the file narrows that window.
    slow.bytes_per_second = 100000;
    server_.AddFile("/f/slow.bin", QZDL::test::MakeContent(4 << 20, 1), slow);
    const json init = {{"downloadPath", downloads_.string()}};
    ASSERT_EQ(SDK_FN(sdk_, QZDLSDKInit)(init.dump().c_str()), 0);
    ASSERT_EQ(sdk_.WaitForState(100), 100);
  }

  // Version 1 takes an object with a "files" array, version 2 the bare array that Totals makes;
  // both describe the same single file. The size has to stay equal to what SetUp serves. The md5
  // is only a placeholder text, as these tests end long before the file is complete.
  std::string Targets() const {
    return json{
        {"files", json::array({{{"name", "slow.bin"}, {"size", 4 << 20}, {"md5", "ab"}, {"fileId", 1}}})}}
        .dump();
  }
  std::string Totals() const {
    return json::array({{{"name", "slow.bin"}, {"size", 4 << 20}, {"md5", "ab"}, {"fileId", 1}}}).dump();
  }

  // Both wrappers return what the export returns: a positive value is the id of the registered
  // task, a negative one the code of the refusal.
  int64_t V1(const char* version, const std::string& bases, const std::string& root, const std::string& url,
             const std::string& targets) const {
    return SDK_FN(sdk_, QZDLSDKUpdate)(version, bases.c_str(), root.c_str(), url.c_str(), targets.c_str());
  }
  int64_t V2(const char* version, const std::string& bases, const std::string& root, const std::string& files,
             const std::string& patches, const std::string& totals, const std::string& info) const {
    return SDK_FN(sdk_, QZDLSDKUpdateV2)(version, bases.c_str(), root.c_str(), files.c_str(), patches.c_str(),
                                         totals.c_str(), info.c_str());
  }

  // Log lines written since the call before.
  std::string NewLog() {
    // Reads the whole log again and returns the part behind the length seen last time, or an empty
    // text if the file did not grow. Lines written by the SDK's own threads in between are
    // included, so a test should search the result and not compare it as a whole.
    const std::string text = ReadFile(sdk_.log_file());
    const std::string added = text.size() > log_seen_ ? text.substr(log_seen_) : "";
    log_seen_ = text.size();
    return added;
  }

  // Members are destroyed in reverse order, so the server stops and joins its threads before the
  // library wrapper goes away.
  SdkLibrary sdk_;
  QZDL::test::TestHttpServer server_;
  fs::path downloads_, install_;
  size_t log_seen_ = 0;
};

// The call is stored and not its result, so each request runs inside the loop, between two
// readings of the log. The lambdas capture the test's local strings by reference, so the table
// must not outlive that test.
struct Check {
  const char* what;
  std::function<int64_t()> call;
  int64_t expected;
  const char* log;  // a line the call writes, or nullptr for none of the refusal lines
};

// Rows with two bad arguments pin the order of the checks: base paths "{}" with an empty root give
// -119 and not -112, and two empty prefixes give -121 and not -120. The other rows spoil one
// argument and keep the rest valid, so the code can only come from that argument.
TEST_F(UpdateRequestsTest, ArgumentsAreCheckedInOrderWithTheirCodesAndLogLines) {
  const std::string root = install_.string();
  const std::string url = server_.Url("/f");
  // This folder is never created by the test; the refusals have to follow from the path alone.
  const std::string inside = (downloads_ / "sub").string();
  const std::string targets = Targets();
  const std::string totals = Totals();
  const std::string info = R"({"files":[]})";
  const std::vector<Check> checks = {
      {"empty version id", [&] { return V1("", "[]", root, url, targets); }, -105, nullptr},
      {"version id with a separator", [&] { return V1("a/b", "[]", root, url, targets); }, -105, nullptr},
      {"version id ..", [&] { return V2("..", "[]", root, url, url, totals, info); }, -105, nullptr},
      {"base paths with an empty path", [&] { return V1("v", R"([""])", root, url, targets); }, -119,
       "There is an empty path in base paths!"},
      {"base paths an object", [&] { return V1("v", "{}", root, url, targets); }, -119, nullptr},
      {"base paths with a number", [&] { return V1("v", "[1]", root, url, targets); }, -119,
       "Can not parse base paths with because "},
      {"base paths not JSON", [&] { return V2("v", "[", root, url, url, totals, info); }, -119,
       "Can not parse base paths with because "},
      {"base path equal to the download root",
       [&] { return V1("v", json::array({downloads_.string()}).dump(), root, url, targets); }, -119, nullptr},
      {"base path inside the download root",
       [&] { return V1("v", json::array({inside}).dump(), root, url, targets); }, -119, nullptr},
      {"invalid base paths before an empty root", [&] { return V1("v", "{}", "", url, targets); }, -119,
       nullptr},
      {"empty root with valid base paths", [&] { return V1("v", "", "", url, targets); }, -112, nullptr},
      {"root inside the download root", [&] { return V1("v", "[]", inside, url, targets); }, -112, nullptr},
      {"root inside the download root, version 2",
       [&] { return V2("v", "[]", inside, url, url, totals, info); }, -112, nullptr},
      {"empty url of version 1", [&] { return V1("v", "[]", root, "", targets); }, -117, nullptr},
      {"target files not JSON", [&] { return V1("v", "[]", root, url, "{"); }, -118,
       "Can not parse update target files with "},
      {"empty patch prefix before an empty file prefix",
       [&] { return V2("v", "[]", root, "", "", totals, info); }, -121, nullptr},
      {"empty file prefix", [&] { return V2("v", "[]", root, "", url, totals, info); }, -120, nullptr},
      {"total files not JSON", [&] { return V2("v", "[]", root, url, url, "[", info); }, -122,
       "Total files parse failed."},
      {"patch info not JSON", [&] { return V2("v", "[]", root, url, url, totals, "{"); }, -123,
       "Patch info parse failed."},
      {"an invalid target", [&] { return V1("v", "[]", root, url, R"({"files":[]})"); }, -118,
       "Files array size invalid."},
      {"a target climbing out of the root",
       [&] {
         // Size, md5 and fileId are filled in, so the name is the only thing left to refuse.
         return V1("v", "[]", root, url, R"({"files":[{"name":"../x","size":1,"md5":"a","fileId":1}]})");
       },
       -118, "Target file name leaves the root path!"},
      {"a total file climbing out of the root",
       [&] { return V2("v", "[]", root, url, url, R"([{"name":"/x","size":1,"fileId":1}])", info); }, -122,
       "Target file name leaves the root path!"},
  };
  // Drops what SetUp logged, so the first row is judged by its own lines only.
  NewLog();
  for (const Check& c : checks) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.call(), c.expected);
    const std::string log = NewLog();
    if (c.log != nullptr) {
      EXPECT_NE(log.find(c.log), std::string::npos) << log;
    } else {
      // A nullptr row claims only that these three texts are absent, not that nothing was logged.
      // It tells branches with the same code apart: "{}" and "[" both give -119, but only the
      // latter is a parse failure.
      for (const char* line :
           {"There is an empty path in base paths!", "Can not parse base paths with because",
            "Can not parse update target files with"}) {
        EXPECT_EQ(log.find(line), std::string::npos) << log;
      }
    }
  }
  // Nothing was registered and no task folder made.
  EXPECT_FALSE(fs::exists(downloads_ / "v_update"));
  // Version 2 logs its interface version first, also for a request it refuses.
  V2("", "[]", root, url, url, totals, info);
  EXPECT_NE(NewLog().find("Calling update interface version 2"), std::string::npos);
}

TEST_F(UpdateRequestsTest,
       ARegisteredVersionRefusesBadInputAndMergesWhileDownloadingAndAnotherVersionPreemptsIt) {
  const std::string root = install_.string();
  const std::string url = server_.Url("/f");
  const int64_t id = V2("slow", "[]", root, url, url, Totals(), "");
  ASSERT_GT(id, 0);
  // The merge answer checked below is the one for a task that is downloading, so the test must not
  // go on before state 112.
  ASSERT_TRUE(WaitUntil([&] { return SDK_FN(sdk_, QZDLSDKGetTaskState)(id) == 112; }));
  NewLog();
  // Bad input for the registered version is refused before the task is looked at.
  EXPECT_EQ(V2("slow", "[]", root, url, url, "{}", ""), -122);
  // Without this line the refusal came before the lookup of the registered task; the code -122
  // alone would not show that.
  EXPECT_EQ(NewLog().find("Find a same existed task"), std::string::npos);
  // The same request while it downloads.
  EXPECT_EQ(V2("slow", "[]", root, url, url, Totals(), ""), -101);
  const std::string log = NewLog();
  // The log names the task by its version id plus "_update", which is also the name of its folder
  // under the download root.
  EXPECT_NE(log.find("Find a same existed task. Start to merge version id: slow_update task id: " +
                     std::to_string(id)),
            std::string::npos);
  EXPECT_EQ(log.find("[error]"), std::string::npos) << log;
  // Another version preempts the downloading top task: it is paused and, beyond the task limit of 1,
  // cancelled with its folder, while the new one plans and downloads.
  const int64_t other = V1("other", "[]", sdk_.MakeFolder("install-other").string(), url, Targets());
  ASSERT_GT(other, 0);
  // The request returns before the preemption has finished. State, folder removal and the new
  // download are polled one by one, so no order among them is assumed.
  EXPECT_TRUE(WaitUntil([&] { return SDK_FN(sdk_, QZDLSDKGetTaskState)(id) == -100; }));
  EXPECT_TRUE(WaitUntil([&] { return !fs::exists(downloads_ / "slow_update"); }));
  EXPECT_TRUE(WaitUntil([&] { return SDK_FN(sdk_, QZDLSDKGetTaskState)(other) == 112; }));
  EXPECT_TRUE(fs::is_directory(downloads_ / "other_update"));
}

TEST_F(UpdateRequestsTest, ARefusedMergeLeavesThePausedTaskResumable) {
  const std::string root = install_.string();
  const std::string url = server_.Url("/f");
  const int64_t id = V1("kept", "[]", root, url, Targets());
  ASSERT_GT(id, 0);
  ASSERT_TRUE(WaitUntil([&] { return SDK_FN(sdk_, QZDLSDKGetTaskState)(id) == 112; }));
  ASSERT_EQ(SDK_FN(sdk_, QZDLSDKPause)(id), 0);
  // Pause returning 0 only means the request was accepted; the paused state 113 comes later.
  ASSERT_TRUE(WaitUntil([&] { return SDK_FN(sdk_, QZDLSDKGetTaskState)(id) == 113; }));
  NewLog();
  // A description that is an array fails by an exception, which marks the task it is checked on.
  EXPECT_EQ(V1("kept", "[]", root, url, "[]"), -118);
  EXPECT_NE(NewLog().find("Merge task failed with -118."), std::string::npos);
  // Read once without waiting: the task must already be in its old state when the refused call
  // returns.
  EXPECT_EQ(SDK_FN(sdk_, QZDLSDKGetTaskState)(id), 113);
  EXPECT_EQ(SDK_FN(sdk_, QZDLSDKResume)(id), 0);
  EXPECT_TRUE(WaitUntil([&] { return SDK_FN(sdk_, QZDLSDKGetTaskState)(id) == 112; }));
}

TEST_F(UpdateRequestsTest, AnUpdatePausedRightAfterItsRequestKeepsItsPlanAndResumesIntoIt) {
  const std::string url = server_.Url("/f");
  const int64_t first = V1("first", "[]", install_.string(), url, Targets());
  ASSERT_GT(first, 0);
  ASSERT_TRUE(WaitUntil([&] { return SDK_FN(sdk_, QZDLSDKGetTaskState)(first) == 112; }));
  // The second request waits for the first task to pause before it plans; the host pauses it at once.
  const int64_t id = V1("second", "[]", sdk_.MakeFolder("install-second").string(), url, Targets());
  ASSERT_GT(id, 0);
  ASSERT_EQ(SDK_FN(sdk_, QZDLSDKPause)(id), 0);
  ASSERT_TRUE(WaitUntil([&] { return SDK_FN(sdk_, QZDLSDKGetTaskState)(id) == 113; }));
  // The store holds its plan, and a resume fetches it.
  EXPECT_TRUE(WaitUntil([&] {
    // Parsing without exceptions turns an incomplete text into a discarded value. Its is_array()
    // is false, so the poll simply tries again.
    const json store = json::parse(ReadFile(downloads_ / "download_sdk_config"), nullptr, false);
    if (!store.is_array()) return false;
    for (const json& task : store) {
      // A task without an id counts as 0, which can't match because id was asserted to be
      // positive.
      if (task.value("task_id", int64_t{0}) == id)
        return task.contains("file_list") && task["file_list"].size() == 1;
    }
    return false;
  }));
  ASSERT_EQ(SDK_FN(sdk_, QZDLSDKResume)(id), 0);
  // Asks for received bytes and not for a state, which proves that the resumed task has a usable
  // plan.
  EXPECT_TRUE(WaitUntil([&] { return SDK_FN(sdk_, QZDLSDKGetDownloadedSize)(id) > 0; }));
}

TEST_F(UpdateRequestsTest, WithSizesOnlyAFolderWhereATargetOrABaseFileShouldBeFailsThePlan) {
  // A folder has no size to compare: the plan cannot tell whether the file is in place or fits, so the
  // task fails (209) instead of fetching the target whole over the folder.
  struct Case {
    const char* what;
    const char* folder;  // made under the case's install folder, or its base folder
    bool in_base;
  };
  const std::string url = server_.Url("/f");
  int round = 0;
  for (const Case& c : {Case{"target", "slow.bin", false}, Case{"base file", "old.bin", true}}) {
    SCOPED_TRACE(c.what);
    const std::string version = "folder-in-the-way" + std::to_string(round++);
    const fs::path root = sdk_.MakeFolder(version + "-install");
    const fs::path base = sdk_.MakeFolder(version + "-base");
    fs::create_directories((c.in_base ? base : root) / c.folder);
    json target = {{"name", "slow.bin"}, {"size", 4 << 20}, {"md5", "ab"}, {"fileId", 1}, {"diffType", 1}};
    target["patch"] = json::array({{{"base_file", "old.bin"},
                                    {"base_md5", "cd"},
                                    {"base_size", 10},
                                    {"patch", "slow.diff"},
                                    {"patch_size", 10}}});
    const std::string targets = json{{"files", json::array({target})}}.dump();
    const std::string bases = json::array({base.string()}).dump();
    const int64_t id = V1(version.c_str(), bases, root.string(), url, targets);
    ASSERT_GT(id, 0);
    EXPECT_TRUE(WaitUntil([&] { return SDK_FN(sdk_, QZDLSDKGetTaskState)(id) == 209; }))
        << SDK_FN(sdk_, QZDLSDKGetTaskState)(id);
    EXPECT_TRUE(fs::is_directory((c.in_base ? base : root) / c.folder));
    EXPECT_TRUE(server_.Requests("/f/slow.bin").empty());
    EXPECT_TRUE(server_.Requests("/f/slow.diff").empty());
  }
}

}  // namespace
}  // namespace qzdl_test
