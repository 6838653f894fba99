// A request for a version that already has a task, and the requests that create one, as a host meets
// them through the exports: a refused merge of any list leaves the task, its stored form and its resume
// as they were; entries that would be written to one local file are refused at creation and in a merge;
// an update whose plan fails is error-paused, so that CancelAndClear removes it and the same request
// plans it anew; and a merge into a task whose stopped run still has a job at work waits for that job.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "folder_diff_writer.h"
#include "http/test_http_server.h"
#include "road_support.h"
#include "sdk_library.h"

namespace qzdl_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using road::CreationWatch;

constexpr int NOT_FOUND = -100;
constexpr int RESUME_REFUSED = -201;
constexpr int DECOMPRESSED = 105;
constexpr int DOWNLOADING = 112;
constexpr int PAUSED = 113;
constexpr int PARSE_FAILED = 209;
constexpr int WAIT_MS = 30000;
constexpr size_t FILE_SIZE = 300000;

// Every error state a task can end in, to stop a poll that waits for success.
std::vector<int> AndErrors(std::vector<int> states) {
  for (int code = 202; code <= 210; ++code) states.push_back(code);
  for (int code = 301; code <= 308; ++code) states.push_back(code);
  return states;
}

std::string Md5Of(const std::string& content, const fs::path& scratch) {
  road::WriteFile(scratch, content);
  const std::string out = RunCommand("md5sum '" + scratch.string() + "'");
  fs::remove(scratch);
  return out.substr(0, 32);
}

// Regular files directly in a folder (none when it does not exist).
size_t FileCount(const fs::path& folder) {
  size_t count = 0;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    count += it->is_regular_file() ? 1 : 0;
  return count;
}

// One refused request for a version that has a task.
struct RefusedMerge {
  const char* what;
  std::function<int64_t()> call;
  int64_t code;
};

class MergeRequestsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sdk_.loaded()) << sdk_.load_error();
    root_ = sdk_.MakeFolder("downloads");
    out_ = sdk_.MakeFolder("out");
    installed_ = sdk_.MakeFolder("installed");
    a_ = QZDL::test::MakeContent(FILE_SIZE, 1);
    b_ = QZDL::test::MakeContent(FILE_SIZE, 2);
    // The first answer of each file stalls, so that a new task is still downloading when it is paused.
    QZDL::test::Fault stall_once;
    stall_once.stall_ms = 60000;
    stall_once.stall_after_bytes = 1000;
    stall_once.times = 1;
    server_.AddFile("/a.bin", a_, stall_once);
    server_.AddFile("/b.bin", b_, stall_once);
    server_.AddFile("/x/a.bin", a_);
    server_.AddFile("/probe.bin", "probe");
    const json init = {{"downloadPath", root_.string()}, {"taskSize", 20}};
    ASSERT_EQ(SDK_FN(sdk_, QZDLSDKInit)(init.dump().c_str()), 0);
    ASSERT_EQ(sdk_.WaitForState(100), 100);
  }

  int State(int64_t id) const { return SDK_FN(sdk_, QZDLSDKGetTaskState)(id); }
  int WaitFor(int64_t id, const std::vector<int>& ends) const {
    return road::PollTaskState(sdk_, id, ends, WAIT_MS).last;
  }
  int64_t Download(const std::string& version, const json& list, const fs::path& out) const {
    return SDK_FN(sdk_, QZDLSDKDownload)(version.c_str(), list.dump().c_str(), out.c_str(), false);
  }
  int64_t FolderPatch(const std::string& version, const fs::path& root, const json& folders) const {
    return SDK_FN(sdk_, QZDLSDKDownloadWithFolderPatch)(version.c_str(), root.c_str(),
                                                        folders.dump().c_str());
  }

  // Pauses a task that is downloading and waits until it is Paused; the stalled answers then end, so
  // that they hold none of the server's threads.
  void PauseWhileDownloading(int64_t id) {
    ASSERT_EQ(WaitFor(id, AndErrors({DOWNLOADING})), DOWNLOADING);
    ASSERT_EQ(SDK_FN(sdk_, QZDLSDKPause)(id), 0);
    ASSERT_EQ(WaitFor(id, {PAUSED}), PAUSED);
    server_.ReleaseStalls();
  }

  // The task's entry in the store, after a store write that comes after every call made so far: a
  // probe task of its own is downloaded and finished, and each of those steps writes every task.
  json StoredTask(int64_t id) {
    const std::string version = "probe" + std::to_string(probes_++);
    const json list =
        json::array({{{"url", server_.Url("/probe.bin")}, {"size", 5}, {"fileId", 1}, {"path", "p"}}});
    const int64_t probe = Download(version, list, out_ / version);
    EXPECT_GT(probe, 0);
    EXPECT_EQ(WaitFor(probe, AndErrors({DECOMPRESSED})), DECOMPRESSED);
    EXPECT_EQ(SDK_FN(sdk_, QZDLSDKFinish)(probe), 0);
    json entry;
    EXPECT_TRUE(road::WaitUntil(
        [&] {
          const json store = road::ReadStore(root_);
          if (!store.is_array()) return false;
          entry = json();
          bool probe_left = true;
          for (const json& task : store) {
            if (task.value("task_id", int64_t{0}) == probe) probe_left = false;
            if (task.value("task_id", int64_t{0}) == id) entry = task;
          }
          return probe_left;
        },
        WAIT_MS));
    return entry;
  }

  // Sends each refused request to the paused task, and checks after each that the task reads as before,
  // that its stored form is as before, and that nothing was fetched for it.
  void ExpectEachRefusalChangesNothing(int64_t id, const std::vector<RefusedMerge>& merges) {
    const json before = StoredTask(id);
    ASSERT_TRUE(before.is_object());
    const std::string info = road::TaskInfo(sdk_, id);
    const int64_t total = SDK_FN(sdk_, QZDLSDKGetTotalDownloadSize)(id);
    const size_t requests = server_.Requests().size();
    for (const RefusedMerge& merge : merges) {
      SCOPED_TRACE(merge.what);
      EXPECT_EQ(merge.call(), merge.code);
      EXPECT_EQ(State(id), PAUSED);
      EXPECT_EQ(road::TaskInfo(sdk_, id), info);
      EXPECT_EQ(SDK_FN(sdk_, QZDLSDKGetTotalDownloadSize)(id), total);
      EXPECT_EQ(StoredTask(id), before);
    }
    // The probes fetched one file each, nothing else was asked for.
    EXPECT_EQ(server_.Requests().size() - requests, merges.size());
  }

  // Declared before the library so that the library (and its transfers) go first.
  QZDL::test::TestHttpServer server_;
  SdkLibrary sdk_;
  fs::path root_;
  fs::path out_;
  fs::path installed_;
  std::string a_;
  std::string b_;
  int probes_ = 0;
};

json Entry(const std::string& url, int64_t size, int file_id, const std::string& path) {
  return {{"url", url}, {"size", size}, {"fileId", file_id}, {"path", path}};
}

TEST_F(MergeRequestsTest, ARefusedMergeOfAFileListLeavesTheTaskItsStoreAndItsResumeAsTheyWere) {
  const fs::path out = out_ / "files";
  const fs::path elsewhere = out_ / "elsewhere";
  const std::string a = server_.Url("/a.bin");
  const std::string b = server_.Url("/b.bin");
  const std::string x = server_.Url("/x/a.bin");
  const int64_t size = static_cast<int64_t>(FILE_SIZE);
  const int64_t id =
      Download("files", json::array({Entry(a, size, 1, "a.bin"), Entry(b, size, 2, "sub/b.bin")}), out);
  ASSERT_GT(id, 0);
  PauseWhileDownloading(id);
  const int64_t huge = std::numeric_limits<int64_t>::max();
  // Each list first names a known file with a new size and path, for a new destination.
  const json moved = Entry(a, 7, 1, "moved/a.bin");
  auto download = [&](const json& list) {
    return [this, list, elsewhere] { return Download("files", list, elsewhere); };
  };
  auto with_patch = [&](const json& list) {
    return [this, list, elsewhere] {
      return SDK_FN(sdk_, QZDLSDKDownloadWithPatch)("files", list.dump().c_str(), elsewhere.c_str(), false,
                                                    true, installed_.c_str());
    };
  };
  json patched = moved;
  patched["patchUrl"] = server_.Url("/a.diff");
  patched["baseFile"] = "a.bin";
  const std::vector<RefusedMerge> merges = {
      {"a bad file id", download(json::array({moved, Entry(b, size, -1, "b.bin")})), -104},
      {"a repeated url", download(json::array({moved, Entry(a, size, 1, "again.bin")})), -102},
      {"an empty path", download(json::array({moved, Entry(b, size, 2, "")})), -111},
      {"a path that leaves the folder", download(json::array({moved, Entry(b, size, 2, "../b.bin")})), -104},
      {"sizes that overflow",
       download(json::array({Entry(a, huge, 1, "moved/a.bin"), Entry(b, 1, 2, "b.bin")})), -104},
      {"two entries written to one local file", download(json::array({moved, Entry(x, size, 1, "x.bin")})),
       -104},
      {"a list that is not JSON",
       [this, elsewhere] {
         return SDK_FN(sdk_, QZDLSDKDownload)("files", "[{\"url\":", elsewhere.c_str(), false);
       },
       -104},
      {"a patch list with a bad file id", with_patch(json::array({patched, Entry(b, size, -1, "b.bin")})),
       -104},
  };
  ExpectEachRefusalChangesNothing(id, merges);

  // The task resumes into its own request.
  ASSERT_EQ(SDK_FN(sdk_, QZDLSDKResume)(id), 0);
  ASSERT_EQ(WaitFor(id, AndErrors({DECOMPRESSED})), DECOMPRESSED) << road::TaskInfo(sdk_, id);
  EXPECT_TRUE(ReadFile(out / "a.bin") == a_);
  EXPECT_TRUE(ReadFile(out / "sub" / "b.bin") == b_);
  EXPECT_FALSE(fs::exists(elsewhere));
}

TEST_F(MergeRequestsTest, ARefusedMergeOfAFolderListLeavesTheTaskItsStoreAndItsResumeAsTheyWere) {
  const std::vector<QZDL::test::NewFolderPath> tree = {{"f.bin", QZDL::test::MakeContent(50000, 3)}};
  const std::string diff = QZDL::test::MakeFolderDiffFromEmpty(tree);
  QZDL::test::Fault stall_once;
  stall_once.stall_ms = 60000;
  stall_once.stall_after_bytes = 10;
  stall_once.times = 1;
  server_.AddFile("/1/folder.diff", diff, stall_once);
  server_.AddFile("/2/folder.diff", diff);
  const std::string one = server_.Url("/1/folder.diff");
  const std::string two = server_.Url("/2/folder.diff");
  const int64_t size = static_cast<int64_t>(diff.size());
  auto folder = [](const std::string& url, int64_t patch_size, int id, const std::string& path) {
    return json{{"patchUrl", url}, {"patchSize", patch_size}, {"folderId", id}, {"path", path}};
  };
  fs::create_directories(installed_ / "game");
  const int64_t id = FolderPatch("folders", installed_, json::array({folder(one, size, 1, "game")}));
  ASSERT_GT(id, 0);
  PauseWhileDownloading(id);
  // Each list first names the known folder under another root and path.
  const fs::path other_root = sdk_.MakeFolder("other-installed");
  const json moved = folder(one, size, 1, "other");
  auto merge = [&](const json& list) {
    return [this, list, other_root] { return FolderPatch("folders", other_root, list); };
  };
  const int64_t huge = std::numeric_limits<int64_t>::max();
  const std::vector<RefusedMerge> merges = {
      {"a bad folder id", merge(json::array({moved, folder(two, size, -1, "more")})), -115},
      {"a repeated patch url", merge(json::array({moved, folder(one, size, 2, "more")})), -113},
      {"an empty list", merge(json::array()), -114},
      {"an empty path", merge(json::array({moved, folder(two, size, 2, "")})), -111},
      {"sizes that overflow", merge(json::array({folder(one, huge, 1, "other"), folder(two, 1, 2, "more")})),
       -115},
      {"two entries written to one local file", merge(json::array({moved, folder(two, size, 1, "more")})),
       -115},
  };
  ExpectEachRefusalChangesNothing(id, merges);

  ASSERT_EQ(SDK_FN(sdk_, QZDLSDKResume)(id), 0);
  ASSERT_EQ(WaitFor(id, AndErrors({DECOMPRESSED})), DECOMPRESSED) << road::TaskInfo(sdk_, id);
  EXPECT_TRUE(ReadFile(installed_ / "game" / "f.bin") == tree[0].content);
  EXPECT_FALSE(fs::exists(other_root / "other"));
}

TEST_F(MergeRequestsTest, ARefusedUpdateRequestLeavesTheTaskItsStoreAndItsResumeAsTheyWere) {
  const std::string md5 = Md5Of(a_, sdk_.folder() / "md5-scratch");
  const std::string url = server_.Url("/");
  auto target = [&](const std::string& name, int file_id) {
    return json{{"name", name}, {"size", FILE_SIZE}, {"md5", md5}, {"fileId", file_id}};
  };
  const std::string root = installed_.string();
  auto v1 = [&](const json& targets) {
    const std::string text = json{{"files", targets}}.dump();
    return [this, root, url, text] {
      return SDK_FN(sdk_, QZDLSDKUpdate)("upd", "[]", root.c_str(), url.c_str(), text.c_str());
    };
  };
  auto v2 = [&](const json& totals, const std::string& info, int version) {
    const std::string text = totals.dump();
    return [this, root, url, text, info, version] {
      if (version == 2)
        return SDK_FN(sdk_, QZDLSDKUpdateV2)("upd", "[]", root.c_str(), url.c_str(), url.c_str(),
                                             text.c_str(), info.c_str());
      return SDK_FN(sdk_, QZDLSDKUpdateV3)("upd", "[]", root.c_str(), url.c_str(), url.c_str(), text.c_str(),
                                           info.c_str(), 1);
    };
  };
  const int64_t id = v1(json::array({target("a.bin", 1)}))();
  ASSERT_GT(id, 0);
  PauseWhileDownloading(id);
  const json colliding = json::array({target("a.bin", 1), target("x/a.bin", 1)});
  const std::string no_info = R"({"version":"","files":[]})";
  const std::vector<RefusedMerge> merges = {
      {"version 1, two targets written to one local file", v1(colliding), -118},
      {"version 1, a target without md5",
       v1(json::array({target("a.bin", 1), json{{"name", "b.bin"}, {"size", 1}}})), -118},
      {"version 2, two targets written to one local file", v2(colliding, no_info, 2), -122},
      {"version 3, two targets written to one local file", v2(colliding, no_info, 3), -122},
      {"version 2, patch info that is no list", v2(json::array({target("a.bin", 1)}), R"({"files":{}})", 2),
       -123},
  };
  ExpectEachRefusalChangesNothing(id, merges);

  ASSERT_EQ(SDK_FN(sdk_, QZDLSDKResume)(id), 0);
  ASSERT_EQ(WaitFor(id, AndErrors({DECOMPRESSED})), DECOMPRESSED) << road::TaskInfo(sdk_, id);
  EXPECT_TRUE(ReadFile(installed_ / "a.bin") == a_);
  EXPECT_FALSE(fs::exists(installed_ / "x"));
}

TEST_F(MergeRequestsTest, EntriesThatWouldShareALocalFileAreRefusedAtCreationWithTheirListsCode) {
  // The local name is the last part of the URL (or of the patch URL), the seconds and the file id.
  const std::string a = server_.Url("/a.bin");
  const std::string x = server_.Url("/x/a.bin");
  const int64_t size = static_cast<int64_t>(FILE_SIZE);
  const std::string md5 = Md5Of(a_, sdk_.folder() / "md5-scratch");
  const std::string url = server_.Url("/");
  const std::string root = installed_.string();
  auto patch_entry = [&](const std::string& file_url, const std::string& patch, int file_id) {
    json entry = Entry(file_url, size, file_id, "p" + std::to_string(file_id) + ".bin");
    entry["patchUrl"] = server_.Url(patch);
    entry["baseFile"] = "base.bin";
    return entry;
  };
  auto folder = [&](const std::string& patch, int id, const std::string& path) {
    return json{{"patchUrl", server_.Url(patch)}, {"patchSize", 10}, {"folderId", id}, {"path", path}};
  };
  auto target = [&](const std::string& name, int file_id) {
    return json{{"name", name}, {"size", FILE_SIZE}, {"md5", md5}, {"fileId", file_id}};
  };
  struct Case {
    const char* what;
    std::function<int64_t(const std::string& version, int second_id)> call;
    int64_t code;
  };
  const std::vector<Case> cases = {
      {"download list",
       [&](const std::string& v, int second) {
         return Download(v, json::array({Entry(a, size, 1, "a.bin"), Entry(x, size, second, "x.bin")}),
                         out_ / v);
       },
       -104},
      {"patch list, one patch name",
       [&](const std::string& v, int second) {
         const json list = json::array(
             {patch_entry(a, "/1/p.diff", 1), patch_entry(server_.Url("/b.bin"), "/2/p.diff", second)});
         return SDK_FN(sdk_, QZDLSDKDownloadWithPatch)(v.c_str(), list.dump().c_str(), (out_ / v).c_str(),
                                                       false, true, root.c_str());
       },
       -104},
      {"folder patch list",
       [&](const std::string& v, int second) {
         return FolderPatch(v, installed_,
                            json::array({folder("/1/f.diff", 1, "g1"), folder("/2/f.diff", second, "g2")}));
       },
       -115},
      {"update, version 1, backslash and slash",
       [&](const std::string& v, int second) {
         const std::string text =
             json{{"files", json::array({target("x64\\a.bin", 1), target("x86/a.bin", second)})}}.dump();
         return SDK_FN(sdk_, QZDLSDKUpdate)(v.c_str(), "[]", root.c_str(), url.c_str(), text.c_str());
       },
       -118},
      {"update, version 2",
       [&](const std::string& v, int second) {
         const std::string text = json::array({target("x64\\a.bin", 1), target("x86\\a.bin", second)}).dump();
         return SDK_FN(sdk_, QZDLSDKUpdateV2)(v.c_str(), "[]", root.c_str(), url.c_str(), url.c_str(),
                                              text.c_str(), "");
       },
       -122},
      {"update, version 3",
       [&](const std::string& v, int second) {
         const std::string text = json::array({target("x64/a.bin", 1), target("x86/a.bin", second)}).dump();
         return SDK_FN(sdk_, QZDLSDKUpdateV3)(v.c_str(), "[]", root.c_str(), url.c_str(), url.c_str(),
                                              text.c_str(), "", 1);
       },
       -122},
  };
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string version = "names" + std::to_string(round++);
    const size_t requests = server_.Requests().size();
    const std::string log_before = ReadFile(sdk_.log_file());
    EXPECT_EQ(c.call(version, 1), c.code);
    const std::string log = ReadFile(sdk_.log_file()).substr(log_before.size());
    EXPECT_NE(log.find("would be written to one local file"), std::string::npos) << log;
    // Nothing was made or fetched.
    EXPECT_EQ(server_.Requests().size(), requests);
    for (const char* suffix : {"_file", "_folder", "_update"})
      EXPECT_FALSE(fs::exists(root_ / (version + suffix)));
    // The same names with different file ids are different local files.
    const int64_t id = c.call(version, 2);
    EXPECT_GT(id, 0);
    if (id > 0) {
      // The patches are not served: the task may be error-pausing, a moment in which a cancel is refused.
      EXPECT_TRUE(road::WaitUntil([&] { return SDK_FN(sdk_, QZDLSDKCancelAndClear)(id) == 0; }, WAIT_MS));
      EXPECT_EQ(WaitFor(id, {NOT_FOUND}), NOT_FOUND);
    }
  }
}

// An update whose plan fails (a folder stands where a target of known size should be) is error-paused:
// it cannot resume without a plan, but CancelAndClear removes it, and the same request plans it anew.
TEST_F(MergeRequestsTest, AFailedPlanIsAnErrorPauseThatCancelAndClearEndsAndTheSameRequestReplans) {
  server_.SetFault("/a.bin", {});
  const std::string md5 = Md5Of(a_, sdk_.folder() / "md5-scratch");
  const std::string url = server_.Url("/");
  const std::string targets =
      json{{"files",
            json::array(
                {{{"name", "a.bin"}, {"size", FILE_SIZE}, {"md5", md5}, {"fileId", 1}, {"diffType", 1}}})}}
          .dump();
  int round = 0;
  for (const bool first_plan : {true, false}) {
    SCOPED_TRACE(first_plan ? "the first plan fails" : "a re-plan of a paused task fails");
    const std::string version = "failing" + std::to_string(round++);
    const fs::path root = sdk_.MakeFolder(version + "-installed");
    auto request = [&] {
      return SDK_FN(sdk_, QZDLSDKUpdate)(version.c_str(), "[]", root.c_str(), url.c_str(), targets.c_str());
    };
    int64_t id = 0;
    if (first_plan) {
      fs::create_directories(root / "a.bin");
      id = request();
      ASSERT_GT(id, 0);
    } else {
      // The first answer of /a.bin stalls: the task is paused while it downloads.
      server_.SetFault("/a.bin", QZDL::test::Fault{.stall_ms = 60000, .stall_after_bytes = 1000, .times = 1});
      id = request();
      ASSERT_GT(id, 0);
      PauseWhileDownloading(id);
      fs::create_directories(root / "a.bin");
      EXPECT_EQ(request(), id);
    }
    ASSERT_EQ(WaitFor(id, AndErrors({DECOMPRESSED})), PARSE_FAILED);
    EXPECT_EQ(SDK_FN(sdk_, QZDLSDKResume)(id), RESUME_REFUSED);
    EXPECT_EQ(State(id), PARSE_FAILED);
    // A task that never had a plan is not stored: a restart would find it with no files, and its resume
    // would report them installed. A failed re-plan keeps the plan it had, with its files.
    const json stored = StoredTask(id);
    if (first_plan) {
      EXPECT_TRUE(stored.is_null()) << stored.dump();
    } else {
      ASSERT_TRUE(stored.is_object());
      EXPECT_EQ(stored.value("file_list", json::array()).size(), 1U) << stored.dump();
    }
    // Asked again while the folder is still there, it plans again and fails again.
    EXPECT_EQ(request(), id);
    EXPECT_TRUE(road::WaitUntil([&] { return State(id) == PARSE_FAILED; }, WAIT_MS));
    // Removed with its folder.
    ASSERT_EQ(SDK_FN(sdk_, QZDLSDKCancelAndClear)(id), 0);
    EXPECT_EQ(WaitFor(id, {NOT_FOUND}), NOT_FOUND);
    EXPECT_TRUE(road::WaitUntil([&] { return !fs::exists(root_ / (version + "_update")); }, WAIT_MS));
    // Once the folder is gone, the same request completes.
    fs::remove(root / "a.bin");
    const int64_t again = request();
    ASSERT_GT(again, 0);
    ASSERT_EQ(WaitFor(again, AndErrors({DECOMPRESSED})), DECOMPRESSED) << road::TaskInfo(sdk_, again);
    EXPECT_TRUE(ReadFile(root / "a.bin") == a_);
    EXPECT_EQ(SDK_FN(sdk_, QZDLSDKFinish)(again), 0);
  }
}

TEST_F(MergeRequestsTest, TheSameRequestAgainReplansATaskWhosePlanFailed) {
  server_.SetFault("/a.bin", {});
  // Without a cancel: once the folder in the way is gone, the same request plans and completes the task.
  const std::string md5 = Md5Of(a_, sdk_.folder() / "md5-scratch");
  const std::string url = server_.Url("/");
  const std::string targets =
      json{{"files",
            json::array(
                {{{"name", "a.bin"}, {"size", FILE_SIZE}, {"md5", md5}, {"fileId", 1}, {"diffType", 1}}})}}
          .dump();
  const fs::path root = sdk_.MakeFolder("replan-installed");
  fs::create_directories(root / "a.bin");
  auto request = [&] {
    return SDK_FN(sdk_, QZDLSDKUpdate)("replan", "[]", root.c_str(), url.c_str(), targets.c_str());
  };
  const int64_t id = request();
  ASSERT_GT(id, 0);
  ASSERT_EQ(WaitFor(id, AndErrors({DECOMPRESSED})), PARSE_FAILED);
  fs::remove(root / "a.bin");
  EXPECT_EQ(request(), id);
  // It reads 209 until it has been planned again.
  ASSERT_TRUE(road::WaitUntil([&] { return State(id) != PARSE_FAILED; }, WAIT_MS));
  ASSERT_EQ(WaitFor(id, AndErrors({DECOMPRESSED})), DECOMPRESSED) << road::TaskInfo(sdk_, id);
  EXPECT_TRUE(ReadFile(root / "a.bin") == a_);
}

TEST_F(MergeRequestsTest, AMergeThatMovesAFileWhileAStoppedRunsMoveIsAtWorkPutsItWhereTheTaskNowPutsIt) {
  // A move onto another volume is a copy that takes a while: the pause and the merge come while it runs.
  const fs::path far_root = "/dev/shm";
  struct stat here {};
  struct stat there {};
  if (::stat(root_.c_str(), &here) != 0 || ::stat(far_root.c_str(), &there) != 0 ||
      here.st_dev == there.st_dev)
    GTEST_SKIP() << "/dev/shm is not another volume here";
  const fs::path far = far_root / ("qzdl-merge-requests-" + std::to_string(::getpid()));
  fs::remove_all(far);
  fs::create_directories(far);
  struct RemoveFar {
    fs::path path;
    ~RemoveFar() {
      std::error_code ec;
      fs::remove_all(path, ec);
    }
  } remove_far{far};
  const size_t size = 48u << 20;
  const std::string content = QZDL::test::MakeContent(size, 5);
  server_.AddFile("/big.bin", content);
  const json list = json::array({Entry(server_.Url("/big.bin"), static_cast<int64_t>(size), 1, "big.bin")});
  bool landed = false;
  // The merge must come while the stopped run's copy still runs; a round where it did not is done again.
  for (int round = 0; round < 20 && !landed; ++round) {
    SCOPED_TRACE(round);
    const std::string version = "move" + std::to_string(round);
    const fs::path out = far / version;
    const fs::path moved = far / (version + "-moved");
    fs::create_directories(out);
    const fs::path partial = out / "big.bin.qzdl-move";
    CreationWatch watch(out);
    ASSERT_TRUE(watch.ok());
    const int64_t id = Download(version, list, out);
    ASSERT_GT(id, 0);
    ASSERT_TRUE(watch.WaitFor(partial.filename().string(), WAIT_MS)) << State(id);
    ASSERT_EQ(SDK_FN(sdk_, QZDLSDKPause)(id), 0);
    ASSERT_EQ(WaitFor(id, {PAUSED}), PAUSED);
    // The same file, now put elsewhere.
    ASSERT_EQ(Download(version, list, moved), id);
    landed = fs::exists(partial);
    ASSERT_EQ(WaitFor(id, AndErrors({DECOMPRESSED})), DECOMPRESSED) << road::TaskInfo(sdk_, id);
    EXPECT_EQ(road::FileSize(moved / "big.bin"), static_cast<int64_t>(size));
    EXPECT_EQ(SDK_FN(sdk_, QZDLSDKFinish)(id), 0);
    fs::remove_all(out);
    fs::remove_all(moved);
  }
  EXPECT_TRUE(landed) << "no merge came while the copy ran";
}

TEST_F(MergeRequestsTest, AMergeThatDropsAFolderWhileItsCopyRunsLeavesTheInstalledFolderWhole) {
  // A new tree of many large files, patched from an empty folder: its copy over the installed folder
  // takes a while, one file after the other, and goes on past a pause. Long enough for the pause and the
  // merge to come while it runs on a loaded sanitizer build.
  constexpr size_t FILES = 96;
  constexpr size_t TREE_FILE_SIZE = 2u << 20;
  std::vector<QZDL::test::NewFolderPath> tree;
  for (size_t i = 0; i < FILES; ++i) {
    const std::string name = "f" + std::to_string(100 + i) + ".bin";
    tree.push_back({name, QZDL::test::MakeContent(TREE_FILE_SIZE, static_cast<int>(10 + i))});
  }
  const std::string diff = QZDL::test::MakeFolderDiffFromEmpty(tree);
  server_.AddFile("/folder.diff", diff);
  const std::vector<QZDL::test::NewFolderPath> small_tree = {{"s.bin", QZDL::test::MakeContent(1000, 9)}};
  const std::string small = QZDL::test::MakeFolderDiffFromEmpty(small_tree);
  server_.AddFile("/small.diff", small);
  bool landed = false;
  for (int round = 0; round < 12 && !landed; ++round) {
    SCOPED_TRACE(round);
    const std::string version = "dropped" + std::to_string(round);
    const fs::path game = installed_ / version;
    const fs::path other = installed_ / (version + "-other");
    fs::create_directories(game);
    fs::create_directories(other);
    CreationWatch watch(game);
    ASSERT_TRUE(watch.ok());
    const json first = json::array({{{"patchUrl", server_.Url("/folder.diff")},
                                     {"patchSize", diff.size()},
                                     {"folderId", 1},
                                     {"path", version}}});
    const int64_t id = FolderPatch(version, installed_, first);
    ASSERT_GT(id, 0);
    // The first file of the new tree appears in the installed folder: the copy has begun.
    ASSERT_TRUE(watch.WaitFor("", WAIT_MS)) << State(id);
    ASSERT_EQ(SDK_FN(sdk_, QZDLSDKPause)(id), 0);
    ASSERT_EQ(WaitFor(id, {PAUSED}), PAUSED);
    // A list without that folder.
    const json second = json::array({{{"patchUrl", server_.Url("/small.diff")},
                                      {"patchSize", small.size()},
                                      {"folderId", 2},
                                      {"path", version + "-other"}}});
    ASSERT_EQ(FolderPatch(version, installed_, second), id);
    landed = FileCount(game) < FILES;
    ASSERT_EQ(WaitFor(id, AndErrors({DECOMPRESSED})), DECOMPRESSED) << road::TaskInfo(sdk_, id);
    // The copy that had begun ran to its end from a whole tree.
    ASSERT_EQ(FileCount(game), FILES);
    for (const QZDL::test::NewFolderPath& file : tree)
      EXPECT_TRUE(ReadFile(game / file.path) == file.content) << file.path;
    EXPECT_TRUE(ReadFile(other / "s.bin") == small_tree[0].content);
    EXPECT_EQ(SDK_FN(sdk_, QZDLSDKFinish)(id), 0);
  }
  EXPECT_TRUE(landed) << "no merge came while the copy ran";
}

}  // namespace
}  // namespace qzdl_test
