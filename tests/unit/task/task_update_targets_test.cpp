// Validation of update requests: the version-1 target description and the total files and patch info of
// versions 2 and 3, every refusal with its code and log line, in the order the checks run.

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "common/logger.h"
#include "task/task.h"

namespace QZDL {
namespace {

using nlohmann::json;

// Separate prefixes keep patch URLs and file URLs apart, so a patch and a target may share a name;
// tests that want a clash pass one prefix for both. Each test builds its JSON from small valid
// pieces, hands it to CheckUpdateFiles on a task or to the static CheckUpdateFilesV2, and compares
// the returned code, the captured log and the task state or merged output.
constexpr const char* PATCH_PREFIX = "http://h/p/";
constexpr const char* FILE_PREFIX = "http://h/f/";

// Sends the log to a string while it lives and puts the previous logger back afterwards.
class LogText {
 public:
  // The current logger is fetched before the new one is stored, since the destructor has to put
  // exactly that one back.
  LogText() : previous_(global_logger.load()) {
    // The sink keeps a reference to stream_ rather than a copy, so the logger built here is usable
    // only while this object lives.
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(stream_);
    // Only level and text are written, without a time, so lines can be compared as fixed text such
    // as "[warning] Url repeat!". Complaints() depends on this form.
    sink->set_pattern("[%l] %v");
    auto logger = std::make_shared<spdlog::logger>("update-targets", sink);
    // A new spdlog logger starts at info level and would drop the debug lines that the merge test
    // looks for.
    logger->set_level(spdlog::level::trace);
    global_logger.store(logger);
  }
  // The destructor body runs before the members are destroyed, so the global logger is switched
  // back while stream_ still exists.
  ~LogText() { global_logger.store(previous_); }
  LogText(const LogText&) = delete;
  LogText& operator=(const LogText&) = delete;
  // The sink's lock covers its writes but not this read, so call it once the logging code has
  // returned.
  std::string Text() const { return stream_.str(); }
  // The warn and error lines only.
  std::string Complaints() const {
    std::istringstream in(stream_.str());
    std::string line;
    std::string out;
    while (std::getline(in, line)) {
      // rfind with position 0 can only match at the start of the line. If a message contains a
      // line break, its later lines carry no level and are left out.
      if (line.rfind("[warning]", 0) == 0 || line.rfind("[error]", 0) == 0) out += line + "\n";
    }
    return out;
  }

 private:
  // Shares ownership, so the replaced logger stays alive until it is put back.
  std::shared_ptr<spdlog::logger> previous_;
  std::ostringstream stream_;
};

std::shared_ptr<Task> NewUpdateTask() {
  return std::make_shared<Task>("v1_update", FilePath("/tmp/qzdl-root"), false, true,
                                FilePath("/tmp/qzdl-root"), false, true, nullptr);
}

// Valid as it stands, so a row that changes one field through extra breaks only the rule it names.
// A null in extra is stored as null and does not remove the key; a row that needs a key to be
// absent writes out the whole object instead.
json Target(const std::string& name, const json& extra = json::object()) {
  json target = {{"name", name}, {"size", 3}, {"md5", "ABC"}, {"fileId", 1}};
  target.update(extra);
  return target;
}

// The base name is derived from the patch name, giving "old/a.diff" for "a.diff". The row with an
// empty patch name sets base_file itself, so that the patch name stays the only thing wrong.
json Patch(const std::string& patch, const json& extra = json::object()) {
  json entry = {{"base_file", "old/" + patch},
                {"base_md5", "def"},
                {"base_size", 2},
                {"patch", patch},
                {"patch_size", 1}};
  entry.update(extra);
  return entry;
}

struct Case {
  const char* name;
  json input;
  int expected;
  // The complaint line expected ("[warning] text" or "[error] text"); empty: no warn or error line.
  std::string line;
  // Whether the refusal went through the exception path (event code 203, Canceling).
  bool exception_path = false;
};

json Files(const json& targets) { return json{{"files", targets}}; }
// A braced list of targets is always an array (a single braced json would be taken as a copy).
json Files(std::initializer_list<json> targets) { return Files(json::array_t(targets)); }

// Invalid descriptions give -118, repeated URLs -102 and accepted ones 0. Rows named "x before y"
// break two rules at once and expect the message of the earlier check: size 0 together with
// diffType 0 must complain about the size. Together they fix the order name, size, diffType, md5,
// fileId, repeated URL, so moving a check makes one of them fail.
TEST(UpdateTargetsTest, VersionOneRefusesEachInvalidTargetWithItsMessage) {
  const std::string warn = "[warning] ";
  // Numbers are converted before they are checked: 0.9 becomes 0, false 0, true 1, and 4294967295,
  // which is 2^32 - 1, becomes -1 in 32 bits. Paths are judged by where they end: "data/../../x"
  // goes down one level and up two, so it leaves the root, while "data/../a.bin" ends at "a.bin".
  // The query is not part of the path, so "?x=1" leaves no name at all. The name with NUL is given
  // its length, 3, because a plain literal would end at "a" and be valid.
  const std::vector<Case> cases = {
      {"a valid target", Files({Target("a.bin")}), 0, ""},
      {"files an empty array", Files(json::array()), -118, warn + "Files array size invalid."},
      {"files an object", Files(json::object()), -118, warn + "Files should be an array."},
      {"no files", json{{"other", 1}}, -118, warn + "Files should be an array."},
      {"an empty name", Files({Target("")}), -118, warn + "Target file name is empty!"},
      {"no name", Files({json{{"size", 3}, {"md5", "a"}, {"fileId", 1}}}), -118,
       warn + "Target file name is empty!"},
      {"an element that is no object", Files({5}), -118, warn + "Target file name is empty!"},
      {"size 0", Files({Target("a", {{"size", 0}})}), -118, warn + "Target file size is negative or zero!"},
      {"size -1", Files({Target("a", {{"size", -1}})}), -118, warn + "Target file size is negative or zero!"},
      {"size 0.9 cut to 0", Files({Target("a", {{"size", 0.9}})}), -118,
       warn + "Target file size is negative or zero!"},
      {"diffType 0", Files({Target("a", {{"diffType", 0}})}), -118,
       warn + "diff_type must bigger than zero!"},
      {"diffType false", Files({Target("a", {{"diffType", false}})}), -118,
       warn + "diff_type must bigger than zero!"},
      {"an empty md5", Files({Target("a", {{"md5", ""}})}), -118, warn + "Target file md5 is empty!"},
      {"md5 null reads as empty", Files({Target("a", {{"md5", nullptr}})}), -118,
       warn + "Target file md5 is empty!"},
      {"no fileId reads as -1", Files({json{{"name", "a"}, {"size", 3}, {"md5", "a"}}}), -118,
       warn + "Target file id is negative!"},
      {"fileId 4294967295 wraps to -1", Files({Target("a", {{"fileId", 4294967295LL}})}), -118,
       warn + "Target file id is negative!"},
      {"a repeated target url", Files({Target("a"), Target("a", {{"fileId", 2}})}), -102,
       warn + "Url repeat!"},
      {"names that differ after ? are different urls", Files({Target("a?x=1"), Target("a?x=2")}), 0, ""},
      // Order: the first failing check decides.
      {"empty name before size 0", Files({Target("", {{"size", 0}})}), -118,
       warn + "Target file name is empty!"},
      {"size before diffType", Files({Target("a", {{"size", 0}, {"diffType", 0}})}), -118,
       warn + "Target file size is negative or zero!"},
      {"diffType before md5", Files({Target("a", {{"diffType", 0}, {"md5", ""}})}), -118,
       warn + "diff_type must bigger than zero!"},
      {"md5 before fileId", Files({Target("a", {{"md5", ""}, {"fileId", -1}})}), -118,
       warn + "Target file md5 is empty!"},
      {"fileId before a repeated url", Files({Target("a"), Target("a", {{"fileId", -1}})}), -118,
       warn + "Target file id is negative!"},
      // Patch lists.
      {"patch null", Files({Target("a", {{"patch", nullptr}})}), -118,
       warn + "Patch list exists but it is not an array!"},
      {"patch an object", Files({Target("a", {{"patch", json::object()}})}), -118,
       warn + "Patch list exists but it is not an array!"},
      {"an empty patch list", Files({Target("a", {{"patch", json::array()}})}), 0, ""},
      {"a valid patch", Files({Target("a", {{"patch", {Patch("a.diff")}}})}), 0, ""},
      {"an empty base_file", Files({Target("a", {{"patch", {Patch("a.diff", {{"base_file", ""}})}}})}), -118,
       warn + "Base is empty!"},
      {"no base_md5 with the default diffType",
       Files({Target("a", {{"patch", {Patch("a.diff", {{"base_md5", nullptr}})}}})}), -118,
       warn + "Base md5 is empty!"},
      {"no base_md5 with diffType 1",
       Files({Target("a", {{"diffType", 1}, {"patch", {Patch("a.diff", {{"base_md5", ""}})}}})}), 0, ""},
      {"no base_md5 with diffType 3",
       Files({Target("a", {{"diffType", 3}, {"patch", {Patch("a.diff", {{"base_md5", ""}})}}})}), 0, ""},
      {"diffType true counts as 1",
       Files({Target("a", {{"diffType", true}, {"patch", {Patch("a.diff", {{"base_md5", ""}})}}})}), 0, ""},
      {"base_size 0", Files({Target("a", {{"patch", {Patch("a.diff", {{"base_size", 0}})}}})}), -118,
       warn + "Base size is negative or zero!"},
      {"an empty patch name", Files({Target("a", {{"patch", {Patch("", {{"base_file", "old/a"}})}}})}), -118,
       warn + "Base patch is empty!"},
      {"patch_size 0", Files({Target("a", {{"patch", {Patch("a.diff", {{"patch_size", 0}})}}})}), -118,
       warn + "Base size is negative or zero!"},
      {"base before base_md5",
       Files({Target("a", {{"patch", {Patch("a.diff", {{"base_file", ""}, {"base_md5", ""}})}}})}), -118,
       warn + "Base is empty!"},
      {"a repeated patch url", Files({Target("a", {{"patch", {Patch("a.diff"), Patch("a.diff")}}})}), -102,
       warn + "Url repeat!"},
      {"a patch url repeated across targets",
       Files({Target("a", {{"patch", {Patch("x.diff")}}}), Target("b", {{"patch", {Patch("x.diff")}}})}),
       -102, warn + "Url repeat!"},
      // Paths: a target is written under the root path, a base read under a base folder.
      {"an absolute name", Files({Target("/etc/passwd")}), -118,
       warn + "Target file name leaves the root path!"},
      {"a name climbing out", Files({Target("data/../../x")}), -118,
       warn + "Target file name leaves the root path!"},
      {"a name climbing out with backslashes", Files({Target("..\\x")}), -118,
       warn + "Target file name leaves the root path!"},
      {"a name that is only a query", Files({Target("?x=1")}), -118,
       warn + "Target file name leaves the root path!"},
      {"a name naming the root itself", Files({Target("a/..")}), -118,
       warn + "Target file name leaves the root path!"},
      {"a name holding NUL", Files({Target(std::string("a\0b", 3))}), -118,
       warn + "Target file name leaves the root path!"},
      {"a query that climbs belongs to the url", Files({Target("a.bin?p=../../x")}), 0, ""},
      {"a dot-dot that stays inside", Files({Target("data/../a.bin")}), 0, ""},
      {"an absolute base", Files({Target("a", {{"patch", {Patch("a.diff", {{"base_file", "/etc/x"}})}}})}),
       -118, warn + "Base file leaves the base path!"},
      {"a base climbing out", Files({Target("a", {{"patch", {Patch("a.diff", {{"base_file", "../x"}})}}})}),
       -118, warn + "Base file leaves the base path!"},
      // The exception path.
      {"a description that is an array", json::array({Target("a")}), -118,
       "[warning] Create task failed version id: v1_update, ", true},
      {"size as text", Files({Target("a", {{"size", "3"}})}), -118,
       "[warning] Create task failed version id: v1_update, ", true},
      {"a name that is no text", Files({Target("a", {{"name", 5}})}), -118,
       "[warning] Create task failed version id: v1_update, ", true},
      {"base_size as text", Files({Target("a", {{"patch", {Patch("a.diff", {{"base_size", "2"}})}}})}), -118,
       "[warning] Create task failed version id: v1_update, ", true},
      {"a name that is not UTF-8", Files({Target("a\xff")}), -118,
       "[warning] Create task failed version id: v1_update, ", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new task for each row, because the exception path changes the state that is checked at the
    // end of the round.
    auto task = NewUpdateTask();
    std::string complaints;
    {
      // The inner block limits the capture to the call under test. The complaints are copied out
      // before it ends, because the stream goes away with this object.
      LogText log;
      EXPECT_EQ(task->CheckUpdateFiles(PATCH_PREFIX, FILE_PREFIX, c.input), c.expected);
      complaints = log.Complaints();
    }
    if (c.line.empty()) {
      EXPECT_EQ(complaints, "");
    } else {
      // Compared as a prefix, so rows for the exception path can stop after the version id and
      // leave the rest of the message open.
      EXPECT_EQ(complaints.rfind(c.line, 0), 0u) << complaints;
      // The first line break must also be the last character, which means a single line. For an
      // empty text both sides are npos and this check passes, so it is the prefix check above that
      // catches a missing complaint.
      EXPECT_EQ(complaints.find('\n'), complaints.size() - 1) << "one complaint only: " << complaints;
    }
    // An ordinary refusal only returns its code and leaves the task as it was created; the rows
    // that take the exception path also expect the rejection event and the canceling status.
    EXPECT_EQ(task->GetTaskState(),
              c.exception_path ? TASK_EVENT_UPDATE_TARGETS_REJECTED : TASK_EVENT_CREATED);
    EXPECT_EQ(task->GetStateHolder().GetStatusCode(),
              c.exception_path ? TASK_STATUS_CANCELING : TASK_STATUS_DOWNLOADING);
  }
}

TEST(UpdateTargetsTest, VersionOneTargetUrlEqualToAnEarlierPatchUrlIsRepeated) {
  // With one prefix for both kinds (version 1), a target named like an earlier patch has its URL.
  auto task = NewUpdateTask();
  const json description = Files({Target("a", {{"patch", {Patch("b")}}}), Target("b", {{"fileId", 2}})});
  EXPECT_EQ(task->CheckUpdateFiles("http://h/", "http://h/", description), -102);
  EXPECT_EQ(task->CheckUpdateFiles(PATCH_PREFIX, FILE_PREFIX, description), 0);
}

// There is no exception flag as in Case: CheckUpdateFilesV2 is static, so there is no task whose
// state could be compared.
struct CaseV2 {
  const char* name;
  json total_files;
  json patch_info;
  int version;
  int expected;
  std::string line;  // as in Case
};

// Entries go in unchanged, even when they are no array; the row with an object under "files"
// relies on that.
json Info(const json& entries) { return json{{"version", ""}, {"files", entries}}; }
json Info(std::initializer_list<json> entries) { return Info(json::array_t(entries)); }

// Has no diffType or patch of its own; in these versions they come from the patch info entry of
// the same name.
json Total(const std::string& name, const json& extra = json::object()) {
  json file = {{"name", name}, {"size", 3}, {"fileId", 1}, {"md5", "ABC"}};
  file.update(extra);
  return file;
}

// patches may be something other than an array, such as the null that one row uses to provoke a
// refusal.
json InfoEntry(const std::string& name, const json& patches, const json& extra = json::object()) {
  json entry = {{"name", name}, {"patch", patches}};
  entry.update(extra);
  return entry;
}
// Makes the braced patches an array explicitly, so a single patch in braces stays a list of one.
json InfoEntry(const std::string& name, std::initializer_list<json> patches,
               const json& extra = json::object()) {
  return InfoEntry(name, json(json::array_t(patches)), extra);
}

// Faults in the patch info give -123, faults in the total files -122, and a repeated URL in either
// list -102. The version matters for md5: a total file without one passes in version 2 and is
// refused in version 3.
TEST(UpdateTargetsTest, VersionsTwoAndThreeRefuseEachInvalidInputWithItsMessage) {
  const std::string warn = "[warning] ";
  const std::string error = "[error] ";
  // Valid patch info without entries, so the rows about total files have nothing else to fail on.
  const json no_info = Info(json::array());
  // In the last two rows the entry has an empty base_md5 and passes its own check only because
  // diffType true counts as 1 there. The refusal comes when the entry is merged: total file "a"
  // uses it and gives -122, while total file "b" never touches it and gives 0.
  const std::vector<CaseV2> cases = {
      {"empty lists", json::array(), no_info, 2, 0, ""},
      {"patch info without files", json::array(), json{{"version", ""}}, 2, -123,
       error + "Patch info is not an array"},
      {"patch info files an object", json::array(), Info(json::object()), 2, -123,
       error + "Patch info is not an array"},
      {"patch info an array", json::array(), json::array(), 2, -123,
       error + "Can not parse patch info with "},
      {"an entry without name", json::array(), Info({json{{"patch", json::array()}}}), 2, -123,
       warn + "Target file name is empty!"},
      {"an entry with diffType 0", json::array(), Info({InfoEntry("a", json::array(), {{"diffType", 0}})}), 2,
       -123, warn + "diff_type must bigger than zero!"},
      {"an entry with patch null", json::array(), Info({InfoEntry("a", nullptr)}), 2, -123,
       warn + "Patch list exists but it is not an array!"},
      {"an entry with an empty base", json::array(),
       Info({InfoEntry("a", {Patch("a.diff", {{"base_file", ""}})})}), 2, -123, warn + "Base is empty!"},
      {"an entry without base_md5", json::array(),
       Info({InfoEntry("a", {Patch("a.diff", {{"base_md5", ""}})})}), 2, -123, warn + "Base md5 is empty!"},
      {"an entry with patch_size 0", json::array(),
       Info({InfoEntry("a", {Patch("a.diff", {{"patch_size", 0}})})}), 2, -123,
       warn + "Base size is negative or zero!"},
      {"a patch url repeated across entries", json::array(),
       Info({InfoEntry("a", {Patch("x.diff")}), InfoEntry("b", {Patch("x.diff")})}), 2, -102,
       warn + "Url repeat!"},
      {"a base climbing out", json::array(),
       Info({InfoEntry("a", {Patch("a.diff", {{"base_file", "../a"}})})}), 2, -123,
       warn + "Base file leaves the base path!"},
      {"base_size as text", json::array(), Info({InfoEntry("a", {Patch("a.diff", {{"base_size", "2"}})})}), 2,
       -123, error + "Can not parse patch info with "},
      {"total files an object", json::object(), no_info, 2, -122, error + "Total files is not an array"},
      {"a total file without name", json::array({json{{"size", 3}, {"fileId", 1}}}), no_info, 2, -122,
       warn + "Target file name is empty!"},
      {"a total file of size 0", json::array({Total("a", {{"size", 0}})}), no_info, 2, -122,
       warn + "Target file size is negative or zero!"},
      {"a total file without fileId", json::array({json{{"name", "a"}, {"size", 3}}}), no_info, 2, -122,
       warn + "Target file id is negative!"},
      {"version 2 without md5", json::array({Total("a", {{"md5", nullptr}})}), no_info, 2, 0, ""},
      {"version 3 without md5", json::array({Total("a", {{"md5", nullptr}})}), no_info, 3, -122,
       warn + "Target file md5 is empty!"},
      {"md5 before a repeated url", json::array({Total("a"), Total("a", {{"md5", ""}})}), no_info, 3, -122,
       warn + "Target file md5 is empty!"},
      {"a repeated total file", json::array({Total("a"), Total("a", {{"fileId", 2}})}), no_info, 2, -102,
       warn + "Url repeat!"},
      {"a total file climbing out", json::array({Total("../x")}), no_info, 2, -122,
       warn + "Target file name leaves the root path!"},
      {"an absolute total file", json::array({Total("/x")}), no_info, 2, -122,
       warn + "Target file name leaves the root path!"},
      {"size as text, without a log line", json::array({Total("a", {{"size", "3"}})}), no_info, 2, -122, ""},
      {"diffType true of a used entry fails the output, without a log line", json::array({Total("a")}),
       Info({InfoEntry("a", {Patch("a.diff", {{"base_md5", ""}})}, {{"diffType", true}})}), 2, -122, ""},
      {"diffType true of an unused entry passes", json::array({Total("b")}),
       Info({InfoEntry("a", {Patch("a.diff", {{"base_md5", ""}})}, {{"diffType", true}})}), 2, 0, ""},
  };
  for (const CaseV2& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts as null in each round, which the check after a refusal depends on.
    json out;
    std::string complaints;
    int result = 0;
    {
      LogText log;
      result =
          Task::CheckUpdateFilesV2(FILE_PREFIX, PATCH_PREFIX, c.total_files, c.patch_info, out, c.version);
      complaints = log.Complaints();
    }
    EXPECT_EQ(result, c.expected);
    // An empty line does not always mean success here: size given as text returns -122 and is
    // expected to log neither a warning nor an error.
    if (c.line.empty()) {
      EXPECT_EQ(complaints, "");
    } else {
      EXPECT_EQ(complaints.rfind(c.line, 0), 0u) << complaints;
      EXPECT_EQ(complaints.find('\n'), complaints.size() - 1) << "one complaint only: " << complaints;
    }
    // A refusal leaves the output as it was.
    if (c.expected != 0) {
      EXPECT_TRUE(out.is_null());
    }
  }
}

TEST(UpdateTargetsTest, VersionTwoTotalFileWhoseUrlIsAPatchUrlIsRepeated) {
  // The URL set spans both lists: with one prefix, a total file named like a patch has its URL.
  const json totals = json::array({Total("x.diff")});
  const json info = Info({InfoEntry("a", {Patch("x.diff")})});
  json out;
  EXPECT_EQ(Task::CheckUpdateFilesV2("http://h/", "http://h/", totals, info, out, 2), -102);
  EXPECT_TRUE(out.is_null());
  EXPECT_EQ(Task::CheckUpdateFilesV2(FILE_PREFIX, PATCH_PREFIX, totals, info, out, 2), 0);
}

// Entries are joined to total files by name, and the result follows the order of the total files.
// When a name has several entries the first one counts, and an entry without a total file, like
// "gone.bin", adds nothing.
TEST(UpdateTargetsTest, VersionTwoMergesTotalFilesWithTheirPatchInfo) {
  const json totals = json::array({Total("a.bin", {{"size", 10}, {"fileId", 7}}),
                                   Total("b.bin", {{"md5", nullptr}, {"size", 4.7}}), Total("c.bin")});
  // The second "a.bin" entry is there to be ignored: if entries were combined or the last one won,
  // a3.diff would appear in the output. The "c.bin" entry has no patches but must still pass on
  // its diffType 1.
  const json info = Info({InfoEntry("a.bin", {Patch("a1.diff"), Patch("a2.diff")}, {{"diffType", 3}}),
                          InfoEntry("a.bin", {Patch("a3.diff")}), InfoEntry("gone.bin", {Patch("g.diff")}),
                          InfoEntry("c.bin", json::array(), {{"diffType", 1}})});
  json out;
  // Lives until the end of the test, because its text is read after the output has been compared.
  LogText log;
  ASSERT_EQ(Task::CheckUpdateFilesV2(FILE_PREFIX, PATCH_PREFIX, totals, info, out, 2), 0);
  // b.bin has no entry and shows the defaults: diffType 2 and an empty patch list. Its null md5
  // becomes an empty text and its size 4.7 is cut to 4. The md5 "ABC" keeps its capitals at this
  // stage.
  const json expected = {{"files",
                          {{{"name", "a.bin"},
                            {"md5", "ABC"},
                            {"size", 10},
                            {"fileId", 7},
                            {"diffType", 3},
                            {"patch", {Patch("a1.diff"), Patch("a2.diff")}}},
                           {{"name", "b.bin"},
                            {"md5", ""},
                            {"size", 4},
                            {"fileId", 1},
                            {"diffType", 2},
                            {"patch", json::array()}},
                           {{"name", "c.bin"},
                            {"md5", "ABC"},
                            {"size", 3},
                            {"fileId", 1},
                            {"diffType", 1},
                            {"patch", json::array()}}}}};
  EXPECT_EQ(out, expected);
  // JSON comparison treats 4 and 4.0 as equal, so the comparison above would miss a size that was
  // truncated but kept as a floating-point number.
  EXPECT_TRUE(out["files"][1]["size"].is_number_integer());
  // Only the presence of both messages is checked, not their number or order; the input has total
  // files with an entry and one, b.bin, without.
  EXPECT_NE(log.Text().find("[debug] Find a patch file. Add a patch file to json obj"), std::string::npos);
  EXPECT_NE(log.Text().find("[debug] Can not find patch file. Add a raw file to json obj."),
            std::string::npos);
}

// A target is written to a local file named by the last part of its URL (or of its patch's URL, when it
// is patched) and its file id: two targets that could be written to one file are refused.
TEST(UpdateTargetsTest, TargetsThatWouldShareALocalFileAreRefusedWithTheirListsCode) {
  struct Case {
    const char* name;
    std::vector<json> targets;  // version 1 targets; for versions 2 and 3 the totals and patch info
    int v1;
    int v2;
  };
  const std::vector<Case> cases = {
      {"one name under two folders", {Target("x64/a.dll"), Target("x86/a.dll")}, -118, -122},
      {"one name under two folders, backslashes", {Target("x64\\a.dll"), Target("x86\\a.dll")}, -118, -122},
      {"one name under two folders, mixed", {Target("x64/a.dll"), Target("x86\\a.dll")}, -118, -122},
      {"one name, different file ids", {Target("x64/a.dll"), Target("x86/a.dll", {{"fileId", 2}})}, 0, 0},
      {"two patches of one name",
       {Target("a", {{"patch", {Patch("x64/p.diff")}}}), Target("b", {{"patch", {Patch("x86/p.diff")}}})},
       -118,
       -123},
      {"two patches of one name, different file ids",
       {Target("a", {{"patch", {Patch("x64/p.diff")}}}),
        Target("b", {{"fileId", 2}, {"patch", {Patch("x86/p.diff")}}})},
       0,
       0},
      {"one target's own patches of one name",
       {Target("a", {{"patch", {Patch("1/p"), Patch("2/p")}}})},
       0,
       0},
      {"names that differ after ? are one file", {Target("a?x=1"), Target("a?x=2")}, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto task = NewUpdateTask();
    std::string complaints;
    {
      LogText log;
      EXPECT_EQ(task->CheckUpdateFiles(PATCH_PREFIX, FILE_PREFIX, Files(json::array_t(c.targets))), c.v1);
      complaints = log.Complaints();
    }
    EXPECT_EQ(complaints.find("would be written to one local file") != std::string::npos, c.v1 != 0)
        << complaints;
    json totals = json::array();
    json entries = json::array();
    for (const json& target : c.targets) {
      json total = target;
      total.erase("patch");
      totals.push_back(total);
      if (target.contains("patch")) entries.push_back(InfoEntry(target["name"], target["patch"]));
    }
    for (const int version : {2, 3}) {
      json out;
      EXPECT_EQ(Task::CheckUpdateFilesV2(FILE_PREFIX, PATCH_PREFIX, totals, Info(entries), out, version),
                c.v2);
    }
  }
}

}  // namespace
}  // namespace QZDL
