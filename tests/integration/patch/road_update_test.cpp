// Update tasks as a host sees them, against nginx: an installation with targets already current, targets
// patched from base files under two base folders (patches made here with bsdiff and xdelta3) and new
// targets fetched whole; all three interface versions, the MD5 mode, failing patches, a repeated request
// and hosts killed during the download and during the patch stage.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "http/nginx_server.h"
#include "http/test_http_server.h"
#include "patch_tools.h"
#include "road_support.h"
#include "sdk_library.h"
#include "zip_writer.h"

namespace qzdl_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr int DECOMPRESSING = 104;
constexpr int DECOMPRESSED = 105;
constexpr int RESUMING = 109;
constexpr int DOWNLOADING = 112;
constexpr int PAUSED = 113;
constexpr int CHECK_FAILED = 208;
constexpr int UPDATE_PATCH_FAILED = 308;

constexpr const char* ENV_REQUEST = "QZDL_UPDATE_CHILD_REQUEST";

std::string Md5Of(const fs::path& path) {
  const std::string out = RunCommand("md5sum '" + path.string() + "' 2>/dev/null");
  return out.size() >= 32 ? out.substr(0, 32) : "";
}

std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// "/u/a.diff" of "http://127.0.0.1:PORT/u/a.diff?x=1".
std::string UrlPath(const std::string& url) {
  const size_t start = url.find('/', url.find("//") + 2);
  const size_t query = url.find('?');
  return url.substr(start, query == std::string::npos ? std::string::npos : query - start);
}

// One update request through any of the three exports.
struct Request {
  int interface_version = 1;
  std::string version;
  std::string base_paths;
  std::string root;
  std::string url;  // version 1
  std::string targets;
  std::string file_prefix, patch_prefix, total_files, patch_info;  // versions 2 and 3
  int md5_mode = 1;

  json ToJson() const {
    return {{"iv", interface_version},
            {"version", version},
            {"bases", base_paths},
            {"root", root},
            {"url", url},
            {"targets", targets},
            {"fp", file_prefix},
            {"pp", patch_prefix},
            {"total", total_files},
            {"info", patch_info},
            {"md5_mode", md5_mode}};
  }
  static Request FromJson(const json& j) {
    Request r;
    r.interface_version = j.at("iv");
    r.version = j.at("version");
    r.base_paths = j.at("bases");
    r.root = j.at("root");
    r.url = j.at("url");
    r.targets = j.at("targets");
    r.file_prefix = j.at("fp");
    r.patch_prefix = j.at("pp");
    r.total_files = j.at("total");
    r.patch_info = j.at("info");
    r.md5_mode = j.at("md5_mode");
    return r;
  }
  int64_t Send(const SdkLibrary& sdk) const {
    if (interface_version == 1) {
      return SDK_FN(sdk, QZDLSDKUpdate)(version.c_str(), base_paths.c_str(), root.c_str(), url.c_str(),
                                        targets.c_str());
    }
    if (interface_version == 2) {
      return SDK_FN(sdk, QZDLSDKUpdateV2)(version.c_str(), base_paths.c_str(), root.c_str(),
                                          file_prefix.c_str(), patch_prefix.c_str(), total_files.c_str(),
                                          patch_info.c_str());
    }
    return SDK_FN(sdk, QZDLSDKUpdateV3)(version.c_str(), base_paths.c_str(), root.c_str(),
                                        file_prefix.c_str(), patch_prefix.c_str(), total_files.c_str(),
                                        patch_info.c_str(), md5_mode);
  }
};

// The host that gets killed: starts the library on the given root, sends the request and polls.
TEST(DISABLED_UpdateHostChild, UpdatesUntilKilled) {
  const char* text = std::getenv(ENV_REQUEST);
  if (text == nullptr) GTEST_SKIP() << "run by RoadUpdateTest only";
  const json input = json::parse(text);
  SdkLibrary sdk;
  ASSERT_TRUE(sdk.loaded()) << sdk.load_error();
  const std::string init = json{{"downloadPath", input.at("download_root")}}.dump();
  ASSERT_EQ(SDK_FN(sdk, QZDLSDKInit)(init.c_str()), 0);
  ASSERT_EQ(sdk.WaitForState(100, 20000), 100);
  const int64_t id = Request::FromJson(input.at("request")).Send(sdk);
  ASSERT_GT(id, 0);
  std::cout << "task " << id << std::endl;
  int last = 0;
  road::PollTaskState(sdk, id, {DECOMPRESSED}, 60000, [&](int state) {
    if (state != last) std::cout << "state " << state << std::endl;
    last = state;
  });
  std::this_thread::sleep_for(std::chrono::seconds(60));
}

// What the installation must end up with.
struct Expected {
  std::string name;  // under the root path
  std::string md5;
};

class RoadUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sdk_.loaded()) << sdk_.load_error();
    www_ = sdk_.MakeFolder("www");
    downloads_ = sdk_.MakeFolder("downloads");
    root_ = sdk_.MakeFolder("install");
    base_a_ = sdk_.MakeFolder("base-a");
    base_b_ = sdk_.MakeFolder("base-b");
    // nginx's workers read the served tree as another user.
    for (fs::path p = www_; p != p.root_path(); p = p.parent_path()) {
      fs::permissions(p, fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
    }
  }

  void StartServer(const std::string& limit_rate = "") {
    QZDL::test::NginxServer::Options options;
    options.limit_rate = limit_rate;
    nginx_ = std::make_unique<QZDL::test::NginxServer>(sdk_.MakeFolder("nginx"), www_, options);
  }

  void InitSdk(const SdkLibrary& sdk) {
    const std::string init = json{{"downloadPath", downloads_.string()}}.dump();
    ASSERT_EQ(SDK_FN(sdk, QZDLSDKInit)(init.c_str()), 0);
    ASSERT_EQ(sdk.WaitForState(100), 100);
  }

  static void Put(const fs::path& path, const std::string& bytes) {
    fs::create_directories(path.parent_path());
    road::WriteFile(path, bytes);
  }

  // A VCDIFF patch without its checksum (-n): a test may change the bytes it carries and the patch still
  // applies, writing other output.
  static void MakeUncheckedVcdiff(const fs::path& old_file, const fs::path& new_file, const fs::path& patch) {
    fs::create_directories(patch.parent_path());
    const std::string command = "xdelta3 -e -f -n -S none -s '" + old_file.string() + "' '" +
                                new_file.string() + "' '" + patch.string() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    ASSERT_GT(road::FileSize(patch), 0) << command;
  }

  // The installation: current.dat already current, a.dat (old copy in the root too) patched from base-a
  // with bsdiff, lib/b.dat patched from base-b with xdelta3, n1.dat and sub/n2.dat new. Patches and whole
  // files are served under patch_dir and file_dir of the server's tree. new_size sets the new files'
  // size, big_size that of the xdelta3 target (its patch stays small).
  void MakeInstallation(const std::string& patch_dir, const std::string& file_dir, size_t new_size = 300000,
                        size_t big_size = 500000) {
    const fs::path scratch = sdk_.MakeFolder("scratch");
    const std::string current = QZDL::test::RandomBytes(200000, 1);
    Put(root_ / "current.dat", current);
    Put(www_ / file_dir / "current.dat", current);  // served, yet never asked for

    const std::string old_a = QZDL::test::RandomBytes(400000, 2);
    std::string new_a = old_a;
    for (size_t i = 1000; i < new_a.size(); i += 5000) new_a[i] = static_cast<char>(new_a[i] ^ 0x5a);
    new_a += QZDL::test::RandomBytes(30000, 3);
    Put(base_a_ / "a.dat", old_a);
    Put(root_ / "a.dat", old_a);
    Put(scratch / "new_a", new_a);
    Put(www_ / file_dir / "a.dat", new_a);
    fs::create_directories(www_ / patch_dir);
    ASSERT_TRUE(QZDL::test::MakeToolPatch(QZDL::test::PatchTool::kBsdiff, base_a_ / "a.dat",
                                          scratch / "new_a", www_ / patch_dir / "a.diff"));

    const std::string old_b = QZDL::test::RandomBytes(big_size, 4);
    // The new b holds a block that only its patch carries, verbatim (no secondary compression).
    b_block_ = QZDL::test::RandomBytes(4096, 5);
    const std::string new_b = old_b.substr(0, big_size / 2) + b_block_ + old_b.substr(big_size / 2);
    Put(base_b_ / "lib/b.dat", old_b);
    Put(scratch / "new_b", new_b);
    Put(www_ / file_dir / "lib/b.dat", new_b);
    MakeUncheckedVcdiff(base_b_ / "lib/b.dat", scratch / "new_b", www_ / patch_dir / "b.vcdiff");

    Put(www_ / file_dir / "n1.dat", QZDL::test::RandomBytes(new_size, 6));
    Put(www_ / file_dir / "sub/n2.dat", QZDL::test::RandomBytes(new_size / 3, 7));

    md5_ = {{"current.dat", Md5Of(root_ / "current.dat")},
            {"a.dat", Md5Of(scratch / "new_a")},
            {"lib/b.dat", Md5Of(scratch / "new_b")},
            {"n1.dat", Md5Of(www_ / file_dir / "n1.dat")},
            {"sub/n2.dat", Md5Of(www_ / file_dir / "sub/n2.dat")}};
    old_md5_ = {{"current.dat", md5_["current.dat"]}, {"a.dat", Md5Of(root_ / "a.dat")}};
    sizes_ = {{"current.dat", 200000},
              {"a.dat", static_cast<int64_t>(new_a.size())},
              {"lib/b.dat", static_cast<int64_t>(new_b.size())},
              {"n1.dat", static_cast<int64_t>(new_size)},
              {"sub/n2.dat", static_cast<int64_t>(new_size / 3)}};
    patch_dir_ = patch_dir;
    file_dir_ = file_dir;
  }

  json PatchEntry(const std::string& target) const {
    if (target == "a.dat") {
      return json::array({{{"base_file", "a.dat"},
                           {"base_md5", Upper(Md5Of(base_a_ / "a.dat"))},
                           {"base_size", road::FileSize(base_a_ / "a.dat")},
                           {"patch", "a.diff"},
                           {"patch_size", road::FileSize(www_ / patch_dir_ / "a.diff")}}});
    }
    if (target == "lib/b.dat") {
      // A first entry whose base is nowhere: the second one is used.
      return json::array({{{"base_file", "lib/b-older.dat"},
                           {"base_md5", "00000000000000000000000000000000"},
                           {"base_size", 10},
                           {"patch", "b-older.vcdiff"},
                           {"patch_size", 10}},
                          {{"base_file", "lib\\b.dat"},
                           {"base_md5", Md5Of(base_b_ / "lib/b.dat")},
                           {"base_size", road::FileSize(base_b_ / "lib/b.dat")},
                           {"patch", "b.vcdiff"},
                           {"patch_size", road::FileSize(www_ / patch_dir_ / "b.vcdiff")}}});
    }
    return json();
  }

  std::vector<std::string> Targets() const {
    return {"current.dat", "a.dat", "lib/b.dat", "n1.dat", "sub/n2.dat"};
  }

  // Version 1: one description with the patches inside.
  Request VersionOne(const std::string& version) {
    Request r;
    r.version = version;
    r.base_paths = json::array({base_a_.string(), base_b_.string()}).dump();
    r.root = root_.string();
    r.url = nginx_->Url("/" + patch_dir_);  // without its trailing "/"
    json files = json::array();
    int id = 1;
    for (const std::string& name : Targets()) {
      json target = {
          {"name", name}, {"size", sizes_.at(name)}, {"md5", Upper(md5_.at(name))}, {"fileId", id++}};
      if (json patch = PatchEntry(name); !patch.is_null()) target["patch"] = patch;
      files.push_back(target);
    }
    r.targets = json{{"files", files}}.dump();
    return r;
  }

  // Versions 2 and 3: total files and patch info apart, whole files and patches under their own prefixes.
  Request VersionTwo(const std::string& version, int interface_version, int md5_mode) {
    Request r;
    r.interface_version = interface_version;
    r.md5_mode = md5_mode;
    r.version = version;
    r.base_paths = json::array({base_a_.string(), base_b_.string(), base_a_.string()}).dump();
    r.root = root_.string();
    r.file_prefix = nginx_->Url("/" + file_dir_ + "/");
    r.patch_prefix = nginx_->Url("/" + patch_dir_);
    json totals = json::array();
    json info = json::array();
    int id = 1;
    for (const std::string& name : Targets()) {
      totals.push_back({{"name", name}, {"size", sizes_.at(name)}, {"md5", md5_.at(name)}, {"fileId", id++}});
      if (json patch = PatchEntry(name); !patch.is_null()) info.push_back({{"name", name}, {"patch", patch}});
    }
    r.total_files = totals.dump();
    r.patch_info = json{{"version", "2"}, {"files", info}}.dump();
    return r;
  }

  // What the server was asked for (paths without query), each once.
  std::multiset<std::string> Requested() const {
    std::multiset<std::string> uris;
    for (const QZDL::test::AccessRecord& record : nginx_->AccessLog())
      uris.insert(UrlPath("http://h" + record.uri));
    return uris;
  }

  // Every target under the root path has its MD5 and nothing else lies there but the targets.
  void ExpectInstallationComplete() const {
    for (const std::string& name : Targets()) {
      EXPECT_EQ(Md5Of(root_ / name), md5_.at(name)) << name;
    }
    std::set<std::string> present;
    for (const auto& entry : fs::recursive_directory_iterator(root_)) {
      if (entry.is_regular_file()) present.insert(fs::relative(entry.path(), root_).string());
    }
    const std::vector<std::string> targets = Targets();
    EXPECT_EQ(present, std::set<std::string>(targets.begin(), targets.end()));
  }

  // No file under the root path is half-written: each is absent, still the old one or already the new one.
  void ExpectNothingHalfWritten() const {
    for (const auto& entry : fs::recursive_directory_iterator(root_)) {
      if (!entry.is_regular_file()) continue;
      const std::string name = fs::relative(entry.path(), root_).string();
      ASSERT_EQ(md5_.count(name), 1u) << "unexpected file " << name;
      const std::string md5 = Md5Of(entry.path());
      const bool old_one = old_md5_.count(name) != 0 && old_md5_.at(name) == md5;
      EXPECT_TRUE(md5 == md5_.at(name) || old_one) << name << " is neither the old nor the new file";
    }
  }

  // No patch output is left under its temporary name in the task folder.
  void ExpectNoTemporaryOutput(const std::string& version) const {
    for (const auto& entry : fs::recursive_directory_iterator(downloads_ / (version + "_update"))) {
      const std::string name = entry.path().filename().string();
      EXPECT_FALSE(name.size() > 4 && name.substr(name.size() - 4) == "_tmp") << name;
    }
  }

  std::vector<json> PatchFailEvents() const {
    std::vector<json> events;
    for (const auto& [name, properties] : sdk_.Events())
      if (name == "patch_fail") events.push_back(properties);
    return events;
  }

  SdkLibrary sdk_;
  std::unique_ptr<QZDL::test::NginxServer> nginx_;
  fs::path www_, downloads_, root_, base_a_, base_b_;
  std::map<std::string, std::string> md5_, old_md5_;
  std::map<std::string, int64_t> sizes_;
  std::string patch_dir_, file_dir_, b_block_;
};

TEST_F(RoadUpdateTest, VersionOneBringsAnInstallationToItsTargetsFetchingOnlyPatchesAndNewFiles) {
  StartServer();
  MakeInstallation("u", "u");
  InitSdk(sdk_);
  const Request request = VersionOne("road-v1");
  const int64_t id = request.Send(sdk_);
  ASSERT_GT(id, 0);
  const road::StateTrace trace =
      road::PollTaskState(sdk_, id, {DECOMPRESSED, CHECK_FAILED, UPDATE_PATCH_FAILED}, 60000);
  ASSERT_EQ(trace.last, DECOMPRESSED) << road::Describe(trace.seen) << road::TaskInfo(sdk_, id);

  // current.dat is in place: out of the plan and the sums.
  const int64_t expected_total = road::FileSize(www_ / "u/a.diff") + road::FileSize(www_ / "u/b.vcdiff") +
                                 sizes_["n1.dat"] + sizes_["sub/n2.dat"];
  EXPECT_EQ(SDK_FN(sdk_, QZDLSDKGetTotalDownloadSize)(id), expected_total);
  ExpectInstallationComplete();
  ExpectNoTemporaryOutput("road-v1");
  const std::multiset<std::string> expected = {"/u/a.diff", "/u/b.vcdiff", "/u/n1.dat", "/u/sub/n2.dat"};
  EXPECT_EQ(Requested(), expected);
  EXPECT_TRUE(PatchFailEvents().empty());
  EXPECT_EQ(SDK_FN(sdk_, QZDLSDKFinish)(id), 0);
}

TEST_F(RoadUpdateTest, VersionTwoBringsTheSameInstallationThroughTotalFilesAndPatchInfo) {
  StartServer();
  MakeInstallation("patches", "files");
  InitSdk(sdk_);
  const int64_t id = VersionTwo("road-v2", 2, 1).Send(sdk_);
  ASSERT_GT(id, 0);
  const road::StateTrace trace =
      road::PollTaskState(sdk_, id, {DECOMPRESSED, CHECK_FAILED, UPDATE_PATCH_FAILED}, 60000);
  ASSERT_EQ(trace.last, DECOMPRESSED) << road::Describe(trace.seen) << road::TaskInfo(sdk_, id);
  ExpectInstallationComplete();
  // Versions 2 and 3 plan every target (current.dat too) and skip the ones in place without a transfer.
  const std::multiset<std::string> expected = {"/patches/a.diff", "/patches/b.vcdiff", "/files/n1.dat",
                                               "/files/sub/n2.dat"};
  EXPECT_EQ(Requested(), expected);
}

TEST_F(RoadUpdateTest, VersionThreeInMd5ModeVerifiesWholeFilesAndPausesOnAWrongOne) {
  StartServer();
  MakeInstallation("patches", "files");
  InitSdk(sdk_);
  // Version 3 needs "md5" in every total file.
  Request without_md5 = VersionTwo("road-v3", 3, 2);
  json totals = json::parse(without_md5.total_files);
  totals[3].erase("md5");
  without_md5.total_files = totals.dump();
  EXPECT_EQ(without_md5.Send(sdk_), -122);
  // The server's n1.dat has the right size and the wrong bytes.
  const std::string good = ReadFile(www_ / "files/n1.dat");
  std::string bad = good;
  bad[bad.size() / 2] = static_cast<char>(bad[bad.size() / 2] ^ 1);
  road::WriteFile(www_ / "files/n1.dat", bad);
  const int64_t id = VersionTwo("road-v3", 3, 2).Send(sdk_);
  ASSERT_GT(id, 0);
  road::StateTrace trace = road::PollTaskState(sdk_, id, {DECOMPRESSED, CHECK_FAILED}, 60000);
  ASSERT_EQ(trace.last, CHECK_FAILED) << road::Describe(trace.seen) << road::TaskInfo(sdk_, id);
  const json info = json::parse(road::TaskInfo(sdk_, id));
  EXPECT_EQ(info.value("fileId", 0), 4) << info;
  // The pause's message reaches the log around the state change.
  EXPECT_TRUE(road::WaitUntil(
      [&] { return ReadFile(sdk_.log_file()).find("md5 not match") != std::string::npos; }, 10000));
  EXPECT_FALSE(fs::exists(root_ / "n1.dat")) << "a wrong file never reaches the root";

  road::WriteFile(www_ / "files/n1.dat", good);
  ASSERT_EQ(SDK_FN(sdk_, QZDLSDKResume)(id), 0);
  trace = road::PollTaskState(sdk_, id, {DECOMPRESSED, CHECK_FAILED}, 60000);
  ASSERT_EQ(trace.last, DECOMPRESSED) << road::Describe(trace.seen) << road::TaskInfo(sdk_, id);
  ExpectInstallationComplete();
}

TEST_F(RoadUpdateTest, FailingUpdatePatchesPauseTheTaskAndAResumeCompletesOnceTheServerIsFixed) {
  StartServer();
  MakeInstallation("u", "u");
  const std::string good_patch = ReadFile(www_ / "u/b.vcdiff");
  // Applies cleanly but writes other bytes: the block only the patch carries is changed.
  std::string wrong_output = good_patch;
  const size_t at = wrong_output.find(b_block_);
  ASSERT_NE(at, std::string::npos) << "the xdelta3 patch carries the new block verbatim";
  wrong_output[at + 100] = static_cast<char>(wrong_output[at + 100] ^ 0xff);
  // Not a patch at all, of the same size.
  const std::string not_a_patch = QZDL::test::RandomBytes(good_patch.size(), 9);
  struct Case {
    const char* what;
    std::string served;
    int code;
    int state;
  };
  const Case cases[] = {{"output with the wrong md5", wrong_output, 13, CHECK_FAILED},
                        {"patch that cannot be applied", not_a_patch, 11, UPDATE_PATCH_FAILED}};
  InitSdk(sdk_);
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    road::WriteFile(www_ / "u/b.vcdiff", c.served);
    // Each round starts from the old installation.
    fs::remove(root_ / "lib/b.dat");
    const size_t failures_before = PatchFailEvents().size();
    const Request request = VersionOne("road-fail-" + std::to_string(round++));
    const int64_t id = request.Send(sdk_);
    ASSERT_GT(id, 0);
    road::StateTrace trace = road::PollTaskState(sdk_, id, {DECOMPRESSED, c.state}, 60000);
    ASSERT_EQ(trace.last, c.state) << road::Describe(trace.seen) << road::TaskInfo(sdk_, id);
    const std::vector<json> failures = PatchFailEvents();
    ASSERT_EQ(failures.size(), failures_before + 1);
    EXPECT_EQ(failures.back().value("code", 0), c.code) << failures.back();
    EXPECT_FALSE(fs::exists(root_ / "lib/b.dat")) << "a failed patch never reaches the root";

    road::WriteFile(www_ / "u/b.vcdiff", good_patch);
    ASSERT_EQ(SDK_FN(sdk_, QZDLSDKResume)(id), 0);
    trace = road::PollTaskState(sdk_, id, {DECOMPRESSED, c.state}, 60000);
    ASSERT_EQ(trace.last, DECOMPRESSED) << road::Describe(trace.seen) << road::TaskInfo(sdk_, id);
    ExpectInstallationComplete();
    ASSERT_EQ(SDK_FN(sdk_, QZDLSDKFinish)(id), 0);
    // The next round patches a.dat and b.dat again from the old state.
    road::WriteFile(root_ / "a.dat", ReadFile(base_a_ / "a.dat"));
  }
}

TEST_F(RoadUpdateTest, ARepeatedRequestWhilePausedReplansAndResumesAndWhileDownloadingIsRefused) {
  StartServer("1m");
  MakeInstallation("u", "u", 4000000);
  InitSdk(sdk_);
  const Request request = VersionOne("road-again");
  const int64_t id = request.Send(sdk_);
  ASSERT_GT(id, 0);
  ASSERT_TRUE(road::WaitUntil([&] { return SDK_FN(sdk_, QZDLSDKGetDownloadedSize)(id) > 0; }, 20000));
  EXPECT_EQ(request.Send(sdk_), -101) << "a downloading task takes no merge";
  EXPECT_EQ(SDK_FN(sdk_, QZDLSDKPause)(id), 0);
  road::StateTrace trace = road::PollTaskState(sdk_, id, {PAUSED}, 20000);
  ASSERT_EQ(trace.last, PAUSED) << road::Describe(trace.seen);

  EXPECT_EQ(request.Send(sdk_), id);
  trace = road::PollTaskState(sdk_, id, {DECOMPRESSED}, 60000);
  ASSERT_EQ(trace.last, DECOMPRESSED) << road::Describe(trace.seen) << road::TaskInfo(sdk_, id);
  const std::string log = ReadFile(sdk_.log_file());
  EXPECT_NE(log.find("Find a same existed task. Start to merge version id: road-again_update task id: " +
                     std::to_string(id)),
            std::string::npos);
  EXPECT_NE(log.find("status code to resuming, task_id: " + std::to_string(id)), std::string::npos)
      << "resumed through " << RESUMING;
  ExpectInstallationComplete();
}

// Hosts killed (SIGKILL) while the update downloads and while it patches; the next host finds the task
// Paused and completes it, by Resume or by the same request again.
TEST_F(RoadUpdateTest, KilledHostsLeaveNothingHalfWrittenAndTheRestartedTaskCompletes) {
  StartServer("4m");
  MakeInstallation("u", "u", 6000000, 60000000);
  struct Case {
    const char* what;
    int kill_at_state;
    bool resume_by_request;
  };
  const Case cases[] = {{"killed while downloading", DOWNLOADING, false},
                        {"killed while patching", DECOMPRESSING, true}};
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Request request = VersionOne("road-kill-" + std::to_string(round));
    const json input = {{"download_root", downloads_.string()}, {"request", request.ToJson()}};
    road::ChildHost child;
    const fs::path output = sdk_.folder() / ("update_child_" + std::to_string(round) + ".txt");
    ++round;
    ASSERT_TRUE(
        child.Start("DISABLED_UpdateHostChild.UpdatesUntilKilled", {{ENV_REQUEST, input.dump()}}, output));
    // Kill once the child has seen the state (and, while downloading, some bytes on disk).
    const std::string marker = "state " + std::to_string(c.kill_at_state);
    const bool seen =
        road::WaitUntil([&] { return ReadFile(output).find(marker) != std::string::npos; }, 60000);
    if (c.kill_at_state == DOWNLOADING) std::this_thread::sleep_for(std::chrono::milliseconds(700));
    child.KillAndReap();
    ASSERT_TRUE(seen) << ReadFile(output);
    ExpectNothingHalfWritten();
    // Killed in the patch stage: nothing has been moved into place yet.
    if (c.kill_at_state == DECOMPRESSING) {
      EXPECT_FALSE(fs::exists(root_ / "lib/b.dat"));
    }

    SdkLibrary host;
    ASSERT_TRUE(host.loaded());
    InitSdk(host);
    const std::string text = ReadFile(output);
    const size_t at = text.find("task ");
    ASSERT_NE(at, std::string::npos) << text;
    const int64_t id = std::stoll(text.substr(at + 5));
    ASSERT_EQ(SDK_FN(host, QZDLSDKGetTaskState)(id), PAUSED) << road::TaskInfo(host, id);
    if (c.resume_by_request) {
      ASSERT_EQ(request.Send(host), id);
    } else {
      ASSERT_EQ(SDK_FN(host, QZDLSDKResume)(id), 0);
    }
    const road::StateTrace trace =
        road::PollTaskState(host, id, {DECOMPRESSED, CHECK_FAILED, UPDATE_PATCH_FAILED}, 90000);
    ASSERT_EQ(trace.last, DECOMPRESSED) << road::Describe(trace.seen) << road::TaskInfo(host, id);
    ExpectInstallationComplete();
    ASSERT_EQ(SDK_FN(host, QZDLSDKFinish)(id), 0);
    // The next round starts from the old installation again.
    for (const char* name : {"a.dat", "lib/b.dat", "n1.dat", "sub/n2.dat"}) fs::remove(root_ / name);
    road::WriteFile(root_ / "a.dat", ReadFile(base_a_ / "a.dat"));
  }
}

// ---- update size estimates ----

int64_t EstimateOne(const SdkLibrary& sdk, const Request& r) {
  return SDK_FN(sdk, QZDLSDKGetEstimatedUpdateSize)(r.version.c_str(), r.base_paths.c_str(), r.root.c_str(),
                                                    r.url.c_str(), r.targets.c_str());
}

int64_t EstimateTwo(const SdkLibrary& sdk, const Request& r) {
  return SDK_FN(sdk, QZDLSDKGetEstimatedUpdateSizeV2)(r.version.c_str(), r.base_paths.c_str(), r.root.c_str(),
                                                      r.file_prefix.c_str(), r.patch_prefix.c_str(),
                                                      r.total_files.c_str(), r.patch_info.c_str());
}

int64_t BodyBytes(const std::vector<QZDL::test::AccessRecord>& log) {
  int64_t bytes = 0;
  for (const QZDL::test::AccessRecord& record : log) bytes += record.body_bytes;
  return bytes;
}

TEST_F(RoadUpdateTest, EstimatesOfANewUpdateAreTheBytesItThenFetchesAndTouchNothing) {
  StartServer();
  MakeInstallation("u", "u");
  InitSdk(sdk_);
  const Request one = VersionOne("estimated");
  // Another version: the folder of a finished task is removed by a job that may run after a new task of
  // the same version has made it again.
  const Request two = VersionTwo("estimated-again", 2, 1);
  const int64_t planned = road::FileSize(www_ / "u/a.diff") + road::FileSize(www_ / "u/b.vcdiff") +
                          sizes_["n1.dat"] + sizes_["sub/n2.dat"];
  const road::Listing root_before = road::ListFolder(root_);
  const road::Listing base_a_before = road::ListFolder(base_a_);
  const road::Listing base_b_before = road::ListFolder(base_b_);
  const road::Listing downloads_before = road::ListFolder(downloads_);

  // The first estimate leaves out the target already in place; the second (no target check) plans it.
  EXPECT_EQ(EstimateOne(sdk_, one), planned);
  EXPECT_EQ(EstimateTwo(sdk_, two), planned + sizes_["current.dat"]);
  EXPECT_EQ(road::ListFolder(root_), root_before);
  EXPECT_EQ(road::ListFolder(base_a_), base_a_before);
  EXPECT_EQ(road::ListFolder(base_b_), base_b_before);
  EXPECT_EQ(road::ListFolder(downloads_), downloads_before) << "no task folder, no store write";
  EXPECT_TRUE(nginx_->AccessLog().empty()) << "an estimate fetches nothing";

  // The update fetches exactly what the first estimate said.
  const int64_t id = one.Send(sdk_);
  ASSERT_GT(id, 0);
  road::StateTrace trace =
      road::PollTaskState(sdk_, id, {DECOMPRESSED, CHECK_FAILED, UPDATE_PATCH_FAILED}, 60000);
  ASSERT_EQ(trace.last, DECOMPRESSED) << road::Describe(trace.seen) << road::TaskInfo(sdk_, id);
  ExpectInstallationComplete();
  EXPECT_EQ(BodyBytes(nginx_->AccessLog()), planned);
  ASSERT_EQ(SDK_FN(sdk_, QZDLSDKFinish)(id), 0);
  // An installation already at its targets needs nothing by the first estimate.
  EXPECT_EQ(EstimateOne(sdk_, one), 0);

  // Back to the old installation: the second update fetches its estimate less the target it finds in
  // place and passes without a transfer.
  for (const char* name : {"a.dat", "lib/b.dat", "n1.dat", "sub/n2.dat"}) fs::remove(root_ / name);
  road::WriteFile(root_ / "a.dat", ReadFile(base_a_ / "a.dat"));
  const int64_t fetched_before = BodyBytes(nginx_->AccessLog());
  const int64_t second = two.Send(sdk_);
  ASSERT_GT(second, 0);
  trace = road::PollTaskState(sdk_, second, {DECOMPRESSED, CHECK_FAILED, UPDATE_PATCH_FAILED}, 60000);
  ASSERT_EQ(trace.last, DECOMPRESSED) << road::Describe(trace.seen) << road::TaskInfo(sdk_, second);
  ExpectInstallationComplete();
  EXPECT_EQ(BodyBytes(nginx_->AccessLog()) - fetched_before, planned);
}

TEST_F(RoadUpdateTest, UpdateEstimatesCheckTheirArgumentsInTheirOwnWay) {
  StartServer();
  MakeInstallation("u", "u");
  auto one = [&](const Request& r) { return EstimateOne(sdk_, r); };
  auto two = [&](const Request& r) { return EstimateTwo(sdk_, r); };
  EXPECT_EQ(one(VersionOne("early")), -300) << "before the library is ready";
  EXPECT_EQ(two(VersionTwo("early", 2, 1)), -300);
  InitSdk(sdk_);
  const Request base_one = VersionOne("args");
  const Request base_two = VersionTwo("args", 2, 1);
  const int64_t planned = road::FileSize(www_ / "u/a.diff") + road::FileSize(www_ / "u/b.vcdiff") +
                          sizes_["n1.dat"] + sizes_["sub/n2.dat"];
  // Only base-a as base folder: lib/b.dat is fetched whole.
  const int64_t only_base_a = planned - road::FileSize(www_ / "u/b.vcdiff") + sizes_["lib/b.dat"];
  const int64_t no_bases = only_base_a - road::FileSize(www_ / "u/a.diff") + sizes_["a.dat"];
  struct Case {
    const char* what;
    std::function<void(Request&)> change;
    int64_t expected;
  };
  const std::vector<Case> first = {
      {"as given", [](Request&) {}, planned},
      {"empty version", [](Request& r) { r.version = ""; }, -105},
      {"empty download url", [](Request& r) { r.url = ""; }, -118},
      {"empty target files", [](Request& r) { r.targets = ""; }, -118},
      {"target files not json", [](Request& r) { r.targets = "{"; }, -118},
      {"empty root path", [](Request& r) { r.root = ""; }, -112},
      {"root path inside the download root", [&](Request& r) { r.root = (downloads_ / "x").string(); }, -112},
      {"an empty base path", [](Request& r) { r.base_paths = R"([""])"; }, -119},
      {"a base path holding a NUL", [](Request& r) { r.base_paths = R"(["/tmp\u0000x"])"; }, -119},
      {"a base path inside the download root",
       [&](Request& r) { r.base_paths = json::array({downloads_.string()}).dump(); }, -119},
      {"base paths as one string", [&](Request& r) { r.base_paths = json(base_a_.string()).dump(); },
       only_base_a},
      {"base paths that are not json go on without them", [](Request& r) { r.base_paths = "[1"; }, no_bases},
      {"a base path that is no string ends the list",
       [&](Request& r) {
         r.base_paths = json::array({base_a_.string(), 5, base_b_.string()}).dump();
       },
       only_base_a},
      {"empty base paths", [](Request& r) { r.base_paths = ""; }, no_bases},
      // The file system refuses the name when the plan looks for the target: no plan is no estimate of 0.
      {"a plan that fails",
       [](Request& r) {
         json targets = json::parse(r.targets);
         targets["files"][3]["name"] = std::string(300, 'n') + ".dat";
         r.targets = targets.dump();
       },
       -118},
  };
  for (const Case& c : first) {
    Request r = base_one;
    c.change(r);
    EXPECT_EQ(one(r), c.expected) << c.what;
  }
  const std::vector<Case> second = {
      {"as given", [](Request&) {}, planned + sizes_["current.dat"]},
      {"empty version", [](Request& r) { r.version = ""; }, -105},
      {"base paths not an array", [&](Request& r) { r.base_paths = json(base_a_.string()).dump(); }, -119},
      {"base paths not json", [](Request& r) { r.base_paths = "[1"; }, -119},
      {"empty root path", [](Request& r) { r.root = ""; }, -112},
      {"empty patch url prefix", [](Request& r) { r.patch_prefix = ""; }, -121},
      {"empty file url prefix", [](Request& r) { r.file_prefix = ""; }, -120},
      {"both prefixes empty", [](Request& r) { r.patch_prefix = r.file_prefix = ""; }, -121},
      {"patch info not json", [](Request& r) { r.patch_info = "{"; }, -118},
      {"total files not json", [](Request& r) { r.total_files = "["; }, -118},
      {"a patch info entry without a name",
       [](Request& r) { r.patch_info = R"({"version":"2","files":[{"patch":[]}]})"; }, -118},
      {"total files without md5 are not refused",
       [](Request& r) {
         json totals = json::parse(r.total_files);
         for (json& total : totals) total.erase("md5");
         r.total_files = totals.dump();
       },
       planned + sizes_["current.dat"]},
      {"empty total files and patch info", [](Request& r) { r.total_files = r.patch_info = ""; }, 0},
  };
  for (const Case& c : second) {
    Request r = base_two;
    c.change(r);
    EXPECT_EQ(two(r), c.expected) << c.what;
  }
  // A null target list is the export's own refusal; the update request answers -117 for an empty URL.
  EXPECT_EQ(SDK_FN(sdk_, QZDLSDKGetEstimatedUpdateSize)("args", "[]", root_.c_str(), "http://h/u", nullptr),
            -115);
  Request no_url = base_one;
  no_url.url = "";
  EXPECT_EQ(no_url.Send(sdk_), -117);
  const std::string log = ReadFile(sdk_.log_file());
  for (const char* line : {"There is an empty path in base paths!", "Can not parse base paths with because ",
                           "GetEstimatedUpdateSize Can not parse target files with ", "root path is empty"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line;
  }
  EXPECT_TRUE(nginx_->AccessLog().empty()) << "an estimate fetches nothing";
  EXPECT_FALSE(fs::exists(downloads_ / "args_update")) << "an estimate makes no task folder";
}

// A registered update task that downloads: host threads estimate it while the plan is made and its files
// arrive, and while its last file is held mid-transfer; every estimate is its remaining bytes, and the
// task, its files, its sizes, the store and every folder are the same before and after.
class RoadUpdateEstimatesConcurrencyTest : public RoadUpdateTest {};

TEST_F(RoadUpdateEstimatesConcurrencyTest,
       EstimatesOfADownloadingUpdateAreItsRemainingBytesAndChangeNothing) {
  StartServer();
  constexpr int64_t HELD_AT = 1000000;
  MakeInstallation("u", "u", 3000000);
  // The transfers go to a server that holds n1.dat after its first HELD_AT bytes until released.
  QZDL::test::TestHttpServer server;
  for (const auto& entry : fs::recursive_directory_iterator(www_ / "u")) {
    if (!entry.is_regular_file()) continue;
    const std::string name = fs::relative(entry.path(), www_ / "u").string();
    QZDL::test::Fault fault;
    if (name == "n1.dat") {
      fault.stall_ms = 60000;
      fault.stall_after_bytes = HELD_AT;
    }
    server.AddFile("/u/" + name, ReadFile(entry.path()), fault);
  }
  InitSdk(sdk_);
  Request one = VersionOne("live");
  one.url = server.Url("/u");
  Request two = VersionTwo("live", 2, 1);
  two.file_prefix = server.Url("/u/");
  two.patch_prefix = server.Url("/u");
  const int64_t planned = road::FileSize(www_ / "u/a.diff") + road::FileSize(www_ / "u/b.vcdiff") +
                          sizes_["n1.dat"] + sizes_["sub/n2.dat"];
  const int64_t remaining_when_held = sizes_["n1.dat"] - HELD_AT;
  const int64_t in_place = sizes_["current.dat"];

  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::atomic<int> rounds{0};
  std::vector<std::thread> hosts;
  auto stop_hosts = [&] {
    stop = true;
    for (std::thread& host : hosts) {
      if (host.joinable()) host.join();
    }
  };
  std::shared_ptr<void> joiner(nullptr, [&](void*) { stop_hosts(); });
  for (int h = 0; h < 3; ++h) {
    hosts.emplace_back([&] {
      while (!stop.load()) {
        const int64_t first = EstimateOne(sdk_, one);
        const int64_t second = EstimateTwo(sdk_, two);
        if (first < remaining_when_held || first > planned || second < remaining_when_held + in_place ||
            second > planned + in_place) {
          ++bad;
        }
        ++rounds;
      }
    });
  }
  const int64_t id = one.Send(sdk_);
  ASSERT_GT(id, 0);
  const bool held = road::WaitUntil(
      [&] { return SDK_FN(sdk_, QZDLSDKGetDownloadedSize)(id) == planned - remaining_when_held; }, 30000);
  stop_hosts();
  ASSERT_TRUE(held) << road::TaskInfo(sdk_, id);
  EXPECT_EQ(bad.load(), 0);
  EXPECT_GT(rounds.load(), 0);

  // Held mid-transfer: every estimate is exactly what the task still lacks.
  auto snapshot = [&] {
    return std::make_tuple(SDK_FN(sdk_, QZDLSDKGetTaskState)(id),
                           SDK_FN(sdk_, QZDLSDKGetTotalDownloadSize)(id),
                           SDK_FN(sdk_, QZDLSDKGetDownloadedSize)(id), road::TaskInfo(sdk_, id),
                           ReadFile(road::StorePath(downloads_)), road::ListFolder(downloads_),
                           road::ListFolder(root_), road::ListFolder(base_a_), road::ListFolder(base_b_));
  };
  const auto before = snapshot();
  EXPECT_EQ(std::get<0>(before), DOWNLOADING);
  EXPECT_EQ(std::get<1>(before), planned);
  std::vector<std::thread> estimators;
  std::atomic<int> wrong{0};
  for (int h = 0; h < 3; ++h) {
    estimators.emplace_back([&] {
      for (int i = 0; i < 3; ++i) {
        if (EstimateOne(sdk_, one) != remaining_when_held) ++wrong;
        if (EstimateTwo(sdk_, two) != remaining_when_held + in_place) ++wrong;
      }
    });
  }
  for (std::thread& estimator : estimators) estimator.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_TRUE(before == snapshot()) << "an estimate changed the task, its files, the store or a folder";

  // Released, the task completes, and every planned byte was fetched exactly once.
  server.ReleaseStalls();
  const road::StateTrace trace =
      road::PollTaskState(sdk_, id, {DECOMPRESSED, CHECK_FAILED, UPDATE_PATCH_FAILED}, 60000);
  ASSERT_EQ(trace.last, DECOMPRESSED) << road::Describe(trace.seen) << road::TaskInfo(sdk_, id);
  ExpectInstallationComplete();
  EXPECT_EQ(server.BytesSent(), planned);
}

}  // namespace
}  // namespace qzdl_test
