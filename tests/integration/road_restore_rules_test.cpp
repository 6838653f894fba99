// The path rules as a host meets them across a restart: every kind of request (download, patch, folder
// patch, update) with every path its rules accept, backslashed and "."-like ones included, comes back
// after the next start with its id, state and files; the texts that would cut or split a local file name
// are refused when the request is made, with the list's own code.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "http/test_http_server.h"
#include "road_support.h"
#include "sdk_library.h"

namespace qzdl_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr int DOWNLOADING = 112;
constexpr int PAUSED = 113;
constexpr int TASK_LIMIT = 32;

// One accepted request; create makes it on a ready library and returns the task id.
struct AcceptedRow {
  std::string what;
  std::string task_folder;  // the task's folder in the download root
  std::set<int> types;      // the types of its stored files
  std::function<int64_t(const SdkLibrary&)> create;
};

// What the store holds of one file, compared across the restart.
using StoredFile = std::tuple<std::string, std::string, std::string, std::string, int, int64_t, int>;

std::multiset<StoredFile> StoredFiles(const json& task) {
  std::multiset<StoredFile> files;
  for (const json& f : task.at("file_list")) {
    files.emplace(f.at("url"), f.at("download_path"), f.at("path"), f.at("base_file"), f.at("type"),
                  f.at("size"), f.at("file_id"));
  }
  return files;
}

std::map<int64_t, json> TasksById(const json& store) {
  std::map<int64_t, json> tasks;
  if (!store.is_array()) return tasks;
  for (const json& task : store) tasks[task.value("task_id", int64_t{0})] = task;
  return tasks;
}

std::string Md5Of(const fs::path& path) {
  const std::string out = RunCommand("md5sum '" + path.string() + "' 2>/dev/null");
  return out.substr(0, out.find(' '));
}

class RoadRestoreRulesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sdk_.loaded()) << sdk_.load_error();
    root_ = sdk_.MakeFolder("downloads");
    dest_ = sdk_.MakeFolder("out");
    installed_ = sdk_.MakeFolder("installed");
    bases_ = sdk_.MakeFolder("bases");
    road::WriteFile(bases_ / "old.dll", "the old library");
    road::WriteFile(bases_ / "sub" / "old.dll", "the old library");
    // The patch task's bases are there, so its files stay patches.
    road::WriteFile(installed_ / "old.bin", "an installed file");
    road::WriteFile(installed_ / "sub" / "old.bin", "an installed file");
    // "./a/../old.bin" reaches old.bin only through a folder that exists.
    fs::create_directories(installed_ / "a");
    // Nothing answers: every transfer waits in its connect until the task is paused.
    prefix_ = "http://127.0.0.1:" + std::to_string(port_.port()) + "/";
  }

  static void Init(const SdkLibrary& sdk, const fs::path& root) {
    const std::string init = json{{"downloadPath", root.string()}, {"taskSize", TASK_LIMIT}}.dump();
    ASSERT_EQ(SDK_FN(sdk, QZDLSDKInit)(init.c_str()), 0);
    ASSERT_EQ(sdk.WaitForState(100), 100);
  }

  int64_t Download(const SdkLibrary& sdk, const char* version, const json& files, bool unzip) const {
    return SDK_FN(sdk, QZDLSDKDownload)(version, files.dump().c_str(), dest_.c_str(), unzip);
  }
  int64_t Patch(const SdkLibrary& sdk, const char* version, const json& files) const {
    return SDK_FN(sdk, QZDLSDKDownloadWithPatch)(version, files.dump().c_str(), dest_.c_str(), false, true,
                                                 installed_.c_str());
  }
  int64_t Folders(const SdkLibrary& sdk, const char* version, const json& folders) const {
    return SDK_FN(sdk, QZDLSDKDownloadWithFolderPatch)(version, installed_.c_str(), folders.dump().c_str());
  }
  int64_t UpdateV1(const SdkLibrary& sdk, const char* version, const json& targets) const {
    const std::string bases = json::array({bases_.string()}).dump();
    return SDK_FN(sdk, QZDLSDKUpdate)(version, bases.c_str(), installed_.c_str(), prefix_.c_str(),
                                      targets.dump().c_str());
  }
  int64_t UpdateV2(const SdkLibrary& sdk, const char* version, const json& totals, const json& info) const {
    const std::string bases = json::array({bases_.string()}).dump();
    return SDK_FN(sdk, QZDLSDKUpdateV2)(version, bases.c_str(), installed_.c_str(), prefix_.c_str(),
                                        prefix_.c_str(), totals.dump().c_str(), info.dump().c_str());
  }

  json File(const std::string& name, int id, const std::string& path) const {
    json file = {{"url", prefix_ + name}, {"size", 100 * id}, {"fileId", id}};
    if (!path.empty()) file["path"] = path;
    return file;
  }
  json Folder(const std::string& name, int id, const std::string& path) const {
    return {{"patchUrl", prefix_ + name}, {"patchSize", 10 * id}, {"folderId", id}, {"path", path}};
  }
  // A target found as base "old.dll" under the base folder, so that its patch is what is fetched.
  json PatchEntry(const std::string& base_file, const std::string& patch) const {
    return {{"base_file", base_file},
            {"base_md5", Md5Of(bases_ / "old.dll")},
            {"base_size", 15},
            {"patch", patch},
            {"patch_size", 7}};
  }
  static json Target(const std::string& name, int id) {
    return {{"name", name}, {"size", 1000 + id}, {"md5", "0123456789abcdef0123456789abcdef"}, {"fileId", id}};
  }

  std::vector<AcceptedRow> AcceptedRows() const {
    return {
        {"download: plain and nested paths, a URL with a query",
         "files_file",
         {0},
         [this](const SdkLibrary& s) {
           return Download(s, "files",
                           json::array({File("a.bin", 1, "a.bin"), File("d/b.bin?t=x/y", 2, "sub/b.bin")}),
                           false);
         }},
        {"download: backslashed paths",
         "back_file",
         {0},
         [this](const SdkLibrary& s) {
           return Download(s, "back",
                           json::array({File("c.bin", 1, "sub\\c.bin"), File("e.bin", 2, "x\\y\\e.bin")}),
                           false);
         }},
        {"download: \".\"-like paths",
         "dots_file",
         {0},
         [this](const SdkLibrary& s) {
           return Download(
               s, "dots",
               json::array({File("f.bin", 1, "./f.bin"), File("g.bin", 2, "e/../g.bin"),
                            File("h.bin", 3, "g/./h.bin"), File("i.bin", 4, "."), File("j.bin", 5, "a/..")}),
               false);
         }},
        {"download: archives to extract",
         "zips_file",
         {0},
         [this](const SdkLibrary& s) {
           return Download(s, "zips", json::array({File("k.zip", 1, ""), File("l.zip", 2, "")}), true);
         }},
        {"patch: base files plain, backslashed and \".\"-like",
         "patch_file",
         {1},
         [this](const SdkLibrary& s) {
           json files = json::array(
               {File("m.bin", 1, "m.bin"), File("n.bin", 2, "sub\\n.bin"), File("o.bin", 3, "./o.bin")});
           files[0]["patchUrl"] = prefix_ + "m.diff";
           files[0]["baseFile"] = "old.bin";
           files[1]["patchUrl"] = prefix_ + "n.diff";
           files[1]["baseFile"] = "sub\\old.bin";
           files[2]["patchUrl"] = prefix_ + "o.diff";
           files[2]["baseFile"] = "./a/../old.bin";
           return Patch(s, "patch", files);
         }},
        {"folder patch: folders plain, backslashed and \".\"-like",
         "folders_folder",
         {2},
         [this](const SdkLibrary& s) {
           return Folders(s, "folders",
                          json::array({Folder("p.hdiff", 1, "data"), Folder("q.hdiff", 2, "a\\b"),
                                       Folder("r.hdiff", 3, "./c"), Folder("s.hdiff", 4, "e/./f/")}));
         }},
        {"folder patch: the root path itself, named three ways",
         "whole_folder",
         {2},
         [this](const SdkLibrary& s) {
           return Folders(s, "whole",
                          json::array({Folder("t.hdiff", 1, "."), Folder("u.hdiff", 2, "./"),
                                       Folder("v.hdiff", 3, "a/..")}));
         }},
        {"update: Windows-style and \".\"-like target names, a Windows-style patch name",
         "v1_update",
         {0, 3},
         [this](const SdkLibrary& s) {
           json patched = Target("bin\\game.dll", 2);
           patched["patch"] = json::array({PatchEntry("old.dll", "patches\\game.dll.diff")});
           return UpdateV1(
               s, "v1",
               {{"files", json::array({Target("plain.dll", 1), patched, Target("./lib/x.dll", 3),
                                       Target("lib\\..\\y.dll", 4), Target("bin\\sub\\z.dll", 5)})}});
         }},
        {"update by total files and patch info: Windows-style names",
         "v2_update",
         {0, 3},
         [this](const SdkLibrary& s) {
           const json totals = json::array({Target("bin\\v2.dll", 1), Target("data\\v2.pak", 2)});
           const json info = {
               {"files",
                json::array({{{"name", "bin\\v2.dll"},
                              {"patch", json::array({PatchEntry("sub\\old.dll", "p\\v2.diff")})}}})}};
           return UpdateV2(s, "v2", totals, info);
         }},
    };
  }

  SdkLibrary sdk_;
  QZDL::test::UnansweringPort port_;
  fs::path root_, dest_, installed_, bases_;
  std::string prefix_;
};

TEST_F(RoadRestoreRulesTest, EveryAcceptedRequestComesBackAfterARestartWithItsIdStateAndFiles) {
  const std::vector<AcceptedRow> rows = AcceptedRows();
  std::map<std::string, int64_t> ids;
  std::map<int64_t, int64_t> totals;
  {
    SdkLibrary first;
    ASSERT_TRUE(first.loaded()) << first.load_error();
    Init(first, root_);
    for (const AcceptedRow& row : rows) {
      SCOPED_TRACE(row.what);
      const int64_t id = row.create(first);
      ASSERT_GT(id, 0) << "the request is accepted";
      EXPECT_EQ(road::PollTaskState(first, id, {DOWNLOADING}, 10000).last, DOWNLOADING);
      ASSERT_EQ(SDK_FN(first, QZDLSDKPause)(id), 0);
      EXPECT_EQ(road::PollTaskState(first, id, {PAUSED}, 10000).last, PAUSED);
      ids[row.what] = id;
      totals[id] = SDK_FN(first, QZDLSDKGetTotalDownloadSize)(id);
    }
  }
  const std::map<int64_t, json> before = TasksById(road::ReadStore(root_));
  ASSERT_EQ(before.size(), rows.size()) << ReadFile(road::StorePath(root_));

  SdkLibrary second;
  ASSERT_TRUE(second.loaded()) << second.load_error();
  Init(second, root_);
  for (const AcceptedRow& row : rows) {
    SCOPED_TRACE(row.what);
    const int64_t id = ids[row.what];
    EXPECT_EQ(SDK_FN(second, QZDLSDKGetTaskState)(id), PAUSED) << "the task is restored";
    EXPECT_EQ(SDK_FN(second, QZDLSDKGetTotalDownloadSize)(id), totals[id]);
    EXPECT_TRUE(fs::is_directory(root_ / row.task_folder)) << "its folder is kept";
  }
  EXPECT_EQ(ReadFile(second.log_file()).find("dropped"), std::string::npos) << ReadFile(second.log_file());

  // One more task makes the store be written again: the restored tasks with the files they had.
  const int64_t trigger = Download(second, "trigger", json::array({File("w.bin", 1, "w.bin")}), false);
  ASSERT_GT(trigger, 0);
  ASSERT_TRUE(road::WaitUntil([&] { return TasksById(road::ReadStore(root_)).count(trigger) == 1; }, 10000))
      << ReadFile(road::StorePath(root_));
  const std::map<int64_t, json> after = TasksById(road::ReadStore(root_));
  for (const AcceptedRow& row : rows) {
    SCOPED_TRACE(row.what);
    const int64_t id = ids[row.what];
    ASSERT_EQ(after.count(id), 1u);
    EXPECT_EQ(StoredFiles(after.at(id)), StoredFiles(before.at(id)));
    std::set<int> types;
    for (const StoredFile& file : StoredFiles(before.at(id))) types.insert(std::get<4>(file));
    EXPECT_EQ(types, row.types);
  }
}

// The local file name is made from a folder patch's URL and from an update patch's name: a `\` there
// (the store refuses a local name holding one) or a NUL (which would cut the name, so that two entries
// write one file and the server is asked for a shorter URL) is refused with the list's own code.
TEST_F(RoadRestoreRulesTest, TextsThatWouldCutOrSplitALocalNameAreRefusedByTheirList) {
  Init(sdk_, root_);
  const std::string nul(1, '\0');
  json split = json::array({Folder("x" + nul + "one", 1, "a"), Folder("x" + nul + "two", 2, "b")});
  EXPECT_EQ(Folders(sdk_, "split", split), -115) << "two folder patches that would both write <task>/x";
  EXPECT_EQ(Folders(sdk_, "cut", json::array({Folder("p" + nul + ".hdiff", 1, "a")})), -115);
  EXPECT_EQ(Folders(sdk_, "backslash", json::array({Folder("dir\\p.hdiff", 1, "a")})), -115);
  // A file patch is fetched into the task folder under its patch URL's last part.
  json patches = json::array({File("a.bin", 1, "a.bin"), File("b.bin", 2, "b.bin")});
  patches[0]["patchUrl"] = prefix_ + "x" + nul + "one";
  patches[1]["patchUrl"] = prefix_ + "x" + nul + "two";
  EXPECT_EQ(Patch(sdk_, "patchnul", patches), -104) << "two file patches that would both write <task>/x_";

  json v1 = Target("game.dll", 1);
  v1["patch"] = json::array({PatchEntry("old.dll", "game" + nul + "one.diff")});
  EXPECT_EQ(UpdateV1(sdk_, "v1nul", {{"files", json::array({v1})}}), -118);
  const json info = {
      {"files", json::array({{{"name", "game.dll"},
                              {"patch", json::array({PatchEntry("old.dll", "p" + nul + ".diff")})}}})}};
  EXPECT_EQ(UpdateV2(sdk_, "v2nul", json::array({Target("game.dll", 1)}), info), -123);

  for (const char* folder :
       {"split_folder", "cut_folder", "backslash_folder", "patchnul_file", "v1nul_update", "v2nul_update"})
    EXPECT_FALSE(fs::exists(root_ / folder)) << folder;
}

}  // namespace
}  // namespace qzdl_test
