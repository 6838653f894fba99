// Update planning on real folders: targets already in place, base files confirmed under base folders,
// whole files for the rest, reuse of known file objects, and the test for targets in place.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <unordered_set>

#include "http/test_http_server.h"
#include "task/task.h"

namespace QZDL {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// No test here starts a download, so the host "h" is never contacted; the URLs built from this
// prefix serve as keys and expected values.
constexpr const char* PREFIX = "http://h/";
// Names both the task and its folder under the download root, so SetUp must use the same value for
// the two.
constexpr const char* VERSION = "v7_update";

// Gives digests in upper case, so the tests can show that the plan matches and stores them without
// regard to case. The cast to unsigned char is needed because std::toupper is undefined for
// negative values.
std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// An installation (root), two base folders and a download root, each a real folder.
class UpdatePlanTest : public ::testing::Test {
 protected:
  // Runs before each test, so every plan starts from empty folders and a task without files. A
  // test that plans several times does so on this one task, which is how the reuse of file objects
  // can be seen.
  void SetUp() override {
    folder_ = test::MakeTestFolder("update-plan");
    root_ = folder_ / "install";
    base_a_ = folder_ / "base-a";
    base_b_ = folder_ / "base-b";
    downloads_ = folder_ / "downloads";
    for (const fs::path& p : {root_, base_a_, base_b_, downloads_ / VERSION}) fs::create_directories(p);
    // The same root is passed twice, and the delegate is null, so the tests read results from
    // return values and from the task's state, not from callbacks.
    task_ = std::make_shared<Task>(VERSION, FilePath(root_.string()), false, true, FilePath(root_.string()),
                                   false, true, nullptr);
  }
  // The error_code overload keeps a failed removal from throwing out of the teardown.
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(folder_, ec);
  }

  // Writes content at path and returns its MD5 text.
  static std::string Put(const fs::path& path, const std::string& content) {
    // Lets a test name a nested path such as "data/b.dat" without making its folder first.
    fs::create_directories(path.parent_path());
    test::WriteWholeFile(path, content);
    return GetFileMD5(FilePath(path.string()));
  }

  bool Plan(const json& targets, const std::unordered_set<std::string>& bases, bool skip_target_check,
            bool mark_present_targets) {
    return task_->ParseUpdateFiles(bases, json{{"files", targets}}, FilePath(downloads_.string()),
                                   PREFIX + std::string("p/"), PREFIX + std::string("f/"), skip_target_check,
                                   mark_present_targets);
  }
  // The set is unordered, so no test may count on which of the two folders is searched first.
  std::unordered_set<std::string> Bases() const { return {base_a_.string(), base_b_.string()}; }

  // Looks a planned file up by its key, the URL without its query, and returns null for an absent
  // one. It uses find because a lookup must not add an entry to the map being checked.
  Task::FilePtr FileAt(const std::string& key) {
    auto it = task_->GetFiles().find(key);
    return it == task_->GetFiles().end() ? nullptr : it->second;
  }

  fs::path folder_, root_, base_a_, base_b_, downloads_;
  std::shared_ptr<Task> task_;
};

// Builds one target entry. Members of extra are merged last, so they add keys such as "patch" or
// "diffType" and would replace a basic key of the same name.
json Target(const std::string& name, int64_t size, const std::string& md5, int file_id,
            const json& extra = json::object()) {
  json target = {{"name", name}, {"size", size}, {"md5", md5}, {"fileId", file_id}};
  target.update(extra);
  return target;
}

json Patch(const std::string& base, const std::string& base_md5, int64_t base_size, const std::string& patch,
           int64_t patch_size) {
  // A braced list whose elements are all pairs starting with a string becomes a JSON object. Lists
  // of targets or patches are therefore spelled with json::array.
  return {{"base_file", base},
          {"base_md5", base_md5},
          {"base_size", base_size},
          {"patch", patch},
          {"patch_size", patch_size}};
}

// Covers the three outcomes in one plan: a target in place is dropped, one with a confirmed base
// is fetched as a patch, and the others are fetched whole.
TEST_F(UpdatePlanTest, CurrentTargetsAreLeftOutPatchableOnesFetchTheirPatchTheRestWhole) {
  const std::string current = test::MakeContent(3000, 1);
  const std::string current_md5 = Put(root_ / "bin/current.dat", current);
  const std::string old_b = test::MakeContent(2000, 2);
  const std::string old_b_md5 = Put(base_b_ / "data/b.dat", old_b);
  // An invented digest is enough: data/b.dat does not exist under the root, and planning fetches
  // nothing that could be compared with it.
  const std::string new_b_md5 = "0123456789abcdef0123456789abcdef";
  // A base file that exists with other content is not confirmed.
  Put(base_a_ / "data/c.dat", "other");

  // For data/c.dat the base on disk has 5 bytes, as the entry says, so it is the digest that rules
  // it out and sends the target to a whole download.
  const json targets = json::array(
      {Target("bin/current.dat", 3000, Upper(current_md5), 1),
       Target("data/b.dat", 2500, Upper(new_b_md5), 2,
              {{"patch", json::array({Patch("data/b.dat", Upper(old_b_md5), 2000, "b.diff", 300)})}}),
       Target("data/c.dat?t=1", 4000, "AA", 3,
              {{"patch",
                json::array({Patch("data/c.dat", "ffffffffffffffffffffffffffffffff", 5, "c.diff", 40)})}}),
       Target("new.dat", 500, "bb", 4)});
  ASSERT_TRUE(Plan(targets, Bases(), false, true));

  EXPECT_EQ(task_->GetFiles().size(), 3u);
  EXPECT_EQ(FileAt("http://h/f/bin/current.dat"), nullptr);
  const Task::FilePtr patch = FileAt("http://h/p/b.diff");
  ASSERT_NE(patch, nullptr);
  EXPECT_EQ(patch->GetType(), FILE_TYPE_UPDATE);
  // Size comes from the patch (300, not the target's 2500), while the id, path and digest below
  // belong to the finished target.
  EXPECT_EQ(patch->GetSize(), 300);
  EXPECT_EQ(patch->GetFileId(), 2);
  EXPECT_EQ(patch->GetPath(), "data/b.dat");
  EXPECT_EQ(patch->GetBaseFile(), FilePath((base_b_ / "data/b.dat").string()));
  EXPECT_EQ(patch->GetMd5(), new_b_md5);
  // The query "?t=1" stays in the download URL but is cut from both the key and the target path.
  const Task::FilePtr whole_c = FileAt("http://h/f/data/c.dat");
  ASSERT_NE(whole_c, nullptr);
  EXPECT_EQ(whole_c->GetType(), FILE_TYPE_WHOLE);
  EXPECT_EQ(whole_c->GetUrl(), "http://h/f/data/c.dat?t=1");
  EXPECT_EQ(whole_c->GetPath(), "data/c.dat");
  EXPECT_EQ(whole_c->GetMd5(), "aa");
  const Task::FilePtr whole_new = FileAt("http://h/f/new.dat");
  ASSERT_NE(whole_new, nullptr);
  EXPECT_EQ(whole_new->GetType(), FILE_TYPE_WHOLE);
  EXPECT_FALSE(whole_new->IsSkipDownload());
  // The patched target counts with its patch size, and the 3000 bytes already in place do not
  // count: 300 + 4000 + 500 = 4800.
  EXPECT_EQ(task_->GetTotalSize(), 300u + 4000u + 500u);
  EXPECT_EQ(task_->GetFileCount(), 3u);
}

// Both digests given here are wrong on purpose. The 100-byte target and the 70-byte base are still
// accepted, because with diffType 1 the sizes decide.
TEST_F(UpdatePlanTest, DiffTypeOneRecognisesTargetsAndBasesBySizeAlone) {
  Put(root_ / "same-size.dat", std::string(100, 'x'));
  Put(base_a_ / "old.dat", std::string(70, 'y'));
  const json targets = json::array(
      {Target("same-size.dat", 100, "00000000000000000000000000000000", 1, {{"diffType", 1}}),
       Target("patched.dat", 90, "11", 2,
              {{"diffType", 1}, {"patch", json::array({Patch("old.dat", "not read", 70, "p.diff", 9)})}})});
  ASSERT_TRUE(Plan(targets, Bases(), false, true));
  EXPECT_EQ(task_->GetFiles().size(), 1u);
  const Task::FilePtr patch = FileAt("http://h/p/p.diff");
  ASSERT_NE(patch, nullptr);
  EXPECT_EQ(patch->GetBaseFile(), FilePath((base_a_ / "old.dat").string()));
}

TEST_F(UpdatePlanTest, PresentTargetsArePlannedButMarkedWhenTheTargetCheckIsSkipped) {
  const std::string md5 = Put(root_ / "a.dat", "hello");
  // A ".chk" file of the right size counts as in place whatever its content.
  Put(root_ / "CONFIG.CHK", "12345");
  // "wrong.dat" is given the digest of "hello" but holds "hellO", of the same length, so its
  // digest alone keeps it from being marked.
  const json targets = json::array({Target("a.dat", 5, Upper(md5), 1),
                                    Target("CONFIG.CHK", 5, "99999999999999999999999999999999", 2),
                                    Target("wrong.dat", 5, md5, 3)});
  Put(root_ / "wrong.dat", "hellO");
  ASSERT_TRUE(Plan(targets, {}, true, true));
  ASSERT_EQ(task_->GetFiles().size(), 3u);
  for (const char* key : {"http://h/f/a.dat", "http://h/f/CONFIG.CHK"}) {
    SCOPED_TRACE(key);
    const Task::FilePtr file = FileAt(key);
    ASSERT_NE(file, nullptr);
    EXPECT_TRUE(file->IsSkipDownload());
    EXPECT_EQ(file->GetStatus(), FILE_STATUS_FINISHED);
  }
  EXPECT_FALSE(FileAt("http://h/f/wrong.dat")->IsSkipDownload());
  // Marked files still count towards the total: three files of 5 bytes make 15.
  EXPECT_EQ(task_->GetTotalSize(), 15u);

  // Without the mark the same files are planned plainly; with the target check the ".chk" rule does not
  // apply and its digest decides.
  ASSERT_TRUE(Plan(targets, {}, true, false));
  EXPECT_EQ(task_->GetFiles().size(), 3u);
  ASSERT_TRUE(Plan(targets, {}, false, false));
  // Now a.dat is dropped as in place. CONFIG.CHK stays beside wrong.dat because its size matches
  // but its digest does not.
  EXPECT_EQ(task_->GetFiles().size(), 2u);
  EXPECT_NE(FileAt("http://h/f/CONFIG.CHK"), nullptr);
  EXPECT_EQ(FileAt("http://h/f/a.dat"), nullptr);
}

// The base file exists and fits its entry, so the empty base set is the one reason the patch is
// not used.
TEST_F(UpdatePlanTest, WithoutBaseFoldersEveryTargetIsFetchedWhole) {
  const std::string md5 = Put(base_a_ / "old.dat", "base");
  const json targets = json::array(
      {Target("x.dat", 10, "aa", 1, {{"patch", json::array({Patch("old.dat", md5, 4, "x.diff", 3)})}})});
  ASSERT_TRUE(Plan(targets, {}, false, true));
  ASSERT_EQ(task_->GetFiles().size(), 1u);
  EXPECT_EQ(FileAt("http://h/f/x.dat")->GetType(), FILE_TYPE_WHOLE);
}

// The first entry has no file and is passed over. "one.dat" (10 bytes) then wins over "two.dat"
// (11 bytes), although the latter's patch is smaller, 2 against 5: the order of the list decides,
// not the patch size.
TEST_F(UpdatePlanTest, TheFirstMatchingEntryWinsInWhicheverFolderItIs) {
  const std::string first = Put(base_b_ / "one.dat", "first base");
  const std::string second = Put(base_a_ / "two.dat", "second base");
  const json targets =
      json::array({Target("t.dat", 10, "aa", 1,
                          {{"patch", json::array({Patch("missing.dat", first, 10, "m.diff", 1),
                                                  Patch("one.dat", first, 10, "1.diff", 5),
                                                  Patch("two.dat", second, 11, "2.diff", 2)})}})});
  ASSERT_TRUE(Plan(targets, Bases(), false, true));
  ASSERT_EQ(task_->GetFiles().size(), 1u);
  const Task::FilePtr patch = FileAt("http://h/p/1.diff");
  ASSERT_NE(patch, nullptr);
  EXPECT_EQ(patch->GetBaseFile(), FilePath((base_b_ / "one.dat").string()));
}

TEST_F(UpdatePlanTest, PlanningAgainReusesFilesAndSwitchesKindsWithNewObjects) {
  const std::string base_md5 = Put(base_a_ / "old.dat", "base");
  const json patch_entry = json::array({Patch("old.dat", base_md5, 4, "x.diff", 3)});
  const json as_patch =
      json::array({Target("x.dat", 10, "aa", 1, {{"patch", patch_entry}}), Target("y.dat", 6, "bb", 2)});
  ASSERT_TRUE(Plan(as_patch, Bases(), false, true));
  // Holding these pointers keeps the objects alive, so no new file can get an old address and the
  // pointer comparisons below prove reuse.
  const Task::FilePtr patch = FileAt("http://h/p/x.diff");
  const Task::FilePtr whole = FileAt("http://h/f/y.dat");
  ASSERT_NE(patch, nullptr);
  ASSERT_NE(whole, nullptr);
  // Some bytes of the whole file are on disk already.
  test::WriteWholeFile(whole->GetFilePath().ToLongPath(), "abc");
  whole->UpdateDiskSize();

  ASSERT_TRUE(Plan(as_patch, Bases(), false, true));
  EXPECT_EQ(FileAt("http://h/p/x.diff"), patch);
  EXPECT_EQ(FileAt("http://h/f/y.dat"), whole);
  // The patch of x.dat (3) plus the whole y.dat (6).
  EXPECT_EQ(task_->GetTotalSize(), 9u);

  // The base is gone: the patch target becomes a whole file, a new object; y.dat keeps its bytes.
  fs::remove(base_a_ / "old.dat");
  ASSERT_TRUE(Plan(as_patch, Bases(), false, true));
  EXPECT_EQ(FileAt("http://h/p/x.diff"), nullptr);
  const Task::FilePtr x_whole = FileAt("http://h/f/x.dat");
  ASSERT_NE(x_whole, nullptr);
  EXPECT_EQ(x_whole->GetType(), FILE_TYPE_WHOLE);
  EXPECT_EQ(FileAt("http://h/f/y.dat"), whole);
  // x.dat now counts with its full 10 bytes instead of the 3 of its patch, plus 6 for y.dat.
  EXPECT_EQ(task_->GetTotalSize(), 16u);
  EXPECT_EQ(task_->GetFileCount(), 2u);
}

TEST_F(UpdatePlanTest, AWholeTargetUnderTheKeyOfAnOldPatchGetsANewFile) {
  const std::string base_md5 = Put(base_a_ / "old.dat", "base");
  // With one prefix, the patch "z.dat" of the first plan has the URL of target "z.dat" of the second.
  const json first = json::array(
      {Target("a.dat", 10, "aa", 1, {{"patch", json::array({Patch("old.dat", base_md5, 4, "z.dat", 3)})}})});
  // Calls the task directly because Plan would keep the two kinds apart with its separate
  // prefixes.
  ASSERT_TRUE(task_->ParseUpdateFiles(Bases(), json{{"files", first}}, FilePath(downloads_.string()), PREFIX,
                                      PREFIX, false, true));
  const Task::FilePtr old_patch = FileAt("http://h/z.dat");
  ASSERT_NE(old_patch, nullptr);
  ASSERT_EQ(old_patch->GetType(), FILE_TYPE_UPDATE);
  const json second = json::array({Target("z.dat", 8, "cc", 5)});
  ASSERT_TRUE(task_->ParseUpdateFiles(Bases(), json{{"files", second}}, FilePath(downloads_.string()), PREFIX,
                                      PREFIX, false, true));
  const Task::FilePtr replaced = FileAt("http://h/z.dat");
  ASSERT_NE(replaced, nullptr);
  // A patch object cannot be turned into a whole file under the same key; old_patch is still held,
  // so a different address means a new object.
  EXPECT_NE(replaced, old_patch);
  EXPECT_EQ(replaced->GetType(), FILE_TYPE_WHOLE);
  EXPECT_EQ(task_->GetFiles().size(), 1u);
}

TEST_F(UpdatePlanTest, ATypeErrorErrorPausesTheTaskWithItsWholePreviousPlan) {
  ASSERT_TRUE(Plan(json::array({Target("a.dat", 10, "aa", 1)}), {}, false, true));
  const Task::FilePtr before = FileAt("http://h/f/a.dat");
  ASSERT_NE(before, nullptr);
  // The valid b.dat comes before the entry whose size is a string, so the plan fails after a good
  // target; b.dat must not show up in the task afterwards.
  EXPECT_FALSE(Plan(json::array({Target("b.dat", 10, "bb", 2), json{{"name", "c.dat"}, {"size", "10"}}}), {},
                    false, true));
  EXPECT_EQ(task_->GetTaskState(), TASK_EVENT_PARSE_FAILED);
  // Error-paused, not left cancelling: a cancel can remove it, and a resume has no plan to run.
  EXPECT_EQ(task_->GetStateHolder().GetStatusCode(), TASK_STATUS_PAUSED);
  EXPECT_EQ(task_->Resume(), RESUME_REFUSED);
  EXPECT_EQ(FileAt("http://h/f/a.dat"), before);
  EXPECT_EQ(task_->GetFiles().size(), 1u);
  EXPECT_EQ(task_->GetTotalSize(), 10u);
}

TEST_F(UpdatePlanTest, AFailedPlanKeepsTheFilesItWouldHaveDroppedFromTheTask) {
  ASSERT_TRUE(
      Plan(json::array({Target("a.dat", 10, "aa", 1), Target("b.dat", 10, "bb", 2)}), {}, false, true));
  const Task::FilePtr a = FileAt("http://h/f/a.dat");
  ASSERT_NE(a, nullptr);
  // a.dat is now in place, which drops it from a plan that succeeds; a later target fails this one.
  const std::string md5 = Put(root_ / "a.dat", "in place");
  // "in place" has 8 bytes, so a.dat matches its new entry in size and digest and would be left
  // out if the plan succeeded.
  EXPECT_FALSE(Plan(json::array({Target("a.dat", 8, md5, 1), json{{"name", "c.dat"}, {"size", "10"}}}), {},
                    false, true));
  EXPECT_EQ(FileAt("http://h/f/a.dat"), a);
  EXPECT_EQ(task_->GetFiles().size(), 2u);
  // Still the sizes of the first plan, 10 + 10; the 8 from the failed one has left no trace.
  EXPECT_EQ(task_->GetTotalSize(), 20u);
}

// Needs no plan: the check takes a path relative to the installation root given to the task's
// constructor.
TEST_F(UpdatePlanTest, TargetInPlaceNeedsPathDigestSizeAndAFile) {
  const std::string md5 = Put(root_ / "in/place.dat", "content");
  fs::create_directories(root_ / "folder.dat");
  struct Case {
    const char* name;
    std::string path;
    std::string md5;
    int64_t size;
    bool expected;
  };
  // "content" has 7 bytes, so the first row passes, and each failing row changes one condition of
  // it. The backslash row matters where a backslash is an ordinary character in file names and
  // must be converted to find the file.
  const Case cases[] = {
      {"in place", "in/place.dat", md5, 7, true},
      {"backslash path", "in\\place.dat", md5, 7, true},
      {"empty path", "", md5, 7, false},
      {"empty md5", "in/place.dat", "", 7, false},
      {"size 0", "in/place.dat", md5, 0, false},
      {"other size", "in/place.dat", md5, 8, false},
      {"other digest", "in/place.dat", "00000000000000000000000000000000", 7, false},
      {"missing file", "in/missing.dat", md5, 7, false},
      {"a folder", "folder.dat", md5, 7, false},
  };
  for (const Case& c : cases) {
    // Names the row in a failure message; EXPECT lets the remaining rows run after one fails.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(task_->IsTargetFileExists(c.path, c.md5, c.size), c.expected);
  }
}

}  // namespace
}  // namespace QZDL
