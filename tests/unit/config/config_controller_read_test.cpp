// Reading the task store: restore rules, pruning, and every failure the reader handles.

#include <sys/stat.h>

#include <functional>
#include <optional>
#include <vector>

#include "store_fixture.h"
#include "task/task_state.h"

namespace QZDL::store_test {
namespace {

// Checks how the task store is read back into a TaskRegistry. A test lays out folders and a store
// file, then calls Load, which runs Initialize: it restores tasks into task_map_ by id and
// version_map_ from version id to task id, then prunes folders under the root that belong to no
// restored task. A store that fails to read is deleted and pruning is skipped, since it cannot
// tell which folders are in use; tasks restored before the failure stay registered. ReadConfig
// does the same restoring without changing the disk, and ParseConfig is called directly once.
class StoreReadTest : public StoreTest {
 protected:
  // Takes the text as it is, which lets tests write broken JSON. Pass a std::string and not a bare
  // literal: a literal converts equally well to json, and the call would be ambiguous.
  void WriteStore(const std::string& text) const { WriteFileText(StoreFile(), text); }
  void WriteStore(const json& value) const { WriteStore(value.dump()); }
  void Load() { Store().Initialize(Root(), registry_); }
  // Returns null for an unknown id and looks it up with find, so a check does not insert an empty
  // entry.
  std::shared_ptr<Task> TaskOf(int64_t id) const {
    auto it = registry_.task_map_.find(id);
    return it == registry_.task_map_.end() ? nullptr : it->second;
  }

  TaskRegistry registry_;
};

TEST_F(StoreReadTest, MissingRootAndStoreAreCreated) {
  // Removes the root itself, so Initialize has to create both the folder and the store in it.
  fs::remove_all(root_);
  Load();
  ASSERT_TRUE(fs::is_directory(root_));
  ASSERT_TRUE(fs::is_regular_file(StoreFile()));
  // The new store has zero bytes, a state the reader accepts as holding no tasks.
  EXPECT_EQ(fs::file_size(StoreFile()), 0u);
  EXPECT_TRUE(registry_.task_map_.empty());
}

// Zero bytes count as an empty store and not as a broken one. Pruning therefore runs, and with no
// task restored each folder is a stray.
TEST_F(StoreReadTest, ZeroByteStoreRestoresNothingAndPrunesEveryFolder) {
  // The nested folder shows that pruning removes a folder together with its contents.
  MakeFolders({"a", "b/inner"});
  WriteFileText(root_ / "plain.txt", "keep");
  WriteStore(std::string());
  Load();
  EXPECT_TRUE(registry_.task_map_.empty());
  EXPECT_TRUE(registry_.version_map_.empty());
  EXPECT_FALSE(Has("a"));
  EXPECT_FALSE(Has("b"));
  EXPECT_TRUE(Has("plain.txt"));
  ASSERT_TRUE(fs::exists(StoreFile()));
  EXPECT_EQ(fs::file_size(StoreFile()), 0u);
}

TEST_F(StoreReadTest, InvalidJsonIsDeletedWithoutPruningAndWrittenAgainNextTime) {
  MakeFolders({"v1", "stray"});
  // The first 20 characters open an array and an object that are not closed, so parsing fails.
  WriteStore(json::array({TaskJson(1, "v1")}).dump().substr(0, 20));
  Load();
  EXPECT_TRUE(registry_.task_map_.empty());
  EXPECT_FALSE(fs::exists(StoreFile()));
  // The folder of the lost task survives along with the stray one, so downloaded data is not
  // deleted because of a damaged store.
  EXPECT_TRUE(Has("v1"));
  EXPECT_TRUE(Has("stray"));
  EXPECT_NE(NewLog().find("Parse config file failed with "), std::string::npos);

  // Writes a new store where the broken one was deleted. The v1 folder kept above is what lets
  // task 7 be restored from it, as a task without its folder is dropped.
  std::map<int64_t, std::shared_ptr<Task>> tasks{{7, MakeTask("v1", 7)}};
  Store().WriteConfig(tasks, Root());
  TaskRegistry again;
  Store().Initialize(Root(), again);
  ASSERT_EQ(again.task_map_.size(), 1u);
  EXPECT_EQ(again.version_map_.at("v1"), 7);
}

// A lone object is valid JSON, so this does not count as a failed read: the file stays byte for
// byte, no task is restored, and pruning then removes v1 as well.
TEST_F(StoreReadTest, TopLevelObjectIsKeptAndPruningRuns) {
  MakeFolders({"v1", "stray"});
  const std::string text = TaskJson(1, "v1").dump();
  WriteStore(text);
  Load();
  EXPECT_TRUE(registry_.task_map_.empty());
  EXPECT_EQ(ReadFileText(StoreFile()), text);
  EXPECT_FALSE(Has("v1"));
  EXPECT_FALSE(Has("stray"));
  EXPECT_NE(NewLog().find("Config broken! Not arrary!"), std::string::npos);
}

TEST_F(StoreReadTest, ElementWithoutTaskIdFailsTheStoreAndKeepsEarlierTasks) {
  MakeFolders({"v1", "v2", "v3", "stray"});
  json second = TaskJson(2, "v2");
  // The second of three elements lacks a required key, so reading stops there and the third is not
  // reached.
  second.erase("task_id");
  WriteStore(json::array({TaskJson(1, "v1"), second, TaskJson(3, "v3")}));
  Load();
  ASSERT_EQ(registry_.task_map_.size(), 1u);
  EXPECT_NE(TaskOf(1), nullptr);
  EXPECT_EQ(registry_.version_map_.size(), 1u);
  EXPECT_FALSE(fs::exists(StoreFile()));
  // v2 and v3 belong to tasks that were not restored, yet they stay because a failed store skips
  // pruning.
  for (const char* name : {"v1", "v2", "v3", "stray"}) EXPECT_TRUE(Has(name)) << name;
  const std::string log = NewLog();
  const size_t element_line = log.find("Config json parsed error with ");
  const size_t store_line = log.find("Parse config file failed with ");
  ASSERT_NE(element_line, std::string::npos);
  ASSERT_NE(store_line, std::string::npos);
  // The failure is logged for the element first and for the whole store after it.
  EXPECT_LT(element_line, store_line);
  EXPECT_NE(log.find("when parse config json."), std::string::npos);
}

TEST_F(StoreReadTest, FileSystemErrorWhileRestoringFailsTheStore) {
  MakeFolders({"v1", "stray"});
  // A name longer than any the file system allows: the existence test of its folder fails.
  WriteStore(json::array({TaskJson(1, "v1"), TaskJson(2, std::string(300, 'n')), TaskJson(3, "v1")}));
  Load();
  // The 300-character name makes the folder query report an error instead of plain absence. That
  // fails the store, while a folder that is merely missing drops one task. Task 1 came earlier and
  // stays; the third element is not reached.
  ASSERT_EQ(registry_.task_map_.size(), 1u);
  EXPECT_NE(TaskOf(1), nullptr);
  EXPECT_FALSE(fs::exists(StoreFile()));
  EXPECT_TRUE(Has("stray"));
  const std::string log = NewLog();
  const size_t restore_line = log.find("File system error with ");
  ASSERT_NE(restore_line, std::string::npos);
  // Searching from restore_line on checks that both texts come at or after the file system error.
  EXPECT_NE(log.find("when parse config json.", restore_line), std::string::npos);
  EXPECT_NE(log.find("Parse config file failed with ", restore_line), std::string::npos);
}

TEST_F(StoreReadTest, TaskWhoseFolderWasDeletedIsDroppedSilentlyWithoutReadingItsFiles) {
  MakeFolders({"v1"});
  json gone = TaskJson(2, "gone");
  // Both values would fail the store if they were read. The store survives, so the folder is
  // checked before these keys are looked at.
  gone["file_list"] = json::array({5, "not a file"});
  gone["need_decompress"] = "not a flag";
  WriteStore(json::array({TaskJson(1, "v1"), gone}));
  Load();
  ASSERT_EQ(registry_.task_map_.size(), 1u);
  EXPECT_NE(TaskOf(1), nullptr);
  EXPECT_EQ(registry_.version_map_.count("gone"), 0u);
  EXPECT_TRUE(fs::exists(StoreFile()));
  EXPECT_TRUE(Has("v1"));
  // A folder the user deleted is an ordinary case and leaves no error line.
  EXPECT_EQ(NewLog().find("[error]"), std::string::npos);
}

TEST_F(StoreReadTest, RestoredTasksArePausedWithTheirStoredValues) {
  MakeFolders({"v1", "v2"});
  json first = TaskJson(
      10, "v1", json::array({FileJson("http://h/a.bin?sig=1", 100, 1), FileJson("http://h/b", 23, 2)}));
  first["file_list"][0]["md5"] = "0123456789abcdef0123456789ABCDEF";
  first["file_list"][0]["status"] = 2;
  first["file_list"][0]["type"] = 1;
  first["file_list"][0]["patch_url"] = "http://h/a.patch";
  first["file_list"][0]["base_file"] = "/base/a.bin";
  // The larger update time, 300 against 200, is what puts this task at the top of the registry at
  // the end.
  first["update"] = 300;
  first["use_patch"] = true;
  json second = TaskJson(20, "v2");
  second["update"] = 200;
  second["patch_folder"] = true;
  second["update_patch"] = true;
  // Set to false explicitly, because the first task shows that TaskJson stores true.
  second["need_decompress"] = false;
  WriteStore(json::array({first, second}));
  Load();

  ASSERT_EQ(registry_.task_map_.size(), 2u);
  EXPECT_EQ(registry_.version_map_.at("v1"), 10);
  EXPECT_EQ(registry_.version_map_.at("v2"), 20);
  std::shared_ptr<Task> task = TaskOf(10);
  ASSERT_NE(task, nullptr);
  // A restored task comes back paused, both in its state and in its status code.
  EXPECT_EQ(task->GetTaskState(), TASK_EVENT_PAUSED);
  EXPECT_EQ(task->GetStateHolder().GetStatusCode(), TASK_STATUS_PAUSED);
  EXPECT_EQ(task->GetVersionId(), "v1");
  EXPECT_EQ(task->GetUpdateTime(), 300);
  EXPECT_TRUE(task->NeedDecompress());
  EXPECT_TRUE(task->UsePatch());
  EXPECT_FALSE(task->IsPatchFolder());
  EXPECT_EQ(task->GetDecompressPath(), "/dest");
  EXPECT_EQ(task->GetRootPath().ToUtf8(), "/base");
  EXPECT_EQ(task->GetFileCount(), 2u);
  EXPECT_EQ(task->GetTotalSize(), 123u);
  ASSERT_EQ(task->GetFiles().count("http://h/a.bin"), 1u);
  std::shared_ptr<QZDL_File> file = task->GetFiles().at("http://h/a.bin");
  EXPECT_EQ(file->GetUrl(), "http://h/a.bin?sig=1");
  EXPECT_EQ(file->GetMd5(), "0123456789abcdef0123456789ABCDEF");
  EXPECT_EQ(file->GetStatus(), 2);
  EXPECT_EQ(file->GetType(), 1);
  EXPECT_EQ(file->GetPatchUrl(), "http://h/a.patch");
  EXPECT_EQ(file->GetBaseFile().ToUtf8(), "/base/a.bin");
  EXPECT_EQ(file->GetDownloadPath(), "dl_1");
  // The file path is built from the root, the version id and the download path.
  EXPECT_EQ(file->GetFilePath().ToUtf8(), (root_ / "v1" / "dl_1").string());
  EXPECT_EQ(file->GetPath(), "p/1");

  std::shared_ptr<Task> other = TaskOf(20);
  ASSERT_NE(other, nullptr);
  EXPECT_FALSE(other->NeedDecompress());
  EXPECT_TRUE(other->IsPatchFolder());
  EXPECT_TRUE(other->IsUpdatePatch());
  EXPECT_EQ(other->GetFileCount(), 0u);
  // The registry's order is that of the previous run: the most recently updated task first.
  EXPECT_EQ(registry_.GetTopTask(), task);
}

TEST_F(StoreReadTest, RestoredFileCountsTheBytesAlreadyOnDisk) {
  MakeFolders({"v1"});
  // dl_1 is the download path of the file with id 1, so this stands for a transfer that got 40 of
  // its 100 bytes.
  WriteFileText(root_ / "v1" / "dl_1", std::string(40, 'x'));
  WriteStore(json::array({TaskJson(1, "v1", json::array({FileJson("http://h/a", 100, 1)}))}));
  Load();
  std::shared_ptr<Task> task = TaskOf(1);
  ASSERT_NE(task, nullptr);
  EXPECT_EQ(task->GetFiles().at("http://h/a")->GetDownloadedSize(), 40);
}

TEST_F(StoreReadTest, FileCountAndTotalSizeComeFromTheFiles) {
  MakeFolders({"v1", "v2"});
  json files = json::array({FileJson("http://h/a", 100, 1), FileJson("http://h/b", 23, 2)});
  json wrong = TaskJson(1, "v1", files);
  // Neither stored total is used. 99 would show up in the count, and the text would be a type
  // error if it were read as a number.
  wrong["file_count"] = 99;
  wrong["total_size"] = "nonsense";
  json absent = TaskJson(2, "v2", files);
  absent.erase("file_count");
  absent.erase("total_size");
  WriteStore(json::array({wrong, absent}));
  Load();
  for (int64_t id : {1, 2}) {
    std::shared_ptr<Task> task = TaskOf(id);
    ASSERT_NE(task, nullptr) << id;
    EXPECT_EQ(task->GetFileCount(), 2u) << id;
    // 100 + 23 = 123, the same whether the stored totals are wrong or absent.
    EXPECT_EQ(task->GetTotalSize(), 123u) << id;
  }
}

TEST_F(StoreReadTest, TaskThatCountsFilesButListsNoneIsDroppedAndLeavesTheStore) {
  struct Case {
    const char* what;
    json count;
    json total;
    bool restored;
  };
  const std::vector<Case> cases = {
      {"count and total", 2, 3400000, false}, {"count only", 2, 0, false},
      {"total only", 0, 3400000, false},      {"nothing", 0, 0, true},
      {"not numbers", "2", "3400000", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    registry_ = TaskRegistry();
    MakeFolders({"empty", "kept"});
    json empty = TaskJson(1, "empty");
    empty["file_count"] = c.count;
    empty["total_size"] = c.total;
    WriteStore(json::array({empty, TaskJson(2, "kept", json::array({FileJson("http://h/a", 100, 1)}))}));
    Load();
    EXPECT_EQ(TaskOf(1) != nullptr, c.restored);
    ASSERT_NE(TaskOf(2), nullptr);
    EXPECT_EQ(TaskOf(2)->GetFileCount(), 1u);
    // The store no longer names a dropped task, and its folder goes with the pruning.
    const std::string store = ReadFileText(StoreFile());
    EXPECT_EQ(store.find("\"task_id\":1,") != std::string::npos, c.restored) << store;
    EXPECT_EQ(Has("empty"), c.restored);
    if (!c.restored) {
      EXPECT_NE(NewLog().find("Stored task 1 dropped"), std::string::npos);
    }
  }
}

TEST_F(StoreReadTest, DuplicateVersionIdKeepsBothTasksAndTheFirstId) {
  MakeFolders({"v1"});
  // The larger id comes first on purpose: version_map_ ends up with 5, so the order in the store
  // decides and not the smaller id.
  WriteStore(json::array({TaskJson(5, "v1"), TaskJson(3, "v1")}));
  Load();
  EXPECT_EQ(registry_.task_map_.size(), 2u);
  EXPECT_NE(TaskOf(3), nullptr);
  EXPECT_NE(TaskOf(5), nullptr);
  ASSERT_EQ(registry_.version_map_.size(), 1u);
  EXPECT_EQ(registry_.version_map_.at("v1"), 5);
}

TEST_F(StoreReadTest, DuplicateTaskIdKeepsTheFirstTask) {
  MakeFolders({"v1", "v2"});
  WriteStore(json::array({TaskJson(5, "v1"), TaskJson(5, "v2")}));
  Load();
  ASSERT_EQ(registry_.task_map_.size(), 1u);
  // The second task with id 5 does not replace the first, although its version id and folder are
  // valid.
  EXPECT_EQ(TaskOf(5)->GetVersionId(), "v1");
}

TEST_F(StoreReadTest, FolderOfNonAsciiVersionIdIsKept) {
  const std::string version = "版本-é_file";
  // Pruning has to match this folder name to the stored version id; if the two were converted
  // differently, the folder would be removed as a stray.
  fs::create_directories(root_ / version);
  MakeFolders({"stray"});
  WriteStore(json::array({TaskJson(1, version)}));
  Load();
  ASSERT_EQ(registry_.task_map_.size(), 1u);
  EXPECT_EQ(registry_.version_map_.at(version), 1);
  EXPECT_TRUE(fs::exists(root_ / version));
  EXPECT_FALSE(Has("stray"));
}

TEST_F(StoreReadTest, AnyWhiteSpaceAndKeyOrderAreAccepted) {
  MakeFolders({"v1"});
  // Besides odd spacing and key order, the text leaves out the update and need_decompress keys,
  // which is why the checks below expect 0 and false.
  WriteStore(std::string(
      "\n [ { \"version_id\" : \"v1\" ,\r\n\t\"task_id\" : 4 , \"file_list\" : [ { \"url\":\"http://h/a\", "
      "\"size\" : 3 , \"status\":0, \"file_id\":1, \"download_path\":\"d\", \"path\" : \"d\" } ] ,"
      " \"decompress_path\"\n:\"/dest\" } ]\n "));
  Load();
  std::shared_ptr<Task> task = TaskOf(4);
  ASSERT_NE(task, nullptr);
  EXPECT_EQ(task->GetFileCount(), 1u);
  EXPECT_EQ(task->GetDecompressPath(), "/dest");
  EXPECT_EQ(task->GetUpdateTime(), 0);
  EXPECT_FALSE(task->NeedDecompress());
}

TEST_F(StoreReadTest, CommentsAreNotAllowed) {
  MakeFolders({"v1"});
  // The text would be valid without the comment, so the comment alone makes the parse fail, and
  // the store is deleted like other broken ones.
  WriteStore("[ /* note */ " + TaskJson(1, "v1").dump() + "]");
  Load();
  EXPECT_TRUE(registry_.task_map_.empty());
  EXPECT_FALSE(fs::exists(StoreFile()));
}

// One key of the stored task or file changed; either the task is restored with the value read as
// `check` says, or the whole store fails.
struct RuleCase {
  // Shown through SCOPED_TRACE, so a failed check tells which row it came from.
  const char* name;
  bool in_file;  // the key belongs to the file object, else to the task object
  const char* key;
  std::optional<json> value;  // nullopt: the key is erased
  bool fails;
  // Called for rows that restore the task; rows with fails or dropped set end earlier and may
  // leave it null.
  std::function<void(const Task&, const QZDL_File&)> check;
  // Read by its rule, then the task is dropped by the path rules: the store stays, without it.
  bool dropped = false;
};

class StoreReadingRuleTest : public StoreReadTest {};

// Takes a valid task with one file, changes or erases a single key per row, and runs a full
// Initialize on it. A row ends in one of three ways: the store fails, the task is dropped from a
// store that stays, or the task is restored and check looks at the value.
TEST_F(StoreReadingRuleTest, EachKeyIsReadByItsRule) {
  using F = const QZDL_File&;
  using T = const Task&;
  // Required keys such as task_id, version_id, url and status fail the store when missing or null.
  // Optional texts and flags read null or an empty array or object as "" or false, but another
  // type fails; path is stricter and accepts absence but not null. Numbers lose their fraction, so
  // 12.9 gives 12. The 32-bit fields keep the low 32 bits: 4294967299 is 2^32 + 3 and reads as 3.
  // A boolean is accepted for file_id, where true gives 1, but not for task_id, type or status.
  const std::vector<RuleCase> cases = {
      {"task_id fraction", false, "task_id", json(12.9), false, [](T t, F) { EXPECT_EQ(t.GetTaskId(), 12); }},
      {"task_id missing", false, "task_id", std::nullopt, true, nullptr},
      {"task_id null", false, "task_id", json(nullptr), true, nullptr},
      {"task_id text", false, "task_id", json("1"), true, nullptr},
      {"task_id boolean", false, "task_id", json(true), true, nullptr},
      {"version_id number", false, "version_id", json(5), true, nullptr},
      {"version_id null", false, "version_id", json(nullptr), true, nullptr},
      {"version_id missing", false, "version_id", std::nullopt, true, nullptr},
      // Read as "", which no task may have as its decompress path.
      {"decompress_path null", false, "decompress_path", json(nullptr), false, nullptr, true},
      {"decompress_path empty array", false, "decompress_path", json::array(), false, nullptr, true},
      {"decompress_path number", false, "decompress_path", json(5), true, nullptr},
      {"root_path empty object", false, "root_path", json::object(), false,
       [](T t, F) { EXPECT_EQ(t.GetRootPath().ToUtf8(), ""); }},
      {"root_path non-empty array", false, "root_path", json::array({"x"}), true, nullptr},
      {"need_decompress missing", false, "need_decompress", std::nullopt, false,
       [](T t, F) { EXPECT_FALSE(t.NeedDecompress()); }},
      {"need_decompress null", false, "need_decompress", json(nullptr), false,
       [](T t, F) { EXPECT_FALSE(t.NeedDecompress()); }},
      {"need_decompress empty object", false, "need_decompress", json::object(), false,
       [](T t, F) { EXPECT_FALSE(t.NeedDecompress()); }},
      {"need_decompress number", false, "need_decompress", json(1), true, nullptr},
      {"use_patch true", false, "use_patch", json(true), false, [](T t, F) { EXPECT_TRUE(t.UsePatch()); }},
      {"use_patch text", false, "use_patch", json("true"), true, nullptr},
      {"patch_folder empty array", false, "patch_folder", json::array(), false,
       [](T t, F) { EXPECT_FALSE(t.IsPatchFolder()); }},
      {"update_patch true", false, "update_patch", json(true), false,
       [](T t, F) { EXPECT_TRUE(t.IsUpdatePatch()); }},
      {"update missing", false, "update", std::nullopt, false,
       [](T t, F) { EXPECT_EQ(t.GetUpdateTime(), 0); }},
      {"update null", false, "update", json(nullptr), false, [](T t, F) { EXPECT_EQ(t.GetUpdateTime(), 0); }},
      {"update fraction", false, "update", json(77.9), false,
       [](T t, F) { EXPECT_EQ(t.GetUpdateTime(), 77); }},
      {"update text", false, "update", json("1"), true, nullptr},
      {"file_list non-object element", false, "file_list", json::array({5}), true, nullptr},
      {"download_path missing", true, "download_path", std::nullopt, true, nullptr},
      {"download_path null", true, "download_path", json(nullptr), true, nullptr},
      {"patch_url null", true, "patch_url", json(nullptr), false,
       [](T, F f) { EXPECT_EQ(f.GetPatchUrl(), ""); }},
      {"patch_url number", true, "patch_url", json(3), true, nullptr},
      {"base_file empty array", true, "base_file", json::array(), false,
       [](T, F f) { EXPECT_EQ(f.GetBaseFile().ToUtf8(), ""); }},
      {"md5 empty object", true, "md5", json::object(), false, [](T, F f) { EXPECT_EQ(f.GetMd5(), ""); }},
      {"md5 number", true, "md5", json(5), true, nullptr},
      {"type missing", true, "type", std::nullopt, false, [](T, F f) { EXPECT_EQ(f.GetType(), 0); }},
      {"type wide integer", true, "type", json(4294967299LL), false,
       [](T, F f) { EXPECT_EQ(f.GetType(), 3); }},
      {"type fraction", true, "type", json(3.7), false, [](T, F f) { EXPECT_EQ(f.GetType(), 3); }},
      {"type boolean", true, "type", json(true), true, nullptr},
      {"status missing", true, "status", std::nullopt, true, nullptr},
      {"status null", true, "status", json(nullptr), true, nullptr},
      {"status boolean", true, "status", json(true), true, nullptr},
      {"status wide integer", true, "status", json(4294967298LL), false,
       [](T, F f) { EXPECT_EQ(f.GetStatus(), 2); }},
      {"status fraction", true, "status", json(2.9), false, [](T, F f) { EXPECT_EQ(f.GetStatus(), 2); }},
      {"path missing", true, "path", std::nullopt, false, [](T, F f) { EXPECT_EQ(f.GetPath(), ""); }},
      {"path null", true, "path", json(nullptr), true, nullptr},
      {"path number", true, "path", json(5), true, nullptr},
      {"file_id boolean", true, "file_id", json(true), false, [](T, F f) { EXPECT_EQ(f.GetFileId(), 1); }},
      {"file_id wide integer", true, "file_id", json(4294967297LL), false,
       [](T, F f) { EXPECT_EQ(f.GetFileId(), 1); }},
      {"file_id fraction", true, "file_id", json(7.9), false, [](T, F f) { EXPECT_EQ(f.GetFileId(), 7); }},
      {"file_id missing", true, "file_id", std::nullopt, true, nullptr},
      {"file_id null", true, "file_id", json(nullptr), true, nullptr},
      {"size fraction", true, "size", json(12.9), false, [](T, F f) { EXPECT_EQ(f.GetSize(), 12); }},
      {"size missing", true, "size", std::nullopt, true, nullptr},
      {"size text", true, "size", json("12"), true, nullptr},
      {"url missing", true, "url", std::nullopt, true, nullptr},
      {"url null", true, "url", json(nullptr), true, nullptr},
      {"url number", true, "url", json(1), true, nullptr},
  };
  for (const RuleCase& rule : cases) {
    SCOPED_TRACE(rule.name);
    // The previous row may have deleted the store or pruned folders, so the root is built anew.
    // The stray folder then shows whether pruning ran.
    fs::remove_all(root_);
    fs::create_directories(root_ / "v1");
    fs::create_directories(root_ / "stray");
    // A fresh registry per row, since restored tasks would otherwise carry over from one row to
    // the next.
    TaskRegistry registry;
    json task = TaskJson(1, "v1", json::array({FileJson("http://h/a", 10, 1)}));
    // A reference into task, so the change below lands in the document that gets written.
    json& target = rule.in_file ? task["file_list"][0] : task;
    if (rule.value) {
      target[rule.key] = *rule.value;
    } else {
      target.erase(rule.key);
    }
    WriteFileText(StoreFile(), json::array({task}).dump());
    Store().Initialize(Root(), registry);
    if (rule.fails) {
      EXPECT_TRUE(registry.task_map_.empty());
      EXPECT_FALSE(fs::exists(StoreFile()));
      // A failed store skips pruning, so the stray folder has to be there still.
      EXPECT_TRUE(Has("stray"));
      continue;
    }
    if (rule.dropped) {
      EXPECT_TRUE(registry.task_map_.empty());
      // Dropping a task is no failure: the store is written back without it, which leaves an empty
      // array, and pruning runs as usual.
      EXPECT_EQ(ReadFileText(StoreFile()), "[]");
      EXPECT_FALSE(Has("stray"));
      continue;
    }
    ASSERT_EQ(registry.task_map_.size(), 1u);
    EXPECT_FALSE(Has("stray"));
    // Taken from the start of the map and not looked up by id, because the task_id fraction row
    // restores the task under 12 instead of 1.
    const std::shared_ptr<Task>& restored = registry.task_map_.begin()->second;
    ASSERT_EQ(restored->GetFiles().size(), 1u);
    rule.check(*restored, *restored->GetFiles().begin()->second);
  }
}

TEST_F(StoreReadTest, TypeErrorOfABooleanNamesTheJsonType) {
  MakeFolders({"v1"});
  json task = TaskJson(1, "v1");
  // A number where a flag belongs; the log has to name both the expected type and the one found.
  task["patch_folder"] = 2;
  WriteStore(json::array({task}));
  Load();
  EXPECT_NE(NewLog().find("type must be boolean, but is number"), std::string::npos);
}

// An absent list and a null one both mean a task without files. A list of another type, such as a
// number, fails the store instead.
TEST_F(StoreReadTest, MissingOrNullFileListRestoresNoFiles) {
  MakeFolders({"v1", "v2"});
  json missing = TaskJson(1, "v1");
  missing.erase("file_list");
  json null_list = TaskJson(2, "v2");
  null_list["file_list"] = nullptr;
  WriteStore(json::array({missing, null_list}));
  Load();
  ASSERT_EQ(registry_.task_map_.size(), 2u);
  EXPECT_EQ(TaskOf(1)->GetFileCount(), 0u);
  EXPECT_EQ(TaskOf(2)->GetFileCount(), 0u);
}

TEST_F(StoreReadTest, UnqueryableStoreIsDeletedAndReadingGoesOn) {
  MakeFolders({"stray"});
  // A link that points at itself: every query of the store fails.
  fs::create_symlink(StoreFile(), StoreFile());
  Load();
  EXPECT_TRUE(registry_.task_map_.empty());
  // is_symlink looks at the link itself. A plain exists would try to follow the loop, report an
  // error and throw.
  std::error_code ec;
  EXPECT_FALSE(fs::is_symlink(StoreFile(), ec));
  const std::string log = NewLog();
  // The colon marks the message for a store that cannot be queried; errors during opening and
  // reading are logged as "failed with".
  EXPECT_NE(log.find("Open config file failed: "), std::string::npos);
  // The store could not be opened afterwards (it was deleted): nothing is pruned.
  EXPECT_TRUE(Has("stray"));
}

TEST_F(StoreReadTest, StoreThatCannotBeOpenedIsDeletedWithoutPruning) {
  MakeFolders({"stray"});
  fs::create_symlink(StoreFile(), StoreFile());
  // Calls ParseConfig directly, so the step in Initialize that queries and creates the store does
  // not delete the link first.
  Store().ParseConfig(Root(), registry_);
  EXPECT_TRUE(registry_.task_map_.empty());
  std::error_code ec;
  EXPECT_FALSE(fs::is_symlink(StoreFile(), ec));
  EXPECT_TRUE(Has("stray"));
  // The deletion itself worked, so no line about a failed removal may appear.
  EXPECT_EQ(NewLog().find("Can not remove config file"), std::string::npos);
}

TEST_F(StoreReadTest, StreamErrorWhileReadingDeletesTheStoreWithoutPruning) {
  MakeFolders({"stray"});
  // A directory opens for reading but fails the first read.
  fs::create_directories(StoreFile());
  Load();
  EXPECT_TRUE(registry_.task_map_.empty());
  // The directory standing in for the store is empty, so it can be removed like a file.
  EXPECT_FALSE(fs::exists(StoreFile()));
  EXPECT_TRUE(Has("stray"));
  EXPECT_NE(NewLog().find("Open config file failed with "), std::string::npos);
}

TEST_F(StoreReadTest, FailedDeletionOfABrokenStoreIsLogged) {
  MakeFolders({"stray"});
  // A directory with something in it cannot be removed by a plain, non-recursive delete, so the
  // clean-up after the read error fails as well.
  fs::create_directories(StoreFile() / "inside");
  Load();
  // With the deletion refused the obstacle stays in place, and pruning is skipped all the same.
  EXPECT_TRUE(fs::exists(StoreFile()));
  EXPECT_TRUE(Has("stray"));
  const std::string log = NewLog();
  EXPECT_NE(log.find("Open config file failed with "), std::string::npos);
  EXPECT_NE(log.find("Can not remove config file with "), std::string::npos);
}

TEST_F(StoreReadTest, RootThatCannotBeCreatedIsLoggedAndNothingRestored) {
  WriteFileText(base_ / "file", "x");
  // The parent of this root is a plain file, so the directory cannot be created.
  const FilePath root((base_ / "file" / "sub").string());
  Store().Initialize(root, registry_);
  EXPECT_TRUE(registry_.task_map_.empty());
  const std::string log = NewLog();
  EXPECT_NE(log.find("Open config file failed: "), std::string::npos);
  // Once from the clean-up after the failed creation, once from the failed opening.
  const size_t with_line = log.find("Can not remove config file with ");
  ASSERT_NE(with_line, std::string::npos);
  // This text is also the beginning of the "with" line, so find returns whichever comes first.
  // Requiring a smaller position proves that there is a separate, earlier line without "with".
  const size_t clean_line = log.find("Can not remove config file ");
  EXPECT_LT(clean_line, with_line);
}

TEST_F(StoreReadTest, CleanConfigFileOfAMissingStoreIsNoError) {
  // No store exists yet; a file that is already gone counts as cleaned and logs nothing.
  Store().CleanConfigFile(Root());
  EXPECT_EQ(NewLog().find("Can not remove config file"), std::string::npos);
  WriteFileText(StoreFile(), "[]");
  Store().CleanConfigFile(Root());
  EXPECT_FALSE(fs::exists(StoreFile()));
}

TEST_F(StoreReadTest, PruningKeepsPlainFilesAndRemovesLinksButNotTheirTargets) {
  MakeFolders({"v1", "stray/deep/er"});
  // The link target lies outside the root, so a pruning that followed links would destroy data
  // that does not belong to the store.
  fs::create_directories(base_ / "outside");
  WriteFileText(base_ / "outside" / "precious", "p");
  fs::create_directory_symlink(base_ / "outside", root_ / "link");
  WriteFileText(root_ / "plain", "x");
  // Half-written text in the temporary file is neither read as a store nor cleaned up; as a plain
  // file it outlives pruning.
  WriteFileText(TempFile(), "[{\"half");
  WriteStore(json::array({TaskJson(1, "v1")}));
  Load();
  EXPECT_EQ(registry_.task_map_.size(), 1u);
  EXPECT_TRUE(Has("v1"));
  EXPECT_FALSE(Has("stray"));
  std::error_code ec;
  // Queries the link itself, since following it would answer for the target, which is still there.
  EXPECT_FALSE(fs::is_symlink(root_ / "link", ec));
  EXPECT_TRUE(fs::exists(base_ / "outside" / "precious"));
  EXPECT_TRUE(Has("plain"));
  EXPECT_TRUE(fs::exists(TempFile()));
}

TEST_F(StoreReadTest, PruningStopsAtANameThatIsNotUtf8) {
  MakeFolders({"v1"});
  // The byte 0xff cannot occur in UTF-8, so converting this folder name to text fails during the
  // traversal.
  fs::create_directories(root_ / std::string("bad\xff"));
  WriteStore(json::array({TaskJson(1, "v1")}));
  Load();
  EXPECT_EQ(registry_.task_map_.size(), 1u);
  EXPECT_TRUE(Has("v1"));
  // Pruning runs after the tasks were restored, so its failure is logged but costs neither the
  // registry entry nor the store.
  EXPECT_TRUE(fs::exists(StoreFile()));
  EXPECT_NE(NewLog().find("Traverse clean download folder failed with "), std::string::npos);
}

TEST_F(StoreReadTest, ScratchReadChangesNothingOnDisk) {
  MakeFolders({"v1", "stray"});
  json second = TaskJson(2, "v1");
  // With Load this missing key would delete the store. ReadConfig keeps the task read before it
  // and leaves the file as it was.
  second.erase("task_id");
  const std::string text = json::array({TaskJson(1, "v1"), second}).dump();
  WriteStore(text);
  Store().ReadConfig(Root(), registry_);
  EXPECT_EQ(registry_.task_map_.size(), 1u);
  EXPECT_EQ(ReadFileText(StoreFile()), text);
  EXPECT_TRUE(Has("stray"));

  TaskRegistry empty;
  // An empty store makes Load prune each folder, so the stray folder surviving here shows that
  // ReadConfig does not prune.
  WriteStore(std::string());
  Store().ReadConfig(Root(), empty);
  EXPECT_TRUE(empty.task_map_.empty());
  EXPECT_TRUE(Has("stray"));

  const FilePath missing((base_ / "missing").string());
  Store().ReadConfig(missing, empty);
  // A missing root is not created either, unlike with Initialize.
  EXPECT_FALSE(fs::exists(base_ / "missing"));
}

// The store is read in pieces (the tasks first, then each file as it is parsed); it restores what a walk
// over the whole parsed store restores, for stores our writer makes and for stores edited by hand.
TEST_F(StoreReadTest, ReadingInPiecesRestoresWhatTheWholeDocumentRestores) {
  MakeFolders({"a", "b", "c"});
  auto file = [](const std::string& name, int32_t id) { return FileJson("http://h/" + name, 10, id); };
  json broken = file("broken", 9);
  broken["download_path"] = "../x";
  json no_size = file("nosize", 8);
  no_size.erase("size");
  json nested = file("nested", 7);
  nested["extra"] = json::array({json::array({1, 2}), json{{"file_list", json::array({1})}}});
  const json ok_a = TaskJson(1, "a", json::array({file("a1", 1), file("a2", 2)}));
  const json ok_b = TaskJson(2, "b", json::array({file("b1", 1)}));
  const json ok_c = TaskJson(3, "c", json::array({file("c1", 1), nested}));
  auto with = [](json task, const json& files) {
    task["file_list"] = files;
    return task;
  };
  auto uncounted = [](json task) {
    task["file_count"] = 0;
    task["total_size"] = 0;
    return task;
  };
  // A task text with its keys in the given order, file_list possibly twice.
  auto keyed = [](const std::vector<std::pair<std::string, json>>& members) {
    std::string text = "{";
    for (const auto& [key, value] : members)
      text += (text.size() > 1 ? "," : "") + json(key).dump() + ":" + value.dump();
    return text + "}";
  };
  auto members_of = [](const json& task) {
    std::vector<std::pair<std::string, json>> members;
    for (auto it = task.rbegin(); it != task.rend(); ++it) members.emplace_back(it.key(), it.value());
    return members;
  };
  std::vector<std::pair<std::string, json>> twice = members_of(ok_a);
  twice.emplace(twice.begin(), "file_list", json::array({broken}));
  std::vector<std::pair<std::string, json>> twice_broken_last = members_of(ok_a);
  twice_broken_last.emplace_back("file_list", json::array({broken}));

  struct Case {
    const char* name;
    std::string text;
    std::vector<int64_t> restored;
  };
  const std::vector<Case> cases = {
      {"the writer's order", json::array({ok_a, ok_b, ok_c}).dump(), {1, 2, 3}},
      {"keys in reverse order", "[" + keyed(members_of(ok_a)) + "]", {1}},
      {"file_list twice, the last one counts", "[" + keyed(twice) + "]", {1}},
      {"file_list twice, the last one is broken", "[" + keyed(twice_broken_last) + "]", {}},
      {"file_list an object", json::array({with(ok_a, json{{"k", file("a1", 1)}})}).dump(), {1}},
      {"file_list null", json::array({uncounted(with(ok_a, nullptr)), ok_b}).dump(), {1, 2}},
      {"file_list null in a task that counts files", json::array({with(ok_a, nullptr), ok_b}).dump(), {2}},
      {"file_list a number fails the store", json::array({ok_a, with(ok_b, 5), ok_c}).dump(), {1}},
      {"broken path before a type error drops the task",
       json::array({with(ok_a, json::array({broken, no_size})), ok_b}).dump(),
       {2}},
      {"type error before a broken path fails the store",
       json::array({ok_a, with(ok_b, json::array({no_size, broken})), ok_c}).dump(),
       {1}},
      {"text that breaks off restores nothing", json::array({ok_a, ok_b}).dump() + ",{", {}},
      {"element that is no object fails the store", "[" + ok_a.dump() + ",5," + ok_c.dump() + "]", {1}},
      {"array element fails the store", "[" + ok_a.dump() + ",[1,2]," + ok_c.dump() + "]", {1}},
      {"task without a folder is skipped unread",
       json::array({with(TaskJson(4, "gone"), json::array({broken, no_size})), ok_b}).dump(),
       {2}},
      {"top-level object", json{{"x", ok_a}}.dump(), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteStore(c.text);
    TaskRegistry pieces;
    Store().ReadConfig(Root(), pieces);
    TaskRegistry whole;
    try {
      Store().JsonObjToTaskInfo(json::parse(c.text), Root(), whole);
    } catch (const std::exception&) {
    }
    std::vector<int64_t> ids;
    for (const auto& [id, task] : pieces.task_map_) ids.push_back(id);
    EXPECT_EQ(ids, c.restored);
    ASSERT_EQ(pieces.task_map_.size(), whole.task_map_.size());
    for (const auto& [id, task] : pieces.task_map_) {
      ASSERT_EQ(whole.task_map_.count(id), 1u);
      const std::shared_ptr<Task>& other = whole.task_map_.at(id);
      EXPECT_EQ(task->GetVersionId(), other->GetVersionId());
      EXPECT_EQ(task->GetUpdateTime(), other->GetUpdateTime());
      ASSERT_EQ(task->GetFiles().size(), other->GetFiles().size());
      for (const auto& [key, stored] : task->GetFiles()) {
        ASSERT_EQ(other->GetFiles().count(key), 1u) << key;
        EXPECT_EQ(stored->GetDownloadPath(), other->GetFiles().at(key)->GetDownloadPath());
        EXPECT_EQ(stored->GetFileId(), other->GetFiles().at(key)->GetFileId());
      }
    }
    EXPECT_EQ(pieces.version_map_, whole.version_map_);
  }
}

}  // namespace
}  // namespace QZDL::store_test
