// Hosts killed with SIGKILL during the patch stage: the restarted host finds the task Paused, and the
// resumed task ends with every file byte for byte the new version (single-file patches) or with every
// folder it reports as patched holding the new tree (folder patches); a folder left half copied by a kill
// is reported as failed, never as patched.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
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

constexpr const char* ENV_ROOT = "QZDL_PATCH_CHILD_ROOT";
constexpr const char* ENV_KIND = "QZDL_PATCH_CHILD_KIND";  // "files" or "folders"
constexpr const char* ENV_LIST = "QZDL_PATCH_CHILD_LIST";
constexpr const char* ENV_DEST = "QZDL_PATCH_CHILD_DEST";
constexpr const char* ENV_BASE = "QZDL_PATCH_CHILD_BASE";
constexpr const char* ENV_TASK = "QZDL_PATCH_CHILD_TASK";  // the stored task, when there is one
constexpr const char* VERSION = "patch-restart";
constexpr int DECOMPRESSED = 105;
constexpr int PAUSED = 113;
constexpr int FOLDER_PATCH_FAILED = 306;

using road::Env;

// The host that gets killed: it makes the patch task, or resumes the one it finds restored, and waits.
TEST(DISABLED_RoadPatchHostChild, PatchesUntilKilled) {
  if (Env(ENV_ROOT).empty()) GTEST_SKIP() << "run by RoadPatchRestartTest only";
  SdkLibrary sdk;
  ASSERT_TRUE(sdk.loaded()) << sdk.load_error();
  const std::string init = json{{"downloadPath", Env(ENV_ROOT)}}.dump();
  ASSERT_EQ(SDK_FN(sdk, QZDLSDKInit)(init.c_str()), 0);
  ASSERT_EQ(sdk.WaitForState(100, 20000), 100);
  const std::string list = Env(ENV_LIST);
  int64_t id = Env(ENV_TASK).empty() ? 0 : std::stoll(Env(ENV_TASK));
  if (id != 0) {
    ASSERT_EQ(SDK_FN(sdk, QZDLSDKGetTaskState)(id), PAUSED) << road::TaskInfo(sdk, id);
    ASSERT_EQ(SDK_FN(sdk, QZDLSDKResume)(id), 0);
  } else if (Env(ENV_KIND) == "folders") {
    id = SDK_FN(sdk, QZDLSDKDownloadWithFolderPatch)(VERSION, Env(ENV_BASE).c_str(), list.c_str());
  } else {
    id = SDK_FN(sdk, QZDLSDKDownloadWithPatch)(VERSION, list.c_str(), Env(ENV_DEST).c_str(), false, true,
                                               Env(ENV_BASE).c_str());
  }
  ASSERT_GT(id, 0);
  std::cout << "task " << id << std::endl;
  int last = 0;
  road::PollTaskState(sdk, id, {DECOMPRESSED, FOLDER_PATCH_FAILED}, 60000, [&](int state) {
    if (state != last) std::cout << "state " << state << std::endl;
    last = state;
  });
  std::this_thread::sleep_for(std::chrono::seconds(60));
}

class RoadPatchRestartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sdk_.loaded()) << sdk_.load_error();
    www_ = sdk_.MakeFolder("www");
    root_ = sdk_.MakeFolder("downloads");
    base_ = sdk_.MakeFolder("installed");
    dest_ = sdk_.folder() / "out";
    child_tmp_ = sdk_.MakeFolder("child_tmp");
  }

  static int64_t StoredTaskId(const fs::path& root) {
    const json store = road::ReadStore(root);
    if (!store.is_array() || store.empty()) return 0;
    return store[0].value("task_id", int64_t{0});
  }

  // Starts a child host for the list, waits until ready(output) holds, waits a random moment and kills
  // it. Its output when it was killed after it got ready, else empty.
  std::string RunAndKill(const std::string& kind, const std::string& list, int run,
                         const std::function<bool(const std::string&)>& ready, int delay_ms) {
    road::ChildHost child;
    const fs::path output = sdk_.folder() / ("child_" + kind + std::to_string(run) + ".txt");
    const int64_t stored = StoredTaskId(root_);
    EXPECT_TRUE(child.Start("DISABLED_RoadPatchHostChild.PatchesUntilKilled",
                            {{ENV_ROOT, root_.string()},
                             {ENV_KIND, kind},
                             {ENV_LIST, list},
                             {ENV_DEST, dest_.string()},
                             {ENV_BASE, base_.string()},
                             {ENV_TASK, stored != 0 ? std::to_string(stored) : ""},
                             {"TMPDIR", child_tmp_.string()}},
                            output));
    const bool got_ready =
        road::WaitUntil([&] { return ready(ReadFile(output)) || child.Ended(nullptr); }, 30000) &&
        ready(ReadFile(output));
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
    const bool ended = child.Ended(nullptr);
    const int status = child.KillAndReap();
    EXPECT_TRUE(ended || (WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)) << ReadFile(output);
    if (ended) std::cout << "child ended before its kill:\n" << ReadFile(output) << std::endl;
    const std::string text = ReadFile(output);
    finished_ = text.find("state 105") != std::string::npos || text.find("state 306") != std::string::npos;
    return got_ready && !ended && !finished_ ? text : "";
  }

  // The last start, in this process: the stored task is Paused and resumed; its final state.
  int ResumeHere(int64_t task) {
    const std::string init = json{{"downloadPath", root_.string()}}.dump();
    EXPECT_EQ(SDK_FN(sdk_, QZDLSDKInit)(init.c_str()), 0);
    EXPECT_EQ(sdk_.WaitForState(100, 20000), 100);
    EXPECT_EQ(SDK_FN(sdk_, QZDLSDKGetTaskState)(task), PAUSED) << road::TaskInfo(sdk_, task);
    EXPECT_EQ(SDK_FN(sdk_, QZDLSDKResume)(task), 0);
    const road::StateTrace trace =
        road::PollTaskState(sdk_, task, {DECOMPRESSED, FOLDER_PATCH_FAILED}, 60000);
    EXPECT_TRUE(trace.last == DECOMPRESSED || trace.last == FOLDER_PATCH_FAILED)
        << road::Describe(trace.seen) << " " << road::TaskInfo(sdk_, task);
    return trace.last;
  }

  SdkLibrary sdk_;
  fs::path www_;
  fs::path root_;
  fs::path base_;
  fs::path dest_;
  fs::path child_tmp_;
  bool finished_ = false;  // the last child reached the end of its task before its kill
};

TEST_F(RoadPatchRestartTest, SingleFilePatchTaskKilledWhilePatchingEndsWithTheNewFiles) {
  struct Source {
    std::string name;
    std::string old_bytes, new_bytes;
    int64_t patch_size = 0;
  };
  std::vector<Source> sources;
  const fs::path scratch = sdk_.MakeFolder("scratch");
  // Large files with small patches: the downloads end at once and the patch stage takes a while.
  for (int i = 0; i < 10; ++i) {
    Source s;
    s.name = "f" + std::to_string(i) + ".bin";
    s.old_bytes = QZDL::test::RandomBytes(6 << 20, 100 + i);
    s.new_bytes = QZDL::test::EditedCopy(s.old_bytes, 200 + i);
    road::WriteFile(scratch / "old", s.old_bytes);
    road::WriteFile(scratch / "new", s.new_bytes);
    const fs::path patch = www_ / "patch" / (s.name + ".vcdiff");
    fs::create_directories(patch.parent_path());
    ASSERT_TRUE(
        QZDL::test::MakeToolPatch(QZDL::test::PatchTool::kXdelta3, scratch / "old", scratch / "new", patch));
    s.patch_size = road::FileSize(patch);
    road::WriteFile(www_ / "full" / s.name, s.new_bytes);
    road::WriteFile(base_ / s.name, s.old_bytes);
    sources.push_back(std::move(s));
  }
  QZDL::test::NginxServer nginx(sdk_.MakeFolder("nginx"), www_);
  json list = json::array();
  for (size_t i = 0; i < sources.size(); ++i) {
    list.push_back({{"url", nginx.Url("/full/" + sources[i].name)},
                    {"size", sources[i].new_bytes.size()},
                    {"fileId", i + 1},
                    {"path", sources[i].name},
                    {"patchUrl", nginx.Url("/patch/" + sources[i].name + ".vcdiff")},
                    {"baseFile", sources[i].name}});
  }
  // In the patch stage (the state stays 112 in it): a patch output has appeared in the task folder, and
  // the moves into the destination come only after the last patch.
  const fs::path task_folder = root_ / (std::string(VERSION) + "_file");
  auto patching = [&](const std::string& output) {
    if (output.find("task ") == std::string::npos) return false;
    std::error_code ec;
    for (const fs::directory_entry& entry : fs::directory_iterator(task_folder, ec))
      if (entry.path().filename().string().find(".vcdiff") == std::string::npos) return true;
    return false;
  };

  const unsigned seed = static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count());
  std::cout << "kill moments from seed " << seed << std::endl;
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> delay_ms(0, 20);
  int patch_kills = 0;
  for (int run = 0; run < 6; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    const std::string output = RunAndKill("files", list.dump(), run, patching, delay_ms(random));
    if (!output.empty() && output.find("state 104") == std::string::npos) ++patch_kills;
    ASSERT_NE(StoredTaskId(root_), 0);
    // Nothing half written ever reaches the destination.
    for (const Source& s : sources) {
      if (fs::exists(dest_ / s.name)) {
        EXPECT_TRUE(ReadFile(dest_ / s.name) == s.new_bytes) << s.name << " is in place but not whole";
      }
    }
    if (finished_) break;
  }
  EXPECT_GT(patch_kills, 0) << "no kill landed in the patch stage";
  std::cout << patch_kills << " hosts killed while patching" << std::endl;

  const int64_t task = StoredTaskId(root_);
  ASSERT_EQ(ResumeHere(task), DECOMPRESSED);
  for (const Source& s : sources) {
    EXPECT_TRUE(ReadFile(dest_ / s.name) == s.new_bytes) << s.name;
    EXPECT_TRUE(ReadFile(base_ / s.name) == s.old_bytes) << s.name;
  }
  // Only patches were fetched; a patch is asked for from its end (and answered 416) only when the kill
  // came before the store recorded that its transfer had ended.
  std::map<std::string, int64_t> patch_sizes;
  for (const Source& s : sources) patch_sizes["/patch/" + s.name + ".vcdiff"] = s.patch_size;
  for (const QZDL::test::AccessRecord& r : nginx.AccessLog()) {
    ASSERT_EQ(patch_sizes.count(r.uri), 1u) << r.uri << " " << r.status;
    if (r.status == 416) {
      EXPECT_EQ(r.range, "bytes=" + std::to_string(patch_sizes[r.uri]) + "-") << r.uri;
    }
  }
  EXPECT_EQ(SDK_FN(sdk_, QZDLSDKFinish)(task), 0);
}

TEST_F(RoadPatchRestartTest, FolderPatchTaskKilledWhilePatchingNeverReportsAMixedFolderAsPatched) {
  if (!QZDL::test::HavePatchVectors())
    GTEST_SKIP() << "patch vectors not found at " << QZDL::test::PatchVectorsDir();
  const fs::path trees = sdk_.MakeFolder("trees");
  ASSERT_EQ(std::system(("tar -xzf '" + (QZDL::test::PatchVectorsDir() / "dir_trees.tar.gz").string() +
                         "' -C '" + trees.string() + "'")
                            .c_str()),
            0);
  const fs::path old_tree = trees / "dir/tree/old";
  const fs::path new_tree = trees / "dir/tree/new";
  const std::vector<std::string> diffs = {"crc32_none.hdiff", "md5_lzma2.hdiff", "fadler64_zstd_sd.hdiff",
                                          "xxh128_bzip2.hdiff"};
  fs::create_directories(www_ / "folders");
  constexpr int FOLDERS = 24;
  for (int i = 0; i < FOLDERS; ++i) {
    const std::string& diff = diffs[static_cast<size_t>(i) % diffs.size()];
    fs::copy_file(QZDL::test::PatchVectorsDir() / "dir/tree" / diff,
                  www_ / "folders" / ("f" + std::to_string(i) + ".hdiff"));
  }
  QZDL::test::NginxServer nginx(sdk_.MakeFolder("nginx"), www_);
  json list = json::array();
  for (int i = 0; i < FOLDERS; ++i) {
    const std::string name = "game/f" + std::to_string(i);
    fs::create_directories(base_ / name);
    fs::copy(old_tree, base_ / name, fs::copy_options::recursive);
    const std::string patch = "f" + std::to_string(i) + ".hdiff";
    list.push_back({{"patchUrl", nginx.Url("/folders/" + patch)},
                    {"patchSize", fs::file_size(www_ / "folders" / patch)},
                    {"folderId", i + 1},
                    {"path", name}});
  }
  // A folder holds the new tree when every new file is there with its bytes.
  auto holds = [](const fs::path& folder, const fs::path& tree) {
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(tree)) {
      const fs::path relative = fs::relative(entry.path(), tree);
      if (entry.is_directory() ? !fs::is_directory(folder / relative)
                               : ReadFile(folder / relative) != ReadFile(entry.path()))
        return false;
    }
    return true;
  };

  const unsigned seed = static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count());
  std::cout << "kill moments from seed " << seed << std::endl;
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> delay_ms(0, 40);
  int stage_kills = 0;
  auto patching = [](const std::string& output) { return output.find("state 104") != std::string::npos; };
  for (int run = 0; run < 6; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    if (!RunAndKill("folders", list.dump(), run, patching, delay_ms(random)).empty()) ++stage_kills;
    ASSERT_NE(StoredTaskId(root_), 0);
    // A finished task would patch its folders once more after a resume: the kills stop there.
    if (finished_) break;
  }
  std::cout << stage_kills << " hosts killed while patching folders" << std::endl;
  EXPECT_GT(stage_kills, 0);

  // One folder as a kill in the middle of its copy leaves it: part of the new tree over the old one.
  const fs::path mixed = base_ / "game/f0";
  fs::remove_all(mixed);
  fs::create_directories(mixed);
  fs::copy(old_tree, mixed, fs::copy_options::recursive);
  fs::copy(new_tree / "a", mixed / "a", fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  fs::copy(new_tree / "src", mixed / "src",
           fs::copy_options::recursive | fs::copy_options::overwrite_existing);
  // ... and is stored as patching (status 4), as it was when the kill came.
  json store = road::ReadStore(root_);
  ASSERT_TRUE(store.is_array() && store.size() == 1u);
  for (json& file : store[0]["file_list"])
    if (file["path"] == "game/f0") file["status"] = 4;
  road::WriteFile(road::StorePath(root_), store.dump());

  const int64_t task = StoredTaskId(root_);
  const int end = ResumeHere(task);
  const json info = json::parse(road::TaskInfo(sdk_, task));
  std::set<int> failed;
  for (const json& id : info["folderIds"]) failed.insert(id.get<int>());
  EXPECT_EQ(end, failed.empty() ? DECOMPRESSED : FOLDER_PATCH_FAILED);
  EXPECT_EQ(failed.count(1), 1u) << "the half-copied folder is a failed folder: " << info.dump();
  int patched = 0;
  for (int i = 0; i < FOLDERS; ++i) {
    if (failed.count(i + 1) != 0) continue;
    ++patched;
    EXPECT_TRUE(holds(base_ / ("game/f" + std::to_string(i)), new_tree))
        << "folder " << i << " reported patched";
  }
  std::cout << patched << " folders patched, " << failed.size() << " failed" << std::endl;
  EXPECT_EQ(SDK_FN(sdk_, QZDLSDKFinish)(task), 0);
}

}  // namespace
}  // namespace qzdl_test
