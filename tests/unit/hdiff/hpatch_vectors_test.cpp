// Every row of the shared vectors' manifest.tsv is one case: real patches must give the expected output,
// corrupt ones the listed return code without leaving output behind or writing elsewhere.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "hdiff/hpatch.h"
#include "test_support.h"

namespace fs = std::filesystem;

namespace QZDL::hdiff::test {
namespace {

constexpr size_t FILE_CACHE = 4u << 20;
constexpr size_t MAX_OPEN_FILES = 5;

// One manifest row with its cells kept as text, so the return codes are compared against
// std::to_string(rc). An empty kind marks the placeholder that LoadRows returns when the vectors
// are absent.
struct Row {
  size_t line = 0;
  std::string kind, diff, old, expected_dir, format, compress, checksum, hpatchz_rc, entry_rc, expected, note;
};

std::vector<std::string> SplitTabs(const std::string& line) {
  std::vector<std::string> cols;
  std::string col;
  std::istringstream ss(line);
  while (std::getline(ss, col, '\t')) cols.push_back(col);
  // getline reports no field after a final tab, so that empty last column is added here: "a\tb\t"
  // gives "a", "b" and "".
  if (!line.empty() && line.back() == '\t') cols.emplace_back();
  return cols;
}

std::vector<Row> LoadRows() {
  std::vector<Row> rows;
  fs::path vectors = VectorsDir();
  if (vectors.empty()) return {Row{}};  // one case that reports the skip
  std::ifstream in(vectors / "manifest.tsv");
  std::string line;
  size_t number = 0;
  while (std::getline(in, line)) {
    ++number;
    // Header and blank lines are counted before being skipped, so Row::line matches the line an
    // editor shows.
    if (number == 1 || line.empty()) continue;  // column names
    std::vector<std::string> c = SplitTabs(line);
    // Pads a short row with empty cells so that indexing up to c[11] stays in range.
    c.resize(12);
    Row r;
    r.line = number;
    r.kind = c[0];
    r.diff = c[1];
    // A cell holding just two quote characters stands for "no old path"; OldPath hands it on as an
    // empty string.
    r.old = c[2] == "\"\"" ? "" : c[2];
    r.expected_dir = c[3];
    r.format = c[5];
    r.compress = c[6];
    r.checksum = c[7];
    r.hpatchz_rc = c[8];
    r.entry_rc = c[9];
    r.expected = c[10];
    r.note = c[11];
    rows.push_back(r);
  }
  return rows;
}

std::string CaseName(const testing::TestParamInfo<Row>& info) {
  if (info.param.kind.empty()) return "VectorsMissing";
  std::string name = "L" + std::to_string(info.param.line) + "_" + info.param.kind + "_" + info.param.diff;
  for (char& ch : name) {
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  }
  return name;
}

// Sorted because Listing sorts too, so the manifest may list entries in any order. Empty text
// gives an empty list.
std::vector<std::string> SplitListing(const std::string& text) {
  std::vector<std::string> out;
  std::string item;
  std::istringstream ss(text);
  while (std::getline(ss, item, ';')) out.push_back(item);
  std::sort(out.begin(), out.end());
  return out;
}

class VectorTest : public testing::TestWithParam<Row> {
 protected:
  void SetUp() override {
    vectors_ = VectorsDir();
    if (vectors_.empty()) {
      // Skipping in SetUp keeps the test body from running, so the placeholder's empty kind never
      // reaches the check on known kinds.
      GTEST_SKIP() << "patch vectors not found: set QZDL_SHARED_DIR to the shared folder";
    }
    ASSERT_FALSE(tmp_.Path().empty());
  }
  // Folder rows use the unpacked trees (they keep empty folders); files come from the vectors as they are.
  std::string OldPath(const Row& r, bool tree) {
    // Joining an empty name to vectors_ would name the vectors folder itself instead of no old
    // path.
    if (r.old.empty()) return "";
    if (tree) {
      fs::path trees = UnpackedTrees();
      // EXPECT rather than ASSERT, because ASSERT can only return from a void function.
      EXPECT_FALSE(trees.empty()) << "could not unpack dir_trees.tar.gz";
      std::error_code ec;
      // A name that is not among the trees falls through to the vectors folder.
      if (fs::exists(trees / r.old, ec)) return (trees / r.old).string();
    }
    return (vectors_ / r.old).string();
  }
  static std::string OutputName(const Row& r) {
    const std::string marker = "output path: ";
    size_t at = r.note.find(marker);
    // Everything after the marker is the name, so the marker has to come last in the note.
    return at == std::string::npos ? "out.bin" : r.note.substr(at + marker.size());
  }

  fs::path vectors_;
  TempDir tmp_;
};

TEST_P(VectorTest, AppliesAsTheManifestSays) {
  const Row& r = GetParam();
  SCOPED_TRACE("manifest line " + std::to_string(r.line) + ": " + r.diff + " old=" + r.old + " " + r.note);
  std::string diff = (vectors_ / r.diff).string();
  fs::path work = tmp_.Path();

  if (r.kind == "single" || r.kind == "corrupt_file") {
    fs::path out = work / OutputName(r);
    int rc = hpatch(OldPath(r, false), diff, out.string(), false, FILE_CACHE, 0, 0, true, true);
    // Stops on a mismatch, since the checks below depend on whether the patch succeeded.
    ASSERT_EQ(std::to_string(rc), r.entry_rc);
    if (rc == 0) {
      EXPECT_EQ(Md5Hex(ReadFile(out)), r.expected);
      // Comparing the full entry list also catches stray temporary files.
      EXPECT_EQ(Entries(work), std::vector<std::string>{"out.bin"});
    } else {
      EXPECT_EQ(Entries(work), std::vector<std::string>{}) << "a failed patch must leave no output";
    }
    return;
  }

  ASSERT_TRUE(r.kind == "dir" || r.kind == "corrupt_dir" || r.kind == "corrupt_dir_newonly") << r.kind;
  fs::path out = work / "out";
  CheckSumSet checks;
  std::string want = r.entry_rc;
  if (r.kind == "corrupt_dir_newonly") {
    // With these three checks off a different result is expected, so the code comes from
    // hpatchz_rc instead of entry_rc.
    checks.check_old_ref_data = checks.check_copy_file_data = checks.check_dir_diff_data = false;
    want = r.hpatchz_rc;
  }
  int rc = hpatch_dir(OldPath(r, true), diff, out.string(), false, 0, MAX_OPEN_FILES, checks, nullptr, 0, 0);
  ASSERT_EQ(std::to_string(rc), want);
  if (r.kind == "dir") {
    EXPECT_EQ(Listing(out), SplitListing(r.expected));
  }
  // Whatever happened, nothing was written beside the output folder.
  for (const std::string& entry : Entries(work)) EXPECT_EQ(entry.rfind("out", 0), 0u) << entry;
}

// LoadRows runs when the cases are registered, before any SetUp, so the manifest is read ahead of
// the tests.
INSTANTIATE_TEST_SUITE_P(Manifest, VectorTest, testing::ValuesIn(LoadRows()), CaseName);

}  // namespace
}  // namespace QZDL::hdiff::test
