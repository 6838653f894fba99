// Initialisation from the init JSON and the controller's lifecycle as a host sees it: refusals, the
// states 114, 115 and 100, the events of the start, the log file beside the library and unloading.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "sdk_library.h"

namespace qzdl_test {
namespace {

namespace fs = std::filesystem;

std::string InitJson(const fs::path& root) { return nlohmann::json{{"downloadPath", root.string()}}.dump(); }

class InitTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(sdk_.loaded()) << sdk_.load_error(); }

  int Init(const std::string& json) { return SDK_FN(sdk_, QZDLSDKInit)(json.c_str()); }
  int State() { return SDK_FN(sdk_, QZDLSDKGetSDKState)(); }
  std::string TaskInfo(int64_t id) {
    char* block = SDK_FN(sdk_, QZDLSDKGetTaskInfo)(id);
    std::string text = block != nullptr ? block : "<null>";
    SDK_FN(sdk_, QZDLSDKFree)(block);
    return text;
  }

  SdkLibrary sdk_;
};

TEST_F(InitTest, UnusableInitTextsAreRefusedAndLeaveTheSdkUninitialised) {
  const fs::path missing = sdk_.folder() / "does_not_exist";
  const std::vector<std::string> texts = {
      "",
      "not json",
      "{\"downloadPath\":",
      "[1,2]",
      "\"" + sdk_.folder().string() + "\"",
      "null",
      "{}",
      R"({"taskSize":2})",
      R"({"downloadPath":5})",
      R"({"downloadPath":null})",
      InitJson(missing),
      R"({"downloadPath":""})",
  };
  for (const std::string& text : texts) {
    EXPECT_EQ(Init(text), -106) << text;
    EXPECT_EQ(State(), 114) << text;
  }
  // An existing folder followed by an escaped NUL: the system would see the folder itself, and a task
  // folder would then be the root, whose whole content a clean cancel removes.
  const fs::path nul_root = sdk_.MakeFolder("nul-root");
  for (const std::string& tail : {std::string("\0x", 2), std::string("\0/../v_file", 12)}) {
    const std::string text = nlohmann::json{{"downloadPath", nul_root.string() + tail}}.dump();
    ASSERT_NE(text.find("\\u0000"), std::string::npos);
    EXPECT_EQ(Init(text), -106) << text;
    EXPECT_EQ(State(), 114) << text;
  }
  EXPECT_FALSE(fs::exists(missing));
  EXPECT_FALSE(fs::exists(sdk_.folder() / "sdklogs")) << "no log before a successful initialisation";
  EXPECT_TRUE(sdk_.EventCalls().empty());
  // The refusals changed nothing: a valid initialisation still passes afterwards.
  EXPECT_EQ(Init(InitJson(sdk_.MakeFolder("root"))), 0);
}

TEST_F(InitTest, InitReachesReadyAfterReportingTheStartInOrder) {
  const fs::path root = sdk_.MakeFolder("root");
  ASSERT_EQ(Init(InitJson(root)), 0);
  int first = State();
  EXPECT_TRUE(first == 115 || first == 100) << first;
  // Until the task store has been read the SDK is not ready: state-checked functions refuse.
  // The state only moves forward: while it still reads 115 after a query, the query ran in 115.
  int state = first;
  for (int n = 0; state == 115 && n < 100000; ++n) {
    std::string info = TaskInfo(1);
    int after = State();
    if (after == 115) {
      EXPECT_EQ(info, R"({"code":0,"fileId":0,"state":-300})");
    }
    EXPECT_TRUE(after == 115 || after == 100) << after;
    state = after;
  }
  ASSERT_EQ(sdk_.WaitForState(100), 100);
  EXPECT_EQ(State(), 100);
  // "finish_sdk_init" is reported before the state becomes 100.
  auto calls = sdk_.EventCalls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].function, "EventLogInitInstance");
  EXPECT_EQ(calls[0].args, (std::vector<std::string>{QZDL_APP_KEY, "cn"}));
  EXPECT_EQ(calls[1].function, "EventLogSetGlobalProperties");
  EXPECT_EQ(calls[1].args, (std::vector<std::string>{QZDL_APP_KEY, R"({"sdk_version":"0.0.0.0"})"}));
  EXPECT_EQ(calls[2].function, "EventLogEvent");
  ASSERT_EQ(calls[2].args.size(), 3u);
  EXPECT_EQ(calls[2].args[0], QZDL_APP_KEY);
  EXPECT_EQ(calls[2].args[1], "finish_sdk_init");
  nlohmann::json properties = nlohmann::json::parse(calls[2].args[2]);
  ASSERT_TRUE(properties.contains("time_cost"));
  ASSERT_TRUE(properties["time_cost"].is_number_integer());
  EXPECT_GE(properties["time_cost"].get<int64_t>(), 0);
  EXPECT_EQ(calls[2].args[2],
            nlohmann::json({{"code", 0}, {"msg", ""}, {"time_cost", properties["time_cost"]}}).dump());
  EXPECT_EQ(TaskInfo(1), R"({"code":0,"fileId":0,"state":-100})");
}

TEST_F(InitTest, TaskSizeValuesOfEveryKindAreAccepted) {
  // The limit itself shows only once tasks exist; here every kind of value is an accepted init.
  for (const char* task_size : {"3", "0", "-2", "2.5", "\"3\"", "4294967299", "true"}) {
    SdkLibrary sdk;
    ASSERT_TRUE(sdk.loaded()) << sdk.load_error();
    std::string root = sdk.MakeFolder("root").string();
    std::string json =
        "{\"downloadPath\":" + nlohmann::json(root).dump() + ",\"taskSize\":" + task_size + "}";
    EXPECT_EQ(SDK_FN(sdk, QZDLSDKInit)(json.c_str()), 0) << json;
    EXPECT_EQ(sdk.WaitForState(100), 100) << json;
  }
}

TEST_F(InitTest, SecondInitIsRefusedAndKeepsTheFirstDownloadRoot) {
  const fs::path first = sdk_.MakeFolder("first");
  const fs::path second = sdk_.MakeFolder("second");
  ASSERT_EQ(Init(nlohmann::json{{"downloadPath", first.string()}, {"taskSize", 3}}.dump()), 0);
  EXPECT_EQ(Init(nlohmann::json{{"downloadPath", second.string()}, {"taskSize", 5}}.dump()), -301);
  EXPECT_EQ(Init(InitJson(sdk_.folder() / "missing")), -106);
  ASSERT_EQ(sdk_.WaitForState(100), 100);
  EXPECT_EQ(Init(InitJson(second)), -301);
  EXPECT_EQ(State(), 100);
  // Clearing all tasks removes the download root: the first folder, not the second.
  EXPECT_EQ(SDK_FN(sdk_, QZDLSDKClearAllTasks)(), 0);
  EXPECT_FALSE(fs::exists(first));
  EXPECT_TRUE(fs::exists(second));
  // One start of the event instance, one global property.
  int starts = 0;
  for (const auto& call : sdk_.EventCalls()) starts += call.function == "EventLogInitInstance";
  EXPECT_EQ(starts, 1);
}

TEST_F(InitTest, ReadySdkAnswersUnknownIdsAndSettings) {
  const fs::path root = sdk_.MakeFolder("root");
  const fs::path other = sdk_.MakeFolder("other");
  ASSERT_EQ(Init(InitJson(root)), 0);
  ASSERT_EQ(sdk_.WaitForState(100), 100);
  EXPECT_EQ(SDK_FN(sdk_, QZDLSDKGetTaskState)(7), -100);
  EXPECT_EQ(SDK_FN(sdk_, QZDLSDKPause)(7), -100);
  EXPECT_EQ(SDK_FN(sdk_, QZDLSDKResume)(7), -100);
  EXPECT_EQ(SDK_FN(sdk_, QZDLSDKCancel)(7), -100);
  EXPECT_EQ(SDK_FN(sdk_, QZDLSDKCancelAndClear)(7), -100);
  EXPECT_EQ(SDK_FN(sdk_, QZDLSDKFinish)(7), -100);
  EXPECT_EQ(SDK_FN(sdk_, QZDLSDKGetDownloadSpeed)(7), -100);
  EXPECT_EQ(SDK_FN(sdk_, QZDLSDKGetDownloadedSize)(7), -100);
  EXPECT_EQ(SDK_FN(sdk_, QZDLSDKGetTotalDownloadSize)(7), -100);
  EXPECT_EQ(SDK_FN(sdk_, QZDLSDKGetDecompressedProgress)(7), -100);
  EXPECT_EQ(TaskInfo(7), R"({"code":0,"fileId":0,"state":-100})");
  EXPECT_EQ(SDK_FN(sdk_, QZDLSDKDownloadSpeedLimit)(1048576), 0);
  EXPECT_EQ(SDK_FN(sdk_, QZDLSDKDownloadSpeedLimit)(0), 0);
  EXPECT_FALSE(SDK_FN(sdk_, QZDLSDKSetUserDataPath)(other.c_str()));
  EXPECT_EQ(SDK_FN(sdk_, QZDLSDKSetDownloadPath)(nullptr), -106);
  EXPECT_EQ(SDK_FN(sdk_, QZDLSDKSetDownloadPath)(""), -106);
  EXPECT_EQ(SDK_FN(sdk_, QZDLSDKSetDownloadPath)((sdk_.folder() / "missing").c_str()), -106);
  EXPECT_EQ(SDK_FN(sdk_, QZDLSDKSetDownloadPath)(other.c_str()), 0);
  // The new root is the one that clearing removes.
  EXPECT_EQ(SDK_FN(sdk_, QZDLSDKClearAllTasks)(), 0);
  EXPECT_TRUE(fs::exists(root));
  EXPECT_FALSE(fs::exists(other));
}

TEST_F(InitTest, TaskInfoBlocksAreOwnedByTheHostUntilFreed) {
  ASSERT_EQ(Init(InitJson(sdk_.MakeFolder("root"))), 0);
  ASSERT_EQ(sdk_.WaitForState(100), 100);
  auto get_info = SDK_FN(sdk_, QZDLSDKGetTaskInfo);
  auto free_block = SDK_FN(sdk_, QZDLSDKFree);
  std::vector<char*> blocks;
  for (int i = 0; i < 64; ++i) blocks.push_back(get_info(i));
  for (char* block : blocks) {
    ASSERT_NE(block, nullptr);
    EXPECT_STREQ(block, R"({"code":0,"fileId":0,"state":-100})");
  }
  // Distinct blocks: each call hands out its own.
  std::sort(blocks.begin(), blocks.end());
  EXPECT_EQ(std::adjacent_find(blocks.begin(), blocks.end()), blocks.end());
  for (char* block : blocks) free_block(block);
}

// The checks of the log test; the exit code of the child process, 0 when they all hold.
int CheckLogBesideTheLibrary() {
  SdkLibrary sdk;
  if (!sdk.loaded()) {
    fprintf(stderr, "load failed: %s\n", sdk.load_error().c_str());
    return 2;
  }
  if (fs::exists(sdk.folder() / "sdklogs")) return 3;
  std::string init = InitJson(sdk.MakeFolder("root"));
  if (SDK_FN(sdk, QZDLSDKInit)(init.c_str()) != 0) return 4;
  if (sdk.WaitForState(100) != 100) return 5;
  SDK_FN(sdk, QZDLSDKSetUserDataPath)(sdk.folder().c_str());
  std::string log = ReadFile(sdk.log_file());
  const std::string banner =
      "] [info] [main_controller_lifecycle.cpp] [QZDL::MainController::Initialize] [line:";
  const std::string text =
      "//////////////////////////// Start download init. Version number: 0.0.0.0 "
      "////////////////////////////\r\n";
  size_t at = log.find(text);
  if (at == std::string::npos) {
    fprintf(stderr, "no banner in log: %s\n", log.c_str());
    return 6;
  }
  size_t line_start = log.rfind('\n', at);
  line_start = line_start == std::string::npos ? 0 : line_start + 1;
  if (log.compare(line_start, 1, "[") != 0 || log.find(banner, line_start) > at) {
    fprintf(stderr, "banner line not in the pattern: %s\n", log.substr(line_start, at - line_start).c_str());
    return 7;
  }
  if (log.find("Rebuild tasks info finished, duration: ") == std::string::npos) return 8;
  if (log.find("[warning]") == std::string::npos ||
      log.find("Can not set log path after logger inited.\r\n") == std::string::npos) {
    return 9;
  }
  return 0;
}

// The log beside the library is checked in a child process, so that no earlier initialisation in this
// process can have set up the logging library first.
TEST(InitLogTest, LogFileBesideTheLibraryHoldsTheStartBanner) {
  EXPECT_EXIT(_exit(CheckLogBesideTheLibrary()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace qzdl_test
