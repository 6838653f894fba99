// Jobs on a slow disk, as a host sees them: a single-file patch whose output is written for longer than
// the no-speed limit (11 ticks of a second without a byte) runs to its end, since that limit watches
// transfers only. The host runs in a child process with the slow-disk shim preloaded.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

#include "http/test_http_server.h"
#include "patch_tools.h"
#include "road_support.h"
#include "sdk_library.h"

namespace qzdl_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using road::Env;

constexpr const char* ENV_ROOT = "QZDL_SLOW_CHILD_ROOT";
constexpr const char* ENV_LIST = "QZDL_SLOW_CHILD_LIST";
constexpr const char* ENV_DEST = "QZDL_SLOW_CHILD_DEST";
constexpr const char* ENV_BASE = "QZDL_SLOW_CHILD_BASE";
constexpr const char* VERSION = "slowpatch";
constexpr int DECOMPRESSED = 105;
// A job of at least this long: nearly three times the no-speed limit.
constexpr int64_t JOB_MS = 30000;
// The end of the road: in place, or any error pause.
const std::vector<int> ROAD_ENDS = {DECOMPRESSED, 202, 203, 204, 205, 206, 207, 208, 209,
                                    210,          301, 302, 303, 304, 305, 306, 308};

// The host on the slow disk: makes the patch task and prints each state it reads and the road's length.
TEST(DISABLED_SlowDiskHostChild, PatchesOnASlowDisk) {
  if (Env(ENV_ROOT).empty()) GTEST_SKIP() << "run by RoadSlowDiskTest only";
  SdkLibrary sdk;
  ASSERT_TRUE(sdk.loaded()) << sdk.load_error();
  const std::string init = json{{"downloadPath", Env(ENV_ROOT)}}.dump();
  ASSERT_EQ(SDK_FN(sdk, QZDLSDKInit)(init.c_str()), 0);
  ASSERT_EQ(sdk.WaitForState(100, 20000), 100);
  const auto start = std::chrono::steady_clock::now();
  const int64_t id = SDK_FN(sdk, QZDLSDKDownloadWithPatch)(
      VERSION, Env(ENV_LIST).c_str(), Env(ENV_DEST).c_str(), false, true, Env(ENV_BASE).c_str());
  ASSERT_GT(id, 0);
  int last = 0;
  const road::StateTrace trace = road::PollTaskState(sdk, id, ROAD_ENDS, 240000, [&](int state) {
    if (state != last) std::cout << "state " << state << std::endl;
    last = state;
  });
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  std::cout << "road ms " << elapsed.count() << std::endl;
  EXPECT_EQ(trace.last, DECOMPRESSED) << road::Describe(trace.seen) << " " << road::TaskInfo(sdk, id);
}

TEST(RoadSlowDiskTest, APatchJobLongerThanTheNoSpeedLimitRunsToItsEnd) {
  SdkLibrary sdk;  // a folder of this test's own
  ASSERT_TRUE(sdk.loaded()) << sdk.load_error();
  const fs::path scratch = sdk.MakeFolder("scratch");
  const fs::path installed = sdk.MakeFolder("installed");
  const fs::path root = sdk.MakeFolder("downloads");
  const fs::path dest = sdk.folder() / "out";
  const std::string old_bytes = QZDL::test::MakeContent(4 << 20, 51);
  const std::string new_bytes = QZDL::test::EditedCopy(old_bytes, 52);
  road::WriteFile(scratch / "old", old_bytes);
  road::WriteFile(scratch / "new", new_bytes);
  road::WriteFile(installed / "f.bin", old_bytes);
  ASSERT_TRUE(QZDL::test::MakeToolPatch(QZDL::test::PatchTool::kXdelta3, scratch / "old", scratch / "new",
                                        scratch / "f.bin.diff"));
  QZDL::test::TestHttpServer server;
  server.AddFile("/full/f.bin", new_bytes);
  server.AddFile("/patch/f.bin.diff", ReadFile(scratch / "f.bin.diff"));
  const json list = json::array({{{"url", server.Url("/full/f.bin")},
                                  {"size", new_bytes.size()},
                                  {"fileId", 1},
                                  {"path", "f.bin"},
                                  {"baseFile", "f.bin"},
                                  {"patchUrl", server.Url("/patch/f.bin.diff")}}});

  // Only the patch output in the task folder is slowed: its job writes for at least JOB_MS.
  const int64_t rate = static_cast<int64_t>(new_bytes.size()) * 1000 / JOB_MS;
  const std::string asan_options = Env("ASAN_OPTIONS");
  road::ChildHost child;
  const fs::path output = sdk.folder() / "child.txt";
  ASSERT_TRUE(child.Start(
      "DISABLED_SlowDiskHostChild.PatchesOnASlowDisk",
      {{ENV_ROOT, root.string()},
       {ENV_LIST, list.dump()},
       {ENV_DEST, dest.string()},
       {ENV_BASE, installed.string()},
       {"LD_PRELOAD", QZDL_SLOW_WRITE_SHIM},
       {"QZDL_SLOW_WRITE_MATCH", std::string(VERSION) + "_file/f.bin_"},
       {"QZDL_SLOW_WRITE_BYTES_PER_SECOND", std::to_string(rate)},
       // The shim comes before the sanitizer's runtime in the library order.
       {"ASAN_OPTIONS", asan_options + (asan_options.empty() ? "" : ":") + "verify_asan_link_order=0"}},
      output));
  const int status = child.WaitFor(280000);
  const std::string text = ReadFile(output);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << text;
  EXPECT_NE(text.find("state 105"), std::string::npos) << text;
  EXPECT_EQ(text.find("state 207"), std::string::npos) << "no \"no speed\" pause while the job works\n"
                                                       << text;
  const size_t at = text.find("road ms ");
  ASSERT_NE(at, std::string::npos) << text;
  EXPECT_GE(std::stoll(text.substr(at + 8)), JOB_MS) << "the patch job was slowed for the whole time\n"
                                                     << text;
  EXPECT_TRUE(ReadFile(dest / "f.bin") == new_bytes) << "the patched file is in place";
}

}  // namespace
}  // namespace qzdl_test
