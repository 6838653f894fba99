// Patch tasks as a host drives them, against nginx: single files fetched as patches (made here with
// bsdiff and xdelta3, or HDiffPatch patches from the shared vectors) and applied to the installed files,
// the fall back to the whole file, folders patched in place from one folder patch each, and new lists
// merged into a paused task.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "http/nginx_server.h"
#include "patch_tools.h"
#include "road_support.h"
#include "sdk_library.h"
#include "zip_writer.h"

namespace qzdl_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// These are values the task state call reports. 205 and 306 come back the same way as the ordinary
// stages, so a test can wait for a failure just as it waits for 105.
constexpr int DOWNLOADING = 112;
constexpr int UNPACKING = 104;
constexpr int DECOMPRESSED = 105;
constexpr int PAUSED = 113;
constexpr int FOLDER_PATCH_FAILED = 306;
constexpr int INVALID_URL_OR_STATUS = 205;

// Every file and folder of expected is in actual with the same bytes.
void ExpectTreeContains(const fs::path& actual, const fs::path& expected) {
  // The check runs one way: only expected is walked, so something extra in actual goes unnoticed,
  // such as an old file the new version no longer has. EXPECT rather than ASSERT lets one run name
  // each entry that differs.
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(expected)) {
    const fs::path relative = fs::relative(entry.path(), expected);
    if (entry.is_directory()) {
      EXPECT_TRUE(fs::is_directory(actual / relative)) << relative;
    } else {
      // The contents are compared inside EXPECT_TRUE, so that a failure prints the relative name
      // and not two binary strings.
      EXPECT_TRUE(ReadFile(actual / relative) == ReadFile(entry.path())) << relative << " differs";
    }
  }
}

// Fixture for patch tasks. A test fills www_ and installed_, calls StartServer, then InitSdk, and
// only then asks for a task. The server has to come before the list, because the list's URLs are
// taken from nginx_.
class RoadPatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sdk_.loaded()) << sdk_.load_error();
    www_ = sdk_.MakeFolder("www");
    root_ = sdk_.MakeFolder("downloads");
    installed_ = sdk_.MakeFolder("installed");
    // Only named here, not created: the destination does not exist yet when the first task is
    // made.
    out_ = sdk_.folder() / "out";
  }

  // nginx_ is null until this has run, and PatchEntry, Requests and FolderList all dereference it.
  void StartServer() { nginx_ = std::make_unique<QZDL::test::NginxServer>(sdk_.MakeFolder("nginx"), www_); }

  // Waits for state 100 before returning, so that no task is requested from a library still
  // starting up. A failed ASSERT here leaves only this helper; the test body goes on.
  void InitSdk() {
    const std::string init = json{{"downloadPath", root_.string()}}.dump();
    ASSERT_EQ(SDK_FN(sdk_, QZDLSDKInit)(init.c_str()), 0);
    ASSERT_EQ(sdk_.WaitForState(100), 100);
  }

  // Returns the task id, which the tests require to be above 0. The list names its base files
  // relative to installed_, and the new versions go under out_. The dumped text is held in a local
  // so that its c_str() stays valid through the call.
  int64_t DownloadWithPatch(const std::string& version, const json& list) {
    const std::string text = list.dump();
    return SDK_FN(sdk_, QZDLSDKDownloadWithPatch)(version.c_str(), text.c_str(), out_.c_str(), false, true,
                                                  installed_.c_str());
  }

  // A list entry of a file whose new version lies under /full and whose patch (when given) under /patch.
  json PatchEntry(const std::string& name, size_t size, int id, const std::string& patch_url) const {
    // The size is that of the whole new file, not of the patch. path and baseFile are the same
    // relative name, resolved against different folders: "dir/b.bin" is read from
    // installed_/dir/b.bin and written to out_/dir/b.bin.
    json entry = {{"url", nginx_->Url("/full/" + name)},
                  {"size", size},
                  {"fileId", id},
                  {"path", name},
                  {"baseFile", name}};
    if (!patch_url.empty()) entry["patchUrl"] = patch_url;
    return entry;
  }

  // Counts the logged requests whose URI is exactly this one, whatever their status, so a retry or
  // a refused request counts too. The log covers the server's whole run; a test with several tasks
  // has to subtract an earlier count.
  int Requests(const std::string& uri) const {
    int count = 0;
    for (const QZDL::test::AccessRecord& r : nginx_->AccessLog()) count += r.uri == uri ? 1 : 0;
    return count;
  }

  std::vector<std::string> EventNames() const {
    std::vector<std::string> names;
    for (const auto& [name, properties] : sdk_.Events()) names.push_back(name);
    return names;
  }

  // Looks at the events of sdk_ since it was loaded, in their order. A second library instance in
  // the same test has its own list, which this does not see.
  std::vector<json> EventsNamed(const std::string& wanted) const {
    std::vector<json> found;
    for (const auto& [name, properties] : sdk_.Events())
      if (name == wanted) found.push_back(properties);
    return found;
  }

  json Info(int64_t id) const { return json::parse(road::TaskInfo(sdk_, id), nullptr, false); }

  SdkLibrary sdk_;
  fs::path www_;
  fs::path root_;
  fs::path installed_;
  fs::path out_;
  // Declared after sdk_ and therefore destroyed before it, while the object that made the server's
  // folders still exists.
  std::unique_ptr<QZDL::test::NginxServer> nginx_;
};

// Each file is offered both whole and as a patch, and the access log shows which one was taken.
// c.bin has a patch on the server but no installed base, so it alone must come whole.
TEST_F(RoadPatchTest, FilesWithAPatchAndAnInstalledBaseAreFetchedAsPatchesAndApplied) {
  struct Source {
    std::string name;
    std::string tool;  // "bsdiff", "xdelta3", "vector" (an HDiffPatch patch from the vectors)
    bool installed;
    std::string old_bytes, new_bytes;
  };
  std::vector<Source> sources = {
      {"a.bin", "bsdiff", true, QZDL::test::RandomBytes(300000, 1), ""},
      {"dir/b.bin", "xdelta3", true, QZDL::test::RandomBytes(200000, 2), ""},
      {"c.bin", "bsdiff", false, QZDL::test::RandomBytes(50000, 3), ""},
  };
  // Has to run before the vector file is added: that one's patch is ready made and yields only the
  // new.bin stored beside it, so its new bytes must not be replaced by an edited copy.
  for (Source& s : sources) s.new_bytes = QZDL::test::EditedCopy(s.old_bytes, 7);
  if (QZDL::test::HavePatchVectors()) {
    sources.push_back({"mid_edit.txt", "vector", true,
                       ReadFile(QZDL::test::PatchVectorsDir() / "single/mid_edit/old.bin"),
                       ReadFile(QZDL::test::PatchVectorsDir() / "single/mid_edit/new.bin")});
  } else {
    std::cout << "patch vectors not found at " << QZDL::test::PatchVectorsDir()
              << ": the HDiffPatch file is left out" << std::endl;
  }
  StartServer();
  json list = json::array();
  int id = 1;
  const fs::path scratch = sdk_.MakeFolder("scratch");
  for (const Source& s : sources) {
    road::WriteFile(www_ / "full" / s.name, s.new_bytes);
    road::WriteFile(scratch / "old", s.old_bytes);
    road::WriteFile(scratch / "new", s.new_bytes);
    const fs::path patch = www_ / "patch" / (s.name + ".diff");
    // A name may hold a folder: "dir/b.bin" gives patch/dir/b.bin.diff, whose parent must exist
    // before the patch is written.
    fs::create_directories(patch.parent_path());
    if (s.tool == "vector") {
      fs::copy_file(QZDL::test::PatchVectorsDir() / "single/mid_edit/hdiff13_zlib.diff", patch);
    } else {
      const auto tool = s.tool == "bsdiff" ? QZDL::test::PatchTool::kBsdiff : QZDL::test::PatchTool::kXdelta3;
      ASSERT_TRUE(QZDL::test::MakeToolPatch(tool, scratch / "old", scratch / "new", patch))
          << s.tool << " " << s.name;
    }
    if (s.installed) road::WriteFile(installed_ / s.name, s.old_bytes);
    // The patch URL is given for c.bin as well, so passing over the patch is the library's own
    // decision and not an effect of the list.
    list.push_back(PatchEntry(s.name, s.new_bytes.size(), id++, nginx_->Url("/patch/" + s.name + ".diff")));
  }
  InitSdk();

  const int64_t task = DownloadWithPatch("patch-files", list);
  ASSERT_GT(task, 0);
  const road::StateTrace trace = road::PollTaskState(sdk_, task, {DECOMPRESSED}, 60000);
  ASSERT_EQ(trace.last, DECOMPRESSED) << road::Describe(trace.seen) << " " << road::TaskInfo(sdk_, task);
  EXPECT_TRUE(road::FollowsOrder(trace.seen, {107, DOWNLOADING, UNPACKING, DECOMPRESSED}))
      << road::Describe(trace.seen);

  for (const Source& s : sources) {
    SCOPED_TRACE(s.name);
    EXPECT_TRUE(ReadFile(out_ / s.name) == s.new_bytes) << "differs from the new version";
    if (s.installed) {
      EXPECT_EQ(Requests("/patch/" + s.name + ".diff"), 1) << "the patch is fetched once";
      EXPECT_EQ(Requests("/full/" + s.name), 0) << "no whole file for a patched one";
    } else {
      EXPECT_EQ(Requests("/patch/" + s.name + ".diff"), 0) << "a missing base takes the whole file";
      EXPECT_EQ(Requests("/full/" + s.name), 1);
    }
    // The installed base is read, never written.
    if (s.installed) {
      EXPECT_TRUE(ReadFile(installed_ / s.name) == s.old_bytes);
    }
  }
  EXPECT_TRUE(EventsNamed("patch_fail").empty());
  const std::vector<json> leaves = EventsNamed("leave_download");
  // One event for the whole task, not one per file. The size is asserted first because the next
  // lines index element 0.
  ASSERT_EQ(leaves.size(), 1u);
  EXPECT_EQ(leaves[0]["state"], DOWNLOADING);
  EXPECT_EQ(leaves[0]["patch_mode"], 1);
  EXPECT_EQ(SDK_FN(sdk_, QZDLSDKGetDecompressedProgress)(task), 10000);
  EXPECT_EQ(SDK_FN(sdk_, QZDLSDKFinish)(task), 0);
}

// Two ways for a patch to be of no use: it arrives but cannot be applied, or its server cannot be
// reached. Both must end with the whole file in place; only the first may report patch_fail.
TEST_F(RoadPatchTest, APatchThatCannotBeAppliedOrFetchedFallsBackToTheWholeFile) {
  const std::string old_bytes = QZDL::test::RandomBytes(120000, 11);
  const std::string new_bytes = QZDL::test::EditedCopy(old_bytes, 12);
  road::WriteFile(www_ / "full" / "f.bin", new_bytes);
  road::WriteFile(www_ / "patch" / "corrupt.diff", QZDL::test::RandomBytes(3000, 13));
  road::WriteFile(installed_ / "f.bin", old_bytes);
  StartServer();
  InitSdk();
  struct Case {
    std::string what;
    std::string patch_url;
    bool patch_fail_event;  // the patch was fetched and failed to apply
  };
  // Nothing listens on port 1 of the loopback: each attempt fails at once and is retried.
  const std::vector<Case> cases = {
      {"corrupt patch", nginx_->Url("/patch/corrupt.diff"), true},
      {"patch server unreachable", "http://127.0.0.1:1/patch/f.diff", false},
  };
  int run = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The second case writes the same f.bin. Without this, the copy left by the first would
    // satisfy the content check even if the second task wrote nothing.
    fs::remove_all(out_);
    // Events and requests add up over both cases, since they share one library and one server.
    // These counts mark where this case begins: for the second, the whole file's count goes from 1
    // to 2, a difference of 1.
    const size_t events_before = sdk_.Events().size();
    const int requests_before = Requests("/full/f.bin");
    const int64_t task =
        DownloadWithPatch("fallback-" + std::to_string(run++),
                          json::array({PatchEntry("f.bin", new_bytes.size(), 4, c.patch_url)}));
    ASSERT_GT(task, 0);
    const road::StateTrace trace = road::PollTaskState(sdk_, task, {DECOMPRESSED}, 60000);
    ASSERT_EQ(trace.last, DECOMPRESSED) << road::Describe(trace.seen) << " " << road::TaskInfo(sdk_, task);
    // The whole file is fetched inside the download stage: nothing but 112 before the move.
    EXPECT_TRUE(road::FollowsOrder(trace.seen, {107, DOWNLOADING, UNPACKING, DECOMPRESSED}))
        << road::Describe(trace.seen);
    EXPECT_TRUE(ReadFile(out_ / "f.bin") == new_bytes);
    EXPECT_EQ(Requests("/full/f.bin") - requests_before, 1);
    EXPECT_TRUE(ReadFile(installed_ / "f.bin") == old_bytes);

    std::vector<std::string> names;
    std::vector<json> properties;
    const auto events = sdk_.Events();
    for (size_t i = events_before; i < events.size(); ++i) {
      names.push_back(events[i].first);
      properties.push_back(events[i].second);
    }
    // names.size() stands for "not found", and the loop keeps the first match only. With five new
    // events, patch_fail at 1 and leave_download at 3 give fail 1 and leave 3; without a
    // patch_fail, fail stays 5.
    size_t fail = names.size();
    size_t leave = names.size();
    for (size_t i = 0; i < names.size(); ++i) {
      if (names[i] == "patch_fail" && fail == names.size()) fail = i;
      if (names[i] == "leave_download" && leave == names.size()) leave = i;
    }
    // Must hold before properties[leave] is read, as the not-found value lies one past the end.
    ASSERT_LT(leave, names.size());
    EXPECT_EQ(properties[leave]["state"], DOWNLOADING);
    if (c.patch_fail_event) {
      ASSERT_LT(fail, names.size()) << "no patch_fail";
      EXPECT_LT(fail, leave) << "the fall back happens before the download stage ends";
      EXPECT_EQ(properties[fail]["code"], 11);
      // 4 is the fileId this case put in its list entry.
      EXPECT_EQ(properties[fail]["file_id"], 4);
    } else {
      EXPECT_EQ(fail, names.size()) << "a patch that was never fetched did not fail to apply";
    }
    EXPECT_EQ(SDK_FN(sdk_, QZDLSDKFinish)(task), 0);
  }
  // Checked after both cases: a patch that fails to apply is not fetched a second time before the
  // fall back.
  EXPECT_EQ(Requests("/patch/corrupt.diff"), 1);
}

// Unlike an unreachable server, a server that answers 404 causes no fall back: the task stops with
// 205 although the whole file is there to be had. The base is installed, so that the patch is what
// gets requested.
TEST_F(RoadPatchTest, APatchUrlThatAnswers404PausesTheTaskWithoutFetchingTheWholeFile) {
  const std::string old_bytes = QZDL::test::RandomBytes(60000, 21);
  const std::string new_bytes = QZDL::test::EditedCopy(old_bytes, 22);
  road::WriteFile(www_ / "full" / "g.bin", new_bytes);
  road::WriteFile(installed_ / "g.bin", old_bytes);
  StartServer();
  InitSdk();
  const int64_t task = DownloadWithPatch(
      "gone", json::array({PatchEntry("g.bin", new_bytes.size(), 6, nginx_->Url("/patch/none"))}));
  ASSERT_GT(task, 0);
  const road::StateTrace trace = road::PollTaskState(sdk_, task, {INVALID_URL_OR_STATUS}, 30000);
  ASSERT_EQ(trace.last, INVALID_URL_OR_STATUS) << road::Describe(trace.seen);
  // The task info names the file that stopped the task, by the fileId from the list.
  EXPECT_EQ(Info(task)["fileId"], 6);
  // A 404 is not retried, so exactly one request is logged.
  EXPECT_EQ(Requests("/patch/none"), 1);
  EXPECT_EQ(Requests("/full/g.bin"), 0);
  EXPECT_FALSE(fs::exists(out_ / "g.bin"));
}

// Three installed copies of the vectors' old tree, each patched by its own folder patch.
class RoadFolderPatchTest : public RoadPatchTest {
 protected:
  void SetUp() override {
    RoadPatchTest::SetUp();
    // The skip returns from SetUp and keeps the test body from running; everything below needs the
    // vectors.
    if (!QZDL::test::HavePatchVectors())
      GTEST_SKIP() << "patch vectors not found at " << QZDL::test::PatchVectorsDir();
    trees_ = sdk_.MakeFolder("trees");
    ASSERT_EQ(std::system(("tar -xzf '" + (QZDL::test::PatchVectorsDir() / "dir_trees.tar.gz").string() +
                           "' -C '" + trees_.string() + "'")
                              .c_str()),
              0);
    old_tree_ = trees_ / "dir/tree/old";
    new_tree_ = trees_ / "dir/tree/new";
    ASSERT_TRUE(fs::is_directory(old_tree_));
    for (const char* diff : {"crc32_none.hdiff", "md5_lzma2.hdiff", "fadler64_zstd_sd.hdiff"}) {
      fs::create_directories(www_ / "folders");
      fs::copy_file(QZDL::test::PatchVectorsDir() / "dir/tree" / diff, www_ / "folders" / diff);
    }
    // A damaged patch under a name of its own, beside the good ones. Only a list that asks for
    // flipped.hdiff gets it.
    fs::copy_file(QZDL::test::PatchVectorsDir() / "corrupt/tree_md5_lzma2_flip.hdiff",
                  www_ / "folders" / "flipped.hdiff");
    StartServer();
  }

  // Also used to put the folders back after a task has patched them. The removal comes first
  // because fs::copy without an overwrite option fails on files that already exist.
  void InstallOldTrees() {
    for (const char* name : {"game/one", "game/two", "game/three"}) {
      fs::remove_all(installed_ / name);
      fs::create_directories(installed_ / name);
      fs::copy(old_tree_, installed_ / name, fs::copy_options::recursive);
    }
  }

  // Only the patch of game/two varies. Ids follow the order of the entries, so game/two is folder
  // 2, the id expected among the failed ones. patchSize is read from the served file, which must
  // already be in www_.
  json FolderList(const std::string& second_patch) const {
    json list = json::array();
    const std::vector<std::pair<std::string, std::string>> folders = {
        {"game/one", "crc32_none.hdiff"},
        {"game/two", second_patch},
        {"game/three", "fadler64_zstd_sd.hdiff"}};
    int id = 1;
    for (const auto& [path, diff] : folders) {
      list.push_back({{"patchUrl", nginx_->Url("/folders/" + diff)},
                      {"patchSize", fs::file_size(www_ / "folders" / diff)},
                      {"folderId", id++},
                      {"path", path}});
    }
    return list;
  }

  // There is no destination argument: the paths in the list are relative to installed_, and the
  // folders there are changed in place.
  int64_t DownloadFolders(const std::string& version, const json& list) {
    const std::string text = list.dump();
    return SDK_FN(sdk_, QZDLSDKDownloadWithFolderPatch)(version.c_str(), installed_.c_str(), text.c_str());
  }

  fs::path trees_;
  fs::path old_tree_;
  fs::path new_tree_;
};

TEST_F(RoadFolderPatchTest, ThreeFoldersArePatchedInPlace) {
  InstallOldTrees();
  InitSdk();
  const int64_t task = DownloadFolders("folders", FolderList("md5_lzma2.hdiff"));
  ASSERT_GT(task, 0);
  // 306 is polled for as well, so that a failed folder ends the wait at once instead of using up
  // the 60 seconds.
  const road::StateTrace trace = road::PollTaskState(sdk_, task, {DECOMPRESSED, FOLDER_PATCH_FAILED}, 60000);
  ASSERT_EQ(trace.last, DECOMPRESSED) << road::Describe(trace.seen) << " " << road::TaskInfo(sdk_, task);
  EXPECT_TRUE(road::FollowsOrder(trace.seen, {107, DOWNLOADING, UNPACKING, DECOMPRESSED}))
      << road::Describe(trace.seen);
  // folderIds holds the folders that failed, so full success is an empty array.
  EXPECT_EQ(Info(task)["folderIds"], json::array());
  for (const char* name : {"game/one", "game/two", "game/three"}) {
    SCOPED_TRACE(name);
    ExpectTreeContains(installed_ / name, new_tree_);
  }
  EXPECT_TRUE(EventsNamed("leave_decompress").empty()) << "a folder task ends without leave_decompress";
  EXPECT_TRUE(EventsNamed("folder_patch_fail").empty());
  EXPECT_EQ(SDK_FN(sdk_, QZDLSDKGetDecompressedProgress)(task), 10000);
  // Nothing was written beside the patched folders.
  std::set<std::string> top;
  // Looks for leftovers at the level of the patched folders, such as a temporary copy;
  // ExpectTreeContains would not notice one.
  for (const fs::directory_entry& entry : fs::directory_iterator(installed_ / "game"))
    top.insert(entry.path().filename().string());
  EXPECT_EQ(top, (std::set<std::string>{"one", "two", "three"}));
  EXPECT_EQ(SDK_FN(sdk_, QZDLSDKFinish)(task), 0);
}

// One bad folder among three must not stop the others: game/three comes after it in the list and
// is still patched. The second half restores the task from an edited store and checks that the
// failure is remembered.
TEST_F(RoadFolderPatchTest, ACorruptFolderPatchIsRecordedAndTheOthersArePatched) {
  InstallOldTrees();
  InitSdk();
  const int64_t task = DownloadFolders("folders-bad", FolderList("flipped.hdiff"));
  ASSERT_GT(task, 0);
  const road::StateTrace trace = road::PollTaskState(sdk_, task, {DECOMPRESSED, FOLDER_PATCH_FAILED}, 60000);
  ASSERT_EQ(trace.last, FOLDER_PATCH_FAILED)
      << road::Describe(trace.seen) << " " << road::TaskInfo(sdk_, task);
  EXPECT_EQ(Info(task)["folderIds"], json::array({2}));
  const std::vector<json> fails = EventsNamed("folder_patch_fail");
  ASSERT_EQ(fails.size(), 1u);
  EXPECT_EQ(fails[0]["folder_id"], 2);
  EXPECT_EQ(fails[0]["code"], 11);
  ExpectTreeContains(installed_ / "game/one", new_tree_);
  ExpectTreeContains(installed_ / "game/three", new_tree_);
  // The failed folder is left as it was.
  ExpectTreeContains(installed_ / "game/two", old_tree_);

  // Restored from the store with the failed folder at status 99 and the two others not yet patched: the
  // failed one counts at once, without its patch being fetched or applied again, and the task ends in
  // 306 again.
  sdk_.Unload();
  // Read only after the unload, so that the running library cannot write the store again over the
  // edit made below.
  json store = road::ReadStore(root_);
  ASSERT_TRUE(store.is_array() && store.size() == 1u) << store.dump();
  int settled = 0;
  for (json& file : store[0]["file_list"]) {
    if (file["status"] == 99) {
      ++settled;
    } else {
      // Status 0 makes the two good folders count as not yet patched, so the resumed task has work
      // to do. The entry at 99 is left alone, and exactly one such entry must be found.
      file["status"] = 0;
    }
  }
  ASSERT_EQ(settled, 1) << store.dump();
  road::WriteFile(road::StorePath(root_), store.dump());
  // All three folders go back to the old tree. New content found in one and three at the end must
  // then come from the resumed task, and not from the first run.
  InstallOldTrees();
  const int fetched = Requests("/folders/flipped.hdiff");

  SdkLibrary again;
  ASSERT_TRUE(again.loaded()) << again.load_error();
  const std::string init = json{{"downloadPath", root_.string()}}.dump();
  ASSERT_EQ(SDK_FN(again, QZDLSDKInit)(init.c_str()), 0);
  ASSERT_EQ(again.WaitForState(100), 100);
  // A restored task does not start by itself; it waits in Paused until it is resumed.
  EXPECT_EQ(SDK_FN(again, QZDLSDKGetTaskState)(task), PAUSED);
  ASSERT_EQ(SDK_FN(again, QZDLSDKResume)(task), 0);
  const road::StateTrace resumed =
      road::PollTaskState(again, task, {DECOMPRESSED, FOLDER_PATCH_FAILED}, 60000);
  ASSERT_EQ(resumed.last, FOLDER_PATCH_FAILED)
      << road::Describe(resumed.seen) << " " << road::TaskInfo(again, task);
  EXPECT_EQ(json::parse(road::TaskInfo(again, task))["folderIds"], json::array({2}));
  ExpectTreeContains(installed_ / "game/one", new_tree_);
  ExpectTreeContains(installed_ / "game/three", new_tree_);
  ExpectTreeContains(installed_ / "game/two", old_tree_);
  // Same count as before the restart: the failed folder's patch was not requested again.
  EXPECT_EQ(Requests("/folders/flipped.hdiff"), fetched);
  bool failed_again = false;
  for (const auto& [name, properties] : again.Events())
    failed_again = failed_again || name == "folder_patch_fail";
  // The remembered failure shows in the end state and in folderIds, but is not sent as an event
  // again. The events are those of the second instance alone, so the first run's patch failure is
  // not among them.
  EXPECT_FALSE(failed_again);
  EXPECT_EQ(SDK_FN(again, QZDLSDKFinish)(task), 0);
}

}  // namespace
}  // namespace qzdl_test
