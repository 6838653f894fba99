// A real full disk: the test re-runs itself in a private mount namespace with a 1 MiB tmpfs as the
// task folder. Skipped with a message where mounting is not permitted.

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "download/http_downloader.h"
#include "download/qz_file.h"
#include "download_test_support.h"
#include "http/test_http_server.h"
#include "http/test_process.h"

namespace QZDL::test {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

// Checks how a download file and the downloader report that the disk has run out of space. A
// FullDiskTest case probes whether a tmpfs can be mounted, then starts the test binary again in a
// fresh mount namespace and picks one FullDiskChild case by filter. The child finds the small
// volume through QZDL_FULL_DISK_DIR and fills it, in one case by calling WriteData directly and in
// the other by a real transfer. The parent judges the child by its exit code and its printed
// output.
constexpr int64_t FILE_SIZE = 3 << 20;  // larger than the volume

const std::string FullDiskMessage() { return "io failure with system error " + std::to_string(ENOSPC); }

// In the child: the folder named by QZDL_FULL_DISK_DIR is a 1 MiB tmpfs.
fs::path FullDiskFolder() {
  // Null when the child tests are run without the parent's set-up; the empty path then fails the
  // first assertion of both, before anything is written.
  const char* dir = std::getenv("QZDL_FULL_DISK_DIR");
  return dir != nullptr ? fs::path(dir) : fs::path();
}

TEST(FullDiskChild, DISABLED_WriteDataOnFullDiskReportsErrorOne) {
  ASSERT_FALSE(FullDiskFolder().empty());
  auto observer = std::make_shared<RecordingObserver>();
  auto file = std::make_shared<QZDL_File>("http://127.0.0.1/full.bin", FILE_SIZE, 1,
                                          FilePath(FullDiskFolder().string()), "", "", FilePath(), 0);
  file->SetObserver(observer);
  const std::string chunk = MakeContent(64 * 1024, 1);
  size_t written = chunk.size();
  // Chunks of 64 KiB fill 1 MiB after 16 writes, but the file buffers, so the failure may show
  // later; the loop goes on until WriteData returns 0. The bound of 100 ends the loop if no
  // failure comes.
  for (int i = 0; i < 100 && written != 0; ++i) written = file->WriteData(chunk.data(), 1, chunk.size());
  EXPECT_EQ(written, 0u);
  auto errors = observer->Events(FileEvent::kError);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].code, 1);
  EXPECT_EQ(errors[0].message, FullDiskMessage());
  file->Reset();
}

TEST(FullDiskChild, DISABLED_TransferOnFullDiskFailsWithErrorOne) {
  ASSERT_FALSE(FullDiskFolder().empty());
  TestHttpServer server;
  server.AddFile("/full.bin", MakeContent(FILE_SIZE, 2));
  HttpDownloader downloader;
  auto observer = std::make_shared<RecordingObserver>();
  auto file = std::make_shared<QZDL_File>(server.Url("/full.bin"), FILE_SIZE, 2,
                                          FilePath(FullDiskFolder().string()), "", "", FilePath(), 0);
  file->SetObserver(observer);
  // One round: a retry report would leave finished false and fail the next assertion.
  FetchResult result = Fetch(downloader, file, *observer, seconds(60), 1);
  ASSERT_TRUE(result.finished);
  EXPECT_FALSE(result.completed);
  EXPECT_EQ(result.error, 1);
  EXPECT_EQ(result.message, FullDiskMessage());
  EXPECT_TRUE(result.retries.empty());
}

class FullDiskTest : public ::testing::Test {
 protected:
  // Runs the named child test with a fresh tmpfs of 1 MiB mounted on a folder of its own.
  ProcessResult RunInTmpfs(const std::string& test) {
    fs::path dir = TestFolder("full-disk");
    std::string mount = "mount -t tmpfs -o size=1m tmpfs \"$0\"";
    // The probe's mount goes away with its namespace, so the real run below mounts a fresh, empty
    // volume. The shell receives the folder as $0, which spares quoting it inside the script.
    ProcessResult probe = RunProcess(
        {"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh", "-c", mount, dir.string()}, {},
        seconds(30));
    if (probe.exit_code != 0) {
      skip_reason_ = "mounting a tmpfs in a private mount namespace is not permitted here: " + probe.output;
      return probe;
    }
    // The && keeps the child from running on the ordinary disk if the mount fails, and exec makes
    // the test binary's exit code the one RunProcess sees.
    return RunProcess(
        {"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh", "-c",
         mount + " && exec \"$1\" --gtest_filter=FullDiskChild." + test + " --gtest_also_run_disabled_tests",
         dir.string(), SelfExecutable().string()},
        {{"QZDL_FULL_DISK_DIR", dir.string()}}, seconds(120));
  }

  std::string skip_reason_;
};

TEST_F(FullDiskTest, WriteOnFullDiskIsErrorOneWithSystemError) {
  ProcessResult r = RunInTmpfs("DISABLED_WriteDataOnFullDiskReportsErrorOne");
  // GTEST_SKIP returns from the function it stands in, so it is issued here and not in the helper.
  if (!skip_reason_.empty()) GTEST_SKIP() << skip_reason_;
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 0) << r.output;
  // Exit code 0 alone could also mean that the filter matched no test.
  EXPECT_NE(r.output.find("[  PASSED  ] 1 test"), std::string::npos) << r.output;
}

TEST_F(FullDiskTest, TransferOnFullDiskIsErrorOneWithoutRetry) {
  ProcessResult r = RunInTmpfs("DISABLED_TransferOnFullDiskFailsWithErrorOne");
  if (!skip_reason_.empty()) GTEST_SKIP() << skip_reason_;
  ASSERT_FALSE(r.timed_out);
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_NE(r.output.find("[  PASSED  ] 1 test"), std::string::npos) << r.output;
}

}  // namespace
}  // namespace QZDL::test
