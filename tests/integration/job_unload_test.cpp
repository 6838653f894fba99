// Unloading the library while a job works: the unload raises the job's stop and waits only until the
// job has seen it, not for the job's whole length. A child host, whose writes into the extraction's
// folder are slowed by a preloaded shim as on a slow disk, unloads the library (or exits) during a long
// extraction.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "http/test_http_server.h"
#include "road_support.h"
#include "sdk_library.h"
#include "zip_writer.h"

namespace qzdl_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using road::RemoteFile;

constexpr const char* ENV_OUT = "QZDL_UNLOAD_CHILD_OUT";
constexpr const char* ENV_WORK = "QZDL_UNLOAD_CHILD_WORK";
// "dlclose" or "exit": how the child host lets go of the library.
constexpr const char* ENV_END = "QZDL_UNLOAD_CHILD_END";
constexpr int DECOMPRESSING = 104;
constexpr size_t ENTRY_SIZE = 24u << 20;
constexpr int ENTRIES = 2;
// The slow disk's rate: the whole extraction takes some 12 s and more.
constexpr const char* WRITE_BYTES_PER_SECOND = "4000000";
constexpr int64_t UNLOAD_BOUND_MS = 2000;

int64_t BytesBelow(const fs::path& folder) {
  int64_t bytes = 0;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_regular_file()) bytes += static_cast<int64_t>(it->file_size());
  return bytes;
}

// The child host: extracts a stored archive into the slowed folder and, once the extraction has begun,
// unloads the library or exits. After an unload it prints how long the unload took and how much was
// written by then; before an exit it prints "exiting", and the test times the exit.
TEST(DISABLED_JobUnloadChild, UnloadsDuringAnExtraction) {
  const std::string out = road::Env(ENV_OUT);
  if (out.empty()) GTEST_SKIP() << "run by JobUnloadTest only";
  QZDL::test::TestHttpServer server;
  SdkLibrary sdk;
  ASSERT_TRUE(sdk.loaded()) << sdk.load_error();
  // The archive and the download folder lie in the test's folder, which outlives an exit.
  const fs::path work = road::Env(ENV_WORK);
  std::vector<QZDL::test::ZipEntry> entries;
  for (int i = 0; i < ENTRIES; ++i)
    entries.emplace_back("e" + std::to_string(i) + ".bin", QZDL::test::MakeContent(ENTRY_SIZE, 70 + i),
                         false);
  ASSERT_TRUE(QZDL::test::WriteZip(work / "big.zip", entries));
  entries.clear();
  const int64_t zip_size = road::FileSize(work / "big.zip");
  server.AddFile("/big.zip", ReadFile(work / "big.zip"));
  const fs::path root = work / "downloads";
  fs::create_directories(root);
  const std::string init = json{{"downloadPath", root.string()}}.dump();
  ASSERT_EQ(SDK_FN(sdk, QZDLSDKInit)(init.c_str()), 0);
  ASSERT_EQ(sdk.WaitForState(100, 20000), 100);
  const std::string list = road::FileListJson({RemoteFile{server.Url("/big.zip"), zip_size, 1, ""}});
  const int64_t id = SDK_FN(sdk, QZDLSDKDownload)("unload", list.c_str(), out.c_str(), true);
  ASSERT_GT(id, 0);
  ASSERT_TRUE(road::WaitUntil(
      [&] { return SDK_FN(sdk, QZDLSDKGetTaskState)(id) == DECOMPRESSING && BytesBelow(out) > 0; }, 60000))
      << SDK_FN(sdk, QZDLSDKGetTaskState)(id);
  if (road::Env(ENV_END) == "exit") {
    // The library's own folder goes now; the exit unloads nothing but runs the library's teardown.
    std::cout << "library folder " << sdk.folder().string() << std::endl;
    std::cout << "exiting" << std::endl;
    std::exit(0);
  }
  const auto start = std::chrono::steady_clock::now();
  sdk.Unload();
  const int64_t took =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  const int64_t written = BytesBelow(out);
  std::cout << "unload took " << took << " ms, " << written << " of " << ENTRY_SIZE * ENTRIES
            << " bytes written" << std::endl;
  EXPECT_LT(took, UNLOAD_BOUND_MS);
  EXPECT_LT(written, static_cast<int64_t>(ENTRY_SIZE * ENTRIES));
}

std::string ReadLog(const fs::path& log) {
  std::ifstream in(log);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

TEST(JobUnloadTest, UnloadOrExitDuringALongExtractionEndsWithinTwoSeconds) {
  for (const char* end : {"dlclose", "exit"}) {
    SCOPED_TRACE(end);
    SdkLibrary sdk;  // only for its folders
    const fs::path out = sdk.MakeFolder("slow-out");
    const fs::path work = sdk.MakeFolder("work");
    const fs::path log = sdk.folder() / "child.log";
    std::string asan = road::Env("ASAN_OPTIONS");
    // The shim comes before the sanitizer's runtime in the child.
    asan += std::string(asan.empty() ? "" : ":") + "verify_asan_link_order=0";
    road::ChildHost child;
    ASSERT_TRUE(child.Start("DISABLED_JobUnloadChild.UnloadsDuringAnExtraction",
                            {{"LD_PRELOAD", QZDL_SLOW_WRITE_SHIM},
                             {"QZDL_SLOW_WRITE_MATCH", out.string() + "/"},
                             {"QZDL_SLOW_WRITE_BYTES_PER_SECOND", WRITE_BYTES_PER_SECOND},
                             {ENV_OUT, out.string()},
                             {ENV_WORK, work.string()},
                             {ENV_END, end},
                             {"ASAN_OPTIONS", asan}},
                            log));
    int status = 0;
    if (std::string(end) == "exit") {
      ASSERT_TRUE(road::WaitUntil(
          [&] { return ReadLog(log).find("exiting") != std::string::npos || child.Ended(&status); }, 180000))
          << ReadLog(log);
      const auto start = std::chrono::steady_clock::now();
      status = child.WaitFor(180000);
      const int64_t took =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
              .count();
      EXPECT_LT(took, UNLOAD_BOUND_MS) << ReadLog(log);
      EXPECT_LT(BytesBelow(out), static_cast<int64_t>(ENTRY_SIZE * ENTRIES));
      // The child's copy of the library, which its exit left behind.
      const std::string output = ReadLog(log);
      const size_t at = output.find("library folder ");
      if (at != std::string::npos) {
        const size_t from = at + std::string("library folder ").size();
        std::error_code ec;
        fs::remove_all(output.substr(from, output.find('\n', from) - from), ec);
      }
    } else {
      status = child.WaitFor(180000);
      EXPECT_NE(ReadLog(log).find("unload took"), std::string::npos) << ReadLog(log);
    }
    ASSERT_NE(status, -1) << "the child host did not end\n" << ReadLog(log);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << ReadLog(log);
  }
}

}  // namespace
}  // namespace qzdl_test
