// Update tasks as a host sees them, against nginx: an installation with targets already current, targets
// patched from base files under two base folders (patches made here with bsdiff and xdelta3) and new
// targets fetched whole; all three interface versions, the MD5 mode, failing patches, a repeated request
// and hosts killed during the download and during the patch stage.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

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

  // Makes the patch from old to new with the tool ("bsdiff" or "xdelta3") at patch.
  static void MakePatch(const std::string& tool, const fs::path& old_file, const fs::path& new_file,
                        const fs::path& patch) {
    fs::create_directories(patch.parent_path());
    const std::string command =
        tool == "bsdiff"
            ? "bsdiff '" + old_file.string() + "' '" + new_file.string() + "' '" + patch.string() + "'"
            : "xdelta3 -e -f -n -S none -s '" + old_file.string() + "' '" + new_file.string() + "' '" +
                  patch.string() + "'";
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
    MakePatch("bsdiff", base_a_ / "a.dat", scratch / "new_a", www_ / patch_dir / "a.diff");

    const std::string old_b = QZDL::test::RandomBytes(big_size, 4);
    // The new b holds a block that only its patch carries, verbatim (no secondary compression).
    b_block_ = QZDL::test::RandomBytes(4096, 5);
    const std::string new_b = old_b.substr(0, big_size / 2) + b_block_ + old_b.substr(big_size / 2);
    Put(base_b_ / "lib/b.dat", old_b);
    Put(scratch / "new_b", new_b);
    Put(www_ / file_dir / "lib/b.dat", new_b);
    MakePatch("xdelta3", base_b_ / "lib/b.dat", scratch / "new_b", www_ / patch_dir / "b.vcdiff");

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
  EXPECT_NE(ReadFile(sdk_.log_file()).find("md5 not match"), std::string::npos);
  EXPECT_NE(Md5Of(root_ / "n1.dat"), Md5Of(www_ / "files/n1.dat")) << "a wrong file never reaches the root";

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

}  // namespace
}  // namespace qzdl_test
