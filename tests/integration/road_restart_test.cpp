// Restarts of a host that was killed with SIGKILL at random moments while its task downloaded from a
// slow nginx: every restart finds the task in the store, keeps the bytes already on disk and resumes
// them with range requests; a last restart finds the task Paused and completes it byte for byte.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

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
#include "road_support.h"
#include "sdk_library.h"
#include "zip_writer.h"

namespace qzdl_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* ENV_ROOT = "QZDL_ROAD_CHILD_ROOT";
constexpr const char* ENV_LIST = "QZDL_ROAD_CHILD_LIST";
constexpr const char* ENV_DEST = "QZDL_ROAD_CHILD_DEST";
constexpr const char* ENV_VERSION = "QZDL_ROAD_CHILD_VERSION";
constexpr const char* ENV_UNZIP = "QZDL_ROAD_CHILD_UNZIP";
constexpr const char* ENV_TASK = "QZDL_ROAD_CHILD_TASK";  // the id in the store, when there is one
constexpr const char* VERSION = "road-restart";
constexpr int MIN_RUNS = 20;
constexpr int RUNS = 24;

using road::Env;

// The host that gets killed: it starts the library on the given root, asks for the download (a new
// task, or a merge into the one it finds restored) and waits to be killed.
TEST(DISABLED_RoadHostChild, DownloadsUntilKilled) {
  if (Env(ENV_ROOT).empty()) GTEST_SKIP() << "run by RoadRestartTest only";
  SdkLibrary sdk;
  ASSERT_TRUE(sdk.loaded()) << sdk.load_error();
  const std::string init = json{{"downloadPath", Env(ENV_ROOT)}}.dump();
  ASSERT_EQ(SDK_FN(sdk, QZDLSDKInit)(init.c_str()), 0);
  ASSERT_EQ(sdk.WaitForState(100, 20000), 100);
  const std::string list = Env(ENV_LIST);
  const std::string dest = Env(ENV_DEST);
  const std::string version = Env(ENV_VERSION).empty() ? VERSION : Env(ENV_VERSION);
  const bool unzip = Env(ENV_UNZIP) == "1";
  const int64_t stored = Env(ENV_TASK).empty() ? 0 : std::stoll(Env(ENV_TASK));
  if (stored != 0) {
    // Restored Paused; the same request again merges into it and keeps its id.
    ASSERT_EQ(SDK_FN(sdk, QZDLSDKGetTaskState)(stored), 113) << road::TaskInfo(sdk, stored);
  }
  const int64_t id = SDK_FN(sdk, QZDLSDKDownload)(version.c_str(), list.c_str(), dest.c_str(), unzip);
  ASSERT_GT(id, 0) << road::TaskInfo(sdk, id);
  if (stored != 0) {
    ASSERT_EQ(id, stored);
  }
  std::cout << "task " << id << std::endl;
  int last = 0;
  // Each new state on a line of its own, so that the parent can pick its moment.
  const road::StateTrace trace = road::PollTaskState(sdk, id, {105}, 60000, [&](int state) {
    if (state != last) std::cout << "state " << state << std::endl;
    last = state;
  });
  std::cout << "states " << road::Describe(trace.seen) << std::endl;
  // Done before the kill came: wait for it (bounded; the parent kills long before).
  std::this_thread::sleep_for(std::chrono::seconds(60));
}

struct SourceFile {
  std::string name;  // on the server and in the decompress path
  std::string bytes;
};

// One file of the task as the store names it, with what is on disk for it.
struct StoredFile {
  std::string url_path;
  fs::path local;
  int status = 0;
};

class RoadRestartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sdk_.loaded()) << sdk_.load_error();
    www_ = sdk_.MakeFolder("www");
    root_ = sdk_.MakeFolder("downloads");
    dest_ = sdk_.MakeFolder("out");
    child_tmp_ = sdk_.MakeFolder("child_tmp");
  }

  std::vector<StoredFile> StoredFiles(const json& store) const {
    std::vector<StoredFile> files;
    if (!store.is_array()) return files;
    for (const json& task : store) {
      if (task.value("version_id", std::string()) != std::string(VERSION) + "_file") continue;
      if (!task.contains("file_list") || !task["file_list"].is_array()) continue;
      for (const json& f : task["file_list"]) {
        StoredFile file;
        const std::string url = f.value("url", std::string());
        const size_t start = url.find('/', url.find("//") + 2);
        file.url_path = start == std::string::npos ? url : url.substr(start);
        file.local = root_ / (std::string(VERSION) + "_file") / f.value("download_path", std::string());
        file.status = f.value("status", -1);
        files.push_back(file);
      }
    }
    return files;
  }

  static int64_t TaskIdIn(const json& store) {
    if (!store.is_array()) return 0;
    for (const json& task : store) {
      if (task.value("version_id", std::string()) == std::string(VERSION) + "_file")
        return task.value("task_id", int64_t{0});
    }
    return 0;
  }

  SdkLibrary sdk_;
  fs::path www_;
  fs::path root_;
  fs::path dest_;
  fs::path child_tmp_;
};

TEST_F(RoadRestartTest, KilledHostsFindTheirTaskAndResumeFromTheBytesOnDisk) {
  // Files reach the disk in 2 MiB flushes of their write buffer: several flushes per file.
  const std::vector<SourceFile> sources = {{"a.bin", QZDL::test::RandomBytes(12000000, 31)},
                                           {"dir/b.bin", QZDL::test::RandomBytes(10000000, 32)},
                                           {"c.bin", QZDL::test::RandomBytes(7000000, 33)}};
  std::map<std::string, const SourceFile*> by_path;  // "/a.bin" -> source
  for (const SourceFile& s : sources) {
    road::WriteFile(www_ / s.name, s.bytes);
    by_path["/" + s.name] = &s;
  }
  QZDL::test::NginxServer::Options options;
  options.limit_rate = "4m";  // the whole download takes several seconds: kills land mid-transfer
  QZDL::test::NginxServer nginx(sdk_.MakeFolder("nginx"), www_, options);
  std::vector<road::RemoteFile> list;
  int64_t total = 0;
  for (size_t i = 0; i < sources.size(); ++i) {
    list.push_back({nginx.Url("/" + sources[i].name), static_cast<int64_t>(sources[i].bytes.size()),
                    static_cast<int>(i + 1), sources[i].name});
    total += static_cast<int64_t>(sources[i].bytes.size());
  }
  const std::string list_json = road::FileListJson(list);

  const unsigned seed = static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count());
  std::cout << "kill moments from seed " << seed << std::endl;
  std::mt19937 random(seed);
  // A quarter of the hosts die while they start (store read, pruning, the request); the others at a
  // moment after their request, counted from then so that a slow start does not eat the download.
  std::uniform_int_distribution<int> early_ms(0, 300);
  std::uniform_int_distribution<int> delay_ms(200, 1300);
  std::bernoulli_distribution early(0.25);

  // Per URL path: the sizes on disk at the start of a run, and how many runs started from nothing.
  std::map<std::string, std::set<int64_t>> start_sizes;
  std::map<std::string, int> fresh_starts;
  std::set<std::string> completed;  // files that were whole once, on disk or in place
  int64_t task_id = 0;
  const auto started = std::chrono::steady_clock::now();
  int runs = 0;

  auto record_start = [&](const json& store) {
    std::map<std::string, int64_t> sizes;
    for (const StoredFile& f : StoredFiles(store)) sizes[f.url_path] = road::FileSize(f.local);
    for (const auto& [path, source] : by_path) {
      const int64_t size = sizes.count(path) != 0 ? sizes[path] : -1;
      if (size > 0) {
        start_sizes[path].insert(size);
      } else {
        ++fresh_starts[path];
      }
    }
  };

  for (; runs < RUNS; ++runs) {
    if (std::chrono::steady_clock::now() - started > std::chrono::seconds(70)) break;
    SCOPED_TRACE("run " + std::to_string(runs));
    record_start(road::ReadStore(root_));
    road::ChildHost child;
    const fs::path output = sdk_.folder() / ("child_" + std::to_string(runs) + ".txt");
    ASSERT_TRUE(child.Start("DISABLED_RoadHostChild.DownloadsUntilKilled",
                            {{ENV_ROOT, root_.string()},
                             {ENV_LIST, list_json},
                             {ENV_DEST, dest_.string()},
                             {ENV_TASK, std::to_string(TaskIdIn(road::ReadStore(root_)))},
                             {"TMPDIR", child_tmp_.string()}},
                            output));
    if (early(random)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(early_ms(random)));
    } else {
      EXPECT_TRUE(road::WaitUntil(
          [&] { return ReadFile(output).find("task ") != std::string::npos || child.Ended(nullptr); }, 20000))
          << ReadFile(output);
      std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms(random)));
    }
    int status = 0;
    if (child.Ended(&status)) {
      ADD_FAILURE() << "the host ended before it was killed, status " << status << ":\n" << ReadFile(output);
      break;
    }
    status = child.KillAndReap();
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;

    // The store survives every kill once it has named the task, with the same task.
    const json store = road::ReadStore(root_);
    const int64_t stored_id = TaskIdIn(store);
    if (task_id != 0) {
      ASSERT_TRUE(store.is_array()) << "store lost: " << ReadFile(road::StorePath(root_));
      ASSERT_EQ(stored_id, task_id) << store.dump();
    } else {
      task_id = stored_id;
    }
    // Bytes on disk are a prefix of the file; whole files stay whole (on disk or in place).
    std::set<std::string> whole_now;
    for (const StoredFile& f : StoredFiles(store)) {
      const auto it = by_path.find(f.url_path);
      ASSERT_NE(it, by_path.end()) << f.url_path;
      const std::string& bytes = it->second->bytes;
      const int64_t size = road::FileSize(f.local);
      if (size > 0) {
        ASSERT_LE(size, static_cast<int64_t>(bytes.size())) << f.local;
        const std::string on_disk = ReadFile(f.local);
        ASSERT_TRUE(on_disk == bytes.substr(0, on_disk.size())) << f.local << " is not a prefix of its file";
        if (size == static_cast<int64_t>(bytes.size())) whole_now.insert(f.url_path);
      }
    }
    for (const SourceFile& s : sources) {
      if (ReadFile(dest_ / s.name) == s.bytes) whole_now.insert("/" + s.name);
    }
    for (const std::string& path : completed)
      EXPECT_EQ(whole_now.count(path), 1u) << path << " was whole before";
    completed.insert(whole_now.begin(), whole_now.end());
  }
  EXPECT_GE(runs, MIN_RUNS);
  ASSERT_NE(task_id, 0) << "no run got as far as storing its task";

  // The last start: this process loads the library on the same root and finds the task Paused.
  const json store = road::ReadStore(root_);
  ASSERT_EQ(TaskIdIn(store), task_id);
  int64_t on_disk = 0;
  for (const StoredFile& f : StoredFiles(store)) on_disk += std::max<int64_t>(road::FileSize(f.local), 0);
  record_start(store);
  const std::string init = json{{"downloadPath", root_.string()}}.dump();
  ASSERT_EQ(SDK_FN(sdk_, QZDLSDKInit)(init.c_str()), 0);
  ASSERT_EQ(sdk_.WaitForState(100, 20000), 100);
  EXPECT_EQ(SDK_FN(sdk_, QZDLSDKGetTaskState)(task_id), 113) << road::TaskInfo(sdk_, task_id);
  EXPECT_EQ(SDK_FN(sdk_, QZDLSDKGetTotalDownloadSize)(task_id), total);
  EXPECT_EQ(SDK_FN(sdk_, QZDLSDKGetDownloadSpeed)(task_id), -204);
  EXPECT_EQ(SDK_FN(sdk_, QZDLSDKGetDownloadedSize)(task_id), -205);
  ASSERT_EQ(SDK_FN(sdk_, QZDLSDKResume)(task_id), 0);
  int64_t first_downloaded = -1;
  auto downloaded = SDK_FN(sdk_, QZDLSDKGetDownloadedSize);
  const road::StateTrace trace = road::PollTaskState(sdk_, task_id, {105}, 60000, [&](int state) {
    if (state != 112 || first_downloaded >= 0) return;
    const int64_t d = downloaded(task_id);
    if (d >= 0) first_downloaded = d;
  });
  ASSERT_EQ(trace.last, 105) << road::Describe(trace.seen) << " " << road::TaskInfo(sdk_, task_id);
  if (first_downloaded >= 0) {
    EXPECT_GE(first_downloaded, on_disk) << "the resumed task counts the bytes it found on disk";
    EXPECT_LE(first_downloaded, total);
  }
  for (const SourceFile& s : sources) EXPECT_TRUE(ReadFile(dest_ / s.name) == s.bytes) << s.name;
  EXPECT_EQ(SDK_FN(sdk_, QZDLSDKFinish)(task_id), 0);

  // Resumed transfers start where the bytes on disk ended; whole refetches only where nothing was.
  std::map<std::string, int> whole_requests;
  int ranged = 0;
  for (const QZDL::test::AccessRecord& r : nginx.AccessLog()) {
    const std::string path = r.uri.substr(0, r.uri.find('?'));
    ASSERT_EQ(by_path.count(path), 1u) << r.uri;
    const int64_t size = static_cast<int64_t>(by_path[path]->bytes.size());
    if (r.range == "-") {
      ++whole_requests[path];
      continue;
    }
    ++ranged;
    ASSERT_EQ(r.range.rfind("bytes=", 0), 0u) << r.range;
    ASSERT_EQ(r.range.back(), '-') << r.range;
    const int64_t from = std::stoll(r.range.substr(6, r.range.size() - 7));
    EXPECT_GT(from, 0) << path;
    EXPECT_LT(from, size) << path << ": a whole file is not fetched again";
    EXPECT_EQ(start_sizes[path].count(from), 1u)
        << path << " resumed from " << from << ", which was never the size on disk";
    // 499: the host was killed before nginx had answered.
    EXPECT_TRUE(r.status == 206 || r.status == 499) << path << " " << r.status;
  }
  for (const auto& [path, count] : whole_requests)
    EXPECT_LE(count, fresh_starts[path]) << path << " fetched from its start while bytes of it were on disk";
  std::string access_log;
  for (const QZDL::test::AccessRecord& r : nginx.AccessLog())
    access_log +=
        r.uri + " " + std::to_string(r.status) + " " + r.range + " " + std::to_string(r.body_bytes) + "\n";
  EXPECT_GT(ranged, 0) << "some kill left a partial file that a later start resumed; access log:\n"
                       << access_log << "last host's output:\n"
                       << ReadFile(sdk_.folder() / ("child_" + std::to_string(runs - 1) + ".txt"));
  std::cout << runs << " killed runs, " << ranged << " ranged requests" << std::endl;
}

TEST_F(RoadRestartTest, HostKilledWhileUnzippingExtractsTheWholeArchiveAfterTheRestart) {
  const std::string version = "road-unzip";
  // Large enough that the unpack stage lasts well beyond the few milliseconds before a kill.
  const std::string big = QZDL::test::RandomBytes(40 << 20, 41);
  std::string text;
  for (int i = 0; i < 200000; ++i) text += "row " + std::to_string(i) + "\n";
  const std::map<std::string, std::string> expected = {
      {"big.bin", big}, {"dir/text.txt", text}, {"dir/last.bin", QZDL::test::RandomBytes(8 << 20, 42)}};
  std::vector<QZDL::test::ZipEntry> entries;
  for (const auto& [name, bytes] : expected) entries.emplace_back(name, bytes, name != "big.bin");
  ASSERT_TRUE(QZDL::test::WriteZip(www_ / "archive.zip", entries));
  QZDL::test::NginxServer nginx(sdk_.MakeFolder("nginx"), www_);
  const int64_t archive_size = road::FileSize(www_ / "archive.zip");
  const std::string list_json = road::FileListJson({{nginx.Url("/archive.zip"), archive_size, 1, ""}});
  const fs::path dest = dest_ / "unzipped";

  const unsigned seed = static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count());
  std::cout << "kill moments from seed " << seed << std::endl;
  std::mt19937 random(seed);
  std::uniform_int_distribution<int> delay_ms(0, 15);
  int64_t task_id = 0;
  int unzip_kills = 0;
  int partial_kills = 0;      // kills that left the archive partly extracted
  size_t fetches_before = 0;  // access-log records of the tasks given up before this one
  const auto started = std::chrono::steady_clock::now();
  for (int run = 0; run < 6; ++run) {
    if (std::chrono::steady_clock::now() - started > std::chrono::seconds(40)) break;
    SCOPED_TRACE("run " + std::to_string(run));
    road::ChildHost child;
    const fs::path output = sdk_.folder() / ("unzip_child_" + std::to_string(run) + ".txt");
    ASSERT_TRUE(child.Start("DISABLED_RoadHostChild.DownloadsUntilKilled",
                            {{ENV_ROOT, root_.string()},
                             {ENV_LIST, list_json},
                             {ENV_DEST, dest.string()},
                             {ENV_VERSION, version},
                             {ENV_UNZIP, "1"},
                             {ENV_TASK, std::to_string(task_id)},
                             {"TMPDIR", child_tmp_.string()}},
                            output));
    // Killed a moment after the unpack stage has begun (or after the end, when it was quick).
    bool unpacking = false;
    EXPECT_TRUE(road::WaitUntil(
        [&] {
          const std::string out = ReadFile(output);
          unpacking = out.find("state 104") != std::string::npos;
          return unpacking || out.find("state 105") != std::string::npos || child.Ended(nullptr);
        },
        30000))
        << ReadFile(output);
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms(random)));
    int status = 0;
    if (child.Ended(&status)) {
      ADD_FAILURE() << "the host ended before it was killed, status " << status << ":\n" << ReadFile(output);
      break;
    }
    child.KillAndReap();
    if (unpacking) ++unzip_kills;
    bool partial = false;
    for (const auto& [name, bytes] : expected) partial = partial || ReadFile(dest / name) != bytes;
    if (partial) ++partial_kills;
    const json store = road::ReadStore(root_);
    ASSERT_TRUE(store.is_array()) << "store lost: " << ReadFile(road::StorePath(root_));
    ASSERT_EQ(store.size(), 1u) << store.dump();
    if (task_id == 0) task_id = store[0].value("task_id", int64_t{0});
    ASSERT_EQ(store[0].value("task_id", int64_t{0}), task_id);
    if (!partial && partial_kills == 0) {
      // The kill came after the whole archive was out (a host starved through the unpack stage on a
      // busy machine): no later host has anything left to unpack, so the road starts over with a new
      // task on an empty root until a kill lands inside the extraction.
      std::cout << "run " << run << " killed after the extraction had ended; starting over" << std::endl;
      fs::remove_all(root_);
      fs::remove_all(dest);
      fs::create_directories(root_);
      task_id = 0;
      fetches_before = nginx.AccessLog().size();
    }
  }
  EXPECT_GT(unzip_kills, 0);
  EXPECT_GT(partial_kills, 0) << "some kill landed before the extraction had ended";
  std::cout << unzip_kills << " hosts killed while unpacking, " << partial_kills << " left it partial"
            << std::endl;

  const std::string init = json{{"downloadPath", root_.string()}}.dump();
  ASSERT_EQ(SDK_FN(sdk_, QZDLSDKInit)(init.c_str()), 0);
  ASSERT_EQ(sdk_.WaitForState(100, 20000), 100);
  EXPECT_EQ(SDK_FN(sdk_, QZDLSDKGetTaskState)(task_id), 113) << road::TaskInfo(sdk_, task_id);
  ASSERT_EQ(SDK_FN(sdk_, QZDLSDKResume)(task_id), 0);
  const road::StateTrace trace = road::PollTaskState(sdk_, task_id, {105}, 60000);
  ASSERT_EQ(trace.last, 105) << road::Describe(trace.seen) << " " << road::TaskInfo(sdk_, task_id);
  EXPECT_EQ(SDK_FN(sdk_, QZDLSDKGetDecompressedProgress)(task_id), 10000);
  for (const auto& [name, bytes] : expected) EXPECT_TRUE(ReadFile(dest / name) == bytes) << name;
  // The archive was whole on disk before its first unpacking: it is never fetched again.
  int fetches = 0;
  const std::vector<QZDL::test::AccessRecord> access = nginx.AccessLog();
  for (size_t i = fetches_before; i < access.size(); ++i) {
    const QZDL::test::AccessRecord& r = access[i];
    if (r.uri != "/archive.zip") continue;
    ++fetches;
    EXPECT_EQ(r.body_bytes, archive_size);
  }
  EXPECT_EQ(fetches, 1);
  EXPECT_EQ(SDK_FN(sdk_, QZDLSDKFinish)(task_id), 0);
}

}  // namespace
}  // namespace qzdl_test
