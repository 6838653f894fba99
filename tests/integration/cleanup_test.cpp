// The cleanup of useless files as a host drives it: the request's checks and codes, and the removal
// that runs later on the run loop.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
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

// The temporary stream is closed at the end of the statement, so the file is complete on disk when
// this returns. The parent folder must already exist: a failed open raises no error here, and no
// file would be made.
void Touch(const fs::path& file) { std::ofstream(file) << "data"; }

// Loading the library and initialising it are separate steps: SetUp does the first, and each test
// calls InitSdk itself, because one of them has to send a request before initialisation.
// GoogleTest builds a new fixture object for each test, so the library, the root and the sentinel
// counter start fresh.
class CleanupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sdk_.loaded()) << sdk_.load_error();
    root_ = sdk_.MakeFolder("install");
  }

  void InitSdk(int task_size = 1) { InitSdk(sdk_, task_size); }

  // The download path comes from the fixture's sdk_ even when another library object is passed in.
  // That lets the restart test initialise a second one on the same download folder, where it finds
  // the tasks of the first.
  void InitSdk(const SdkLibrary& sdk, int task_size) {
    std::string init =
        json{{"downloadPath", sdk_.MakeFolder("downloads").string()}, {"taskSize", task_size}}.dump();
    ASSERT_EQ(SDK_FN(sdk, QZDLSDKInit)(init.c_str()), 0);
    ASSERT_EQ(sdk.WaitForState(100), 100);
  }

  // The result is the code of the request alone. After a 0 the files may still be there, so a test
  // calls WaitForEarlierJobs before it looks at the disk.
  int Cleanup(const fs::path& root, const std::string& keep_list) {
    return SDK_FN(sdk_, QZDLSDKClearUselessFiles)(root.c_str(), keep_list.c_str());
  }

  // Posts a cleanup of a folder of its own and waits until it has run: every job posted before it has
  // run too, since the run loop keeps the order of posting.
  void WaitForEarlierJobs() {
    // The counter gives each wait a new folder (s0, s1, ...) under a root apart from root_, so a
    // wait touches nothing that the test is about to check.
    fs::path sentinel = sdk_.MakeFolder("sentinel_root") / ("s" + std::to_string(sentinels_++));
    fs::create_directories(sentinel);
    Touch(sentinel / "marker");
    // The empty files array keeps nothing, so the marker must go. Of the nested braces, the outer
    // pair is the array's element list, the next is one object, and the inner ones are its
    // members.
    json list = json::array({{{"path", sentinel.filename().string()}, {"files", json::array()}}});
    ASSERT_EQ(Cleanup(sentinel.parent_path(), list.dump()), 0);
    // The request gives no signal when its job ends, so the marker is polled: 10000 rounds of at
    // least 1 ms, which is ten seconds or more before the wait gives up.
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
  // The link points to a kept file but its own name is not in the list. What counts is the name of
  // the entry, so the link must go while keep.exe stays.
  fs::create_symlink(root_ / "bin" / "keep.exe", root_ / "bin" / "link");
  // A link to a folder with content elsewhere: the link goes, what it points to is not walked.
  const fs::path outside = sdk_.MakeFolder("outside_of_root");
  Touch(outside / "inner.txt");
  fs::create_directory_symlink(outside, root_ / "bin" / "folder_link");
  Touch(root_ / "data" / "a.pak");
  Touch(root_ / "data" / "b.pak");
  Touch(root_ / "untouched.txt");
  json list = json::array({
      {{"path", "bin"}, {"files", {"keep.exe"}}},
      {{"path", "data"}, {"files", {"./b.pak"}}},
  });
  ASSERT_EQ(Cleanup(root_, list.dump()), 0);
  WaitForEarlierJobs();
  EXPECT_TRUE(fs::exists(root_ / "bin" / "keep.exe"));
  EXPECT_FALSE(fs::exists(root_ / "bin" / "old.dll"));
  // is_symlink looks at the link itself. exists would follow it, and would also give false for a
  // link left behind whose target had been removed.
  EXPECT_FALSE(fs::is_symlink(root_ / "bin" / "link"));
  EXPECT_FALSE(fs::is_symlink(root_ / "bin" / "folder_link"));
  EXPECT_TRUE(fs::exists(outside / "inner.txt"));
  EXPECT_FALSE(fs::exists(root_ / "bin" / "empty"));
  // A sub-folder with content is not removed, and the walk does not descend into it.
  EXPECT_TRUE(fs::exists(root_ / "bin" / "full" / "inner.txt"));
  EXPECT_FALSE(fs::exists(root_ / "data" / "a.pak"));
  EXPECT_TRUE(fs::exists(root_ / "data" / "b.pak")) << "a kept file written with ./ is still kept";
  EXPECT_TRUE(fs::exists(root_ / "untouched.txt"));
  // The folder full cannot be removed because it has content. That failure is logged and does not
  // end the job: the data folder, listed after bin, is still cleaned.
  std::string log = ReadFile(sdk_.log_file());
  EXPECT_NE(log.find("Remove file full failed with "), std::string::npos) << log;
  EXPECT_NE(log.find("Start traverse folder"), std::string::npos);
  EXPECT_NE(log.find("Finish traverse folder"), std::string::npos);
}

// Two codes cover the refusals: -112 when the root is not acceptable and -116 when the list is
// not. The rows for a bad root carry a valid list, and the rows for a bad list carry a valid root,
// so each row has one reason to be refused.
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
  // EXPECT lets the remaining rows run after a mismatch, and the row's text tells which one it
  // was.
  for (const Case& c : cases) EXPECT_EQ(Cleanup(c.root, c.list), c.code) << c.what;
  EXPECT_EQ(Cleanup("", folder_ok), -112);
  // The sentinel job is posted after all the refused requests, so once it has run, a job wrongly
  // posted by one of them would have run too. The row "second folder refused" matters here: its
  // first folder, bin, is valid and would lose old.dll if folders were handled one by one before
  // the whole list was checked.
  WaitForEarlierJobs();
  EXPECT_TRUE(fs::exists(root_ / "bin" / "old.dll"));
  std::string log = ReadFile(sdk_.log_file());
  // Many refusals share a code, so the log text is what tells the checks apart. The whole log is
  // searched, so the order of the rows does not matter.
  for (const char* line : {"Root path empty.", "Can not set disk name as root path.", "Files list empty",
                           "Json failed with ", "Folder path is not a directory or access failed. path=",
                           "File path is a directory or access failed. path=",
                           "Root path is not a directory or access failed. path="}) {
    EXPECT_NE(log.find(line), std::string::npos) << line;
  }
}

// An empty array is a valid list that names no folder, unlike the empty string, which is refused
// with -116. The root itself is not cleaned unless it is listed.
TEST_F(CleanupTest, EmptyListIsAcceptedAndRemovesNothing) {
  InitSdk();
  Touch(root_ / "a.txt");
  EXPECT_EQ(Cleanup(root_, "[]"), 0);
  WaitForEarlierJobs();
  EXPECT_TRUE(fs::exists(root_ / "a.txt"));
}

TEST_F(CleanupTest, RequestBeforeInitIsAcceptedButNeverRuns) {
  fs::create_directories(root_ / "bin");
  Touch(root_ / "bin" / "old.dll");
  EXPECT_EQ(Cleanup(root_, json::array({{{"path", "bin"}, {"files", json::array()}}}).dump()), 0);
  InitSdk();
  // The sentinel shows that the run loop works after initialisation. The earlier request would
  // have come first, so old.dll still being there means that it was dropped and is not just
  // waiting.
  WaitForEarlierJobs();
  EXPECT_TRUE(fs::exists(root_ / "bin" / "old.dll"));
}

// A folder's "path" may also be absolute: one inside the root is emptied like its relative form.
TEST_F(CleanupTest, AnAbsoluteFolderInsideTheRootIsCleaned) {
  InitSdk();
  const std::vector<std::pair<const char*, fs::path>> cases = {
      {"absolute", root_ / "c"},
      {"absolute with a slash", root_ / "c/"},
      {"absolute with dots", root_ / "c/../c/."},
  };
  // Each round makes the files again, since the round before removed junk.dll and empty.
  // beside.txt shows that the root around the folder is left alone.
  for (const auto& [what, folder] : cases) {
    SCOPED_TRACE(what);
    fs::create_directories(root_ / "c" / "empty");
    Touch(root_ / "c" / "keep.dll");
    Touch(root_ / "c" / "junk.dll");
    Touch(root_ / "beside.txt");
    const json list = json::array({{{"path", folder.string()}, {"files", {"keep.dll"}}}});
    ASSERT_EQ(Cleanup(root_, list.dump()), 0);
    WaitForEarlierJobs();
    EXPECT_TRUE(fs::exists(root_ / "c" / "keep.dll"));
    EXPECT_FALSE(fs::exists(root_ / "c" / "junk.dll"));
    EXPECT_FALSE(fs::exists(root_ / "c" / "empty"));
    EXPECT_TRUE(fs::exists(root_ / "beside.txt"));
  }
}

// Every regular file below a folder with its size; none when the folder is gone.
std::map<fs::path, uintmax_t> FilesBelow(const fs::path& folder) {
  // The map is ordered by path, so two snapshots can be compared with == whatever order the walk
  // took. Sizes are compared, not contents.
  std::map<fs::path, uintmax_t> files;
  std::error_code ec;
  // With the error code overloads a missing folder sets ec instead of throwing, so the loop does
  // not start and the result is empty. An error during the walk ends it with the files found so
  // far.
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file()) files.emplace(it->path(), it->file_size());
  }
  return files;
}

TEST_F(CleanupTest, ListedFoldersStayInsideTheRootOutsideTheDownloadFolderAndAreListedOnce) {
  constexpr int WAIT_MS = 15000;
  constexpr int64_t PARTIAL = 400;
  QZDL::test::TestHttpServer server;
  QZDL::test::Fault stall;
  // The stall of 60 s outlasts the 15 s waits, so the download is still held at 400 of its 1000
  // bytes when it is paused.
  stall.stall_ms = 60000;
  stall.stall_after_bytes = PARTIAL;
  server.AddFile("/paused.bin", QZDL::test::MakeContent(1000, 3), stall);
  server.AddFile("/done.bin", QZDL::test::MakeContent(100, 4));
  InitSdk(2);
  // A paused task with a partial download, and a finished one on top, which allows a cleanup.
  const fs::path top = sdk_.folder();
  const fs::path downloads = top / "downloads";
  const std::string paused_list = road::FileListJson({{server.Url("/paused.bin"), 1000, 1, "paused.bin"}});
  const int64_t paused = SDK_FN(sdk_, QZDLSDKDownload)("paused", paused_list.c_str(),
                                                       sdk_.MakeFolder("paused_out").c_str(), false);
  ASSERT_GT(paused, 0);
  // Pausing before all 400 bytes have arrived would leave a partial download of unknown size, or
  // none.
  ASSERT_TRUE(
      road::WaitUntil([&] { return SDK_FN(sdk_, QZDLSDKGetDownloadedSize)(paused) == PARTIAL; }, WAIT_MS));
  ASSERT_EQ(SDK_FN(sdk_, QZDLSDKPause)(paused), 0);
  ASSERT_EQ(road::PollTaskState(sdk_, paused, {113}, WAIT_MS).last, 113);
  const std::string done_list = road::FileListJson({{server.Url("/done.bin"), 100, 2, "done.bin"}});
  const int64_t done =
      SDK_FN(sdk_, QZDLSDKDownload)("done", done_list.c_str(), sdk_.MakeFolder("done_out").c_str(), false);
  ASSERT_EQ(road::PollTaskState(sdk_, done, {105}, WAIT_MS).last, 105);
  const fs::path paused_folder = downloads / "paused_file";
  ASSERT_TRUE(fs::is_directory(paused_folder));
  // What the library keeps there: the store (which it may rewrite meanwhile, through a temporary file)
  // and the task folders.
  std::vector<fs::path> library_entries = {downloads / "download_sdk_config"};
  ASSERT_TRUE(fs::is_regular_file(library_entries.front()));
  for (const auto& entry : fs::directory_iterator(downloads)) {
    if (entry.is_directory()) library_entries.push_back(entry.path());
  }
  const std::map<fs::path, uintmax_t> partial = FilesBelow(paused_folder);
  // FilesBelow gives an empty map for a missing folder, so without this check the later
  // comparisons could pass with nothing to protect.
  ASSERT_FALSE(partial.empty());

  // b with a kept file and another, a link to b, a folder beside the root, a link to the download folder.
  fs::create_directories(root_ / "b");
  Touch(root_ / "b" / "keep2");
  Touch(root_ / "b" / "junk2");
  fs::create_directory_symlink(root_ / "b", root_ / "link_b");
  const fs::path outside = sdk_.MakeFolder("outside");
  Touch(outside / "o1");
  fs::create_directory_symlink(downloads, root_ / "downloads_link");
  const json keep_b = {{"path", "b"}, {"files", {"keep2"}}};
  // junk2 can be found through every spelling of b, so a missing file cannot be the reason for the
  // refusal. If such a pair were accepted, the first entry would remove junk2 and the second
  // keep2.
  auto twice = [&](const char* other) {
    return json::array({keep_b, {{"path", other}, {"files", {"junk2"}}}}).dump();
  };
  auto emptied = [](const std::string& path) {
    return json::array({{{"path", path}, {"files", json::array()}}}).dump();
  };
  struct Case {
    const char* what;
    fs::path root;
    std::string list;
  };
  // Paths that leave the root are refused even when they return: b/../../install/b goes up from b
  // to the root, then above it, and back down to b. The rows with top as root use a folder that
  // contains the downloads, so there the listed folder is at fault and the code is -116, not -112.
  const std::vector<Case> cases = {
      {"b and ./b", root_, twice("./b")},
      {"b and b/", root_, twice("b/")},
      {"b and a link to b", root_, twice("link_b")},
      {"b and b/../b", root_, twice("b/../b")},
      {"b and its absolute path", root_, twice((root_ / "b").c_str())},
      {"an absolute folder", root_, emptied(outside.string())},
      {"an absolute folder that climbs out of the root", root_,
       emptied((root_ / "b/../../outside").string())},
      {"a folder beside the root", root_, emptied("../outside")},
      {"a folder that climbs out and back in", root_, emptied("b/../../install/b")},
      {"the download folder itself", top, emptied("downloads")},
      {"the download folder by its absolute path", top, emptied(downloads.string())},
      {"a folder inside the download folder", top, emptied("downloads/paused_file")},
      {"a folder inside the download folder by its absolute path", top,
       emptied((downloads / "paused_file").string())},
      {"a link to the download folder", root_, emptied("downloads_link")},
      {"a folder inside it through the link", root_, emptied("downloads_link/paused_file")},
  };
  for (const Case& c : cases) EXPECT_EQ(Cleanup(c.root, c.list), -116) << c.what;
  WaitForEarlierJobs();
  EXPECT_TRUE(fs::exists(root_ / "b" / "keep2"));
  EXPECT_TRUE(fs::exists(root_ / "b" / "junk2"));
  EXPECT_TRUE(fs::exists(outside / "o1"));
  for (const fs::path& entry : library_entries) EXPECT_TRUE(fs::exists(entry)) << entry;
  EXPECT_EQ(FilesBelow(paused_folder), partial);
  // The same folder listed once still removes what it does not keep.
  EXPECT_EQ(Cleanup(root_, json::array({keep_b}).dump()), 0);
  // The same entry for b is accepted when it stands alone, which shows that the repetition caused
  // the refusals above.
  WaitForEarlierJobs();
  EXPECT_TRUE(fs::exists(root_ / "b" / "keep2"));
  EXPECT_FALSE(fs::exists(root_ / "b" / "junk2"));

  // A restart finds the paused task with its partial download.
  sdk_.Unload();
  SdkLibrary again;
  ASSERT_TRUE(again.loaded()) << again.load_error();
  InitSdk(again, 2);
  // The task id from the first library is still valid in the second, and the state is again 113,
  // as it was after the pause.
  EXPECT_EQ(SDK_FN(again, QZDLSDKGetTaskState)(paused), 113);
  EXPECT_EQ(FilesBelow(paused_folder), partial);
}

}  // namespace
}  // namespace qzdl_test
