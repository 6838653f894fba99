// Both path styles as plain text rules, with the Windows edge cases and their POSIX counterparts.

#include "common/path_style.h"

#include <gtest/gtest.h>
#include <utf8.h>

#include <string>

namespace QZDL {
namespace {

// A path of exactly n code points: prefix, then filler letters.
std::string PathOfCodePoints(const std::string& start, size_t n, const std::string& filler = "a") {
  std::string text = start;
  // Counts characters, not bytes, and throws if start is not valid UTF-8. "D:\\" counts as 3.
  size_t count = static_cast<size_t>(utf8::distance(text.begin(), text.end()));
  // The filler must be a single code point for the count to be right. A start that already has n
  // or more comes back unchanged.
  while (count < n) {
    text += filler;
    ++count;
  }
  return text;
}

struct TextCase {
  const char* input;
  const char* expected;
};

TEST(WindowsPathStyleTest, TextFromHostUsesBackslashesWithoutPrefix) {
  // Separators are turned round and the long-path prefix is removed, but only at the very start of
  // the text.
  const TextCase cases[] = {
      {"D:/a/b", "D:\\a\\b"},
      {"\\\\?\\D:\\a", "D:\\a"},
      {"D:\\x\\\\?\\y", "D:\\x\\\\?\\y"},  // a prefix further inside stays
      {"rel/dir\\file", "rel\\dir\\file"},
      {"", ""},
  };
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(WindowsPathStyle::FromUtf8(c.input), c.expected);
  }
}

TEST(WindowsPathStyleTest, FileSystemTextKeepsSeparatorsAndLosesPrefixWhenAbsolute) {
  // File system text loses the prefix but keeps its forward slashes; Normalize, in the last check,
  // is the one that turns them.
  EXPECT_EQ(WindowsPathStyle::FromFileSystem("\\\\?\\D:/a/b"), "D:/a/b");
  EXPECT_EQ(WindowsPathStyle::FromFileSystem("D:/a/b"), "D:/a/b");
  EXPECT_EQ(WindowsPathStyle::FromFileSystem("a/b"), "a/b");
  EXPECT_EQ(WindowsPathStyle::Normalize("D:/a/b"), "D:\\a\\b");
}

// "D:dir" is relative to the current folder of drive D, and "\\dir" names no drive, so neither
// counts as absolute. A server name is a root of its own.
TEST(WindowsPathStyleTest, AbsoluteNeedsADriveWithSeparatorOrARootName) {
  const std::pair<const char*, bool> cases[] = {
      {"D:\\", true},      {"D:/x", true}, {"\\\\server\\share", true}, {"D:dir", false}, {"\\dir", false},
      {"relative", false}, {"", false},    {"\\\\?\\D:\\x", true},
  };
  for (const auto& [text, absolute] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(WindowsPathStyle::IsAbsolute(text), absolute);
  }
}

TEST(WindowsPathStyleTest, LongPrefixStartsAt260CodePoints) {
  // The drive and separator are 3 of the 259, so 256 letters follow. One more letter reaches the
  // limit, and the prefix is then added in front of the otherwise unchanged text.
  std::string at_259 = PathOfCodePoints("D:\\", 259);
  std::string at_260 = PathOfCodePoints("D:\\", 260);
  EXPECT_EQ(WindowsPathStyle::LongForm(at_259), at_259);
  EXPECT_EQ(WindowsPathStyle::LongForm(at_260), "\\\\?\\" + at_260);
  // Relative paths are never prefixed, whatever their length.
  std::string relative = PathOfCodePoints("dir\\", 400);
  EXPECT_EQ(WindowsPathStyle::LongForm(relative), relative);
}

TEST(WindowsPathStyleTest, LongPrefixCountsCodePointsNotBytes) {
  // 200 two-byte letters and 59 ASCII characters: 259 code points, 459 bytes.
  std::string text = "D:\\";
  for (int i = 0; i < 200; ++i) text += "\xC3\xA9";
  // The text has 203 code points in 403 bytes here, so 56 letters are added: 259 code points and
  // 459 bytes. A count of bytes would wrongly add the prefix.
  text = PathOfCodePoints(text, 259);
  ASSERT_EQ(text.size(), 459u);
  EXPECT_EQ(WindowsPathStyle::LongForm(text), text);
  // A character outside the basic plane counts once.
  std::string astral = PathOfCodePoints("D:\\\xF0\x9F\x98\x80", 259);
  // The emoji takes 4 bytes, or two UTF-16 units, so a count in those units would give 260 and add
  // the prefix. In code points it is 259, and the next check adds the one letter that is missing.
  EXPECT_EQ(WindowsPathStyle::LongForm(astral), astral);
  EXPECT_EQ(WindowsPathStyle::LongForm(astral + "b"), "\\\\?\\" + astral + "b");
}

TEST(WindowsPathStyleTest, LongFormReadsBackUnchanged) {
  std::string long_path = PathOfCodePoints("D:\\root\\", 300);
  std::string written = WindowsPathStyle::LongForm(long_path);
  // Makes sure the prefix was really added; otherwise reading the path back would prove nothing.
  ASSERT_NE(written, long_path);
  EXPECT_EQ(WindowsPathStyle::FromUtf8(written), long_path);
}

TEST(WindowsPathStyleTest, InvalidUtf8InALongPathRaises) {
  // The byte FF cannot occur in UTF-8. The path is absolute, so its length has to be counted, and
  // the counting meets the bad byte.
  std::string text = PathOfCodePoints("D:\\", 300) + "\xFF";
  EXPECT_THROW(WindowsPathStyle::LongForm(text), utf8::invalid_utf8);
}

// The right side replaces the left when it has another drive, and replaces everything after the
// drive when it starts with a separator. Otherwise it is appended, with a separator added if one
// is needed: "D:" and "x" give "D:x" without one.
TEST(WindowsPathStyleTest, JoinFollowsThePathLibrary) {
  const struct {
    const char* left;
    const char* right;
    const char* joined;
  } cases[] = {
      {"D:\\root", "sub\\file", "D:\\root\\sub\\file"},
      {"D:\\root", "E:\\x", "E:\\x"},
      {"D:\\root\\", "a", "D:\\root\\a"},
      {"", "a", "a"},
      {"D:\\root", "\\x", "D:\\x"},  // only a root directory: the drive stays
      {"D:", "x", "D:x"},            // drive-relative
      {"D:\\root", "E:x", "E:x"},    // another root name replaces the left side
      {"\\\\server", "x", "\\\\server\\x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.left) + " / " + c.right);
    EXPECT_EQ(WindowsPathStyle::Join(c.left, c.right), c.joined);
  }
}

// "D:\\ab" begins with the text "D:\\a", but its element "ab" differs from "a", so a plain prefix
// comparison would be wrong. A folder counts as inside itself.
TEST(WindowsPathStyleTest, ContainmentComparesWholeElements) {
  const struct {
    const char* parent;
    const char* child;
    bool inside;
  } cases[] = {
      {"D:\\a", "D:\\a", true},      {"D:\\a", "D:\\ab", false}, {"D:\\a\\b", "D:\\a", false},
      {"D:\\a", "D:\\a\\b", true},   {"D:\\", "D:\\a", true},    {"D:\\a", "E:\\a\\b", false},
      {"D:\\a\\", "D:\\a\\b", true},  // a trailing separator names the same folder
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.parent) + " vs " + c.child);
    EXPECT_EQ(WindowsPathStyle::ContainsByElements(c.parent, c.child), c.inside);
  }
}

TEST(WindowsPathStyleTest, HostRelativeAcceptsBothSeparators) {
  EXPECT_EQ(WindowsPathStyle::FromHostRelative("a/b\\c"), "a\\b\\c");
}

TEST(PosixPathStyleTest, TextFromHostKeepsSlashesAndLosesPrefix) {
  EXPECT_EQ(PosixPathStyle::FromUtf8("/a/b"), "/a/b");
  EXPECT_EQ(PosixPathStyle::FromUtf8("\\\\?\\/a"), "/a");
  // On POSIX a backslash is an ordinary character in a file name, so it stays both here and in
  // Normalize. The long-path prefix is removed only at the start.
  EXPECT_EQ(PosixPathStyle::FromUtf8("/x\\\\?\\y"), "/x\\\\?\\y");
  EXPECT_EQ(PosixPathStyle::Normalize("/a\\b"), "/a\\b");
}

TEST(PosixPathStyleTest, AbsoluteMeansALeadingSlash) {
  EXPECT_TRUE(PosixPathStyle::IsAbsolute("/"));
  EXPECT_TRUE(PosixPathStyle::IsAbsolute("/a"));
  EXPECT_FALSE(PosixPathStyle::IsAbsolute("a/b"));
  // Without a leading slash, a Windows drive path is just a relative name here.
  EXPECT_FALSE(PosixPathStyle::IsAbsolute("D:\\a"));
  EXPECT_FALSE(PosixPathStyle::IsAbsolute(""));
}

TEST(PosixPathStyleTest, NoLongPrefix) {
  // Well past the 260 code points at which the Windows style adds its prefix.
  std::string long_path = PathOfCodePoints("/root/", 600);
  EXPECT_EQ(PosixPathStyle::LongForm(long_path), long_path);
}

TEST(PosixPathStyleTest, JoinFollowsThePathLibrary) {
  EXPECT_EQ(PosixPathStyle::Join("/root", "sub/file"), "/root/sub/file");
  // A right side that starts with a slash is absolute and replaces the left side.
  EXPECT_EQ(PosixPathStyle::Join("/root", "/x"), "/x");
  EXPECT_EQ(PosixPathStyle::Join("/root/", "a"), "/root/a");
  EXPECT_EQ(PosixPathStyle::Join("", "a"), "a");
}

TEST(PosixPathStyleTest, ContainmentComparesWholeElements) {
  EXPECT_TRUE(PosixPathStyle::ContainsByElements("/a", "/a"));
  EXPECT_FALSE(PosixPathStyle::ContainsByElements("/a", "/ab"));
  EXPECT_FALSE(PosixPathStyle::ContainsByElements("/a/b", "/a"));
  EXPECT_TRUE(PosixPathStyle::ContainsByElements("/a", "/a/b"));
  // The root already ends in a separator and must still contain its children.
  EXPECT_TRUE(PosixPathStyle::ContainsByElements("/", "/a"));
  EXPECT_TRUE(PosixPathStyle::ContainsByElements("/a/", "/a/b"));
}

TEST(PosixPathStyleTest, HostRelativeReadsBackslashAsSlash) {
  // Unlike FromUtf8, which leaves backslashes alone, relative text from the host has them
  // converted, so either separator describes the same folders.
  EXPECT_EQ(PosixPathStyle::FromHostRelative("dir\\sub/file.txt"), "dir/sub/file.txt");
}

}  // namespace
}  // namespace QZDL
