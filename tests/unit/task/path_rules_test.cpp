// The path rules of a task: version ids and local file names judged from their text alone, relative file
// paths, and the folders that must lie outside the download root.

#include "task/path_rules.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "http/test_http_server.h"
#include "task/task.h"

namespace QZDL {
namespace {

namespace fs = std::filesystem;

struct NameCase {
  std::string name;
  int expected;
};

std::vector<NameCase> VersionIdCases() {
  return {{"v1", 0},
          {"v1.2", 0},
          {"版本-é", 0},
          {"..", VERSION_ID_INVALID},
          {".", VERSION_ID_INVALID},
          {"a/b", VERSION_ID_INVALID},
          {"a\\b", VERSION_ID_INVALID},
          {"/abs", VERSION_ID_INVALID},
          {"", VERSION_ID_INVALID},
          {std::string("v1\0/../x", 8), VERSION_ID_INVALID},
          {"v\xff", VERSION_ID_INVALID}};
}

// Every answer of the check for every name.
void ExpectAnswers(const std::vector<NameCase>& cases, const char* condition) {
  SCOPED_TRACE(condition);
  for (const NameCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CheckVersionId(c.name), c.expected);
  }
}

TEST(PathRulesTest, AVersionIdIsJudgedTheSameWhateverItsFolderIsDoing) {
  const fs::path root = test::MakeTestFolder("version-rule");
  const std::vector<NameCase> cases = VersionIdCases();
  // The folders the names would give, where a folder can be made for them at all.
  std::vector<fs::path> folders;
  for (const NameCase& c : cases) {
    if (c.expected != 0) continue;
    folders.push_back(root / c.name);
    folders.push_back(root / (c.name + "_file"));
  }
  folders.push_back(root / "a" / "b");
  folders.push_back(root / "a\\b");

  ExpectAnswers(cases, "folders absent");

  for (const fs::path& folder : folders) fs::create_directories(folder / "inner");
  ExpectAnswers(cases, "folders present");

  // Another thread makes and removes the folders (each with content) in a loop while the checks run.
  std::atomic<bool> stop{false};
  std::atomic<int> rounds{0};
  std::thread remover([&] {
    while (!stop.load()) {
      for (const fs::path& folder : folders) {
        std::error_code ec;
        fs::create_directories(folder / "inner" / "deeper", ec);
        fs::remove_all(folder, ec);
      }
      rounds.fetch_add(1);
    }
  });
  // Enough checks to overlap many removals; the loop ends only after the remover has gone round twice.
  for (int i = 0; i < 200 || rounds.load() < 2; ++i) ExpectAnswers(cases, "folders being removed");
  stop.store(true);
  remover.join();
  std::error_code ec;
  fs::remove_all(root, ec);
}

TEST(PathRulesTest, PlainNamesAreOneNameInsideAFolder) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"a.bin_1700000000_1", true},
      {".._1700000000_1", true},
      {"..", false},
      {".", false},
      {"", false},
      {"../x", false},
      {"a/b", false},
      {"a\\b", false},
      {"/abs", false},
      {std::string("a\0b", 3), false},
      {"\xc3\x28", false},
  };
  for (const auto& [name, plain] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(IsPlainName(name), plain);
  }
}

TEST(PathRulesTest, FilePathsStayUnderTheirBaseAndHoldNoNul) {
  const std::vector<std::pair<std::string, int>> cases = {
      {"a.bin", 0},
      {"data/a.bin", 0},
      {"data\\a.bin", 0},
      {"data/../a.bin", 0},
      {"", FILE_PATH_EMPTY},
      {std::string("a.bin\0/../../x", 14), FILE_PATH_EMPTY},
      {"../x", FILE_LIST_INVALID},
      {"..\\x", FILE_LIST_INVALID},
      {"/etc/x", FILE_LIST_INVALID},
      {"\xff", FILE_LIST_INVALID},
  };
  for (const auto& [path, code] : cases) {
    SCOPED_TRACE(path);
    EXPECT_EQ(CheckFilePath(path), code);
  }
}

TEST(PathRulesTest, AnUpdateNameNamesAFileInsideItsFolder) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"a.dll", true},        {"bin/a.dll", true},
      {"bin\\a.dll", true},   {"./a.dll", true},
      {"bin/../a.dll", true}, {".", false},
      {"./", false},          {"a/..", false},
      {"a\\..", false},       {"", false},
      {"../a.dll", false},    {"..\\a.dll", false},
      {"/etc/a.dll", false},  {std::string("a\0b", 3), false},
  };
  for (const auto& [name, inside] : cases) {
    SCOPED_TRACE(name);
    EXPECT_EQ(NamesFileInside(name), inside);
  }
}

TEST(PathRulesTest, AFolderLiesWithinItselfAndItsSubfoldersOnly) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"/r", true},     {"/r/.", true},   {"/r/./", true}, {"/r/a/..", true},     {"/r/a", true},
      {"/r/a/b", true}, {"/r/..", false}, {"/rx", false},  {"/r/a/../..", false}, {"r/a", false},
  };
  for (const auto& [path, within] : cases) {
    SCOPED_TRACE(path);
    EXPECT_EQ(LiesWithin(FilePath("/r"), FilePath(path)), within);
    EXPECT_EQ(LiesWithin(FilePath("/r/"), FilePath(path)), within);
  }
}

TEST(PathRulesTest, AnUpdateFileIsNamedAfterTheLastPartOfItsNameByEitherSeparator) {
  EXPECT_EQ(GetFileNameFromUrl(UpdateLocalNameSource("http://h/u/bin\\game.dll")), "game.dll");
  EXPECT_EQ(GetFileNameFromUrl(UpdateLocalNameSource("http://h/u/a\\b/c.diff?x=\\y")), "c.diff");
  EXPECT_TRUE(HasPlainDownloadName("game.dll_1_2", "http://h/u/game.dll"));
  EXPECT_FALSE(HasPlainDownloadName("bin\\game.dll_1_2", "http://h/u/bin\\game.dll"));
  EXPECT_FALSE(HasPlainDownloadName(std::string("x\0one_1_2", 10), "http://h/x"));
}

TEST(PathRulesTest, FoldersOfATaskLieOutsideTheDownloadRoot) {
  const fs::path base = test::MakeTestFolder("folder-rule");
  const FilePath root((base / "downloads").string());
  fs::create_directories(root.ToLongPath());
  const std::string outside = (base / "out").string();
  struct FolderCase {
    std::string what;
    std::string text;
    int decompress;  // CheckDecompressPath
    int root_path;   // CheckRootPath, required
  };
  const std::vector<FolderCase> cases = {
      {"outside", outside, 0, 0},
      {"empty", "", DECOMPRESS_PATH_INVALID, ROOT_PATH_INVALID},
      {"the root", root.ToUtf8(), ROOT_PATH_INVALID, ROOT_PATH_INVALID},
      {"inside the root", root.ToUtf8() + "/v1_file", ROOT_PATH_INVALID, ROOT_PATH_INVALID},
      {"back into the root", outside + "/../downloads/x", ROOT_PATH_INVALID, ROOT_PATH_INVALID},
      // The system would see the root itself.
      {"NUL after the root", root.ToUtf8() + std::string("\0/../out", 8), DECOMPRESS_PATH_INVALID,
       ROOT_PATH_INVALID},
      {"NUL outside", outside + std::string("\0x", 2), DECOMPRESS_PATH_INVALID, ROOT_PATH_INVALID},
      {"not UTF-8", outside + "\xff", DECOMPRESS_PATH_INVALID, ROOT_PATH_INVALID},
  };
  for (const FolderCase& c : cases) {
    SCOPED_TRACE(c.what);
    FilePath path;
    EXPECT_EQ(CheckDecompressPath(c.text, root, &path), c.decompress);
    if (c.decompress == 0) {
      EXPECT_EQ(path.ToUtf8(), c.text);
    }
    EXPECT_EQ(CheckRootPath(c.text, true, root, &path), c.root_path);
  }
  FilePath path(outside);
  EXPECT_EQ(CheckRootPath("", false, root, &path), 0) << "an empty root path is allowed when not required";
  EXPECT_TRUE(path.empty());
  std::error_code ec;
  fs::remove_all(base, ec);
}

// A cleanup folder lies inside its root, written relative or absolute, and never in the download folder.
TEST(PathRulesTest, ACleanupFolderLiesInsideItsRootWrittenRelativeOrAbsolute) {
  const fs::path base = test::MakeTestFolder("cleanup-rule");
  const FilePath root((base / "install").string());
  const FilePath download_root((base / "install" / "downloads").string());
  fs::create_directories(download_root.ToLongPath());
  const std::string inside = root.ToUtf8();
  struct CleanupCase {
    std::string what;
    std::string text;
    int expected;
    std::string folder;  // the folder it names, when accepted
  };
  const std::vector<CleanupCase> cases = {
      {"relative", "b", 0, inside + "/b"},
      {"the root itself", ".", 0, inside + "/."},
      {"absolute inside", inside + "/b", 0, inside + "/b"},
      {"absolute with dots inside", inside + "/x/../b/.", 0, inside + "/x/../b/."},
      {"absolute root itself", inside, 0, inside},
      {"absolute root with a slash", inside + "/", 0, inside + "/"},
      {"relative climbing out", "../out", KEEP_LIST_INVALID, ""},
      {"relative climbing out and back in", "b/../../install/b", KEEP_LIST_INVALID, ""},
      {"absolute outside", (base / "out").string(), KEEP_LIST_INVALID, ""},
      {"absolute beside with the root's name as prefix", inside + "2/b", KEEP_LIST_INVALID, ""},
      {"absolute climbing out", inside + "/b/../../out", KEEP_LIST_INVALID, ""},
      {"the file system's root", "/", KEEP_LIST_INVALID, ""},
      {"the download folder", "downloads", KEEP_LIST_INVALID, ""},
      {"the download folder, absolute", download_root.ToUtf8(), KEEP_LIST_INVALID, ""},
      {"inside the download folder, absolute", download_root.ToUtf8() + "/v1_file", KEEP_LIST_INVALID, ""},
      {"NUL", inside + std::string("/b\0/../..", 9), KEEP_LIST_INVALID, ""},
      {"not UTF-8", inside + "/\xff", KEEP_LIST_INVALID, ""},
  };
  for (const CleanupCase& c : cases) {
    SCOPED_TRACE(c.what);
    FilePath folder;
    EXPECT_EQ(CheckCleanupFolder(c.text, root, download_root, &folder), c.expected);
    if (c.expected == 0) {
      EXPECT_EQ(folder.ToUtf8(), c.folder);
    }
  }
  std::error_code ec;
  fs::remove_all(base, ec);
}

}  // namespace
}  // namespace QZDL
