// A pause while an update task checks the digest of a large patch output: the check reads the whole
// output, and the pause does not wait for it. The check runs on the worker, with no lock held that the
// stop takes on the run loop.

#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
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

constexpr int DECOMPRESSING = 104;
constexpr int DECOMPRESSED = 105;
constexpr int PAUSED = 113;
constexpr size_t TARGET_SIZE = 300u << 20;

std::string Md5Of(const fs::path& path) {
  const std::string out = RunCommand("md5sum '" + path.string() + "' 2>/dev/null");
  return out.size() >= 32 ? out.substr(0, 32) : "";
}

std::string Upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return text;
}

// The patch output under its temporary name in the task folder, once it has its whole size.
fs::path WholeOutput(const fs::path& task_folder) {
  std::error_code ec;
  for (fs::recursive_directory_iterator it(task_folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() > 4 && name.substr(name.size() - 4) == "_tmp" &&
        road::FileSize(it->path()) == static_cast<int64_t>(TARGET_SIZE))
      return it->path();
  }
  return {};
}

// Whether this process holds the file open for reading only (the digest's stream, not the patch's writer).
bool OpenForReading(const fs::path& file) {
  std::error_code ec;
  for (fs::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code link_error;
    if (fs::read_symlink(it->path(), link_error) != file) continue;
    std::ifstream info("/proc/self/fdinfo/" + it->path().filename().string());
    std::string line;
    while (std::getline(info, line)) {
      if (line.rfind("flags:", 0) == 0 && (std::stoi(line.substr(6), nullptr, 8) & O_ACCMODE) == O_RDONLY)
        return true;
    }
  }
  return false;
}

TEST(UpdateHashPauseTest, APauseDuringTheDigestOfALargePatchOutputIsNotHeldByIt) {
  SdkLibrary sdk;
  ASSERT_TRUE(sdk.loaded()) << sdk.load_error();
  const fs::path base = sdk.MakeFolder("base");
  const fs::path root = sdk.MakeFolder("install");
  const fs::path downloads = sdk.MakeFolder("downloads");
  const fs::path scratch = sdk.MakeFolder("scratch");
  {
    const std::string old_bytes = QZDL::test::MakeContent(TARGET_SIZE, 81);
    std::string new_bytes = old_bytes;
    for (size_t at = 0; at < new_bytes.size(); at += 1u << 20)
      new_bytes[at] = static_cast<char>(new_bytes[at] ^ 0x5a);
    road::WriteFile(base / "big.dat", old_bytes);
    road::WriteFile(scratch / "big.dat", new_bytes);
  }
  ASSERT_TRUE(QZDL::test::MakeToolPatch(QZDL::test::PatchTool::kXdelta3, base / "big.dat",
                                        scratch / "big.dat", scratch / "big.vcdiff"));
  const std::string target_md5 = Md5Of(scratch / "big.dat");
  const std::string base_md5 = Md5Of(base / "big.dat");
  fs::remove(scratch / "big.dat");
  QZDL::test::TestHttpServer server;
  server.AddFile("/p/big.vcdiff", ReadFile(scratch / "big.vcdiff"));
  const json targets = {
      {"files",
       json::array({{{"name", "big.dat"},
                     {"size", TARGET_SIZE},
                     {"md5", Upper(target_md5)},
                     {"fileId", 1},
                     {"patch", json::array({{{"base_file", "big.dat"},
                                             {"base_md5", Upper(base_md5)},
                                             {"base_size", TARGET_SIZE},
                                             {"patch", "big.vcdiff"},
                                             {"patch_size", road::FileSize(scratch / "big.vcdiff")}}})}}})}};
  const std::string init = json{{"downloadPath", downloads.string()}}.dump();
  ASSERT_EQ(SDK_FN(sdk, QZDLSDKInit)(init.c_str()), 0);
  ASSERT_EQ(sdk.WaitForState(100), 100);

  bool landed = false;
  int asked_during_digest = 0;
  int64_t last_pause_ms = 0;
  // The pause must come once the output is whole, while its digest is read; a round where it did not is
  // done again with a new version.
  for (int round = 0; round < 6 && !landed; ++round) {
    SCOPED_TRACE(round);
    const std::string version = "hash" + std::to_string(round);
    const std::string bases = json::array({base.string()}).dump();
    const int64_t id = SDK_FN(sdk, QZDLSDKUpdate)(version.c_str(), bases.c_str(), root.c_str(),
                                                  server.Url("/p").c_str(), targets.dump().c_str());
    ASSERT_GT(id, 0);
    // The digest is under way once the output is whole and open for reading in this process.
    fs::path output;
    ASSERT_TRUE(road::WaitUntil(
        [&] {
          output = WholeOutput(downloads / (version + "_update"));
          return (!output.empty() && OpenForReading(output)) ||
                 SDK_FN(sdk, QZDLSDKGetTaskState)(id) == DECOMPRESSED;
        },
        120000))
        << SDK_FN(sdk, QZDLSDKGetTaskState)(id);
    if (!output.empty() && SDK_FN(sdk, QZDLSDKGetTaskState)(id) == DECOMPRESSING) {
      const auto asked = std::chrono::steady_clock::now();
      ASSERT_EQ(SDK_FN(sdk, QZDLSDKPause)(id), 0);
      // The pause ends while the digest is still read: it did not wait for it.
      bool digest_open_at_pause = false;
      ASSERT_EQ(road::PollTaskState(sdk, id, {PAUSED}, 60000,
                                    [&](int state) {
                                      if (state == PAUSED) digest_open_at_pause = OpenForReading(output);
                                    })
                    .last,
                PAUSED);
      const int64_t pause_ms =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked)
              .count();
      // A pause held by the digest reads 113 only once the digest has ended, in every round; a loaded
      // machine may let a digest that was nearly done end before a pause that was not held, so the
      // rounds go on until one shows the pause ending first.
      ++asked_during_digest;
      landed = digest_open_at_pause;
      if (!landed) last_pause_ms = pause_ms;
      ASSERT_EQ(SDK_FN(sdk, QZDLSDKResume)(id), 0);
    }
    ASSERT_EQ(road::PollTaskState(sdk, id, {DECOMPRESSED, 208, 308}, 120000).last, DECOMPRESSED)
        << road::TaskInfo(sdk, id);
    EXPECT_EQ(Md5Of(root / "big.dat"), target_md5);
    EXPECT_EQ(SDK_FN(sdk, QZDLSDKFinish)(id), 0);
    fs::remove(root / "big.dat");
  }
  EXPECT_GT(asked_during_digest, 0) << "no pause came while the output's digest was read";
  EXPECT_TRUE(landed) << "in " << asked_during_digest << " rounds 113 came only after the digest (last "
                      << last_pause_ms << " ms after the pause)";
}

}  // namespace
}  // namespace qzdl_test
