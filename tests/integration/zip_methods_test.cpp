// Zip archives made by python's zipfile with compression methods other than deflate, downloaded from nginx
// and unpacked through the exports: bzip2 entries land exactly; an entry of a method this build does not
// decode (lzma) fails the unpack, and nothing lands for it.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "http/nginx_server.h"
#include "http/test_process.h"
#include "road_support.h"
#include "sdk_library.h"
#include "zip_writer.h"

namespace qzdl_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using road::RemoteFile;

constexpr int DECOMPRESSED = 105;
constexpr int UNPACK_FAILED = 304;

// Debian's python (the one on PATH may be another that CI does not have).
constexpr const char* PYTHON = "/usr/bin/python3";
// argv: archive path, name of a zipfile compression constant.
constexpr const char* MAKE_ZIP = R"(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], "w", compression=getattr(zipfile, sys.argv[2])) as z:
    z.writestr("docs/text.txt", TEXT)
    z.writestr("empty.txt", b"")
)";
// What docs/text.txt holds, in python and here.
constexpr const char* TEXT_PY =
    "TEXT = \"\".join(\"line %d of a text that compresses well\\n\" % i for i in range(5000))\n";
std::string Text() {
  std::string text;
  for (int i = 0; i < 5000; ++i) text += "line " + std::to_string(i) + " of a text that compresses well\n";
  return text;
}

// The compression method of every entry, as the archive's central directory gives it.
std::vector<int32_t> EntryMethods(const fs::path& zip) {
  std::vector<int32_t> methods;
  for (const QZDL::test::StoredEntry& entry : QZDL::test::ReadZipEntries(zip))
    methods.push_back(entry.method);
  return methods;
}

// The regular files below a folder, relative; none when the folder is missing.
std::vector<std::string> FilesBelow(const fs::path& folder) {
  std::vector<std::string> files;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file()) files.push_back(fs::relative(it->path(), folder).string());
  }
  std::sort(files.begin(), files.end());
  return files;
}

TEST(ZipMethodsTest, Bzip2EntriesLandExactlyAndEntriesOfMethodsThisBuildDoesNotDecodeWriteNothing) {
  struct Case {
    const char* method_name;  // python's zipfile constant
    int32_t method;           // as the archive stores it
    bool decoded;
  };
  const Case cases[] = {{"ZIP_BZIP2", 12, true}, {"ZIP_LZMA", 14, false}};

  SdkLibrary sdk;
  ASSERT_TRUE(sdk.loaded()) << sdk.load_error();
  const fs::path www = sdk.MakeFolder("www");
  const fs::path root = sdk.MakeFolder("downloads");
  QZDL::test::NginxServer nginx(sdk.MakeFolder("nginx"), www);
  // Room for both tasks, so that the second does not stop the first.
  const std::string init = json{{"downloadPath", root.string()}, {"taskSize", 2}}.dump();
  ASSERT_EQ(SDK_FN(sdk, QZDLSDKInit)(init.c_str()), 0);
  ASSERT_EQ(sdk.WaitForState(100), 100);

  for (const Case& c : cases) {
    SCOPED_TRACE(c.method_name);
    const std::string name = std::string(c.method_name) + ".zip";
    const QZDL::test::ProcessResult made = QZDL::test::RunProcess(
        {PYTHON, "-c", std::string(TEXT_PY) + MAKE_ZIP, (www / name).string(), c.method_name}, {},
        std::chrono::seconds(30));
    ASSERT_EQ(made.exit_code, 0) << made.output;
    ASSERT_EQ(EntryMethods(www / name), (std::vector<int32_t>{c.method, c.method}));

    const fs::path out = sdk.folder() / "out" / c.method_name;
    const std::string list =
        road::FileListJson({RemoteFile{nginx.Url("/" + name), road::FileSize(www / name), 1, ""}});
    const size_t events_before = sdk.Events().size();
    const int64_t id = SDK_FN(sdk, QZDLSDKDownload)(c.method_name, list.c_str(), out.c_str(), true);
    ASSERT_GT(id, 0);

    const road::StateTrace trace =
        road::PollTaskState(sdk, id, {DECOMPRESSED, UNPACK_FAILED, 206, 208, 301, 302, 303, 305}, 60000);
    if (c.decoded) {
      EXPECT_EQ(trace.last, DECOMPRESSED) << road::Describe(trace.seen) << " " << road::TaskInfo(sdk, id);
      EXPECT_EQ(FilesBelow(out), (std::vector<std::string>{"docs/text.txt", "empty.txt"}));
      std::ifstream in(out / "docs" / "text.txt", std::ios::binary);
      EXPECT_TRUE(std::string(std::istreambuf_iterator<char>(in), {}) == Text()) << "docs/text.txt differs";
      EXPECT_EQ(road::FileSize(out / "empty.txt"), 0);
      continue;
    }
    EXPECT_EQ(trace.last, UNPACK_FAILED) << road::Describe(trace.seen) << " " << road::TaskInfo(sdk, id);
    EXPECT_EQ(road::TaskInfo(sdk, id), R"({"code":0,"fileId":1,"remote_ip":"","state":304})");
    // The entry could not be opened, as the unpack stage's report tells.
    json left;
    road::WaitUntil(
        [&] {
          const auto events = sdk.Events();
          for (size_t i = events_before; i < events.size(); ++i) {
            if (events[i].first == "leave_decompress") left = events[i].second;
          }
          return !left.is_null();
        },
        20000);
    EXPECT_EQ(left.value("msg", std::string()), "decompress error: 3") << left;
    EXPECT_EQ(left.value("state", 0), UNPACK_FAILED) << left;
    EXPECT_EQ(FilesBelow(out), std::vector<std::string>{}) << "an entry was written as its compressed bytes";
  }
}

}  // namespace
}  // namespace qzdl_test
