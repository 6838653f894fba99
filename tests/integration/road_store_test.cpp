// The task store as a host meets it across starts: stores broken in every way the reader knows,
// task folders deleted by hand or named beyond ASCII, and a store write that fails on a full disk.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "http/test_http_server.h"
#include "http/test_process.h"
#include "road_support.h"
#include "sdk_library.h"

namespace qzdl_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The same number stands inside the exact task info text compared below, so the two have to change
// together.
constexpr int PAUSED = 113;
// Carries the mount point from the parent test to the disabled child test, which skips itself when
// the variable is not set.
constexpr const char* ENV_FULL_DISK = "QZDL_ROAD_FULL_DISK";
constexpr const char* UNSHARE = "/usr/bin/unshare";

// A stored task as the library writes it, with two files of 100 and 250 bytes; "total_size" is wrong
// on purpose: the restored sums come from the files.
json StoredTask(int64_t task_id, const std::string& version_id) {
  json files = json::array();
  for (int i = 1; i <= 2; ++i) {
    // The index gives id, names and size together: f1.bin has 100 bytes and f2.bin has 250, so a
    // sum taken from the files is 350 while the stored total says 1.
    files.push_back({{"base_file", ""},
                     {"download_path", "f" + std::to_string(i) + ".bin_1700000000_" + std::to_string(i)},
                     {"file_id", i},
                     {"md5", ""},
                     {"path", "f" + std::to_string(i) + ".bin"},
                     {"patch_url", ""},
                     {"size", i == 1 ? 100 : 250},
                     {"status", 0},
                     {"type", 0},
                     // Never fetched: restored tasks stay paused in these tests.
                     {"url", "http://127.0.0.1:9/f" + std::to_string(i) + ".bin"}});
  }
  return {{"decompress_path", "/tmp/qzdl-road-never-used"},
          {"file_count", 2},
          {"file_list", files},
          {"need_decompress", false},
          {"patch_folder", false},
          {"root_path", ""},
          {"task_id", task_id},
          {"total_size", 1},
          {"update", 1700000000000 + task_id},
          {"update_patch", false},
          {"use_patch", false},
          {"version_id", version_id}};
}

// One row of the table in Cases(). Rows are filled by position, so a field added anywhere but at
// the end shifts the values of the existing rows.
struct StoreCase {
  std::string what;
  std::string store;                 // the store's bytes before the start
  std::vector<std::string> folders;  // directories in the root before the start (each with a file)
  std::vector<int64_t> restored;     // ids found Paused
  std::vector<int64_t> absent;       // ids not found
  // Checked in both directions: when false, the store file must still exist after the start.
  bool store_deleted = false;
  bool store_unchanged = false;      // the same bytes after the start
  // Looked up through the part.bin inside, so a folder that was emptied or made anew does not
  // count as kept.
  std::vector<std::string> kept;     // folders still there
  std::vector<std::string> removed;  // folders pruned
  std::string log_line;              // expected in the log, when set
};

std::vector<StoreCase> Cases() {
  const std::string non_ascii = "版本-ü_file";
  json without_id = StoredTask(2, "v2_file");
  without_id.erase("task_id");
  // This task has two defects: its folder is not among those the row creates, and its file list is
  // a string. The row still expects an unchanged store and a pruned stray folder, so the missing
  // folder must drop the task without the list counting as a broken store.
  json broken_files = StoredTask(2, "gone_file");
  broken_files["file_list"] = "not a list";
  // The rows share one pattern. Where the store is given up and deleted, no folder is pruned, not
  // even "stray", since nothing tells any more which folders belong to a task. Where the store
  // survives, folders without a restored task go. In the row without a task_id, task 1 was read
  // before the faulty element and stays, while task 3 behind it is lost, although its folder
  // remains.
  return {
      {"0-byte store", "", {"v1_file", "stray"}, {}, {1}, false, true, {}, {"v1_file", "stray"}, ""},
      {"invalid JSON",
       R"([{"task_id":1,)",
       {"v1_file", "stray"},
       {},
       {1},
       true,
       false,
       {"v1_file", "stray"},
       {},
       "Parse config file failed with "},
      {"top-level object",
       StoredTask(1, "v1_file").dump(),
       {"v1_file", "stray"},
       {},
       {1},
       false,
       true,
       {},
       {"v1_file", "stray"},
       "Config broken! Not arrary!"},
      {"element without task_id",
       json::array({StoredTask(1, "v1_file"), without_id, StoredTask(3, "v3_file")}).dump(),
       {"v1_file", "v2_file", "v3_file", "stray"},
       {1},
       {3},
       true,
       false,
       {"v1_file", "v2_file", "v3_file", "stray"},
       {},
       "Config json parsed error with "},
      {"folder deleted by hand",
       json::array({StoredTask(1, "v1_file"), broken_files}).dump(),
       {"v1_file", "stray"},
       {1},
       {2},
       false,
       true,
       {"v1_file"},
       {"stray"},
       ""},
      {"non-ASCII version id",
       json::array({StoredTask(5, non_ascii)}).dump(),
       {non_ascii, "stray"},
       {5},
       {},
       false,
       true,
       {non_ascii},
       {"stray"},
       ""},
  };
}

TEST(RoadStoreTest, EveryBrokenStoreIsHandledAtTheNextStart) {
  for (const StoreCase& c : Cases()) {
    SCOPED_TRACE(c.what);
    // Declared inside the loop, so a row starts with its own library object and ends it before the
    // next row begins.
    SdkLibrary sdk;
    ASSERT_TRUE(sdk.loaded()) << sdk.load_error();
    const fs::path root = sdk.MakeFolder("downloads");
    // Store and folders must be on disk before QZDLSDKInit, because the start is what reads and
    // prunes them.
    road::WriteFile(road::StorePath(root), c.store);
    // WriteFile creates the missing parent, so this line also makes the folder itself.
    for (const std::string& folder : c.folders) road::WriteFile(root / folder / "part.bin", "partial bytes");
    const std::string init = json{{"downloadPath", root.string()}}.dump();
    ASSERT_EQ(SDK_FN(sdk, QZDLSDKInit)(init.c_str()), 0);
    // A return of 0 from the init is not taken as the end of the start. Tasks and disk are looked
    // at only once state 100 has been seen.
    ASSERT_EQ(sdk.WaitForState(100), 100);

    for (int64_t id : c.restored) {
      EXPECT_EQ(SDK_FN(sdk, QZDLSDKGetTaskState)(id), PAUSED) << id;
      // A library that trusted the stored total_size would answer 1 here instead of 100 + 250.
      EXPECT_EQ(SDK_FN(sdk, QZDLSDKGetTotalDownloadSize)(id), 350) << "sums come from the restored files";
      EXPECT_EQ(road::TaskInfo(sdk, id), R"({"code":0,"fileId":0,"remote_ip":"","state":113})");
    }
    for (int64_t id : c.absent) EXPECT_EQ(SDK_FN(sdk, QZDLSDKGetTaskState)(id), -100) << id;
    // Has to come before the pause further down: in the row without a task_id the store is gone at
    // this point and is written again later for task 1.
    EXPECT_EQ(fs::exists(road::StorePath(root)), !c.store_deleted);
    // The bytes include the wrong total_size, so this also shows that the start alone does not
    // rewrite a store it could read.
    if (c.store_unchanged) {
      EXPECT_EQ(ReadFile(road::StorePath(root)), c.store);
    }
    for (const std::string& folder : c.kept) EXPECT_TRUE(fs::exists(root / folder / "part.bin")) << folder;
    for (const std::string& folder : c.removed) EXPECT_FALSE(fs::exists(root / folder)) << folder;
    if (!c.log_line.empty()) {
      EXPECT_NE(ReadFile(sdk.log_file()).find(c.log_line), std::string::npos) << c.log_line;
    }

    if (!c.restored.empty()) {
      // The next write holds exactly the restored tasks, compact with sorted keys.
      EXPECT_EQ(SDK_FN(sdk, QZDLSDKPause)(c.restored.front()), -200) << "a restored task is already paused";
      // As a set, so the order of the tasks in the rewritten store does not matter.
      std::set<int64_t> want(c.restored.begin(), c.restored.end());
      EXPECT_TRUE(road::WaitUntil(
          [&] {
            // A missing or half-written store parses to a discarded value, which is no array, so
            // the poll simply tries again. The byte comparison is needed because the ids alone may
            // match the old file at once, as with the single task 5.
            const json store = road::ReadStore(root);
            // Rewritten: the stored sums were wrong on purpose.
            if (!store.is_array() || ReadFile(road::StorePath(root)) == c.store) return false;
            std::set<int64_t> ids;
            // An element without an id counts as 0, which is in no wanted set, so it keeps the
            // poll from succeeding.
            for (const json& t : store) ids.insert(t.value("task_id", int64_t{0}));
            return ids == want;
          },
          5000))
          << ReadFile(road::StorePath(root));
      const json store = road::ReadStore(root);
      // dump() without an indent writes no spaces and puts object keys in sorted order, so equal
      // bytes prove both properties of the file.
      EXPECT_EQ(ReadFile(road::StorePath(root)), store.dump());
      for (const json& t : store) {
        EXPECT_EQ(t.value("total_size", int64_t{0}), 350);
        EXPECT_EQ(t.value("file_count", 0), 2);
      }
    }
  }
}

// One stored task whose paths break a rule of task creation; the tasks around it are as written.
struct CraftedCase {
  std::string what;
  // Edits a valid stored task in place. The two folders are passed in because their absolute paths
  // are known only once the case runs.
  std::function<void(json& task, const fs::path& root, const fs::path& outside)> craft;
};

TEST(RoadStoreTest, StoredPathsThatBreakTheCreationRulesDropTheirTaskAndKeepTheOthers) {
  // Touches the second file only. The first stays valid, so a single bad file has to be enough to
  // drop the whole task.
  auto file_key = [](json& task, const char* key, const std::string& value) {
    task["file_list"][1][key] = value;
  };
  // The explicit length matters: built from the literal alone, the string would end at the NUL and
  // be empty. In the JSON text the character is escaped, so it survives the way through the store.
  const std::string nul = std::string("\0", 1);
  const std::vector<CraftedCase> cases = {
      {"version id that climbs out of the root",
       [](json& t, const fs::path&, const fs::path&) { t["version_id"] = "../outside"; }},
      {"absolute version id",
       [](json& t, const fs::path&, const fs::path& outside) { t["version_id"] = outside.string(); }},
      {"NUL in the version id",
       [&](json& t, const fs::path&, const fs::path&) {
         // Read as a C string this is the harmless name "v2_file"; the part that climbs out comes
         // after the NUL.
         t["version_id"] = "v2_file" + nul + "/../../outside";
       }},
      {"download path that climbs out of the task folder",
       [&](json& t, const fs::path&, const fs::path&) {
         // Starting from downloads/v2_file, the first ".." leads to the root and the second to its
         // parent, so the path ends in a sibling folder of the root.
         file_key(t, "download_path", "../../outside/part.bin");
       }},
      {"absolute download path",
       [&](json& t, const fs::path&, const fs::path& outside) {
         // Names the file whose content is compared at the end, so a delete or write through this
         // path would show.
         file_key(t, "download_path", (outside / "part.bin").string());
       }},
      {"absolute path",
       [&](json& t, const fs::path&, const fs::path& outside) {
         file_key(t, "path", (outside / "moved.bin").string());
       }},
      {"path that climbs out of the decompress path",
       [&](json& t, const fs::path&, const fs::path&) { file_key(t, "path", "a/../../outside/moved.bin"); }},
      {"NUL in a path",
       [&](json& t, const fs::path&, const fs::path&) { file_key(t, "path", "f2.bin" + nul + "/../../x"); }},
      {"NUL in the decompress path",
       [&](json& t, const fs::path&, const fs::path&) {
         t["decompress_path"] = "/tmp/qzdl-road-never-used" + nul + "x";
       }},
      {"decompress path inside the root",
       [](json& t, const fs::path& root, const fs::path&) {
         // This is the folder of task 1, so the output of task 2 would land among the partial
         // files of another task.
         t["decompress_path"] = (root / "v1_file").string();
       }},
      {"update target that is the root path itself",
       [&](json& t, const fs::path&, const fs::path& outside) {
         // Both flags are set so that the file's path is meant relative to root_path. "a/.." goes
         // into a and out again, which names the installation folder itself and not a file below
         // it.
         t["use_patch"] = true;
         t["update_patch"] = true;
         t["root_path"] = (outside / "installation").string();
         file_key(t, "path", "a/..");
       }},
      {"NUL in a file patch's URL, which names the patch in the task folder",
       [&](json& t, const fs::path&, const fs::path& outside) {
         t["use_patch"] = true;
         t["root_path"] = (outside / "installation").string();
         t["file_list"][1]["type"] = 1;
         file_key(t, "patch_url", "http://127.0.0.1:1/x" + nul + "two");
       }},
      {"folder patched outside the root path",
       [&](json& t, const fs::path&, const fs::path& outside) {
         // The base file begins with root_path as text but resolves to outside/elsewhere, so
         // comparing prefixes without resolving ".." would let it pass.
         t["use_patch"] = true;
         t["patch_folder"] = true;
         t["root_path"] = (outside / "installation").string();
         t["file_list"][1]["type"] = 2;
         file_key(t, "base_file", (outside / "installation" / ".." / "elsewhere").string());
       }},
  };
  for (const CraftedCase& c : cases) {
    SCOPED_TRACE(c.what);
    SdkLibrary sdk;
    ASSERT_TRUE(sdk.loaded()) << sdk.load_error();
    const fs::path root = sdk.MakeFolder("downloads");
    const fs::path outside = sdk.MakeFolder("outside");
    // A marker that belongs to no task; its content is compared after the start and again after
    // the cancels.
    road::WriteFile(outside / "part.bin", "not the library's");
    // v2_file gets a folder as well, so task 2 cannot be dropped merely because its folder is
    // missing.
    for (const char* folder : {"v1_file", "v2_file", "v3_file"})
      road::WriteFile(root / folder / "part.bin", "partial");
    json crafted = StoredTask(2, "v2_file");
    c.craft(crafted, root, outside);
    // The crafted task stands between two good ones, so finding task 3 proves that reading goes on
    // behind a dropped task. This differs from an element without a task_id, where the rest of the
    // store is given up.
    road::WriteFile(road::StorePath(root),
                    json::array({StoredTask(1, "v1_file"), crafted, StoredTask(3, "v3_file")}).dump());
    const std::string init = json{{"downloadPath", root.string()}}.dump();
    ASSERT_EQ(SDK_FN(sdk, QZDLSDKInit)(init.c_str()), 0);
    ASSERT_EQ(sdk.WaitForState(100), 100);

    EXPECT_EQ(SDK_FN(sdk, QZDLSDKGetTaskState)(1), PAUSED);
    EXPECT_EQ(SDK_FN(sdk, QZDLSDKGetTaskState)(2), -100) << "the crafted task was restored";
    EXPECT_EQ(SDK_FN(sdk, QZDLSDKGetTaskState)(3), PAUSED);
    EXPECT_NE(ReadFile(sdk.log_file()).find("Stored task 2 dropped"), std::string::npos);
    // The store no longer holds it; the kept tasks are as they were read.
    const json store = road::ReadStore(root);
    // No pause or other changing call was made, so the start itself must have written the store
    // without task 2.
    ASSERT_TRUE(store.is_array()) << ReadFile(road::StorePath(root));
    std::set<int64_t> ids;
    for (const json& t : store) ids.insert(t.value("task_id", int64_t{0}));
    EXPECT_EQ(ids, (std::set<int64_t>{1, 3}));
    // Its folder is no task's now and goes; nothing outside the root is touched.
    EXPECT_FALSE(fs::exists(root / "v2_file"));
    EXPECT_TRUE(fs::exists(root / "v1_file" / "part.bin"));
    EXPECT_TRUE(fs::exists(root / "v3_file" / "part.bin"));
    EXPECT_EQ(ReadFile(outside / "part.bin"), "not the library's");
    // Clean cancels of the kept tasks remove their own folders only.
    EXPECT_EQ(SDK_FN(sdk, QZDLSDKCancelAndClear)(1), 0);
    EXPECT_EQ(SDK_FN(sdk, QZDLSDKCancelAndClear)(3), 0);
    // The removal is polled because a cancel that returned 0 need not have deleted the folder yet.
    EXPECT_TRUE(road::WaitUntil(
        [&] { return !fs::exists(root / "v1_file") && !fs::exists(root / "v3_file"); }, 5000));
    EXPECT_EQ(ReadFile(outside / "part.bin"), "not the library's");
  }
}

// Runs inside a private mount namespace with a 1 MiB tmpfs at $QZDL_ROAD_FULL_DISK.
TEST(DISABLED_RoadFullDiskChild, StoreWriteFailsAndThePreviousStoreStays) {
  const char* mount_point = std::getenv(ENV_FULL_DISK);
  // Comes before any file is written, so a run of the disabled tests by hand never fills a real
  // disk.
  if (mount_point == nullptr) GTEST_SKIP() << "run by RoadStoreTest only";
  const fs::path root = fs::path(mount_point) / "downloads";
  fs::create_directories(root);
  QZDL::test::TestHttpServer server;
  QZDL::test::Fault stall;
  stall.stall_ms = 30000;  // the transfer stays open and writes nothing
  server.AddFile("/slow.bin", std::string(200000, 'x'), stall);
  const std::string list = road::FileListJson({{server.Url("/slow.bin"), 200000, 1, "slow.bin"}});
  // The temporary folder follows TMPDIR, which the parent test points away from the small tmpfs,
  // so only the download root is short of space.
  const fs::path dest = fs::temp_directory_path() / "qzdl-road-full-disk-out";
  int64_t id = 0;
  std::string before;
  {
    // The inner block ends this library before the second one starts on the same root; id and the
    // saved bytes live outside it for that reason.
    SdkLibrary sdk;
    ASSERT_TRUE(sdk.loaded()) << sdk.load_error();
    const std::string init = json{{"downloadPath", root.string()}}.dump();
    ASSERT_EQ(SDK_FN(sdk, QZDLSDKInit)(init.c_str()), 0);
    ASSERT_EQ(sdk.WaitForState(100), 100);
    id = SDK_FN(sdk, QZDLSDKDownload)("v-full", list.c_str(), dest.c_str(), false);
    ASSERT_GT(id, 0);
    // The copy taken next must be a complete store with this task, or the later comparison would
    // prove nothing.
    ASSERT_TRUE(road::WaitUntil(
        [&] {
          const json store = road::ReadStore(root);
          return store.is_array() && store.size() == 1 && store[0].value("task_id", int64_t{0}) == id;
        },
        5000))
        << ReadFile(road::StorePath(root));
    before = ReadFile(road::StorePath(root));

    // Fill the file system to the last byte.
    {
      std::ofstream filler(fs::path(mount_point) / "filler", std::ios::binary);
      const std::string chunk(4096, 'f');
      // 1024 chunks of 4096 bytes are 4 MiB, four times the tmpfs, so a failed write ends the loop
      // and not the counter. The flush pushes each chunk to the file system, where the lack of
      // space shows at once.
      for (int i = 0; i < 1024 && filler.write(chunk.data(), chunk.size()).flush(); ++i) {
      }
    }
    // One-byte files use up what the chunks may have left; the first one that cannot be written
    // ends the loop.
    for (int i = 0; i < 64; ++i) {
      std::ofstream more(fs::path(mount_point) / ("filler_" + std::to_string(i)), std::ios::binary);
      if (!more.write("f", 1).flush()) break;
    }

    // The pause rewrites the store, which cannot be written now.
    EXPECT_EQ(SDK_FN(sdk, QZDLSDKPause)(id), 0);
    // The pause already returned 0, so the failed write can be seen only in the log, and possibly
    // a little later.
    EXPECT_TRUE(road::WaitUntil(
        [&] { return ReadFile(sdk.log_file()).find("Write config failed") != std::string::npos; }, 10000))
        << "the store write met the full disk";
    const json store = road::ReadStore(root);
    ASSERT_TRUE(store.is_array()) << "store after the failed write: '" << ReadFile(road::StorePath(root))
                                  << "'";
    // Equal bytes rule out a store that was truncated or partly overwritten before the write
    // failed.
    EXPECT_EQ(ReadFile(road::StorePath(root)), before);
    // Done before the library is destroyed at the end of the block, so its teardown does not meet
    // a transfer that is still stalled.
    server.ReleaseStalls();
  }
  // The next start finds the task of the intact store.
  std::error_code ec;
  // Gives the second start room to write. The error code overload keeps a failed removal from
  // throwing.
  fs::remove(fs::path(mount_point) / "filler", ec);
  SdkLibrary again;
  ASSERT_TRUE(again.loaded()) << again.load_error();
  const std::string init = json{{"downloadPath", root.string()}}.dump();
  ASSERT_EQ(SDK_FN(again, QZDLSDKInit)(init.c_str()), 0);
  ASSERT_EQ(again.WaitForState(100), 100);
  // The pause never reached the store, yet the task comes back paused, as the other restored tasks
  // here do.
  EXPECT_EQ(SDK_FN(again, QZDLSDKGetTaskState)(id), PAUSED);
}

TEST(RoadStoreTest, StoreWriteOnAFullDiskLeavesThePreviousStore) {
  SdkLibrary scratch(false);  // only for its temporary folder
  const fs::path mount_point = scratch.MakeFolder("full");
  const fs::path tmp = scratch.MakeFolder("tmp");
  if (access(UNSHARE, X_OK) != 0) GTEST_SKIP() << UNSHARE << " is missing: no private mount namespace";
  // Tries the same mount first, so a missing permission leads to a skip while a failure of the
  // real run below counts as a failed test. The mount vanishes with the namespace when the shell
  // ends.
  const QZDL::test::ProcessResult probe =
      QZDL::test::RunProcess({UNSHARE, "-m", "--propagation", "private", "sh", "-c",
                              "mount -t tmpfs -o size=1m tmpfs '" + mount_point.string() + "'"},
                             {}, std::chrono::seconds(10));
  if (probe.exit_code != 0)
    GTEST_SKIP() << "a private mount namespace with a small tmpfs is not permitted here: " << probe.output;
  // The arguments after the script become $0, the mount point, and $1, this executable. The &&
  // keeps the test from running when the mount failed, and exec replaces the shell, so the exit
  // code is that of the test itself.
  const QZDL::test::ProcessResult child = QZDL::test::RunProcess(
      {UNSHARE, "-m", "--propagation", "private", "sh", "-c",
       "mount -t tmpfs -o size=1m tmpfs \"$0\" && exec \"$1\" "
       "--gtest_filter=DISABLED_RoadFullDiskChild.StoreWriteFailsAndThePreviousStoreStays "
       "--gtest_also_run_disabled_tests",
       mount_point.string(), QZDL::test::SelfExecutable().string()},
      {{ENV_FULL_DISK, mount_point.string()}, {"TMPDIR", tmp.string()}}, std::chrono::seconds(90));
  EXPECT_FALSE(child.timed_out);
  EXPECT_EQ(child.exit_code, 0) << child.output;
  // Exit code 0 is not enough: a skipped test or a filter that matches nothing also ends with 0,
  // but then the summary counts 0 passed tests.
  EXPECT_NE(child.output.find("[  PASSED  ] 1 test"), std::string::npos) << child.output;
}

}  // namespace
}  // namespace qzdl_test
