// File digests against OpenSSL's one-shot digest of the same bytes.

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <fstream>
#include <thread>

#include "common/utils.h"
#include "log_capture.h"
#include "test_dir.h"

namespace QZDL {
namespace {

// Hashes in one call and writes lowercase hex, high half of each byte first: 0xd4 becomes "d4".
// MD5's 16 bytes give 32 characters.
std::string ReferenceMd5(const std::string& content) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EXPECT_EQ(EVP_Digest(content.data(), content.size(), digest, &length, EVP_md5(), nullptr), 1);
  static const char HEX[] = "0123456789abcdef";
  std::string text;
  for (unsigned int i = 0; i < length; ++i) {
    text += HEX[digest[i] >> 4];
    text += HEX[digest[i] & 15];
  }
  return text;
}

// The factor is odd, so the bytes run through all 256 values before repeating: 0, 239, 222 and so
// on.
std::string Content(size_t size) {
  std::string content(size, '\0');
  for (size_t i = 0; i < size; ++i) content[i] = static_cast<char>((i * 7919) % 256);
  return content;
}

// The result does not keep the flag alive. The caller must hold the shared pointer during the
// check, because an expired flag counts as a stop and would turn a mismatch into true.
std::weak_ptr<std::atomic<bool>> NoStop(const std::shared_ptr<std::atomic<bool>>& owner) { return owner; }

TEST(FileMd5Test, KnownDigests) {
  test::TempDir dir;
  test::WriteFile(dir.path() / "empty", "");
  test::WriteFile(dir.path() / "abc", "abc");
  EXPECT_EQ(GetFileMD5(FilePath(dir.path() / "empty")), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(GetFileMD5(FilePath(dir.path() / "abc")), "900150983cd24fb0d6963f7d28e17f72");
  auto flag = std::make_shared<std::atomic<bool>>(false);
  // The flag is alive and clear, so this true comes from matching digests and not from a stop.
  EXPECT_TRUE(
      FileMD5Compare(FilePath(dir.path() / "empty"), "d41d8cd98f00b204e9800998ecf8427e", NoStop(flag)));
}

TEST(FileMd5Test, SizesAroundTheChunkBoundary) {
  test::TempDir dir;
  auto flag = std::make_shared<std::atomic<bool>>(false);
  // Covers a lone byte, one byte either side of a full chunk, an exact chunk, and three chunks
  // followed by a short rest of 5 bytes.
  for (size_t size :
       {size_t{1}, MD5_CHUNK_SIZE - 1, MD5_CHUNK_SIZE, MD5_CHUNK_SIZE + 1, 3 * MD5_CHUNK_SIZE + 5}) {
    SCOPED_TRACE(size);
    std::string content = Content(size);
    FilePath file(dir.path() / ("f" + std::to_string(size)));
    test::WriteFile(file.ToLongPath(), content);
    std::string expected = ReferenceMd5(content);
    EXPECT_EQ(GetFileMD5(file), expected);
    EXPECT_TRUE(FileMD5Compare(file, expected, NoStop(flag)));
  }
}

TEST(FileMd5Test, ComparisonIsCaseSensitive) {
  test::TempDir dir;
  FilePath file(dir.path() / "f");
  test::WriteFile(file.ToLongPath(), "content");
  std::string expected = ReferenceMd5("content");
  std::string upper = expected;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Guards the case itself: a digest made only of digits would look the same in upper case.
  ASSERT_NE(upper, expected);
  auto flag = std::make_shared<std::atomic<bool>>(false);
  EXPECT_FALSE(FileMD5Compare(file, upper, NoStop(flag)));
  // A matching prefix one character short of the full 32 must not pass.
  EXPECT_FALSE(FileMD5Compare(file, expected.substr(0, 31), NoStop(flag)));
  EXPECT_FALSE(FileMD5Compare(file, ReferenceMd5("other"), NoStop(flag)));
}

TEST(FileMd5Test, FoldersAndMissingFilesHaveNoDigest) {
  test::TempDir dir;
  auto flag = std::make_shared<std::atomic<bool>>(false);
  // Used as the expected value below because code that treated an unreadable path as empty content
  // would produce exactly this digest and wrongly report a match.
  std::string empty_digest = ReferenceMd5("");
  EXPECT_EQ(GetFileMD5(FilePath(dir.path())), "");
  EXPECT_EQ(GetFileMD5(FilePath(dir.path() / "missing")), "");
  EXPECT_FALSE(FileMD5Compare(FilePath(dir.path()), empty_digest, NoStop(flag)));
  EXPECT_FALSE(FileMD5Compare(FilePath(dir.path() / "missing"), empty_digest, NoStop(flag)));
}

TEST(FileMd5Test, SetStopFlagEndsTheCheckWithTrue) {
  test::TempDir dir;
  FilePath file(dir.path() / "f");
  test::WriteFile(file.ToLongPath(), Content(100000));
  test::LogCapture log;
  auto flag = std::make_shared<std::atomic<bool>>(true);
  // Even a wrong digest: a stop is not a mismatch.
  EXPECT_TRUE(FileMD5Compare(file, "wrong", flag));
  EXPECT_NE(log.Text().find("[info] Break current md5 check."), std::string::npos) << log.Text();
}

TEST(FileMd5Test, StopFlagWhoseOwnerIsGoneCountsAsSet) {
  test::TempDir dir;
  FilePath file(dir.path() / "f");
  test::WriteFile(file.ToLongPath(), Content(10));
  test::LogCapture log;
  std::weak_ptr<std::atomic<bool>> stop;
  {
    // The flag is false when it is destroyed, so the true result below can only come from the
    // expired pointer, not from a stored value.
    auto flag = std::make_shared<std::atomic<bool>>(false);
    stop = flag;
  }
  EXPECT_TRUE(FileMD5Compare(file, "wrong", stop));
  EXPECT_NE(log.Text().find("Break current md5 check."), std::string::npos);
}

TEST(FileMd5Test, FileOpenForWritingCanBeHashed) {
  test::TempDir dir;
  FilePath file(dir.path() / "growing");
  std::ofstream writer(file.ToLongPath(), std::ios::binary);
  writer << "first part";
  // Hands the buffered text to the system while the stream stays open; without it the reader could
  // find an empty file.
  writer.flush();
  EXPECT_EQ(GetFileMD5(file), ReferenceMd5("first part"));
}

TEST(FileMd5ConcurrencyTest, StopFromAnotherThreadEndsALongCheck) {
  test::TempDir dir;
  FilePath file(dir.path() / "big");
  test::WriteFile(file.ToLongPath(), Content(8 * 1024 * 1024));
  auto flag = std::make_shared<std::atomic<bool>>(false);
  // The thread owns its own copy of the shared pointer, and the store may land before, during or
  // after the check.
  std::thread stopper([flag] { flag->store(true); });
  // Whether the stop lands before the last chunk or not, the answer is true: the digest is right.
  EXPECT_TRUE(FileMD5Compare(file, ReferenceMd5(Content(8 * 1024 * 1024)), flag));
  stopper.join();
  // After the join the flag is certainly set, so even a wrong digest gives true here, whatever the
  // timing was above.
  EXPECT_TRUE(FileMD5Compare(file, "wrong", flag));
}

}  // namespace
}  // namespace QZDL
