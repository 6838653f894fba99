// The MD5 check job and the error mapping of file writes.

#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <future>
#include <string>

#include "decompress_test_support.h"
#include "zip_writer.h"

namespace QZDL::test {
namespace {

using spdlog::level::err;
using spdlog::level::info;

// Runs one check and blocks until its callback has reported. A promise can be moved but not
// copied, so the lambda holds it through a shared_ptr and stays copyable itself. The callback may
// run only once per check, since a second set_value would throw.
bool CheckAndWait(const fs::path& file, const std::string& md5,
                  const std::weak_ptr<std::atomic<bool>>& stop) {
  auto result = std::make_shared<std::promise<bool>>();
  std::future<bool> reported = result->get_future();
  EXPECT_TRUE(DecompressController::MD5Check(FilePath(file), md5, stop,
                                             [result](bool matches) { result->set_value(matches); }));
  EXPECT_EQ(reported.wait_for(WAIT_LIMIT), std::future_status::ready);
  return reported.get();
}

TEST(MD5CheckJobTest, ReportsWhetherTheDigestMatches) {
  TempDir dir;
  const std::string content = RandomBytes(40000, 8);
  const fs::path file = dir / "file";
  WriteFile(file, content);
  std::string upper = Md5Of(content);
  // The cast matters because toupper is undefined for negative values, which a signed char can
  // hold.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto stop = NewStopFlag();

  struct Case {
    fs::path file;
    std::string md5;
    bool matches;
  };
  // The comparison is case-sensitive: the upper-case digest of the very same content counts as a
  // mismatch. A missing file is reported as false through the callback, while MD5Check itself
  // still returns true.
  for (const Case& c : {Case{file, Md5Of(content), true}, Case{file, Md5Of("other"), false},
                        Case{file, upper, false}, Case{dir / "missing", Md5Of(""), false}}) {
    SCOPED_TRACE(c.file.string() + " " + c.md5);
    LogCapture::Instance().Clear();
    EXPECT_EQ(CheckAndWait(c.file, c.md5, stop), c.matches);
    EXPECT_EQ(LogCapture::Instance().Count(
                  info, "Start MD5 check in decompress thread " + c.file.string() + ", " + c.md5 + "."),
              1u);
  }
}

TEST(MD5CheckJobTest, StoppedCheckReportsAMatch) {
  TempDir dir;
  const fs::path file = dir / "file";
  WriteFile(file, "content");
  auto stop = NewStopFlag();
  // The flag is set before the job starts and the digest is wrong on purpose, so true can only
  // come from the stop path.
  stop->store(true);
  LogCapture::Instance().Clear();
  EXPECT_TRUE(CheckAndWait(file, Md5Of("something else"), stop));
  EXPECT_EQ(LogCapture::Instance().Count(info, "Break current md5 check."), 1u);
}

TEST(ConvertErrorCodeTest, OnlyAFullVolumeIsDiskFull) {
  struct Case {
    int error;
    DecompressErr kind;
  };
  // An exceeded quota counts as a full disk like ENOSPC, and error 0 falls to the general write
  // failure.
  for (const Case& c : {Case{ENOSPC, DISK_FULL}, Case{EDQUOT, DISK_FULL}, Case{EACCES, WRITE_FILE_FAILED},
                        Case{EIO, WRITE_FILE_FAILED}, Case{0, WRITE_FILE_FAILED}}) {
    SCOPED_TRACE(c.error);
    LogCapture::Instance().Clear();
    EXPECT_EQ(ConvertErrorCode(c.error), c.kind);
    EXPECT_EQ(
        LogCapture::Instance().Count(err, "Decompress files write failed with: " + std::to_string(c.error)),
        1u);
  }
}

}  // namespace
}  // namespace QZDL::test
