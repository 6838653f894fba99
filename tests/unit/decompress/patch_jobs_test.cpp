// The single-file and folder patch jobs, with the real patches of the shared vectors and folder
// patches written here.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "decompress_test_support.h"
#include "folder_diff_writer.h"
#include "zip_writer.h"

namespace QZDL::test {
namespace {

using spdlog::level::debug;
using spdlog::level::err;
using spdlog::level::info;

// The environment variable wins over the compiled-in path. An empty value counts as unset, since
// it would otherwise turn into the relative path hdiff/vectors.
fs::path VectorsDir() {
  const char* env = std::getenv("QZDL_SHARED_DIR");
  const fs::path shared = env != nullptr && *env != '\0' ? fs::path(env) : fs::path(QZDL_SHARED_DIR);
  return shared / "hdiff" / "vectors";
}

// One manifest line, keyed by column name. Lookup goes through at(), so a column name missing from
// the header throws instead of reading as an empty field.
struct ManifestRow {
  std::map<std::string, std::string> columns;
  const std::string& operator[](const std::string& name) const { return columns.at(name); }
};

// Takes the first non-empty line as the header and maps each later line onto it. A file that
// cannot be opened gives no rows rather than an error, so the callers check that they found enough
// rows.
std::vector<ManifestRow> ReadManifest() {
  std::vector<ManifestRow> rows;
  std::ifstream in(VectorsDir() / "manifest.tsv");
  std::string line;
  std::vector<std::string> header;
  auto split = [](const std::string& text) {
    std::vector<std::string> fields;
    std::stringstream stream(text);
    std::string field;
    while (std::getline(stream, field, '\t')) fields.push_back(field);
    // getline yields no last empty field after a closing tab: "a<tab>b<tab>" splits into a and b,
    // and this adds the empty third field.
    if (!text.empty() && text.back() == '\t') fields.emplace_back();
    return fields;
  };
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    std::vector<std::string> fields = split(line);
    if (header.empty()) {
      header = fields;
      continue;
    }
    ManifestRow row;
    // Short lines are padded with empty fields, so every header column exists in every row and
    // at() cannot throw for it. Fields beyond the header are dropped.
    for (size_t i = 0; i < header.size(); ++i) row.columns[header[i]] = i < fields.size() ? fields[i] : "";
    rows.push_back(std::move(row));
  }
  return rows;
}

class PatchJobTest : public ::testing::Test {
 protected:
  void SetUp() override {
    LogCapture::Instance().Clear();
    vectors_ = VectorsDir();
    // Skipping in SetUp keeps the test body from running. The derived folder fixture inherits
    // this, so its tests with self-written patches are skipped too when the vectors are absent.
    if (!fs::exists(vectors_ / "manifest.tsv")) {
      GTEST_SKIP() << "patch vectors not found at " << vectors_
                   << ": set QZDL_SHARED_DIR to the shared folder";
    }
  }

  // Starts the job and blocks until its report arrives. The checks are EXPECT because gtest's
  // fatal assertions need a void function, so a caller gets control back even after a failed start
  // or wait.
  Completion PatchFileAndWait(const fs::path& old_file, const fs::path& patch, const fs::path& out) {
    Completion done;
    EXPECT_TRUE(
        DecompressController::PatchFile(FilePath(old_file), FilePath(patch), FilePath(out), done.Callback()));
    EXPECT_TRUE(done.Wait());
    return done;
  }

  TempDir dir_;
  fs::path vectors_;
};

TEST_F(PatchJobTest, RealPatchOfEachFormatGivesTheExpectedFile) {
  // The map points into rows, so rows has to be a named vector that outlives it and is not changed
  // afterwards.
  std::map<std::string, const ManifestRow*> one_per_format;
  const std::vector<ManifestRow> rows = ReadManifest();
  for (const ManifestRow& row : rows) {
    // emplace does not overwrite, so the first matching row of each format is kept. An old column
    // of two literal quote characters is passed over, as it would otherwise be joined on as a file
    // name.
    if (row["kind"] == "single" && row["old"] != "\"\"") one_per_format.emplace(row["format"], &row);
  }
  // Without this floor an empty manifest would let the loop below run zero times and the test
  // pass.
  ASSERT_GE(one_per_format.size(), 4u);
  for (const auto& [format, row] : one_per_format) {
    SCOPED_TRACE(format + " " + (*row)["diff"]);
    // Each round writes to the same output path, so the success line is identical every time.
    // Without clearing, the second format would count 2 of them instead of 1.
    LogCapture::Instance().Clear();
    // From the second format on, the previous round's result is already at this path, so the
    // digest check also shows that an existing output is replaced.
    const fs::path out = dir_ / "out.bin";
    const fs::path old_file = vectors_ / (*row)["old"];
    const fs::path patch = vectors_ / (*row)["diff"];

    Completion done = PatchFileAndWait(old_file, patch, out);

    ASSERT_EQ(done.Calls().size(), 1u);
    EXPECT_EQ(done.First().kind, DECOMPRESS_OK);
    EXPECT_TRUE(done.First().remove_source);
    EXPECT_EQ(done.First().message, "");
    EXPECT_EQ(Md5Of(ReadFile(out)), (*row)["expected_md5_or_listing"]);
    EXPECT_EQ(
        LogCapture::Instance().Count(info, "Start patch file " + old_file.string() + " with " +
                                               patch.string() + " and the production is " + out.string()),
        1u);
    EXPECT_EQ(LogCapture::Instance().Count(info, "Patched successfully! " + out.string()), 1u);
  }
}

TEST_F(PatchJobTest, CorruptPatchReportsPatchFailedWithTheCode) {
  // Counts the rows that really ran, so that the filter below cannot silently skip them all.
  size_t cases = 0;
  for (const ManifestRow& row : ReadManifest()) {
    // Rows whose failure needs a special output path are the patcher's own tests.
    if (row["kind"] != "corrupt_file" || row["hpatch_entry_rc"] == "0" ||
        row["note"].find("output path") != std::string::npos) {
      continue;
    }
    SCOPED_TRACE(row["diff"] + " on " + row["old"]);
    ++cases;
    LogCapture::Instance().Clear();

    Completion done = PatchFileAndWait(vectors_ / row["old"], vectors_ / row["diff"], dir_ / "out.bin");

    // The expected code stays text from the manifest: a row holding 7 expects exactly "Patch
    // failed with 7", both in the report and as one error line in the log.
    const std::string message = "Patch failed with " + row["hpatch_entry_rc"];
    ASSERT_EQ(done.Calls().size(), 1u);
    EXPECT_EQ(done.First().kind, PATCH_FAILED);
    // The single-file job sets remove_source on failure as well as on success, while the folder
    // job leaves it false in both cases.
    EXPECT_TRUE(done.First().remove_source);
    EXPECT_EQ(done.First().message, message);
    EXPECT_EQ(LogCapture::Instance().Count(err, message), 1u);
  }
  EXPECT_GE(cases, 5u);
}

class PatchFolderJobTest : public PatchJobTest {
 protected:
  struct Result {
    Completion done;
    std::vector<float> progress;
  };
  Result PatchFolderAndWait(const fs::path& old_folder, const fs::path& patch, const fs::path& temp) {
    Result result;
    // The callback shares ownership of the vector, so a late progress call still has a live target
    // if the wait gives up and this function returns first.
    auto progress = std::make_shared<std::vector<float>>();
    EXPECT_TRUE(DecompressController::PatchFolder(
        FilePath(old_folder), FilePath(patch), FilePath(temp), result.done.Callback(),
        [progress](float fraction) { progress->push_back(fraction); }));
    EXPECT_TRUE(result.done.Wait());
    result.progress = *progress;  // written on the worker before the report
    return result;
  }
  // The file name is fixed, so a second call within one test overwrites the first patch.
  fs::path WriteDiff(const std::vector<NewFolderPath>& paths) {
    const fs::path patch = dir_ / "folder.hdiff";
    WriteFile(patch, MakeFolderDiffFromEmpty(paths));
    return patch;
  }

  // Five paths but four top-level names: a.txt, b.txt, c.txt and d. Progress counts top-level
  // names, so d and d/e.txt together make one step of 0.25. The closing slash marks a folder, and
  // c.txt covers the empty file.
  const std::vector<NewFolderPath> four_entries_ = {
      {"a.txt", "new a"}, {"b.txt", "new b"}, {"c.txt", ""}, {"d/", ""}, {"d/e.txt", "new e"}};
};

TEST_F(PatchFolderJobTest, FourTopLevelEntriesReportQuarterStepsAndReplaceTheOldFiles) {
  const fs::path old_folder = dir_ / "old";
  fs::create_directories(old_folder / "d");
  // The old text has 30 characters and the new one 5. A copy that overwrote without truncating
  // would leave 25 old characters behind, and the content check below would fail.
  WriteFile(old_folder / "a.txt", "old a, longer than the new one");
  WriteFile(old_folder / "d" / "e.txt", "old e");
  WriteFile(old_folder / "kept.txt", "not in the new version");
  const fs::path temp = dir_ / "temp";
  // Leftovers in the temporary folder have to be gone before patching, or "stale" would show up in
  // the listing at the end.
  fs::create_directories(temp / "stale");
  WriteFile(temp / "stale" / "left.txt", "from an earlier attempt");

  Result result = PatchFolderAndWait(old_folder, WriteDiff(four_entries_), temp);

  ASSERT_EQ(result.done.Calls().size(), 1u);
  EXPECT_EQ(result.done.First().kind, DECOMPRESS_OK);
  EXPECT_FALSE(result.done.First().remove_source);
  EXPECT_EQ(result.done.First().message, "");
  // Exact comparison works here because quarters have exact binary representations.
  EXPECT_EQ(result.progress, (std::vector<float>{0.25f, 0.5f, 0.75f, 1.0f}));
  EXPECT_EQ(ReadFile(old_folder / "a.txt"), "new a");
  EXPECT_EQ(ReadFile(old_folder / "b.txt"), "new b");
  EXPECT_EQ(ReadFile(old_folder / "c.txt"), "");
  EXPECT_EQ(ReadFile(old_folder / "d" / "e.txt"), "new e");
  // The copy merges into the old folder: a file that the patch does not name survives.
  EXPECT_EQ(ReadFile(old_folder / "kept.txt"), "not in the new version");
  // Copied files leave the temporary folder; a copied folder that is not empty stays there.
  EXPECT_EQ(ListNames(temp), std::vector<std::string>{"d"});
  EXPECT_EQ(LogCapture::Instance().Count(debug, "Patched successfully! " + temp.string()), 1u);
}

// An installed folder whose sub-folder and one file the user replaced by links: the new version is
// copied behind them and they stay links.
TEST_F(PatchFolderJobTest, CopyIntoTheInstalledFolderLandsBehindLinksTheUserMade) {
  const fs::path old_folder = dir_ / "old";
  const fs::path far = dir_ / "far";
  fs::create_directories(old_folder);
  fs::create_directories(far / "d");
  WriteFile(far / "a.txt", "old a, longer than the new one");
  WriteFile(far / "d" / "e.txt", "old e");
  // A relative link target is resolved from the folder holding the link, so old/../far/a.txt leads
  // to far/a.txt. The folder link below is absolute, which covers both kinds.
  fs::create_symlink("../far/a.txt", old_folder / "a.txt");
  fs::create_directory_symlink(far / "d", old_folder / "d");

  Result result = PatchFolderAndWait(old_folder, WriteDiff(four_entries_), dir_ / "temp");

  ASSERT_EQ(result.done.Calls().size(), 1u);
  EXPECT_EQ(result.done.First().kind, DECOMPRESS_OK);
  EXPECT_EQ(result.progress, (std::vector<float>{0.25f, 0.5f, 0.75f, 1.0f}));
  EXPECT_TRUE(fs::is_symlink(old_folder / "a.txt"));
  EXPECT_TRUE(fs::is_symlink(old_folder / "d"));
  // Read at the target and not through the link: had the link been replaced by a regular file, the
  // installed path would show the new text while this file kept the old one.
  EXPECT_EQ(ReadFile(far / "a.txt"), "new a");
  EXPECT_EQ(ReadFile(far / "d" / "e.txt"), "new e");
  EXPECT_EQ(ListNames(far / "d"), std::vector<std::string>{"e.txt"});
  EXPECT_EQ(ReadFile(old_folder / "b.txt"), "new b");
  EXPECT_EQ(ListNames(old_folder), (std::vector<std::string>{"a.txt", "b.txt", "c.txt", "d"}));
}

TEST_F(PatchFolderJobTest, RealFolderPatchGivesTheNewListing) {
  // Points into rows, which therefore has to stay alive and unchanged until the end of the test.
  const ManifestRow* chosen = nullptr;
  const std::vector<ManifestRow> rows = ReadManifest();
  for (const ManifestRow& row : rows) {
    if (row["kind"] == "dir" && row["diff"] == "dir/tree/md5_lzma2.hdiff") chosen = &row;
  }
  ASSERT_NE(chosen, nullptr);
  const fs::path trees = dir_ / "trees";
  fs::create_directories(trees);
  const std::string untar = "tar -xzf " + ShellQuote((vectors_ / "dir_trees.tar.gz").string()) + " -C " +
                            ShellQuote(trees.string());
  ASSERT_EQ(std::system(untar.c_str()), 0);
  const fs::path old_folder = trees / (*chosen)["old"];
  const fs::path temp = dir_ / "temp";

  Result result = PatchFolderAndWait(old_folder, vectors_ / (*chosen)["diff"], temp);

  ASSERT_EQ(result.done.First().kind, DECOMPRESS_OK) << result.done.First().message;
  size_t top_level = 0;
  // The listing is a row of path=value items separated by semicolons, where the value is "dir" for
  // a folder and otherwise an MD5, with "+x" possibly appended.
  std::stringstream listing((*chosen)["expected_md5_or_listing"]);
  std::string item;
  while (std::getline(listing, item, ';')) {
    SCOPED_TRACE(item);
    const std::string path = item.substr(0, item.find('='));
    std::string value = item.substr(item.find('=') + 1);
    // The suffix is cut off so that the bare digest can be compared; the execute permission itself
    // is not checked. The size test comes first because size() - 2 would wrap around for a shorter
    // value.
    if (value.size() > 2 && value.compare(value.size() - 2, 2, "+x") == 0) value.resize(value.size() - 2);
    // With the closing slash removed, "d/" becomes "d" and counts as top level, while "d/e.txt"
    // still contains a slash and does not.
    const std::string trimmed = path.back() == '/' ? path.substr(0, path.size() - 1) : path;
    if (trimmed.find('/') == std::string::npos) ++top_level;
    if (value == "dir") {
      EXPECT_TRUE(fs::is_directory(old_folder / trimmed));
    } else {
      EXPECT_EQ(Md5Of(ReadFile(old_folder / path)), value);
    }
  }
  // Fatal, because the loop below indexes progress up to top_level - 1.
  ASSERT_EQ(result.progress.size(), top_level);
  for (size_t k = 1; k <= top_level; ++k) {
    // Fractions such as 1/3 are rounded, hence the tolerant comparison in place of the exact one
    // used for quarters.
    EXPECT_FLOAT_EQ(result.progress[k - 1], static_cast<float>(k) / static_cast<float>(top_level));
  }
}

TEST_F(PatchFolderJobTest, MissingOldFolderOrPatchFileIsReportedAfterTheTempFolderIsMade) {
  const fs::path old_folder = dir_ / "old";
  fs::create_directories(old_folder);
  const fs::path patch = WriteDiff(four_entries_);
  const std::vector<std::pair<fs::path, fs::path>> inputs = {{dir_ / "no_old", patch},
                                                             {old_folder, dir_ / "no_patch.hdiff"}};
  for (const auto& [old_path, patch_path] : inputs) {
    SCOPED_TRACE(old_path.string() + " " + patch_path.string());
    LogCapture::Instance().Clear();
    // Both rounds use the same path, so the second one starts with the folder that the first left
    // behind. It has to exist and be empty after each refusal.
    const fs::path temp = dir_ / "temp";

    Result result = PatchFolderAndWait(old_path, patch_path, temp);

    EXPECT_EQ(result.done.First().kind, PATCH_FAILED);
    EXPECT_FALSE(result.done.First().remove_source);
    EXPECT_EQ(result.done.First().message, "ROld path or patch file not existed");
    EXPECT_EQ(LogCapture::Instance().Count(err, "Old path or patch file not existed"), 1u);
    EXPECT_TRUE(fs::is_directory(temp));
    EXPECT_TRUE(fs::is_empty(temp));
    EXPECT_TRUE(result.progress.empty());
  }
}

TEST_F(PatchFolderJobTest, TempFolderThatCannotBeMadeIsReportedAsAFileOperationFailure) {
  const fs::path old_folder = dir_ / "old";
  fs::create_directories(old_folder);

  // The parent does not exist, so creating just the last level fails. A job that created missing
  // parents would get past this point and break the test.
  Result result = PatchFolderAndWait(old_folder, WriteDiff(four_entries_), dir_ / "no_parent" / "temp");

  EXPECT_EQ(result.done.First().kind, PATCH_FAILED);
  EXPECT_FALSE(result.done.First().remove_source);
  EXPECT_EQ(result.done.First().message, "Remove existed temp folder failed or file operation failed");
  // Only the fixed start of the line is matched, since the error text after it depends on the
  // system.
  EXPECT_EQ(LogCapture::Instance().CountContaining(err, "IO operation failed with "), 1u);
}

TEST_F(PatchFolderJobTest, CorruptFolderPatchReportsTheCode) {
  size_t cases = 0;
  const fs::path trees = dir_ / "trees";
  fs::create_directories(trees);
  const std::string untar = "tar -xzf " + ShellQuote((vectors_ / "dir_trees.tar.gz").string()) + " -C " +
                            ShellQuote(trees.string());
  // The trees are unpacked once and shared by all rows, so a row runs against whatever the rows
  // before it left there.
  ASSERT_EQ(std::system(untar.c_str()), 0);
  for (const ManifestRow& row : ReadManifest()) {
    // A missing old folder is refused before patching (see the test above).
    if (row["kind"] != "corrupt_dir" || row["hpatch_entry_rc"] == "0" || !fs::exists(trees / row["old"]))
      continue;
    SCOPED_TRACE(row["diff"] + " on " + row["old"]);
    ++cases;
    LogCapture::Instance().Clear();

    Result result = PatchFolderAndWait(trees / row["old"], vectors_ / row["diff"], dir_ / "temp");

    EXPECT_EQ(result.done.First().kind, PATCH_FAILED);
    EXPECT_FALSE(result.done.First().remove_source);
    EXPECT_EQ(result.done.First().message, "Patch failed with " + row["hpatch_entry_rc"]);
    EXPECT_EQ(LogCapture::Instance().Count(err, "Patch failed with " + row["hpatch_entry_rc"]), 1u);
    // Progress belongs to the copy into the old folder; none at all means that the failed patch
    // never reached that stage.
    EXPECT_TRUE(result.progress.empty());
  }
  EXPECT_GE(cases, 3u);
}

TEST_F(PatchFolderJobTest, CopyThatFailsReportsMoveFileFailedWithTheError) {
  const fs::path old_folder = dir_ / "old";
  fs::create_directories(old_folder);
  // The patch has a folder d/ where this regular file stands, so the copy of that entry cannot
  // succeed.
  WriteFile(old_folder / "d", "a file where the new version has a folder");

  Result result = PatchFolderAndWait(old_folder, WriteDiff(four_entries_), dir_ / "temp");

  EXPECT_EQ(result.done.First().kind, MOVE_FILE_FAILED);
  EXPECT_FALSE(result.done.First().remove_source);
  const std::string prefix = "Patch copy failed with ";
  // rfind with position 0 tests for a prefix. It is fatal because substr below throws if the
  // message is shorter than the prefix.
  ASSERT_EQ(result.done.First().message.rfind(prefix, 0), 0u) << result.done.First().message;
  const std::string code = result.done.First().message.substr(prefix.size());
  // The error number is taken from the report instead of being fixed here. The space after it
  // keeps a code 2 from matching a line with 20.
  EXPECT_EQ(LogCapture::Instance().CountContaining(err, "Patch copy failed because of " + code + " "), 1u);
  EXPECT_EQ(LogCapture::Instance().Count(err, "Patch copy failed because of not enough space"), 0u);
  // The entry d fails, so at most three steps can be reported. The exact number would depend on
  // the order of copying.
  EXPECT_LT(result.progress.size(), 4u);
  EXPECT_EQ(ReadFile(old_folder / "d"), "a file where the new version has a folder");
}

TEST_F(PatchFolderJobTest, CopyIntoAFullVolumeReportsDiskFull) {
  // This test runs twice. The outer run finds no mount and starts itself again inside a small
  // private tmpfs; that child run takes this branch and does the real check.
  if (std::optional<fs::path> mount = ChildMountDir()) {
    const fs::path old_folder = *mount / "old";
    fs::create_directories(old_folder);
    // The old folder is made before the volume is filled, as creating it afterwards could itself
    // fail for lack of space.
    FillVolume(*mount);

    // The temporary folder lies outside the full volume, so patching has room and only the copy
    // runs out. At 256 KiB, big.bin would not even fit into the empty 128k volume.
    Result result = PatchFolderAndWait(
        old_folder, WriteDiff({{"big.bin", RandomBytes(256 * 1024, 5)}, {"small.txt", "s"}}), dir_ / "temp");

    EXPECT_EQ(result.done.First().kind, DISK_FULL);
    EXPECT_FALSE(result.done.First().remove_source);
    EXPECT_EQ(result.done.First().message, "Patch copy failed with " + std::to_string(ENOSPC));
    EXPECT_EQ(LogCapture::Instance().Count(err, "Patch copy failed because of not enough space"), 1u);
    return;
  }
  std::optional<int> status = RunInPrivateTmpfs(dir_ / "volume", "128k", "");
  // No status means that the mount was impossible, which says nothing about the job, so the test
  // is skipped and not failed.
  if (!status) GTEST_SKIP() << "a tmpfs in a private mount namespace cannot be mounted here";
  EXPECT_EQ(*status, 0) << "the child run of this test failed (its output is above)";
}

}  // namespace
}  // namespace QZDL::test
