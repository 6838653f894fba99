// The move or copy job, including moves across volumes, destinations that cannot be removed and full
// volumes (the last two in a private mount namespace with a tmpfs).

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "decompress_test_support.h"
#include "platform/platform.h"
#include "zip_writer.h"

namespace QZDL::test {
namespace {

using spdlog::level::err;
using spdlog::level::warn;

// Shared base of the move tests: MoveAndWait runs one job to its end and ExpectReport checks what
// it reported. The log is cleared before each test, and a test that counts the same message for
// several runs clears it again in between.
class OnlyMoveJobTest : public ::testing::Test {
 protected:
  void SetUp() override { LogCapture::Instance().Clear(); }

  // Uses EXPECT because a fatal gtest assertion can only stand in a function that returns void.
  static Completion MoveAndWait(const fs::path& source, const fs::path& destination, const std::string& md5,
                                bool is_move) {
    Completion done;
    EXPECT_TRUE(DecompressController::OnlyMove(FilePath(source), FilePath(destination), done.Callback(), md5,
                                               is_move));
    EXPECT_TRUE(done.Wait());
    return done;
  }
  // A job must report exactly once. The ASSERT leaves this helper before First() is read when that
  // fails, but the calling test goes on. remove_source is expected to be false for successes and
  // failures alike.
  static void ExpectReport(const Completion& done, DecompressErr kind, const std::string& message) {
    ASSERT_EQ(done.Calls().size(), 1u);
    EXPECT_EQ(done.First().kind, kind);
    EXPECT_FALSE(done.First().remove_source);
    EXPECT_EQ(done.First().message, message);
  }

  TempDir dir_;
};

TEST_F(OnlyMoveJobTest, MoveReplacesTheDestinationAndCreatesMissingFolders) {
  const fs::path source = dir_ / "downloaded";
  for (const fs::path& destination : {dir_ / "existing", dir_ / "new" / "deeper" / "file"}) {
    SCOPED_TRACE(destination.string());
    // Written anew in each round, since the move of the round before took the source away.
    WriteFile(source, "fresh content");
    // The old text has 24 characters and the new one 13, so overwriting without truncation would
    // leave 11 old characters behind and fail the content check.
    if (destination.filename() == "existing") WriteFile(destination, "an older, longer content");

    Completion done = MoveAndWait(source, destination, "", true);

    ExpectReport(done, DECOMPRESS_OK, "");
    EXPECT_EQ(ReadFile(destination), "fresh content");
    EXPECT_FALSE(fs::exists(source));
  }
}

TEST_F(OnlyMoveJobTest, MoveWithoutASourceLeavesTheDestination) {
  const fs::path destination = dir_ / "installed";
  WriteFile(destination, "installed by an earlier move");

  Completion done = MoveAndWait(dir_ / "gone", destination, "", true);

  ExpectReport(done, WRITE_FILE_FAILED, "Move file error");
  EXPECT_EQ(ReadFile(destination), "installed by an earlier move");
}

TEST_F(OnlyMoveJobTest, CopyKeepsTheSourceAndCopiesFoldersWithTheirContents) {
  const fs::path file = dir_ / "file";
  WriteFile(file, "copied");
  WriteFile(dir_ / "target", "old");
  ExpectReport(MoveAndWait(file, dir_ / "target", "", false), DECOMPRESS_OK, "");
  EXPECT_EQ(ReadFile(dir_ / "target"), "copied");
  EXPECT_EQ(ReadFile(file), "copied");

  const fs::path folder = dir_ / "folder";
  fs::create_directories(folder / "sub");
  WriteFile(folder / "sub" / "x.txt", "x");
  // Neither out nor folder_copy exists yet, so the job has to create the parent folder as well as
  // copy the tree below the source.
  ExpectReport(MoveAndWait(folder, dir_ / "out" / "folder_copy", "", false), DECOMPRESS_OK, "");
  EXPECT_EQ(ReadFile(dir_ / "out" / "folder_copy" / "sub" / "x.txt"), "x");
  EXPECT_TRUE(fs::exists(folder / "sub" / "x.txt"));
}

// Links in the destination were made by the user: a move or a copy lands behind them and they stay links
// (a relative link is read from its own folder; a dangling one gets its file made).
TEST_F(OnlyMoveJobTest, MoveAndCopyLandBehindLinksTheUserMade) {
  const fs::path install = dir_ / "install";
  const fs::path far = dir_ / "far";
  fs::create_directories(install);
  fs::create_directories(far / "data");
  WriteFile(far / "real.bin", "an older, longer content");
  fs::create_directory_symlink(far / "data", install / "data");
  // Relative targets resolve from install, so ../far/real.bin is the file in far next to install,
  // whatever the working directory of the process is.
  fs::create_symlink("../far/real.bin", install / "linked.bin");
  fs::create_symlink("../far/made.bin", install / "dangling.bin");
  // A link to a link: chained.bin leads to linked.bin and from there to far/real.bin, so the job
  // has to follow more than one step.
  fs::create_symlink("linked.bin", install / "chained.bin");
  struct Case {
    fs::path destination;
    fs::path lands;
  };
  // Each case pairs the path given to the job with the real file that must hold the content
  // afterwards. Two cases land in far/real.bin, one directly through a link and one through the
  // chain.
  const std::vector<Case> cases = {{install / "data" / "a.bin", far / "data" / "a.bin"},
                                   {install / "data" / "new" / "b.bin", far / "data" / "new" / "b.bin"},
                                   {install / "linked.bin", far / "real.bin"},
                                   {install / "dangling.bin", far / "made.bin"},
                                   {install / "chained.bin", far / "real.bin"}};
  // The move round runs first and leaves its results in place. In the copy round made.bin and
  // data/new therefore exist already, so the creation of missing targets is tested by the moves
  // and their replacement by the copies.
  for (const bool is_move : {true, false}) {
    for (const Case& c : cases) {
      // The text names the mode and the destination, so all ten runs differ. Content left in
      // far/real.bin by an earlier case cannot pass for the result of a later one.
      const std::string content = std::string(is_move ? "moved to " : "copied to ") + c.destination.string();
      SCOPED_TRACE(content);
      const fs::path source = dir_ / "downloaded";
      WriteFile(source, content);

      ExpectReport(MoveAndWait(source, c.destination, Md5Of(content), is_move), DECOMPRESS_OK, "");

      EXPECT_EQ(ReadFile(c.lands), content);
      EXPECT_EQ(fs::exists(source), !is_move);
      // The exact listing also shows that no temporary file stays beside the links.
      EXPECT_EQ(ListNames(install),
                (std::vector<std::string>{"chained.bin", "dangling.bin", "data", "linked.bin"}));
      for (const char* link : {"chained.bin", "dangling.bin", "data", "linked.bin"})
        EXPECT_TRUE(fs::is_symlink(install / link)) << link;
    }
  }
  // The same check on the far side: apart from made.bin, which the dangling link asked for,
  // nothing was added beside the real files.
  EXPECT_EQ(ListNames(far), (std::vector<std::string>{"data", "made.bin", "real.bin"}));
}

// Compares device numbers. A path that cannot be read gives false too, so false does not prove
// that both are on one volume; a system without /dev/shm simply takes the tmpfs route.
bool OnAnotherVolume(const fs::path& a, const fs::path& b) {
  struct stat first {};
  struct stat second {};
  return ::stat(a.c_str(), &first) == 0 && ::stat(b.c_str(), &second) == 0 && first.st_dev != second.st_dev;
}

// A rename cannot cross file systems, so here the bytes have to be copied and the source removed
// afterwards. far must start out empty, because its listing is compared as a whole.
void ExpectMoveAcross(const fs::path& source_folder, const fs::path& far) {
  ASSERT_TRUE(OnAnotherVolume(source_folder, far));
  // By the end far holds this content three times, as destination, asset.bin and real.bin. That is
  // 900000 bytes, which fits the 4m tmpfs the caller mounts.
  const std::string content = RandomBytes(300000, 4);
  const fs::path source = source_folder / "downloaded";
  WriteFile(source, content);
  WriteFile(far / "destination", "old");

  Completion done;
  ASSERT_TRUE(DecompressController::OnlyMove(FilePath(source), FilePath(far / "destination"), done.Callback(),
                                             Md5Of(content), true));
  ASSERT_TRUE(done.Wait());

  EXPECT_EQ(done.First().kind, DECOMPRESS_OK);
  EXPECT_EQ(done.First().message, "");
  EXPECT_EQ(ReadFile(far / "destination"), content);
  EXPECT_FALSE(fs::exists(source));
  // Has to come before the linked installation below adds its own entries to far.
  EXPECT_EQ(ListNames(far), std::vector<std::string>{"destination"});

  // An installation whose asset folder and one file were moved to the other volume and linked back.
  const fs::path install = source_folder / "install";
  fs::create_directories(install);
  fs::create_directories(far / "data");
  WriteFile(far / "real.bin", "old");
  fs::create_directory_symlink(far / "data", install / "data");
  fs::create_symlink(far / "real.bin", install / "linked.bin");
  // The source and both links are on one volume while the files behind the links are on the other,
  // so comparing the source with the link's own folder would not reveal the crossing.
  for (const fs::path& destination : {install / "data" / "asset.bin", install / "linked.bin"}) {
    SCOPED_TRACE(destination.string());
    WriteFile(source, content);
    Completion linked;
    ASSERT_TRUE(DecompressController::OnlyMove(FilePath(source), FilePath(destination), linked.Callback(),
                                               Md5Of(content), true));
    ASSERT_TRUE(linked.Wait());
    EXPECT_EQ(linked.First().kind, DECOMPRESS_OK);
    EXPECT_FALSE(fs::exists(source));
  }
  EXPECT_EQ(ReadFile(far / "data" / "asset.bin"), content);
  EXPECT_EQ(ReadFile(far / "real.bin"), content);
  EXPECT_TRUE(fs::is_symlink(install / "data"));
  EXPECT_TRUE(fs::is_symlink(install / "linked.bin"));
  EXPECT_EQ(ListNames(install), (std::vector<std::string>{"data", "linked.bin"}));
  EXPECT_EQ(ListNames(far / "data"), std::vector<std::string>{"asset.bin"});
  EXPECT_EQ(ListNames(far), (std::vector<std::string>{"data", "destination", "real.bin"}));
}

// Another volume: /dev/shm where it is one, else a tmpfs in a private mount namespace.
TEST_F(OnlyMoveJobTest, MoveAcrossVolumesCopiesAndRemovesTheSource) {
  // The test can run twice: the parent starts a child that has the tmpfs mounted, and
  // ChildMountDir has a value in that child. Asking first makes the child use its mount instead of
  // going on to /dev/shm or starting another child.
  if (std::optional<fs::path> mount = ChildMountDir()) {
    ExpectMoveAcross(dir_.path(), *mount);
    return;
  }
  if (OnAnotherVolume(dir_.path(), "/dev/shm")) {
    // A fresh folder rather than /dev/shm itself, because ExpectMoveAcross compares the complete
    // listing and other programs may keep files there.
    TempDir far(fs::path("/dev/shm"));
    ExpectMoveAcross(dir_.path(), far.path());
    return;
  }
  // No status means the mount could not be made, which skips the test. A status other than 0 means
  // the child ran and failed, which must fail the parent too.
  std::optional<int> status = RunInPrivateTmpfs(dir_ / "volume", "4m", "");
  if (!status) GTEST_SKIP() << "no second volume: /dev/shm is on the same one and a tmpfs cannot be mounted";
  EXPECT_EQ(*status, 0) << "the child run of this test failed (its output is above)";
}

TEST_F(OnlyMoveJobTest, DestinationThatIsAFolderWithContentsIsNotReplaced) {
  const fs::path source = dir_ / "downloaded";
  WriteFile(source, "fresh");
  const fs::path destination = dir_ / "busy";
  // The entry inside matters, since an empty folder could be removed and would no longer block the
  // move.
  fs::create_directories(destination / "inside");

  struct Case {
    std::string md5;
    std::string message;
  };
  // Both cases give the same kind; only the message depends on the md5 argument. The source has to
  // survive each case, and the second one moves the same file again.
  for (const Case& c : {Case{Md5Of("fresh"), "Remove failed and can not find same file at destination " +
                                                 destination.string()},
                        Case{"", "Move file error"}}) {
    SCOPED_TRACE(c.md5);
    LogCapture::Instance().Clear();

    Completion done = MoveAndWait(source, destination, c.md5, true);

    ExpectReport(done, MOVE_FILE_FAILED, c.message);
    EXPECT_EQ(ReadFile(source), "fresh");
    EXPECT_EQ(LogCapture::Instance().CountContaining(err, "File " + source.string() + " move error, ec: "),
              1u);
  }
}

// The missing source gives ENOENT, and the kind is WRITE_FILE_FAILED, unlike the MOVE_FILE_FAILED
// of a destination that is in the way.
TEST_F(OnlyMoveJobTest, FailedMoveWithSpaceLeftReportsWriteFileFailed) {
  Completion done = MoveAndWait(dir_ / "missing_source", dir_ / "destination", "", true);

  ExpectReport(done, WRITE_FILE_FAILED, "Move file error");
  EXPECT_EQ(LogCapture::Instance().Count(err, "File " + (dir_ / "missing_source").string() +
                                                  " move error, ec: " + std::strerror(ENOENT)),
            1u);
}

TEST_F(OnlyMoveJobTest, DestinationFolderThatCannotBeCreatedReportsWriteFileFailed) {
  const fs::path source = dir_ / "downloaded";
  WriteFile(source, "fresh");
  // A regular file stands where a parent folder is needed, so creating sub below it fails before
  // any content is moved.
  WriteFile(dir_ / "plain_file", "not a folder");

  Completion done = MoveAndWait(source, dir_ / "plain_file" / "sub" / "destination", "", true);

  ASSERT_EQ(done.Calls().size(), 1u);
  EXPECT_EQ(done.First().kind, WRITE_FILE_FAILED);
  EXPECT_FALSE(done.First().remove_source);
  // rfind with position 0 can only match at the start, which makes this a prefix test.
  // ExpectReport compares the whole message and so does not suit this one.
  EXPECT_EQ(done.First().message.rfind("Create directories failed ", 0), 0u) << done.First().message;
  EXPECT_EQ(LogCapture::Instance().CountContaining(err, "Create directories failed "), 1u);
  EXPECT_EQ(ReadFile(source), "fresh");
}

// The destination sits on a read-only tmpfs: it cannot be removed, so its content decides.
TEST_F(OnlyMoveJobTest, DestinationThatCannotBeRemovedIsAcceptedOnlyWithTheExpectedContent) {
  const std::string held = "the identical content";
  if (std::optional<fs::path> mount = ChildMountDir()) {
    const fs::path destination = *mount / "held";
    // Confirms that the setup command of the parent run put the file on the mount before anything
    // is concluded from it.
    ASSERT_EQ(ReadFile(destination), held);
    const fs::path source = dir_ / "downloaded";
    WriteFile(source, held);

    Completion same = MoveAndWait(source, destination, Md5Of(held), true);
    ExpectReport(same, DECOMPRESS_OK, "");
    EXPECT_EQ(LogCapture::Instance().Count(
                  warn, "Remove failed but find same file at destination " + destination.string() + "."),
              1u);
    // Unlike an ordinary successful move, this one leaves the source in place although the job
    // reports success.
    EXPECT_TRUE(fs::exists(source));

    // Without this, the warning logged by the first move would still be there and break the count
    // of 0 below.
    LogCapture::Instance().Clear();
    // Source and destination still hold identical bytes here. Failing all the same shows that the
    // destination is judged by the digest passed in, not by comparing it with the source.
    const std::string other = Md5Of("something else");
    Completion different = MoveAndWait(source, destination, other, true);
    ExpectReport(different, MOVE_FILE_FAILED,
                 "Remove failed and can not find same file at destination " + destination.string());
    EXPECT_EQ(LogCapture::Instance().Count(err, "Remove failed and can not find same file at destination " +
                                                    destination.string() + ". expected " + other +
                                                    " , real " + Md5Of(held)),
              1u);
    EXPECT_EQ(LogCapture::Instance().Count(
                  warn, "Remove failed but find same file at destination " + destination.string() + "."),
              0u);
    EXPECT_TRUE(fs::exists(source));
    return;
  }
  const fs::path seed = dir_ / "seed";
  WriteFile(seed, held);
  const fs::path volume = dir_ / "volume";
  // The order in the command matters: the file has to be copied while the tmpfs is still writable,
  // and only then is it remounted read-only. The paths are quoted because a shell reads them.
  std::optional<int> status =
      RunInPrivateTmpfs(volume, "1m",
                        "cp " + ShellQuote(seed.string()) + " " + ShellQuote((volume / "held").string()) +
                            " && mount -o remount,ro " + ShellQuote(volume.string()));
  if (!status) GTEST_SKIP() << "a tmpfs in a private mount namespace cannot be mounted here";
  EXPECT_EQ(*status, 0) << "the child run of this test failed (its output is above)";
}

TEST_F(OnlyMoveJobTest, FullDestinationVolumeReportsDiskFullOnlyWhenNoByteIsLeft) {
  if (std::optional<fs::path> mount = ChildMountDir()) {
    const fs::path source = dir_ / "downloaded";
    // At 512 KiB the source is twice the size of the 256k volume, so it cannot fit even while the
    // volume is empty.
    WriteFile(source, RandomBytes(512 * 1024, 6));

    // Some space left: the move fails for lack of space all the same, but it is a write failure.
    ASSERT_GT(platform::FreeSpace(*mount).value_or(0), 0u);
    // The kind follows the space that is left rather than the cause of the failure: the same file
    // moved to the same place becomes DISK_FULL once the volume has been filled below.
    ExpectReport(MoveAndWait(source, *mount / "destination", "", true), WRITE_FILE_FAILED, "Move file error");
    EXPECT_EQ(LogCapture::Instance().CountContaining(err, "File " + source.string() + " move error, ec: "),
              1u);
    EXPECT_TRUE(fs::exists(source));

    FillVolume(*mount);
    // The fallback is 1 here and 0 in the check before, so a failed query of the free space fails
    // either assertion instead of passing for the expected state.
    ASSERT_EQ(platform::FreeSpace(*mount).value_or(1), 0u);
    // Neither mode may lose the source, which also lets the copy round use the file that the
    // failed move left behind.
    for (bool is_move : {true, false}) {
      SCOPED_TRACE(is_move ? "move" : "copy");
      ExpectReport(MoveAndWait(source, *mount / "destination", "", is_move), DISK_FULL, "Move file error");
      EXPECT_TRUE(fs::exists(source));
    }
    return;
  }
  std::optional<int> status = RunInPrivateTmpfs(dir_ / "volume", "256k", "");
  if (!status) GTEST_SKIP() << "a tmpfs in a private mount namespace cannot be mounted here";
  EXPECT_EQ(*status, 0) << "the child run of this test failed (its output is above)";
}

}  // namespace
}  // namespace QZDL::test
