// Download size estimates: the sums of the host's lists when no task of the version exists, and what a
// task still lacks when one does (registered here, or in the store of the root an estimate names).

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "http/test_http_server.h"
#include "road_support.h"
#include "sdk_library.h"

namespace qzdl_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr int WAIT_MS = 15000;
constexpr int64_t KNOWN_SIZE = 1000;
constexpr int64_t KNOWN_ON_DISK = 400;

// A file of 1,000 bytes whose transfer stalls after 400, so a paused task holds exactly 400 on disk.
void AddStallingFile(QZDL::test::TestHttpServer& server) {
  QZDL::test::Fault stall;
  stall.stall_ms = 60000;
  stall.stall_after_bytes = KNOWN_ON_DISK;
  server.AddFile("/known.bin", QZDL::test::MakeContent(static_cast<size_t>(KNOWN_SIZE), 3), stall);
}

// The list of a download of the stalling file under the given query.
std::string KnownList(const QZDL::test::TestHttpServer& server, const std::string& query) {
  return road::FileListJson({{server.Url("/known.bin") + query, KNOWN_SIZE, 1, "known.bin"}});
}

// Waits until the task holds the stalling file's first 400 bytes and pauses it: its id, or -1.
int64_t PauseAt400(const SdkLibrary& sdk, int64_t id) {
  if (id <= 0) return id;
  if (!road::WaitUntil([&] { return SDK_FN(sdk, QZDLSDKGetDownloadedSize)(id) == KNOWN_ON_DISK; }, WAIT_MS))
    return -1;
  if (SDK_FN(sdk, QZDLSDKPause)(id) != 0) return -1;
  if (road::PollTaskState(sdk, id, {113}, WAIT_MS).last != 113) return -1;
  return id;
}

// A download of the stalling file for version, paused with 400 bytes on disk: the task's id.
int64_t StartAndPauseAt400(const SdkLibrary& sdk, const QZDL::test::TestHttpServer& server,
                           const std::string& version, const fs::path& out) {
  const std::string list = KnownList(server, "?token=first");
  return PauseAt400(sdk, SDK_FN(sdk, QZDLSDKDownload)(version.c_str(), list.c_str(), out.c_str(), false));
}

// A folder patch of the stalling file for the folder at path under installed, paused with 400 bytes on
// disk: the task's id.
int64_t StartAndPauseFolderAt400(const SdkLibrary& sdk, const QZDL::test::TestHttpServer& server,
                                 const std::string& version, const fs::path& installed,
                                 const std::string& path) {
  fs::create_directories(installed / path);
  const std::string folders = json::array({{{"patchUrl", server.Url("/known.bin") + "?sig=first"},
                                            {"patchSize", KNOWN_SIZE},
                                            {"folderId", 1},
                                            {"path", path}}})
                                  .dump();
  return PauseAt400(
      sdk, SDK_FN(sdk, QZDLSDKDownloadWithFolderPatch)(version.c_str(), installed.c_str(), folders.c_str()));
}

// The known file with another query and a new file of 250 bytes.
std::string KnownAndNewList(const QZDL::test::TestHttpServer& server) {
  return road::FileListJson({{server.Url("/known.bin") + "?token=second", KNOWN_SIZE, 1, "known.bin"},
                             {server.Url("/new.bin"), 250, 2, "new.bin"}});
}

struct SizeCase {
  const char* what;
  std::string list;
  int64_t expected;
};

class EstimatesTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(sdk_.loaded()) << sdk_.load_error(); }

  void InitSdk(int task_size = 1) {
    std::string init =
        json{{"downloadPath", sdk_.MakeFolder("downloads").string()}, {"taskSize", task_size}}.dump();
    ASSERT_EQ(SDK_FN(sdk_, QZDLSDKInit)(init.c_str()), 0);
    ASSERT_EQ(sdk_.WaitForState(100), 100);
  }

  SdkLibrary sdk_;
};

const std::vector<SizeCase>& FileCases() {
  static const std::vector<SizeCase> cases = {
      {"two files",
       R"([{"url":"http://h/a","size":100,"fileId":1},{"url":"http://h/b","size":250,"fileId":2}])", 350},
      {"size 0 counts 0", R"([{"url":"http://h/a","size":0,"fileId":0}])", 0},
      {"empty array", "[]", 0},
      {"null", "null", 0},
      {"empty object", "{}", 0},
      {"urls differing only in the query",
       R"([{"url":"http://h/a?x=1","size":1,"fileId":1},{"url":"http://h/a?x=2","size":1,"fileId":2}])",
       -102},
      {"no url", R"([{"size":1,"fileId":1}])", -104},
      {"size as text", R"([{"url":"http://h/a","size":"100","fileId":1}])", -104},
      {"negative size", R"([{"url":"http://h/a","size":-1,"fileId":1}])", -104},
      {"negative file id", R"([{"url":"http://h/a","size":1,"fileId":-1}])", -104},
      {"no file id", R"([{"url":"http://h/a","size":1}])", -104},
      {"not json", "[{", -104},
      {"empty text", "", -103},
  };
  return cases;
}

TEST_F(EstimatesTest, FileEstimateIsTheSumOfTheListWhenNoTaskExists) {
  InitSdk();
  auto estimate = SDK_FN(sdk_, QZDLSDKGetEstimatedDownloadSize);
  for (const SizeCase& c : FileCases()) EXPECT_EQ(estimate("v1", c.list.c_str()), c.expected) << c.what;
  EXPECT_EQ(estimate("", "[]"), -105);
  EXPECT_EQ(estimate("", ""), -103);
  std::string log = ReadFile(sdk_.log_file());
  for (const char* line :
       {"url is empty", "url is repeated! http://h/a\r\n", "size is less than 0. http://h/a\r\n",
        "file_id is invalid! -1", "Estimated task download size failed by version_id: v1_file, err msg: "}) {
    EXPECT_NE(log.find(line), std::string::npos) << line;
  }
  // URLs are logged without their query, which may carry access tokens.
  EXPECT_EQ(log.find("x=2"), std::string::npos);
}

TEST_F(EstimatesTest, FolderEstimateIsTheSumOfThePatchSizes) {
  InitSdk();
  auto estimate = SDK_FN(sdk_, QZDLSDKGetEstimatedDownloadFolderSize);
  const std::vector<SizeCase> cases = {
      {"two folders",
       R"([{"patchUrl":"http://h/p1","path":"a","folderId":1,"patchSize":10},{"patchUrl":"http://h/p2","path":"b","folderId":2,"patchSize":20}])",
       30},
      {"folder id 0", R"([{"patchUrl":"http://h/p1","path":"a","folderId":0,"patchSize":10}])", -115},
      {"patch size 0", R"([{"patchUrl":"http://h/p1","path":"a","folderId":1,"patchSize":0}])", -115},
      {"empty path", R"([{"patchUrl":"http://h/p1","path":"","folderId":1,"patchSize":1}])", -115},
      {"path twice",
       R"([{"patchUrl":"http://h/p1","path":"a","folderId":1,"patchSize":1},{"patchUrl":"http://h/p2","path":"a","folderId":2,"patchSize":1}])",
       -115},
      {"patch url twice without query",
       R"([{"patchUrl":"http://h/p?1","path":"a","folderId":1,"patchSize":1},{"patchUrl":"http://h/p?2","path":"b","folderId":2,"patchSize":1}])",
       -115},
      {"no patch url", R"([{"path":"a","folderId":1,"patchSize":1}])", -115},
      {"empty array", "[]", 0},
      {"empty text", "", -115},
  };
  for (const SizeCase& c : cases) EXPECT_EQ(estimate("v1", c.list.c_str()), c.expected) << c.what;
  EXPECT_EQ(estimate("", ""), -105);
}

TEST_F(EstimatesTest, EstimateWithItsOwnPathWorksBeforeInit) {
  auto estimate = SDK_FN(sdk_, QZDLSDKEstimatedDownloadSizeWithPath);
  const std::string path = json{{"downloadPath", sdk_.MakeFolder("other").string()}}.dump();
  const std::string missing = json{{"downloadPath", (sdk_.folder() / "missing").string()}}.dump();
  for (const SizeCase& c : FileCases())
    EXPECT_EQ(estimate(path.c_str(), "v1", c.list.c_str()), c.expected) << c.what;
  const std::string list = FileCases()[0].list;
  EXPECT_EQ(estimate(missing.c_str(), "v1", list.c_str()), -106);
  EXPECT_EQ(estimate("not json", "v1", list.c_str()), -106);
  EXPECT_EQ(estimate(R"({"downloadPath":1})", "v1", list.c_str()), -106);
  EXPECT_EQ(estimate("[]", "v1", list.c_str()), -106);
  const std::string nul =
      json{{"downloadPath", (sdk_.folder() / "other").string() + std::string("\0x", 2)}}.dump();
  EXPECT_EQ(estimate(nul.c_str(), "v1", list.c_str()), -106) << "a NUL in the path";
  EXPECT_EQ(estimate(path.c_str(), "", list.c_str()), -105);
  EXPECT_EQ(estimate(path.c_str(), "v1", ""), -103);
  EXPECT_EQ(SDK_FN(sdk_, QZDLSDKGetSDKState)(), 114);
  EXPECT_FALSE(fs::exists(sdk_.folder() / "other" / "download_sdk_config")) << "the estimate writes nothing";
}

TEST_F(EstimatesTest, RegisteredTaskAnswersWithWhatItStillLacks) {
  QZDL::test::TestHttpServer server;
  AddStallingFile(server);
  InitSdk();
  const int64_t id = StartAndPauseAt400(sdk_, server, "v2", sdk_.MakeFolder("out"));
  ASSERT_GT(id, 0);
  auto estimate = SDK_FN(sdk_, QZDLSDKGetEstimatedDownloadSize);
  const std::string list = KnownAndNewList(server);
  const std::vector<SizeCase> cases = {
      {"known file lacking 600 and a new one of 250", list, 850},
      {"empty array", "[]", 0},
      {"null", "null", 0},
      {"empty object", "{}", 0},
      {"urls differing only in the query",
       R"([{"url":"http://h/a?x=1","size":1,"fileId":1},{"url":"http://h/a?x=2","size":1,"fileId":2}])",
       -102},
      {"no file id", R"([{"url":"http://h/a","size":1}])", -104},
      {"not json", "[{", -104},
  };
  for (const SizeCase& c : cases) EXPECT_EQ(estimate("v2", c.list.c_str()), c.expected) << c.what;
  // Another version has no task: the plain sum.
  EXPECT_EQ(estimate("v9", list.c_str()), KNOWN_SIZE + 250);
  // The task answered, with its own catch-all line.
  const std::string failed = "Estimated task download size failed by task id: " + std::to_string(id) +
                             " version_id: v2_file, err msg: ";
  EXPECT_NE(ReadFile(sdk_.log_file()).find(failed), std::string::npos);
  // Nothing was counted into the task.
  EXPECT_EQ(road::PollTaskState(sdk_, id, {113}, WAIT_MS).last, 113);

  // A cancelled task that keeps its bytes is invisible by id but still answers for its version.
  EXPECT_EQ(SDK_FN(sdk_, QZDLSDKCancel)(id), 0);
  ASSERT_EQ(road::PollTaskState(sdk_, id, {-100}, WAIT_MS).last, -100);
  EXPECT_EQ(estimate("v2", list.c_str()), 850);
}

TEST_F(EstimatesTest, EstimateWithAPathAsksTheStoreOfThatRootAndChangesNothingThere) {
  QZDL::test::TestHttpServer server;
  AddStallingFile(server);
  const fs::path other_root = sdk_.MakeFolder("other-root");
  {
    // Another host leaves a paused task in its root, and dies.
    SdkLibrary host;
    ASSERT_TRUE(host.loaded()) << host.load_error();
    const std::string init = json{{"downloadPath", other_root.string()}}.dump();
    ASSERT_EQ(SDK_FN(host, QZDLSDKInit)(init.c_str()), 0);
    ASSERT_EQ(host.WaitForState(100), 100);
    ASSERT_GT(StartAndPauseAt400(host, server, "v3", host.MakeFolder("out")), 0);
    host.Unload();
  }
  // A folder no task owns, which a start in that root would remove, and a root with a broken store.
  road::WriteFile(other_root / "stray" / "keep.txt", "stray");
  const fs::path broken_root = sdk_.MakeFolder("broken-root");
  road::WriteFile(road::StorePath(broken_root), "not json");
  fs::create_directories(broken_root / "v3_file");
  const road::Listing other_before = road::ListFolder(other_root);
  const road::Listing broken_before = road::ListFolder(broken_root);
  ASSERT_EQ(other_before.count("download_sdk_config"), 1u);
  ASSERT_EQ(other_before.count("v3_file"), 1u);

  auto estimate = SDK_FN(sdk_, QZDLSDKEstimatedDownloadSizeWithPath);
  const std::string other = json{{"downloadPath", other_root.string()}}.dump();
  const std::string broken = json{{"downloadPath", broken_root.string()}}.dump();
  const std::string list = KnownAndNewList(server);
  // Before QZDLSDKInit: the stored task answers for its version; other versions get the plain sum.
  EXPECT_EQ(estimate(other.c_str(), "v3", list.c_str()), 850);
  EXPECT_EQ(estimate(other.c_str(), "v4", list.c_str()), KNOWN_SIZE + 250);
  EXPECT_EQ(estimate(broken.c_str(), "v3", list.c_str()), KNOWN_SIZE + 250);
  EXPECT_EQ(estimate(other.c_str(), "v3", "[{"), -104);
  EXPECT_EQ(SDK_FN(sdk_, QZDLSDKGetSDKState)(), 114);
  // After it, with a root of its own: the same answers, and nothing of that root's task is registered.
  InitSdk();
  EXPECT_EQ(estimate(other.c_str(), "v3", list.c_str()), 850);
  EXPECT_EQ(SDK_FN(sdk_, QZDLSDKGetEstimatedDownloadSize)("v3", list.c_str()), KNOWN_SIZE + 250);

  EXPECT_EQ(road::ListFolder(other_root), other_before) << "the estimate changed the other root";
  EXPECT_EQ(road::ListFolder(broken_root), broken_before) << "the estimate changed the broken root";
  EXPECT_EQ(ReadFile(road::StorePath(broken_root)), "not json");
}

TEST_F(EstimatesTest, RegisteredFolderTaskAnswersByTheFolderEstimateRules) {
  QZDL::test::TestHttpServer server;
  AddStallingFile(server);
  InitSdk();
  const int64_t id = StartAndPauseFolderAt400(sdk_, server, "f1", sdk_.MakeFolder("installed"), "game/one");
  ASSERT_GT(id, 0);
  const std::string known = json{
      {"patchUrl", server.Url("/known.bin") + "?sig=second"},
      {"path", "game/one"},
      {"folderId", 1},
      {"patchSize", 1}}.dump();
  auto with_new = [&](const std::string& new_folder) { return "[" + known + "," + new_folder + "]"; };
  const std::vector<SizeCase> cases = {
      {"known folder lacking 600 and a new one of 250",
       with_new(R"({"patchUrl":"http://h/new","path":"game/two","folderId":2,"patchSize":250})"), 850},
      {"a new folder with patch size 0 adds 0",
       with_new(R"({"patchUrl":"http://h/new","path":"game/two","folderId":2,"patchSize":0})"), 600},
      {"a new folder with a negative patch size",
       with_new(R"({"patchUrl":"http://h/new","path":"game/two","folderId":2,"patchSize":-5})"), -115},
      {"folder id 0", with_new(R"({"patchUrl":"http://h/new","path":"game/two","folderId":0,"patchSize":1})"),
       -115},
      {"path twice", with_new(R"({"patchUrl":"http://h/new","path":"game/one","folderId":2,"patchSize":1})"),
       -115},
      {"not json", "[", -115},
      {"empty array", "[]", 0},
  };
  auto estimate = SDK_FN(sdk_, QZDLSDKGetEstimatedDownloadFolderSize);
  for (const SizeCase& c : cases) EXPECT_EQ(estimate("f1", c.list.c_str()), c.expected) << c.what;
  // Without a task the plain sum refuses a patch size that is not above 0.
  EXPECT_EQ(estimate("f2", cases[1].list.c_str()), -115);
  EXPECT_EQ(estimate("f2", cases[0].list.c_str()), 1 + 250);
  // The file estimate of the same version asks no folder task.
  EXPECT_EQ(SDK_FN(sdk_, QZDLSDKGetEstimatedDownloadSize)("f1", KnownList(server, "").c_str()), KNOWN_SIZE);
  const std::string failed = "Estimated task download size failed by task id: " + std::to_string(id) +
                             " version_id: f1_folder, err msg: ";
  EXPECT_NE(ReadFile(sdk_.log_file()).find(failed), std::string::npos);
}

// Sizes as JSON number texts, and what every estimate road answers for a list of them: their sum, or
// the refusal of the road's list: BAD_SIZE for a size that no int64_t holds, OVERFLOW for a sum.
constexpr int64_t BAD_SIZE = INT64_MIN;
constexpr int64_t OVERFLOW = INT64_MIN + 1;
struct SumCase {
  const char* what;
  std::vector<std::string> sizes;
  int64_t sum;
};

const std::vector<SumCase>& SumCases() {
  static const std::vector<SumCase> cases = {
      {"1e30", {"1e30"}, BAD_SIZE},
      {"2^64 - 1", {"18446744073709551615"}, BAD_SIZE},
      {"2^63", {"9223372036854775808"}, BAD_SIZE},
      {"two floating sizes of 6e18", {"6e18", "6e18"}, OVERFLOW},
      {"two integer sizes of 6e18", {"6000000000000000000", "6000000000000000000"}, OVERFLOW},
      {"three of 9e18, whose sum wraps past 2^64 to a positive number",
       {"9000000000000000000", "9000000000000000000", "9000000000000000000"},
       OVERFLOW},
      {"one past the largest sum", {"9223372036854775807", "1"}, OVERFLOW},
      {"the largest size", {"9223372036854775807"}, INT64_MAX},
      {"the largest sum", {"9223372036854775806", "1"}, INT64_MAX},
      {"a floating size that fits", {"9.2e18"}, 9200000000000000000},
  };
  return cases;
}

// The file list, folder list and update targets (version 1 and 2) of a case, with names of their own.
std::string SumFiles(const SumCase& c) {
  std::string list;
  for (size_t i = 0; i < c.sizes.size(); ++i) {
    list += (i == 0 ? "" : ",") + std::string(R"({"url":"http://h/sum)") + std::to_string(i) +
            R"(","size":)" + c.sizes[i] + R"(,"fileId":)" + std::to_string(i + 1) + "}";
  }
  return "[" + list + "]";
}

std::string SumFolders(const SumCase& c) {
  std::string list;
  for (size_t i = 0; i < c.sizes.size(); ++i) {
    list += (i == 0 ? "" : ",") + std::string(R"({"patchUrl":"http://h/sum)") + std::to_string(i) +
            R"(","path":"d)" + std::to_string(i) + R"(","folderId":)" + std::to_string(i + 1) +
            R"(,"patchSize":)" + c.sizes[i] + "}";
  }
  return "[" + list + "]";
}

std::string SumTotalFiles(const SumCase& c) {
  std::string list;
  for (size_t i = 0; i < c.sizes.size(); ++i) {
    list += (i == 0 ? "" : ",") + std::string(R"({"name":"t)") + std::to_string(i) + R"(.dat","size":)" +
            c.sizes[i] + R"(,"md5":"0123456789abcdef0123456789abcdef","fileId":)" + std::to_string(i + 1) +
            "}";
  }
  return "[" + list + "]";
}

// The sum, or the road's refusal: one code for both kinds, or bad_size for a size and overflow for a sum.
int64_t Expected(const SumCase& c, int64_t bad_size, int64_t overflow) {
  if (c.sum == BAD_SIZE) return bad_size;
  return c.sum == OVERFLOW ? overflow : c.sum;
}
int64_t Expected(const SumCase& c, int64_t refusal) { return Expected(c, refusal, refusal); }

TEST_F(EstimatesTest, SizesAndSumsThatNoInt64HoldsAreRefusedOnEveryRoad) {
  QZDL::test::TestHttpServer server;
  AddStallingFile(server);
  InitSdk(2);
  // A paused file task and a paused folder task answer for their versions; their files are not listed.
  const int64_t file_task = StartAndPauseAt400(sdk_, server, "live", sdk_.MakeFolder("out"));
  ASSERT_GT(file_task, 0);
  const int64_t folder_task =
      StartAndPauseFolderAt400(sdk_, server, "live", sdk_.MakeFolder("installed"), "one");
  ASSERT_GT(folder_task, 0);
  const std::string other_root = json{{"downloadPath", sdk_.MakeFolder("other").string()}}.dump();
  const fs::path update_root = sdk_.MakeFolder("update-root");
  auto files = SDK_FN(sdk_, QZDLSDKGetEstimatedDownloadSize);
  auto folder = SDK_FN(sdk_, QZDLSDKGetEstimatedDownloadFolderSize);
  auto with_path = SDK_FN(sdk_, QZDLSDKEstimatedDownloadSizeWithPath);
  auto update = SDK_FN(sdk_, QZDLSDKGetEstimatedUpdateSize);
  auto update_v2 = SDK_FN(sdk_, QZDLSDKGetEstimatedUpdateSizeV2);
  for (const SumCase& c : SumCases()) {
    SCOPED_TRACE(c.what);
    const std::string file_list = SumFiles(c);
    const std::string folder_list = SumFolders(c);
    const std::string total_files = SumTotalFiles(c);
    const std::string targets = R"({"files":)" + total_files + "}";
    EXPECT_EQ(files("new", file_list.c_str()), Expected(c, -104)) << "file list, no task";
    EXPECT_EQ(files("live", file_list.c_str()), Expected(c, -104)) << "file list, a paused task";
    EXPECT_EQ(with_path(other_root.c_str(), "new", file_list.c_str()), Expected(c, -104)) << "another root";
    EXPECT_EQ(folder("new", folder_list.c_str()), Expected(c, -115)) << "folder list, no task";
    EXPECT_EQ(folder("live", folder_list.c_str()), Expected(c, -115)) << "folder list, a paused task";
    EXPECT_EQ(update("new", "[]", update_root.c_str(), "http://h/u", targets.c_str()), Expected(c, -118))
        << "update";
    EXPECT_EQ(
        update_v2("new", "[]", update_root.c_str(), "http://h/f", "http://h/p", total_files.c_str(), ""),
        Expected(c, -122, -118))
        << "second update";
  }
  // Ids that no 32-bit integer holds are refused as well, never converted.
  EXPECT_EQ(files("new", R"([{"url":"http://h/a","size":1,"fileId":1e30}])"), -104);
  EXPECT_EQ(folder("new", R"([{"patchUrl":"http://h/p","path":"a","folderId":1e30,"patchSize":1}])"), -115);
  // Nothing was counted into the tasks.
  EXPECT_EQ(SDK_FN(sdk_, QZDLSDKGetTaskState)(file_task), 113);
  EXPECT_EQ(SDK_FN(sdk_, QZDLSDKGetTaskState)(folder_task), 113);
}

}  // namespace
}  // namespace qzdl_test
