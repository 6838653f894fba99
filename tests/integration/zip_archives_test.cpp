// Zip archives as real tools make them (Info-ZIP's zip, python's zipfile), downloaded from nginx and
// unpacked through the exports: archives that need zip64 land exactly; an encrypted entry and an entry
// name that is not UTF-8 fail the unpack, and nothing lands for them.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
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

// Debian's python and Info-ZIP's zip (the ones on PATH may be others that CI does not have).
constexpr const char* PYTHON = "/usr/bin/python3";
constexpr const char* ZIP = "/usr/bin/zip";

// argv: archive, source folder. Every file of the folder, each entry with a zip64 local header;
// the files whose name ends in .bin stored, the others deflated.
constexpr const char* MAKE_FORCED_ZIP64 = R"(
import os, sys, zipfile
with zipfile.ZipFile(sys.argv[1], "w") as z:
    for folder, _, files in sorted(os.walk(sys.argv[2])):
        for name in sorted(files):
            path = os.path.join(folder, name)
            info = zipfile.ZipInfo(os.path.relpath(path, sys.argv[2]))
            info.compress_type = zipfile.ZIP_STORED if name.endswith(".bin") else zipfile.ZIP_DEFLATED
            with open(path, "rb") as source, z.open(info, "w", force_zip64=True) as entry:
                entry.write(source.read())
)";

std::string ReadAll(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Every regular file below a folder (relative path) with its content.
std::map<std::string, std::string> FilesBelow(const fs::path& folder) {
  std::map<std::string, std::string> files;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file()) files[fs::relative(it->path(), folder).string()] = ReadAll(it->path());
  }
  return files;
}

uint16_t Read16(const std::string& bytes, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(bytes[at]) | static_cast<uint8_t>(bytes[at + 1]) << 8);
}

// Whether the archive's first local header carries a zip64 extra field (tag 1).
bool FirstEntryHasZip64Field(const std::string& archive) {
  if (archive.size() < 30) return false;
  size_t at = 30 + Read16(archive, 26);
  const size_t end = std::min(archive.size(), at + Read16(archive, 28));
  for (; at + 4 <= end; at += 4 + Read16(archive, at + 2)) {
    if (Read16(archive, at) == 1) return true;
  }
  return false;
}

QZDL::test::ProcessResult RunTool(const std::vector<std::string>& argv) {
  return QZDL::test::RunProcess(argv, {}, std::chrono::seconds(60));
}

// Info-ZIP's zip, run in folder, adding the named files (relative to folder) with the options.
QZDL::test::ProcessResult Zip(const fs::path& folder, const fs::path& archive, const std::string& options,
                              const std::string& files) {
  return RunTool(
      {"/bin/sh", "-c",
       "cd '" + folder.string() + "' && " + ZIP + " -q " + options + " '" + archive.string() + "' " + files});
}

class ZipArchivesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(sdk_.loaded()) << sdk_.load_error();
    www_ = sdk_.MakeFolder("www");
    nginx_.emplace(sdk_.MakeFolder("nginx"), www_);
    // Room for every task of a test, so that a new one does not stop an earlier one.
    const std::string init =
        json{{"downloadPath", sdk_.MakeFolder("downloads").string()}, {"taskSize", 8}}.dump();
    ASSERT_EQ(SDK_FN(sdk_, QZDLSDKInit)(init.c_str()), 0);
    ASSERT_EQ(sdk_.WaitForState(100), 100);
  }

  struct Unpacked {
    int state = 0;
    std::string message;  // of the unpack stage's leave event when it failed
    fs::path out;
  };

  // Downloads the archive of www as a zip task into a fresh folder and waits for its end.
  Unpacked Unpack(const std::string& name) {
    Unpacked result;
    result.out = sdk_.folder() / "out" / name;
    const std::string list =
        road::FileListJson({RemoteFile{nginx_->Url("/" + name), road::FileSize(www_ / name), 1, ""}});
    const size_t events_before = sdk_.Events().size();
    const int64_t id = SDK_FN(sdk_, QZDLSDKDownload)(name.c_str(), list.c_str(), result.out.c_str(), true);
    EXPECT_GT(id, 0);
    const road::StateTrace trace =
        road::PollTaskState(sdk_, id, {DECOMPRESSED, UNPACK_FAILED, 206, 208, 301, 302, 303, 305}, 120000);
    result.state = trace.last;
    if (result.state != UNPACK_FAILED) return result;
    road::WaitUntil(
        [&] {
          const auto events = sdk_.Events();
          for (size_t i = events_before; i < events.size(); ++i) {
            if (events[i].first == "leave_decompress") result.message = events[i].second.value("msg", "");
          }
          return !result.message.empty();
        },
        20000);
    return result;
  }

  SdkLibrary sdk_;
  fs::path www_;
  std::optional<QZDL::test::NginxServer> nginx_;
};

TEST_F(ZipArchivesTest, ArchivesWithForcedZip64HeadersLandExactly) {
  const fs::path tree = sdk_.MakeFolder("tree");
  fs::create_directories(tree / "docs" / "deep");
  std::string text;
  for (int i = 0; i < 20000; ++i) text += "line " + std::to_string(i) + " of a text that compresses well\n";
  road::WriteFile(tree / "docs" / "text.txt", text);
  road::WriteFile(tree / "docs" / "deep" / "random.bin", QZDL::test::RandomBytes(300000, 5));
  road::WriteFile(tree / "empty.txt", "");
  road::WriteFile(tree / "data.bin", QZDL::test::RandomBytes(70000, 6));
  const std::map<std::string, std::string> expected = FilesBelow(tree);
  ASSERT_EQ(expected.size(), 4u);

  QZDL::test::ProcessResult made = Zip(tree, www_ / "info_zip.zip", "-r -fz", ".");
  ASSERT_EQ(made.exit_code, 0) << made.output;
  made = RunTool({PYTHON, "-c", MAKE_FORCED_ZIP64, (www_ / "python.zip").string(), tree.string()});
  ASSERT_EQ(made.exit_code, 0) << made.output;

  for (const char* name : {"info_zip.zip", "python.zip"}) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(FirstEntryHasZip64Field(ReadAll(www_ / name)));

    const Unpacked unpacked = Unpack(name);

    EXPECT_EQ(unpacked.state, DECOMPRESSED) << unpacked.message;
    EXPECT_TRUE(FilesBelow(unpacked.out) == expected) << "the extracted files differ from the tree";
  }
}

TEST_F(ZipArchivesTest, EncryptedEntryFailsTheUnpackAndNothingLandsForIt) {
  const fs::path files = sdk_.MakeFolder("files");
  road::WriteFile(files / "plain.txt", "a plain entry before the encrypted one\n");
  std::string secret;
  for (int i = 0; i < 2000; ++i) secret += "secret line " + std::to_string(i) + "\n";
  road::WriteFile(files / "secret.txt", secret);

  struct Case {
    const char* name;
    const char* options;  // of the zip run that adds the encrypted entry
  };
  for (const Case& c :
       {Case{"deflated_encrypted.zip", "-P password"}, Case{"stored_encrypted.zip", "-0 -P password"}}) {
    SCOPED_TRACE(c.name);
    QZDL::test::ProcessResult made = Zip(files, www_ / c.name, "", "plain.txt");
    ASSERT_EQ(made.exit_code, 0) << made.output;
    made = Zip(files, www_ / c.name, c.options, "secret.txt");
    ASSERT_EQ(made.exit_code, 0) << made.output;

    const Unpacked unpacked = Unpack(c.name);

    EXPECT_EQ(unpacked.state, UNPACK_FAILED);
    EXPECT_EQ(unpacked.message, "decompress error: 3");
    EXPECT_TRUE(FilesBelow(unpacked.out) == (std::map<std::string, std::string>{
                                                {"plain.txt", "a plain entry before the encrypted one\n"}}))
        << "the encrypted entry was written";
  }
}

TEST_F(ZipArchivesTest, EntryNameThatIsNotUtf8FailsTheUnpackAndNothingLands) {
  const fs::path files = sdk_.MakeFolder("latin1");
  // A name in a legacy code page, as an archiver on such a system stores it.
  road::WriteFile(files / "caf\xe9.txt", "latin-1 name");
  const QZDL::test::ProcessResult made = Zip(files, www_ / "latin1.zip", "", "*");
  ASSERT_EQ(made.exit_code, 0) << made.output;
  const std::vector<QZDL::test::StoredEntry> stored = QZDL::test::ReadZipEntries(www_ / "latin1.zip");
  ASSERT_EQ(stored.size(), 1u);
  ASSERT_EQ(stored[0].name, "caf\xe9.txt");

  const Unpacked unpacked = Unpack("latin1.zip");

  EXPECT_EQ(unpacked.state, UNPACK_FAILED);
  EXPECT_EQ(unpacked.message, "decompress error: 14");
  EXPECT_TRUE(FilesBelow(unpacked.out).empty());
}

}  // namespace
}  // namespace qzdl_test
