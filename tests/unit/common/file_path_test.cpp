// FilePath on this platform's (POSIX) rules, and the free helpers of the same unit.

#include <gtest/gtest.h>

#include <system_error>

#include "common/utils.h"
#include "log_capture.h"
#include "test_dir.h"

namespace QZDL {
namespace {

namespace fs = std::filesystem;

TEST(FilePathTest, TextFromHostLosesPrefixAndKeepsSlashes) {
  EXPECT_EQ(FilePath("/a/b").native(), "/a/b");
  EXPECT_EQ(FilePath(std::string("\\\\?\\/a")).native(), "/a");
  EXPECT_EQ(FilePath("/x\\\\?\\y").native(), "/x\\\\?\\y");
  EXPECT_TRUE(FilePath(static_cast<const char*>(nullptr)).empty());
}

TEST(FilePathTest, InvalidUtf8Raises) {
  try {
    // 0xC3 opens a two-byte sequence, but "(" (0x28) is not a continuation byte.
    FilePath path(std::string("/dir/\xC3("));
    // Reached only when the constructor did not throw, which would otherwise let the case pass
    // unnoticed.
    ADD_FAILURE() << "no error";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), std::errc::illegal_byte_sequence);
  }
  FilePath root("/root");
  // Joining checks the right-hand text as well, so bad bytes cannot enter through a valid root.
  EXPECT_THROW(root / "\xFF", std::system_error);
}

TEST(FilePathTest, TextWithANulRaises) {
  // The system would see only the text before the NUL.
  for (const std::string& text :
       {std::string("/root\0x", 7), std::string("\0", 1), std::string("a/\0/..", 6)}) {
    SCOPED_TRACE(text.size());
    try {
      FilePath path(text);
      ADD_FAILURE() << "no error";
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code(), std::errc::invalid_argument);
    }
    // The helper for relative paths must refuse the same texts as the constructor does.
    EXPECT_THROW(HostRelativePath(text), std::system_error);
  }
}

TEST(FilePathTest, JoinsLikeThePathLibrary) {
  EXPECT_EQ((FilePath("/root") / "sub/file").native(), "/root/sub/file");
  // An absolute right side replaces the left side entirely, so joining alone does not keep a path
  // below its root.
  EXPECT_EQ((FilePath("/root") / FilePath("/x")).native(), "/x");
  EXPECT_EQ((FilePath("/root/") / "a").native(), "/root/a");
  // An empty left side adds no separator, so the result stays relative.
  EXPECT_EQ((FilePath() / "a").native(), "a");
}

TEST(FilePathTest, OutwardFormsAreTheText) {
  // The three escaped bytes are one UTF-8 character; both outward forms must keep them unchanged
  // and lead back to an equal path.
  FilePath path("/root/\xE4\xB8\xAD/file");
  EXPECT_EQ(path.ToUtf8(), "/root/\xE4\xB8\xAD/file");
  EXPECT_EQ(path.ToLongPath(), fs::path("/root/\xE4\xB8\xAD/file"));
  EXPECT_EQ(FilePath(path.ToUtf8()), path);
  EXPECT_EQ(FilePath(path.ToLongPath()), path);
}

TEST(FilePathTest, CopiesAreEqual) {
  FilePath original("/a/b");
  FilePath copy(original);
  FilePath assigned;
  assigned = original;
  EXPECT_EQ(copy, original);
  EXPECT_EQ(assigned, original);
}

TEST(FilePathTest, RemoveLongPathPrefixOnlyAtTheStart) {
  std::string text = "\\\\?\\D:\\a";
  FilePath::RemoveLongPathPrefix(text);
  EXPECT_EQ(text, "D:\\a");
  // Here the prefix characters follow "D:\", so the text must come back untouched.
  std::string inner = "D:\\\\\\?\\a";
  FilePath::RemoveLongPathPrefix(inner);
  EXPECT_EQ(inner, "D:\\\\\\?\\a");
}

TEST(FilePathTest, HostRelativePathsAcceptBackslashes) {
  // Unlike the FilePath constructor, which keeps backslashes as they are, this helper turns them
  // into separators.
  EXPECT_EQ(HostRelativePath("dir\\sub/file.bin").native(), "dir/sub/file.bin");
  // These bytes are an overlong encoding of "/", which UTF-8 forbids; accepting them would allow a
  // hidden separator.
  EXPECT_THROW(HostRelativePath("\xC0\xAF"), std::system_error);
}

TEST(TextConversionTest, AnsiIsUtf8Here) {
  EXPECT_EQ(AnsiToWide(nullptr), L"");
  EXPECT_EQ(AnsiToWide("qzeventlogsdk"), L"qzeventlogsdk");
  // U+00E9 lies above ASCII and so takes two bytes in UTF-8.
  EXPECT_EQ(WideToAnsi(L"\u00E9"), "\xC3\xA9");
  EXPECT_EQ(WideToAnsi(L""), "");
  EXPECT_THROW(AnsiToWide("\xFF"), std::system_error);
}

TEST(UrlTest, FileNameFromUrl) {
  // The query has to be cut before the last slash is sought; otherwise the slash in "x=/y" would
  // give "y".
  EXPECT_EQ(GetFileNameFromUrl("dl/a/b.zip?x=/y"), "b.zip");
  EXPECT_EQ(GetFileNameFromUrl("https://host/path/file.bin"), "file.bin");
  EXPECT_EQ(GetFileNameFromUrl("noslash"), "noslash");
  EXPECT_EQ(GetFileNameFromUrl("noslash?q=1"), "noslash");
  EXPECT_EQ(GetFileNameFromUrl("dir\\file"), "dir\\file");  // only "/" separates
  // Nothing follows the last slash, so the name is empty, not "dir".
  EXPECT_EQ(GetFileNameFromUrl("host/dir/"), "");
}

TEST(UrlTest, UrlWithoutQuery) {
  // The cut is at the first question mark; cutting at the last would leave "a?b".
  EXPECT_EQ(GetUrlWithoutQuery("a?b?c"), "a");
  EXPECT_EQ(GetUrlWithoutQuery("https://h/x.zip"), "https://h/x.zip");
  EXPECT_EQ(GetUrlWithoutQuery(""), "");
  EXPECT_EQ(GetPureUrl("dir/name.txt?v=2"), "dir/name.txt");
}

TEST(ToLowerTest, OnlyAsciiLettersChange) {
  std::string text = "ABCdef09";
  ToLower(text);
  EXPECT_EQ(text, "abcdef09");
  std::string multi = "\xC3\x89Z";  // É then Z
  ToLower(multi);
  // Only the trailing Z changes. The two bytes of the accented letter stay, since altering either
  // alone could break the character.
  EXPECT_EQ(multi, "\xC3\x89z");
}

TEST(ConfigValuesTest, RegionKeyAndStorePath) {
  EXPECT_EQ(GetRegion(), "cn");
  EXPECT_EQ(GetAppKey(), QZDL_TEST_APP_KEY);
  EXPECT_EQ(GetAppKey().size(), 24u);
  EXPECT_EQ(GetDownloadConfigPath(FilePath("/root")).native(), "/root/download_sdk_config");
}

TEST(FileExistsTest, FilesOnlyNotFolders) {
  test::TempDir dir;
  test::WriteFile(dir.path() / "file", "x");
  EXPECT_TRUE(FileExists(dir.path() / "file"));
  EXPECT_FALSE(FileExists(dir.path()));
  EXPECT_FALSE(FileExists(dir.path() / "missing"));
}

// Never called; its address merely marks a place inside the test executable, whose folder is then
// the expected answer.
void FunctionOfThisProgram() {}

TEST(ModuleDirTest, FolderOfTheModule) {
  EXPECT_EQ(GetCurrentModuleDir(reinterpret_cast<const void*>(&FunctionOfThisProgram)),
            fs::read_symlink("/proc/self/exe").parent_path());
  EXPECT_TRUE(GetCurrentModuleDir(nullptr).empty());
}

TEST(IsParentPathTest, FolderContainsItselfAndWhatLiesBelow) {
  test::TempDir dir;
  fs::create_directories(dir.path() / "a" / "b");
  fs::create_directories(dir.path() / "ab");
  FilePath a(dir.path() / "a");
  EXPECT_TRUE(IsParentPath(a, a));
  EXPECT_TRUE(IsParentPath(a, FilePath(dir.path() / "a" / "b")));
  // Neither "not" nor "yet" exists, so the check must also work for targets still to be created.
  EXPECT_TRUE(IsParentPath(a, FilePath(dir.path() / "a" / "not" / "yet")));
  // "ab" starts with the text "a" but is a sibling, so comparing plain string prefixes would be
  // wrong.
  EXPECT_FALSE(IsParentPath(a, FilePath(dir.path() / "ab")));
  EXPECT_FALSE(IsParentPath(FilePath(dir.path() / "a" / "b"), a));
}

TEST(IsParentPathTest, DotsAndLinksAreResolved) {
  test::TempDir dir;
  fs::create_directories(dir.path() / "root");
  fs::create_directories(dir.path() / "outside");
  fs::create_directory_symlink(dir.path() / "outside", dir.path() / "root" / "link");
  FilePath root(dir.path() / "root");
  // The text starts with the root, yet ".." leads to the sibling folder.
  EXPECT_FALSE(IsParentPath(root, FilePath((dir.path() / "root" / ".." / "outside").string())));
  // "x" does not exist, but "x/.." still cancels out and leaves root/y.
  EXPECT_TRUE(IsParentPath(root, FilePath((dir.path() / "root" / "x" / ".." / "y").string())));
  // The link inside the root points to the outside folder, so a file below it lies outside too,
  // although its text suggests otherwise.
  EXPECT_FALSE(IsParentPath(root, FilePath(dir.path() / "root" / "link" / "file")));
  // A trailing slash on the parent makes no difference.
  EXPECT_TRUE(IsParentPath(FilePath(dir.path().string() + "/root/"), FilePath(dir.path() / "root" / "y")));
}

TEST(IsParentPathTest, ResolutionErrorGivesFalse) {
  test::TempDir dir;
  // A name longer than any file system allows cannot be resolved (ENAMETOOLONG).
  std::string too_long(300, 'n');
  FilePath parent(dir.path() / too_long);
  test::LogCapture log;
  EXPECT_FALSE(IsParentPath(parent, parent / "child"));
  // The match stops after " with ", leaving the system's own error text unchecked.
  EXPECT_NE(log.Text().find("[error] Can not handle parent path check " + parent.ToUtf8() + " and " +
                            (parent / "child").ToUtf8() + " with "),
            std::string::npos)
      << log.Text();
  // Even a path compared with itself gives false when it cannot be resolved, unlike the equal
  // folders accepted above.
  EXPECT_FALSE(IsParentPath(parent, parent));
}

}  // namespace
}  // namespace QZDL
