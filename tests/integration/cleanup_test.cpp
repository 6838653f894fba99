// The cleanup of useless files as a host drives it: the request's checks and codes, and the removal
// that runs later on the run loop.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "sdk_library.h"

namespace qzdl_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The tests build a small folder tree, send a cleanup request for it and compare the returned code
// and the files that are left. A request is checked at once, but the removal runs later on the run
// loop, so a test calls Cleanup() first, then WaitForEarlierJobs(), and looks at the disk last.
// That wait works by queueing one more cleanup and watching its marker file vanish, which needs a
// started library.
void Touch(const fs::path& file) { std::ofstream(file) << "data"; }

class CleanupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sdk_.loaded()) << sdk_.load_error();
    root_ = sdk_.MakeFolder("install");
  }

  // Kept out of SetUp() because one test sends its request before the library is started. A return
  // of 0 only means that the start was accepted; the state must reach 100 before the run loop can
  // be relied on.
  void InitSdk() {
    std::string init = json{{"downloadPath", sdk_.MakeFolder("downloads").string()}}.dump();
    ASSERT_EQ(SDK_FN(sdk_, QZDLSDKInit)(init.c_str()), 0);
    ASSERT_EQ(sdk_.WaitForState(100), 100);
  }

  // Gives the code of the checks alone: 0 means the request was accepted, not that anything has
  // been removed yet.
  int Cleanup(const fs::path& root, const std::string& keep_list) {
    return SDK_FN(sdk_, QZDLSDKClearUselessFiles)(root.c_str(), keep_list.c_str());
  }

  // Posts a cleanup of a folder of its own and waits until it has run: every job posted before it has
  // run too, since the run loop keeps the order of posting.
  void WaitForEarlierJobs() {
    fs::path sentinel = sdk_.MakeFolder("sentinel_root") / ("s" + std::to_string(sentinels_++));
    fs::create_directories(sentinel);
    Touch(sentinel / "marker");
    // The path is relative to the root passed below, and an empty files array keeps nothing, so
    // the marker has to go when the job runs.
    json list = json::array({{{"path", sentinel.filename().string()}, {"files", json::array()}}});
    ASSERT_EQ(Cleanup(sentinel.parent_path(), list.dump()), 0);
    // At least 1 ms per turn gives the job 10 s or more before the check below fails.
    for (int n = 0; n < 10000 && fs::exists(sentinel / "marker"); ++n) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_FALSE(fs::exists(sentinel / "marker")) << "the cleanup job did not run";
  }

  SdkLibrary sdk_;
  fs::path root_;
  int sentinels_ = 0;
};

TEST_F(CleanupTest, RemovesEverythingTheListDoesNotKeepInEachListedFolder) {
  InitSdk();
  fs::create_directories(root_ / "bin" / "full");
  fs::create_directories(root_ / "bin" / "empty");
  fs::create_directories(root_ / "data");
  Touch(root_ / "bin" / "keep.exe");
  Touch(root_ / "bin" / "old.dll");
  Touch(root_ / "bin" / "full" / "inner.txt");
  // The target is a kept file, but the link's own name is not in the list, so the link must go
  // while keep.exe stays.
  fs::create_symlink(root_ / "bin" / "keep.exe", root_ / "bin" / "link");
  // A link to a folder with content elsewhere: the link goes, what it points to is not walked.
  const fs::path outside = sdk_.MakeFolder("outside_of_root");
  Touch(outside / "inner.txt");
  fs::create_directory_symlink(outside, root_ / "bin" / "folder_link");
  Touch(root_ / "data" / "a.pak");
  Touch(root_ / "data" / "b.pak");
  Touch(root_ / "untouched.txt");
  // One folder is given relative to the root and the other as an absolute path; both forms have to
  // be accepted in the same request.
  json list = json::array({
      {{"path", "bin"}, {"files", {"keep.exe"}}},
      {{"path", (root_ / "data").string()}, {"files", {"./b.pak"}}},
  });
  ASSERT_EQ(Cleanup(root_, list.dump()), 0);
  WaitForEarlierJobs();
  EXPECT_TRUE(fs::exists(root_ / "bin" / "keep.exe"));
  EXPECT_FALSE(fs::exists(root_ / "bin" / "old.dll"));
  // is_symlink looks at the link itself, so a link left behind would be noticed even if its target
  // had been deleted.
  EXPECT_FALSE(fs::is_symlink(root_ / "bin" / "link"));
  EXPECT_FALSE(fs::is_symlink(root_ / "bin" / "folder_link"));
  EXPECT_TRUE(fs::exists(outside / "inner.txt"));
  EXPECT_FALSE(fs::exists(root_ / "bin" / "empty"));
  // A sub-folder with content is not removed, and the walk does not descend into it.
  EXPECT_TRUE(fs::exists(root_ / "bin" / "full" / "inner.txt"));
  EXPECT_FALSE(fs::exists(root_ / "data" / "a.pak"));
  EXPECT_TRUE(fs::exists(root_ / "data" / "b.pak")) << "a kept file written with ./ is still kept";
  // This file lies directly in the root, which is not one of the listed folders: the root only
  // bounds the request and is not cleaned itself.
  EXPECT_TRUE(fs::exists(root_ / "untouched.txt"));
  std::string log = ReadFile(sdk_.log_file());
  // The walk tries to remove the non-empty folder, fails and logs it. The host is not told, since
  // its request was answered with 0 before the walk ran.
  EXPECT_NE(log.find("Remove file full failed with "), std::string::npos) << log;
  EXPECT_NE(log.find("Start traverse folder"), std::string::npos);
  EXPECT_NE(log.find("Finish traverse folder"), std::string::npos);
}

TEST_F(CleanupTest, RefusedRequestsGiveTheirCodesAndRemoveNothing) {
  InitSdk();
  fs::create_directories(root_ / "bin");
  Touch(root_ / "bin" / "old.dll");
  Touch(root_ / "file.txt");
  const fs::path downloads = sdk_.folder() / "downloads";
  const std::string folder_ok = json::array({{{"path", "bin"}, {"files", json::array()}}}).dump();
  struct Case {
    const char* what;
    fs::path root;
    std::string list;
    int code;
  };
  // The root is judged before the list: the download root holds no "bin", so folder_ok is wrong
  // there too, yet the row expects -112 and not -116. In the last row the first folder is valid
  // and the second is not, so a request must be refused as a whole.
  const std::vector<Case> cases = {
      {"missing root", root_ / "missing", folder_ok, -112},
      {"root is a file", root_ / "file.txt", folder_ok, -112},
      {"root of the file system", "/", folder_ok, -112},
      {"the download root", downloads, folder_ok, -112},
      {"inside the download root", sdk_.MakeFolder("downloads/inner"), folder_ok, -112},
      {"empty list", root_, "", -116},
      {"not json", root_, "[{", -116},
      {"not an array", root_, R"({"path":"bin","files":[]})", -116},
      {"element not an object", root_, R"(["bin"])", -116},
      {"no path", root_, R"([{"files":[]}])", -116},
      {"empty path", root_, R"([{"path":"","files":[]}])", -116},
      {"path not a string", root_, R"([{"path":3,"files":[]}])", -116},
      {"folder twice", root_, R"([{"path":"bin","files":[]},{"path":"bin","files":[]}])", -116},
      {"folder missing", root_, R"([{"path":"nothing","files":[]}])", -116},
      {"folder is a file", root_, R"([{"path":"file.txt","files":[]}])", -116},
      {"no files", root_, R"([{"path":"bin"}])", -116},
      {"files not an array", root_, R"([{"path":"bin","files":"old.dll"}])", -116},
      {"file entry not a string", root_, R"([{"path":"bin","files":[1]}])", -116},
      {"listed file missing", root_, R"([{"path":"bin","files":["gone.dll"]}])", -116},
      {"listed file is a folder", root_, R"([{"path":".","files":["bin"]}])", -116},
      {"second folder refused", root_, R"([{"path":"bin","files":[]},{"path":"nothing","files":[]}])", -116},
  };
  for (const Case& c : cases) EXPECT_EQ(Cleanup(c.root, c.list), c.code) << c.what;
  EXPECT_EQ(Cleanup("", folder_ok), -112);
  // A job posted by mistake for a refused request would run before this returns; without the wait
  // the file could still be there merely because the job was late.
  WaitForEarlierJobs();
  EXPECT_TRUE(fs::exists(root_ / "bin" / "old.dll"));
  std::string log = ReadFile(sdk_.log_file());
  for (const char* line : {"Root path empty.", "Can not set disk name as root path.", "Files list empty",
                           "Json failed with ", "Folder path is not a directory or access failed. path=",
                           "File path is a directory or access failed. path=",
                           "Root path is not a directory or access failed. path="}) {
    EXPECT_NE(log.find(line), std::string::npos) << line;
  }
}

TEST_F(CleanupTest, EmptyListIsAcceptedAndRemovesNothing) {
  InitSdk();
  Touch(root_ / "a.txt");
  // An empty array is a valid list with nothing to do, unlike the empty string, which is refused
  // with -116.
  EXPECT_EQ(Cleanup(root_, "[]"), 0);
  WaitForEarlierJobs();
  EXPECT_TRUE(fs::exists(root_ / "a.txt"));
}

TEST_F(CleanupTest, RequestBeforeInitIsAcceptedButNeverRuns) {
  fs::create_directories(root_ / "bin");
  Touch(root_ / "bin" / "old.dll");
  EXPECT_EQ(Cleanup(root_, json::array({{{"path", "bin"}, {"files", json::array()}}}).dump()), 0);
  InitSdk();
  // The sentinel's cleanup runs after the start, so the early request has had its chance by then.
  // The surviving file shows that it was not held back and run once the library was ready.
  WaitForEarlierJobs();
  EXPECT_TRUE(fs::exists(root_ / "bin" / "old.dll"));
}

}  // namespace
}  // namespace qzdl_test
