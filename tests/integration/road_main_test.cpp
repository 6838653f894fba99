// The library's main job as a host sees it, against nginx: a zip archive that is extracted and plain
// files that are moved into place, polled from creation to the end of the unpack stage, then finished.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "http/nginx_server.h"
#include "road_support.h"
#include "sdk_library.h"
#include "zip_writer.h"

namespace qzdl_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using road::RemoteFile;

// Each test serves files from a private nginx, starts the SDK on an empty download folder and
// drives requests through it to the end. A case builder writes the served files and returns a
// RoadCase with the expected result, and RunRoad takes that case from creation to Finish, checking
// polled values, files on disk, the server's access log and the task store. CheckEvents then
// compares the events raised since the request began. The builders need nginx_ for their URLs and
// RunRoad needs a ready SDK, so StartServer and InitSdk come first. Server, log and event list are
// shared by the cases of one test.
constexpr int CREATED = 107;
// The numbers do not rise along the road (107, 112, 104, 105), so stages cannot be compared with
// less-than; RunRoad passes their order as a list.
constexpr int DOWNLOADING = 112;
constexpr int UNPACKING = 104;
constexpr int DECOMPRESSED = 105;

// "/a/b.bin" of "http://127.0.0.1:PORT/a/b.bin?x=1".
std::string UrlPath(const std::string& url) {
  // The search starts behind "//", so the slashes of the scheme are not taken for the path. In the
  // example above the path starts at 21 and '?' is at 29, which gives 8 characters; without a '?'
  // the rest of the string is taken.
  const size_t start = url.find('/', url.find("//") + 2);
  return url.substr(start, url.find('?') == std::string::npos ? std::string::npos : url.find('?') - start);
}

// One request of the road: what the host sends and what must arrive in the decompress path.
struct RoadCase {
  std::string what;
  std::string version;
  // Also decides which "compressed" value CheckEvents expects in "leave_decompress".
  bool need_decompress = false;
  fs::path decompress_path;
  std::vector<RemoteFile> files;
  std::map<std::string, std::string> expected;  // path under the decompress path -> bytes
  std::vector<std::string> expected_folders;    // folders under the decompress path
};

class RoadMainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so no SDK function is looked up
    // in a library that did not load.
    ASSERT_TRUE(sdk_.loaded()) << sdk_.load_error();
    www_ = sdk_.MakeFolder("www");
    root_ = sdk_.MakeFolder("downloads");
  }

  void StartServer() {
    // Slow enough that the download stage lasts a second or more, so its polls see real progress.
    // nginx sends the first second's allowance of a response at once: at 1 MB/s each case's largest
    // file (2 MB or more) still needs at least one more second.
    QZDL::test::NginxServer::Options options;
    options.limit_rate = "1m";
    nginx_ = std::make_unique<QZDL::test::NginxServer>(sdk_.MakeFolder("nginx"), www_, options);
  }

  void InitSdk() {
    const std::string init = json{{"downloadPath", root_.string()}}.dump();
    // The call returns 0 before the SDK is necessarily ready; requests are sent only once state
    // 100 is reached.
    ASSERT_EQ(SDK_FN(sdk_, QZDLSDKInit)(init.c_str()), 0);
    ASSERT_EQ(sdk_.WaitForState(100), 100);
  }

  // Needs a running server, as the URL comes from nginx_. The entries cover a stored path at the
  // top, nested files, an empty file and an empty folder.
  RoadCase ZipCase() {
    RoadCase c;
    c.what = "zip archive extracted";
    c.version = "road-zip";
    c.need_decompress = true;
    c.decompress_path = sdk_.folder() / "out" / "zip";  // missing: the unpack stage creates it
    const std::string big = QZDL::test::RandomBytes(3 << 20, 11);
    std::string text;
    for (int i = 0; i < 2000; ++i) text += "line " + std::to_string(i) + " of a text that deflates well\n";
    c.expected = {{"readme.txt", "read me\n"},
                  {"data/big.bin", big},
                  {"data/deep/text.txt", text},
                  {"data/zero.bin", ""}};
    // "empty" has an entry of its own, while "data/deep" has none and must be created from the
    // path of the file in it.
    c.expected_folders = {"empty", "data/deep"};
    const std::vector<QZDL::test::ZipEntry> entries = {
        {"readme.txt", "read me\n"},
        {"data/big.bin", big, false},
        {"data/deep/text.txt", text},
        {"data/zero.bin", ""},
        {"empty/", ""},
    };
    EXPECT_TRUE(QZDL::test::WriteZip(www_ / "archive.zip", entries));
    // The size is read from disk, so the archive must be written before this line. The query
    // string must reach the server without harm; RunRoad cuts it off on both sides before it
    // compares paths.
    c.files = {{nginx_->Url("/archive.zip?token=1"), road::FileSize(www_ / "archive.zip"), 1, ""}};
    return c;
  }

  // Here the target folder exists beforehand, unlike in ZipCase. The sizes add up to 2097152 +
  // 300000 + 13 + 0 = 2397165 bytes, the total that RunRoad expects from the SDK.
  RoadCase PlainCase() {
    RoadCase c;
    c.what = "plain files moved";
    c.version = "road-plain";
    c.need_decompress = false;
    c.decompress_path = sdk_.MakeFolder("out/plain");
    const std::string p1 = QZDL::test::RandomBytes(2 << 20, 21);
    const std::string p2 = QZDL::test::RandomBytes(300000, 22);
    const std::string p3 = "a small text\n";
    road::WriteFile(www_ / "p1.bin", p1);
    road::WriteFile(www_ / "sub" / "p2.bin", p2);
    road::WriteFile(www_ / "p3.txt", p3);
    road::WriteFile(www_ / "zero.dat", "");
    // The last field alone decides where a file lands: "/sub/p2.bin" arrives as "p2.bin" without
    // its folder, and backslashes count as separators, so "win\style\p3.txt" arrives as
    // "win/style/p3.txt". The empty file must appear too, folders included.
    c.files = {{nginx_->Url("/p1.bin"), static_cast<int64_t>(p1.size()), 1, "bin/p1.bin"},
               {nginx_->Url("/sub/p2.bin"), static_cast<int64_t>(p2.size()), 2, "p2.bin"},
               {nginx_->Url("/p3.txt"), static_cast<int64_t>(p3.size()), 3, "win\\style\\p3.txt"},
               {nginx_->Url("/zero.dat"), 0, 0, "deep/er/zero.dat"}};
    c.expected = {{"bin/p1.bin", p1}, {"p2.bin", p2}, {"win/style/p3.txt", p3}, {"deep/er/zero.dat", ""}};
    return c;
  }

  // An installation whose asset folder "data" and file "linked.bin" the user moved to a folder of its
  // own (far) and linked back, the folder by an absolute link, the file by a relative one.
  struct LinkedInstall {
    fs::path install;
    fs::path far;
  };
  LinkedInstall MakeLinkedInstall(const std::string& name) {
    LinkedInstall l{sdk_.MakeFolder("out/" + name), sdk_.MakeFolder("far/" + name)};
    fs::create_directories(l.far / "data");
    // The new content has 19 bytes. If the old file were overwritten without being cut to length,
    // its tail would remain and the byte comparison would fail.
    road::WriteFile(l.far / "real.bin", "an older version of the linked file, longer than the new one");
    fs::create_directory_symlink(l.far / "data", l.install / "data");
    // A relative target is resolved from the folder that holds the link: from out/NAME,
    // "../../far/NAME/real.bin" climbs to the parent shared by out and far. Moving either folder
    // to another depth breaks the link.
    fs::create_symlink(fs::path("../../far") / name / "real.bin", l.install / "linked.bin");
    return l;
  }

  RoadCase LinkedZipCase(const fs::path& install) {
    RoadCase c;
    c.what = "zip archive extracted behind links";
    c.version = "road-linked-zip";
    c.need_decompress = true;
    c.decompress_path = install;
    const std::string big = QZDL::test::RandomBytes(2 << 20, 31);
    c.expected = {{"data/big.bin", big},
                  {"data/deep/text.txt", "deep text\n"},
                  {"linked.bin", "new linked content\n"},
                  {"readme.txt", "read me\n"}};
    c.expected_folders = {"data/empty"};
    // The "data/" entry names a folder that already exists as a link, so extraction has to accept
    // the link instead of replacing it. "data/empty/" must then be created behind it.
    const std::vector<QZDL::test::ZipEntry> entries = {
        {"data/", ""},       {"data/big.bin", big, false},           {"data/deep/text.txt", "deep text\n"},
        {"data/empty/", ""}, {"linked.bin", "new linked content\n"}, {"readme.txt", "read me\n"},
    };
    EXPECT_TRUE(QZDL::test::WriteZip(www_ / "linked.zip", entries));
    c.files = {{nginx_->Url("/linked.zip"), road::FileSize(www_ / "linked.zip"), 1, ""}};
    return c;
  }

  RoadCase LinkedPlainCase(const fs::path& install) {
    RoadCase c;
    c.what = "plain files moved behind links";
    c.version = "road-linked-plain";
    c.need_decompress = false;
    c.decompress_path = install;
    const std::string p1 = QZDL::test::RandomBytes(2 << 20, 41);
    const std::string p2 = "a file in a new folder behind the link\n";
    const std::string p3 = "new linked content\n";
    road::WriteFile(www_ / "linked" / "p1.bin", p1);
    road::WriteFile(www_ / "linked" / "p2.txt", p2);
    road::WriteFile(www_ / "linked" / "p3.txt", p3);
    // "sub" does not exist behind the link yet, so the move has to create it there. The third file
    // replaces a target that is itself a link.
    c.files = {{nginx_->Url("/linked/p1.bin"), static_cast<int64_t>(p1.size()), 1, "data/p1.bin"},
               {nginx_->Url("/linked/p2.txt"), static_cast<int64_t>(p2.size()), 2, "data\\sub\\p2.txt"},
               {nginx_->Url("/linked/p3.txt"), static_cast<int64_t>(p3.size()), 3, "linked.bin"}};
    c.expected = {{"data/p1.bin", p1}, {"data/sub/p2.txt", p2}, {"linked.bin", p3}};
    return c;
  }

  // Runs one request from creation to Finish and checks every stage on the way.
  void RunRoad(const RoadCase& c) {
    SCOPED_TRACE(c.what);
    int64_t total = 0;
    for (const RemoteFile& f : c.files) total += f.size;
    // Taken before the request, because the event list still holds the events of earlier cases in
    // the same test.
    const size_t events_before = sdk_.Events().size();
    const std::string list = road::FileListJson(c.files);
    const int64_t id = SDK_FN(sdk_, QZDLSDKDownload)(c.version.c_str(), list.c_str(),
                                                     c.decompress_path.c_str(), c.need_decompress);
    ASSERT_GT(id, 0);
    const fs::path task_folder = root_ / (c.version + "_file");
    EXPECT_TRUE(fs::is_directory(task_folder)) << "the task folder exists when the id is returned";

    // The store names the new task soon after its creation.
    EXPECT_TRUE(road::WaitUntil(
        [&] {
          json store = road::ReadStore(root_);
          // Anything but an array counts as not written yet, and the wait goes on.
          if (!store.is_array()) return false;
          for (const json& t : store) {
            // The defaults cannot match by accident: id was asserted to be above 0, and the
            // version name is never empty.
            if (t.value("task_id", int64_t{0}) == id &&
                t.value("version_id", std::string()) == c.version + "_file")
              return true;
          }
          return false;
        },
        5000))
        << ReadFile(road::StorePath(root_));

    auto get_state = SDK_FN(sdk_, QZDLSDKGetTaskState);
    auto downloaded = SDK_FN(sdk_, QZDLSDKGetDownloadedSize);
    auto total_size = SDK_FN(sdk_, QZDLSDKGetTotalDownloadSize);
    auto speed = SDK_FN(sdk_, QZDLSDKGetDownloadSpeed);
    auto progress = SDK_FN(sdk_, QZDLSDKGetDecompressedProgress);
    int64_t last_downloaded = 0;
    int downloading_samples = 0;
    std::vector<std::string> problems;
    // Polling repeats the same check many times, so the list stops at 20 entries. They are
    // reported once, after the polling ends.
    auto problem = [&](int state, const std::string& text) {
      if (problems.size() < 20) problems.push_back("state " + std::to_string(state) + ": " + text);
    };
    const road::StateTrace trace = road::PollTaskState(sdk_, id, {DECOMPRESSED, -100}, 60000, [&](int state) {
      // These are separate calls, and the task may move on between them. If it leaves the download
      // stage before speed is read, s is -204, which would look like a negative speed; the second
      // state query then differs and the sample is dropped.
      const int64_t d = downloaded(id);
      const int64_t t = total_size(id);
      const int64_t s = speed(id);
      const int p = progress(id);
      // A sample counts only when the task stayed in its state across the queries.
      if (get_state(id) != state) return;
      switch (state) {
        case CREATED:
          // The total may still be unset in this state, so 0 is accepted beside the full sum, but
          // no partial sum.
          if (t != 0 && t != total) problem(state, "total " + std::to_string(t));
          break;
        case DOWNLOADING:
          ++downloading_samples;
          if (t != total) problem(state, "total " + std::to_string(t));
          if (d < 0 || d > total) problem(state, "downloaded " + std::to_string(d));
          // The count may stand still between two polls but must not fall.
          if (d < last_downloaded) problem(state, "downloaded went back to " + std::to_string(d));
          last_downloaded = std::max(last_downloaded, d);
          if (s < 0) problem(state, "speed " + std::to_string(s));
          // A query outside its own stage answers with a fixed negative code: progress gives -206
          // while downloading, downloaded size and speed give -205 and -204 from unpacking on.
          if (p != -206) problem(state, "progress " + std::to_string(p));
          break;
        case UNPACKING:
          if (t != total) problem(state, "total " + std::to_string(t));
          if (d != -205) problem(state, "downloaded " + std::to_string(d));
          if (s != -204) problem(state, "speed " + std::to_string(s));
          // Progress runs from 0 to 10000, and state 105 requires exactly 10000. Plain files pass
          // through this stage as well.
          if (p < 0 || p > 10000) problem(state, "progress " + std::to_string(p));
          break;
        case DECOMPRESSED:
          if (t != total) problem(state, "total " + std::to_string(t));
          if (d != -205) problem(state, "downloaded " + std::to_string(d));
          if (s != -204) problem(state, "speed " + std::to_string(s));
          if (p != 10000) problem(state, "progress " + std::to_string(p));
          break;
        default:
          problem(state, "unexpected state; info " + road::TaskInfo(sdk_, id));
      }
    });
    EXPECT_EQ(trace.last, DECOMPRESSED) << road::Describe(trace.seen) << " " << road::TaskInfo(sdk_, id);
    EXPECT_TRUE(road::FollowsOrder(trace.seen, {CREATED, DOWNLOADING, UNPACKING, DECOMPRESSED}))
        << road::Describe(trace.seen);
    // Without a single sample the checks of the download stage would pass without having tested
    // anything.
    EXPECT_GT(downloading_samples, 0) << "a download throttled to about a second is seen while it runs";
    for (const std::string& p : problems) ADD_FAILURE() << p;
    // The checks below assume a completed task and would only bury the real failure.
    if (trace.last != DECOMPRESSED) return;

    EXPECT_EQ(road::TaskInfo(sdk_, id), R"({"code":0,"fileId":0,"remote_ip":"","state":105})");
    for (const auto& [path, bytes] : c.expected) {
      const fs::path file = c.decompress_path / path;
      EXPECT_TRUE(fs::is_regular_file(file)) << path;
      // Compared as a bool because EXPECT_EQ would print megabytes of binary data on a mismatch.
      EXPECT_TRUE(ReadFile(file) == bytes)
          << path << ": " << road::FileSize(file) << " bytes, expected " << bytes.size();
    }
    for (const std::string& folder : c.expected_folders)
      EXPECT_TRUE(fs::is_directory(c.decompress_path / folder));

    // Each file with bytes was fetched once, whole (no refetch of what was already there).
    std::map<std::string, std::vector<QZDL::test::AccessRecord>> fetches;
    // The log covers the whole life of the server, so no two cases of one test may share a URL
    // path; a shared one would be counted twice.
    for (const QZDL::test::AccessRecord& r : nginx_->AccessLog())
      fetches[r.uri.substr(0, r.uri.find('?'))].push_back(r);
    for (const RemoteFile& f : c.files) {
      // An empty file may be requested or not; only its arrival is checked.
      if (f.size == 0) continue;
      const std::string path = UrlPath(f.url);
      // Fatal, since the lines below index the first record. A path never requested gives an empty
      // list here and fails with count 0.
      ASSERT_EQ(fetches[path].size(), 1u) << path;
      EXPECT_EQ(fetches[path][0].status, 200) << path;
      // nginx logs "-" for an absent header, so this shows that no part of the file was requested
      // by range.
      EXPECT_EQ(fetches[path][0].range, "-") << path;
      EXPECT_EQ(fetches[path][0].body_bytes, f.size) << path;
    }

    // The task shows 105 a moment before its run loop sends "leave_decompress": wait for the event.
    road::WaitUntil(
        [&] {
          const auto all = sdk_.Events();
          // Starting at events_before keeps an earlier case's "leave_decompress" from ending the
          // wait at once. A timeout is not reported here; CheckEvents then fails on the missing
          // name.
          for (size_t i = events_before; i < all.size(); ++i) {
            if (all[i].first == "leave_decompress") return true;
          }
          return false;
        },
        20000);
    CheckEvents(c, total, events_before);

    EXPECT_EQ(SDK_FN(sdk_, QZDLSDKFinish)(id), 0);
    EXPECT_EQ(get_state(id), -100);
    EXPECT_EQ(road::TaskInfo(sdk_, id), R"({"code":0,"fileId":0,"state":-100})");
    // The first call returned 0; a repeated one answers -100, the same value the state query gives
    // for the finished id.
    EXPECT_EQ(SDK_FN(sdk_, QZDLSDKFinish)(id), -100);
    EXPECT_TRUE(road::WaitUntil([&] { return !fs::exists(task_folder); }, 5000)) << "task folder removed";
    EXPECT_TRUE(road::WaitUntil(
        [&] {
          // The store must be empty, not merely without this id, so no other task may be alive
          // while a case runs.
          json store = road::ReadStore(root_);
          return store.is_array() && store.empty();
        },
        5000))
        << ReadFile(road::StorePath(root_));
    // Finish removes the task's own folder but must leave the delivered files in place.
    for (const auto& [path, bytes] : c.expected) EXPECT_TRUE(fs::exists(c.decompress_path / path)) << path;
  }

  void CheckEvents(const RoadCase& c, int64_t total, size_t events_before) {
    const std::set<std::string> road_events = {"begin_task",     "leave_task",       "begin_download",
                                               "leave_download", "begin_decompress", "leave_decompress"};
    std::vector<std::pair<std::string, json>> events;
    const auto all = sdk_.Events();
    for (size_t i = events_before; i < all.size(); ++i) {
      // Events with other names are ignored, so the library may send more without breaking the
      // order check.
      if (road_events.count(all[i].first) != 0) events.push_back(all[i]);
    }
    std::vector<std::string> names;
    for (const auto& e : events) names.push_back(e.first);
    // The host thread's "leave_task" and the run loop's "begin_download" may come in either order.
    std::vector<std::string> stage_names;
    int leave_task = 0;
    for (const std::string& n : names) {
      if (n == "leave_task") {
        ++leave_task;
      } else {
        stage_names.push_back(n);
      }
    }
    EXPECT_EQ(leave_task, 1);
    // One exact sequence, so a repeated, missing or swapped stage event fails. It also guarantees
    // that names is not empty for the next check.
    ASSERT_EQ(stage_names, (std::vector<std::string>{"begin_task", "begin_download", "leave_download",
                                                     "begin_decompress", "leave_decompress"}));
    // With "leave_task" ruled out as the first name, "begin_task" must be it. "begin_task,
    // begin_download, leave_task" passes, "leave_task, begin_task" does not.
    ASSERT_NE(names.front(), "leave_task");
    for (const auto& [name, props] : events) {
      SCOPED_TRACE(name + " " + props.dump());
      if (name == "begin_task" || name == "leave_task") {
        // The whole object is compared, so an additional key fails as well.
        EXPECT_EQ(props, json({{"code", 0}, {"msg", ""}}));
      } else if (name == "begin_download" || name == "begin_decompress") {
        EXPECT_EQ(props, json({{"version", 0}}));
      } else if (name == "leave_download") {
        ASSERT_TRUE(props.is_object());
        std::set<std::string> keys;
        for (const auto& item : props.items()) keys.insert(item.key());
        // The key set is checked apart from the values, so an added or dropped key shows up by
        // name. The defaults below differ from the expected values, so a missing key fails there
        // too.
        EXPECT_EQ(keys, (std::set<std::string>{"code", "downloaded_size", "msg", "patch_mode", "state",
                                               "task_info", "version"}));
        EXPECT_EQ(props.value("code", -1), 0);
        EXPECT_EQ(props.value("downloaded_size", int64_t{-1}), total);
        EXPECT_EQ(props.value("msg", std::string("?")), "");
        EXPECT_EQ(props.value("patch_mode", -1), 0);
        EXPECT_EQ(props.value("state", -1), 103);
        EXPECT_EQ(props.value("version", -1), 0);
        // Indexing a const json object with a missing key is undefined, so contains has to come
        // first.
        ASSERT_TRUE(props.contains("task_info") && props["task_info"].is_string());
        // task_info is JSON packed in a string. With exceptions turned off, malformed text gives a
        // discarded value that is not an object, and the check fails instead of throwing.
        json info = json::parse(props["task_info"].get<std::string>(), nullptr, false);
        EXPECT_TRUE(info.is_object() && info.value("code", -1) == 0) << props["task_info"];
      } else if (name == "leave_decompress") {
        ASSERT_TRUE(props.is_object());
        std::set<std::string> keys;
        for (const auto& item : props.items()) keys.insert(item.key());
        EXPECT_EQ(keys,
                  (std::set<std::string>{"code", "compressed", "msg", "state", "task_info", "version"}));
        EXPECT_EQ(props.value("code", -1), 0);
        EXPECT_EQ(props.value("compressed", -1), c.need_decompress ? 1 : 0);
        EXPECT_EQ(props.value("msg", std::string("?")), "");
        EXPECT_EQ(props.value("state", -1), 105);
        EXPECT_EQ(props.value("version", -1), 0);
        ASSERT_TRUE(props.contains("task_info") && props["task_info"].is_string());
        EXPECT_EQ(props["task_info"].get<std::string>(),
                  R"({"code":0,"fileId":0,"remote_ip":"","state":105})");
      }
    }
  }

  // Members are destroyed in reverse order, so the server goes first, while the object that made
  // its folders still exists.
  SdkLibrary sdk_;
  fs::path www_;
  fs::path root_;
  std::unique_ptr<QZDL::test::NginxServer> nginx_;
};

TEST_F(RoadMainTest, ZipAndPlainFilesArriveInTheirFoldersAndFinishRemovesTheTask) {
  StartServer();
  InitSdk();
  // One after the other: with the default task limit a second task would cancel the first.
  const std::vector<RoadCase> cases = {ZipCase(), PlainCase()};
  for (const RoadCase& c : cases) RunRoad(c);
}

// Links the user made in the installation (a folder moved to another place, a file kept elsewhere) are
// followed by both tasks: the files land behind them and the links stay links.
TEST_F(RoadMainTest, LinksTheUserMadeInTheInstallationAreFollowedAndStayLinks) {
  StartServer();
  InitSdk();
  for (const bool zip : {true, false}) {
    // Each pass gets its own pair of folders, so the second one starts with untouched links and
    // old content again.
    const LinkedInstall l = MakeLinkedInstall(zip ? "linked_zip" : "linked_plain");
    const RoadCase c = zip ? LinkedZipCase(l.install) : LinkedPlainCase(l.install);
    RunRoad(c);
    SCOPED_TRACE(c.what);
    // RunRoad reads through links and would also pass if a link had been replaced by a real folder
    // or file; these two checks tell the difference.
    EXPECT_TRUE(fs::is_symlink(l.install / "data"));
    EXPECT_TRUE(fs::is_symlink(l.install / "linked.bin"));
    for (const auto& [path, bytes] : c.expected) {
      // "linked.bin" maps to the differently named "real.bin", "data/deep/text.txt" to the same
      // path under far, and "readme.txt" stays in the installation, as no link lies on its way.
      const fs::path behind = path == "linked.bin"          ? l.far / "real.bin"
                              : path.rfind("data/", 0) == 0 ? l.far / path
                                                            : l.install / path;
      EXPECT_FALSE(fs::is_symlink(behind)) << path;
      EXPECT_TRUE(ReadFile(behind) == bytes) << path << ": " << road::FileSize(behind) << " bytes";
    }
    std::set<std::string> names;
    // The exact listing also catches temporary or renamed files left beside the links.
    for (const fs::directory_entry& e : fs::directory_iterator(l.install)) names.insert(e.path().filename());
    std::set<std::string> expected_names = {"data", "linked.bin"};
    if (zip) expected_names.insert("readme.txt");
    EXPECT_EQ(names, expected_names);
  }
}

}  // namespace
}  // namespace qzdl_test
