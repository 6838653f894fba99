// Download size estimates of requests for which no task exists: the sums of the host's lists.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "sdk_library.h"

namespace qzdl_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

struct SizeCase {
  const char* what;
  std::string list;
  int64_t expected;
};

class EstimatesTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(sdk_.loaded()) << sdk_.load_error(); }

  void InitSdk() {
    std::string init = json{{"downloadPath", sdk_.MakeFolder("downloads").string()}}.dump();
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

}  // namespace
}  // namespace qzdl_test
