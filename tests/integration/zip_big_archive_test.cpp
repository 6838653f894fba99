// An archive over 4 GiB, as python's zipfile writes it: a stored entry of more than 4,400 MiB, whose
// sizes and the offsets of the entries after it need zip64, then two small entries. Downloaded from nginx
// and unpacked through the exports, every entry lands whole. Needs about 14 GB of free disk and about a
// minute of a release build; every file it makes is removed with the test's folder.

#include <gtest/gtest.h>
#include <sys/statvfs.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "http/nginx_server.h"
#include "http/test_process.h"
#include "road_support.h"
#include "sdk_library.h"

namespace qzdl_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using road::RemoteFile;

constexpr int DECOMPRESSED = 105;
constexpr uint64_t MIB = 1024 * 1024;
constexpr uint64_t GIB = 1024 * MIB;
// Past 4,400 MiB and not a round number, so that no size lines up with a buffer.
constexpr uint64_t BIG_SIZE = 4400 * MIB + 12345;
// The archive on the server, its download and the extracted files, with some room.
constexpr uint64_t DISK_NEEDED = 14 * 1000 * 1000 * 1000ULL;

// Debian's python (the one on PATH may be another that CI does not have).
constexpr const char* PYTHON = "/usr/bin/python3";
// argv: archive, big file. The big file stored (zip64 sizes), then two entries past 4 GiB (zip64 offsets).
constexpr const char* MAKE_ZIP = R"(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], "w", compression=zipfile.ZIP_STORED) as z:
    z.write(sys.argv[2], "content/big.bin")
    z.writestr("after/one.txt", "the first small entry, past 4 GiB\n")
    z.writestr(zipfile.ZipInfo("after/two.bin"), bytes(range(256)) * 40, compress_type=zipfile.ZIP_DEFLATED)
)";

// A sparse file of BIG_SIZE bytes: zeros with marks around the 4 GiB boundary and at both ends, so that a
// reader that lost or shifted bytes there gives another digest.
void MakeBigFile(const fs::path& file) {
  {
    std::ofstream out(file, std::ios::binary);
    ASSERT_TRUE(out);
  }
  fs::resize_file(file, BIG_SIZE);
  std::fstream io(file, std::ios::binary | std::ios::in | std::ios::out);
  const std::vector<std::pair<uint64_t, std::string>> marks = {
      {0, "start"}, {4 * GIB - 3, "across 4 GiB"}, {4 * GIB + 4096, "after 4 GiB"}, {BIG_SIZE - 3, "end"}};
  for (const auto& [at, text] : marks) {
    io.seekp(static_cast<std::streamoff>(at));
    io.write(text.data(), static_cast<std::streamsize>(std::min<uint64_t>(text.size(), BIG_SIZE - at)));
  }
  ASSERT_TRUE(io.good());
}

// md5sum's digest of a file.
std::string Md5(const fs::path& file) {
  const QZDL::test::ProcessResult r =
      QZDL::test::RunProcess({"/usr/bin/md5sum", file.string()}, {}, std::chrono::minutes(5));
  EXPECT_EQ(r.exit_code, 0) << r.output;
  return r.output.substr(0, 32);
}

TEST(ZipBigArchiveTest, StoredEntryOver4GiBAndTheEntriesAfterItLandWhole) {
  SdkLibrary sdk;
  ASSERT_TRUE(sdk.loaded()) << sdk.load_error();
  struct statvfs disk {};
  ASSERT_EQ(statvfs(sdk.folder().c_str(), &disk), 0);
  ASSERT_GE(static_cast<uint64_t>(disk.f_bavail) * disk.f_frsize, DISK_NEEDED)
      << "this test needs about 14 GB free below " << sdk.folder();

  const fs::path source = sdk.MakeFolder("source");
  const fs::path www = sdk.MakeFolder("www");
  const fs::path big = source / "big.bin";
  MakeBigFile(big);
  const QZDL::test::ProcessResult made = QZDL::test::RunProcess(
      {PYTHON, "-c", MAKE_ZIP, (www / "big.zip").string(), big.string()}, {}, std::chrono::minutes(10));
  ASSERT_EQ(made.exit_code, 0) << made.output;
  ASSERT_GT(road::FileSize(www / "big.zip"), static_cast<int64_t>(BIG_SIZE));

  QZDL::test::NginxServer nginx(sdk.MakeFolder("nginx"), www);
  const std::string init =
      json{{"downloadPath", sdk.MakeFolder("downloads").string()}, {"taskSize", 1}}.dump();
  ASSERT_EQ(SDK_FN(sdk, QZDLSDKInit)(init.c_str()), 0);
  ASSERT_EQ(sdk.WaitForState(100), 100);
  const fs::path out = sdk.folder() / "out";
  const std::string list =
      road::FileListJson({RemoteFile{nginx.Url("/big.zip"), road::FileSize(www / "big.zip"), 1, ""}});
  const int64_t id = SDK_FN(sdk, QZDLSDKDownload)("big", list.c_str(), out.c_str(), true);
  ASSERT_GT(id, 0);

  const road::StateTrace trace =
      road::PollTaskState(sdk, id, {DECOMPRESSED, 206, 208, 301, 302, 303, 304, 305}, 15 * 60 * 1000);

  EXPECT_EQ(trace.last, DECOMPRESSED) << road::Describe(trace.seen) << " " << road::TaskInfo(sdk, id);
  // The server's copy is no longer needed: room for the digests' reads only.
  fs::remove(www / "big.zip");
  EXPECT_EQ(road::FileSize(out / "content" / "big.bin"), static_cast<int64_t>(BIG_SIZE));
  EXPECT_EQ(Md5(out / "content" / "big.bin"), Md5(big));
  EXPECT_EQ(road::FileSize(out / "after" / "one.txt"), 34);
  EXPECT_EQ(Md5(out / "after" / "one.txt"), "e9b43ef7e95aacfc132089bd50a80a57");
  EXPECT_EQ(road::FileSize(out / "after" / "two.bin"), 256 * 40);
  EXPECT_EQ(Md5(out / "after" / "two.bin"), "c3cd26e07e555c0116db237fbc06d99c");
  SDK_FN(sdk, QZDLSDKFinish)(id);
}

}  // namespace
}  // namespace qzdl_test
