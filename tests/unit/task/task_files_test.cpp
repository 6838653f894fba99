// Reading of the download file list: ParseFiles on new tasks, MergeFiles on known ones.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "http/test_http_server.h"
#include "task/task.h"
#include "task_test_support.h"

namespace QZDL {
namespace {

using test::RunOnLoop;

// One list and the result ParseFiles must give for it. A row that expects 0 must hold exactly one
// entry, because the loop then expects a file count of 1. exception_path comes last and has a
// default, so only the rows that need it name it.
struct ParseCase {
  const char* name;
  bool need_decompress;
  bool use_patch;
  const char* list;
  int expected;
  // For a refused list: whether it went through the exception path (event code 209, Canceling).
  bool exception_path = false;
};

// Builds a task without a stored id or a delegate; the version "v1_file" later shows up as the
// name of its folder under the download root.
std::shared_ptr<Task> NewTask(bool need_decompress, bool use_patch,
                              const FilePath& root = FilePath("/tmp/qzdl-root")) {
  return std::make_shared<Task>("v1_file", FilePath("/tmp/qzdl-out"), need_decompress, use_patch, root, false,
                                false, nullptr);
}

// Refusals come in two sorts. A list that breaks a rule gives its code and leaves the state codes
// as an accepted list does; one that can't be read as the expected JSON goes through the exception
// path and leaves the task Canceling. The code alone doesn't tell them apart, since -104 occurs
// with both.
TEST(TaskFilesTest, ParseFilesFollowsTheReadingRules) {
  const std::vector<ParseCase> cases = {
      {"fileId true reads as 1", true, false, R"([{"url":"http://h/a","size":1,"fileId":true}])", 0},
      {"size 12.9 reads as 12", true, false, R"([{"url":"http://h/a","size":12.9,"fileId":1}])", 0},
      {"fileId 4294967297 reads as 1", true, false, R"([{"url":"http://h/a","size":1,"fileId":4294967297}])",
       0},
      {"size and fileId 0 are accepted", true, false, R"([{"url":"http://h/a","size":0,"fileId":0}])", 0},
      {"null url is the empty url", true, false, R"([{"url":null,"size":1,"fileId":1}])", -104},
      {"missing size", true, false, R"([{"url":"http://h/a","fileId":1}])", -104, true},
      {"missing size before an empty url", true, false, R"([{"url":"","fileId":1}])", -104, true},
      {"repeated url with another query", true, false,
       R"([{"url":"http://h/a?x=1","size":1,"fileId":1},{"url":"http://h/a?x=2","size":1,"fileId":2}])",
       -102},
      {"repeated url and negative size", true, false,
       R"([{"url":"http://h/a","size":1,"fileId":1},{"url":"http://h/a","size":-1,"fileId":2}])", -102},
      {"missing path when moving", false, false, R"([{"url":"http://h/a","size":1,"fileId":1}])", -111},
      {"null path when moving", false, false, R"([{"url":"http://h/a","size":1,"fileId":1,"path":null}])",
       -104, true},
      {"non-text path ignored when unzipping", true, false,
       R"([{"url":"http://h/a","size":1,"fileId":1,"path":5}])", 0},
      {"negative fileId", true, false, R"([{"url":"http://h/a","size":1,"fileId":-1}])", -104},
      {"negative size", true, false, R"([{"url":"http://h/a","size":-1,"fileId":1}])", -104},
      {"not an array", true, false, R"({"url":"http://h/a"})", -104},
      {"empty array", true, false, "[]", -103},
      {"not JSON", true, false, "[{", -104, true},
      // Entries are taken while the list is parsed; a list that is not JSON is still reported as such.
      {"repeated url, then the text breaks off", true, false,
       R"([{"url":"http://h/a","size":1,"fileId":1},{"url":"http://h/a","size":1,"fileId":2},{"url")", -104,
       true},
      {"missing path, then a stray comma", false, false, R"([{"url":"http://h/a","size":1,"fileId":1},])",
       -104, true},
      {"valid entries, then no closing bracket", true, false,
       R"([{"url":"http://h/a","size":1,"fileId":1},{"url":"http://h/b","size":1,"fileId":2})", -104, true},
      {"array of one valid entry among nested values", true, false,
       R"([{"url":"http://h/a","size":1,"fileId":1,"extra":[[1],{"x":[2]}]}])", 0},
      {"element not an object", true, false, R"([5])", -104, true},
      {"numeric url", true, false, R"([{"url":5,"size":1,"fileId":1}])", -104, true},
      {"absolute path leaves the decompress path", false, false,
       R"([{"url":"http://h/a","size":1,"fileId":1,"path":"/etc/x"}])", -104},
      {"dot-dot path leaves the decompress path", false, false,
       R"([{"url":"http://h/a","size":1,"fileId":1,"path":"data/../../x"}])", -104},
      {"backslash dot-dot path leaves the decompress path", false, false,
       R"([{"url":"http://h/a","size":1,"fileId":1,"path":"..\\x"}])", -104},
      {"backslash path inside", false, false,
       R"([{"url":"http://h/a","size":1,"fileId":1,"path":"data\\a.bin"}])", 0},
      {"dot-dot that stays inside", false, false,
       R"([{"url":"http://h/a","size":1,"fileId":1,"path":"data/../a.bin"}])", 0},
      // The system would see the path cut at the NUL.
      {"NUL in the path when moving", false, false,
       R"([{"url":"http://h/a","size":1,"fileId":1,"path":"a.bin\u0000/../../x"}])", -111},
      {"NUL in the base file", true, false,
       R"([{"url":"http://h/a","size":1,"fileId":1,"baseFile":"old\u0000x"}])", -104, true},
      // The local file name comes from the URL and must be one name in the task folder.
      {"NUL in the URL's file name", true, false, R"([{"url":"http://h/a\u0000b","size":1,"fileId":1}])",
       -104},
      {"backslash in the URL's file name", true, false,
       R"([{"url":"http://h/a\\..\\b","size":1,"fileId":1}])", -104},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new task for each row, because a list refused through the exception path leaves its task
    // Canceling.
    auto task = NewTask(c.need_decompress, c.use_patch);
    EXPECT_EQ(task->ParseFiles(c.list, FilePath("/tmp/qzdl-download")), c.expected);
    if (c.exception_path) {
      EXPECT_EQ(task->GetTaskState(), TASK_EVENT_PARSE_FAILED);
      EXPECT_EQ(task->GetStateHolder().GetStatusCode(), TASK_STATUS_CANCELING);
    } else {
      EXPECT_EQ(task->GetTaskState(), TASK_EVENT_CREATED);
      EXPECT_EQ(task->GetStateHolder().GetStatusCode(), TASK_STATUS_DOWNLOADING);
    }
    // Waited for after refusals as well, so that files installed late by a refused list would show
    // in the count.
    ASSERT_TRUE(RunOnLoop([] {}));
    EXPECT_EQ(task->GetFileCount(), c.expected == 0 ? 1u : 0u);
  }
}

// The table above only shows that odd values are accepted; here they are followed into the file
// objects.
TEST(TaskFilesTest, ParsedValuesReachTheFiles) {
  auto task = NewTask(false, true, FilePath("/tmp/qzdl-root"));
  const std::string list = R"([
    {"url":"http://h/d/a.bin?sig=1","size":12.9,"fileId":true,"path":"x/a.bin","patchUrl":"http://h/a.patch",
     "baseFile":"old/a.bin"},
    {"url":"http://h/d/b.bin","size":30,"fileId":4294967297,"path":"b.bin"}])";
  ASSERT_EQ(task->ParseFiles(list, FilePath("/tmp/qzdl-download")), 0);
  // The files are installed by a job on the run loop.
  ASSERT_TRUE(RunOnLoop([] {}));
  EXPECT_EQ(task->GetFileCount(), 2u);
  // 12.9 is cut to 12 before it is added: 12 + 30 = 42.
  EXPECT_EQ(task->GetTotalSize(), 42u);
  Task::FileMap& files = task->GetFiles();
  // The map key is the URL without its query, while the file keeps the full URL for its request.
  ASSERT_EQ(files.count("http://h/d/a.bin"), 1u);
  ASSERT_EQ(files.count("http://h/d/b.bin"), 1u);
  const auto& a = files.at("http://h/d/a.bin");
  EXPECT_EQ(a->GetUrl(), "http://h/d/a.bin?sig=1");
  EXPECT_EQ(a->GetSize(), 12);
  EXPECT_EQ(a->GetFileId(), 1);
  EXPECT_EQ(a->GetPath(), "x/a.bin");
  // It takes both the patch flag of the task and a patchUrl in the entry to make a patch file; the
  // second entry lacks the URL and stays a whole file.
  EXPECT_EQ(a->GetType(), FILE_TYPE_PATCH);
  // baseFile is relative to the root given to the constructor, not to the download folder.
  EXPECT_EQ(a->GetBaseFile().ToUtf8(), "/tmp/qzdl-root/old/a.bin");
  // rfind with position 0 can only match at the start, so this is a prefix test. The local name
  // after the folder is left open.
  EXPECT_EQ(a->GetFilePath().ToUtf8().rfind("/tmp/qzdl-download/v1_file/", 0), 0u)
      << a->GetFilePath().ToUtf8();
  const auto& b = files.at("http://h/d/b.bin");
  // 4294967297 is 2^32 + 1, of which the low 32 bits leave 1. It is the same id as that of the
  // first file, and the list is accepted all the same: ids need not be unique.
  EXPECT_EQ(b->GetFileId(), 1);
  EXPECT_EQ(b->GetType(), FILE_TYPE_WHOLE);  // a patch task's entry without a patch URL
}

// The path in the entry is not just left unchecked for an unzip task, it is dropped.
TEST(TaskFilesTest, UnzipTaskFilesHaveNoPath) {
  auto task = NewTask(true, false);
  ASSERT_EQ(task->ParseFiles(R"([{"url":"http://h/a.zip","size":1,"fileId":1,"path":"ignored"}])",
                             FilePath("/tmp/qzdl-download")),
            0);
  ASSERT_TRUE(RunOnLoop([] {}));
  EXPECT_EQ(task->GetFiles().at("http://h/a.zip")->GetPath(), "");
}

// A restored task with one known file, as the store would leave it.
std::shared_ptr<Task> RestoredWithFile(const std::filesystem::path& download_root, bool need_decompress,
                                       std::shared_ptr<QZDL_File>* known) {
  // This constructor also takes a task id (77), and the task it gives starts out Paused, the state
  // the refusal test expects to find again.
  auto task =
      std::make_shared<Task>("v1_file", 77, FilePath(download_root.string() + "/out"), need_decompress, false,
                             FilePath("/tmp/qzdl-root"), false, false, nullptr);
  const FilePath folder = FilePath(download_root.string()) / "v1_file";
  // The folder has to be there before the partial file can be written into it.
  std::filesystem::create_directories(folder.ToLongPath());
  auto file = std::make_shared<QZDL_File>("http://h/a.bin?old=1", 100, 1, folder, "a.bin_1_1", "a.bin", "",
                                          FilePath(), FILE_TYPE_WHOLE, FILE_STATUS_NEW);
  // 40 of the 100 bytes, as if a download had been broken off.
  test::WriteWholeFile(file->GetFilePath().ToLongPath(), std::string(40, 'x'));
  // Must follow the write, as it is the bytes on disk that it takes up.
  file->UpdateDiskSize();
  task->AddFile(file->GetUrl(), file);
  *known = file;
  return task;
}

TEST(TaskFilesTest, MergeKeepsKnownFilesAndDropsTheOmittedOnes) {
  const auto root = test::MakeTestFolder("merge-files");
  std::shared_ptr<QZDL_File> known;
  auto task = RestoredWithFile(root, false, &known);
  // Left out of the new list on purpose, to show that a merge removes what the list no longer
  // names.
  auto other = std::make_shared<QZDL_File>("http://h/gone.bin", 5, 9, FilePath(root.string()), "gone.bin", "",
                                           FilePath(), FILE_TYPE_WHOLE);
  task->AddFile(other->GetUrl(), other);
  ASSERT_EQ(task->GetFileCount(), 2u);

  // The first entry differs from the known file in query, size, id and path, and is still the same
  // file because the URL before the query matches.
  const std::string list = R"([{"url":"http://h/a.bin?new=2","size":120,"fileId":3,"path":"n/a.bin"},
                              {"url":"http://h/c.bin","size":10,"fileId":4,"path":"c.bin"}])";
  ASSERT_EQ(task->MergeFiles(list, FilePath(root.string())), 0);
  // The state moves at once; the map is installed by the run loop.
  EXPECT_EQ(task->GetStateHolder().GetStatusCode(), TASK_STATUS_DOWNLOADING);
  ASSERT_TRUE(RunOnLoop([] {}));
  Task::FileMap& files = task->GetFiles();
  EXPECT_EQ(files.size(), 2u);
  EXPECT_EQ(files.count("http://h/gone.bin"), 0u);
  ASSERT_EQ(files.count("http://h/a.bin"), 1u);
  EXPECT_EQ(files.at("http://h/a.bin"), known);  // the same object, with its local name and bytes
  EXPECT_EQ(known->GetUrl(), "http://h/a.bin?new=2");
  // The local name must survive the merge, or the bytes already on disk would no longer belong to
  // the file. URL, path and id are taken from the new list.
  EXPECT_EQ(known->GetDownloadPath(), "a.bin_1_1");
  EXPECT_EQ(known->GetPath(), "n/a.bin");
  EXPECT_EQ(known->GetFileId(), 3);
  // 120 for the known file at its new size plus 10 for the new one. Neither its old 100 nor the 5
  // of the dropped file may still be counted.
  EXPECT_EQ(task->GetTotalSize(), 130u);
  EXPECT_EQ(task->GetFileCount(), 2u);
}

// MergeFiles has to read the whole list before it touches anything: a refusal must leave the state
// codes, the map and the known file itself unchanged.
TEST(TaskFilesTest, MergeRefusalsLeaveTheTaskAsItWas) {
  // Needs no flag for the exception path, unlike ParseCase: each refusal of a merge ends in the
  // same state, Paused.
  struct MergeCase {
    const char* name;
    bool need_decompress;
    const char* list;
    int expected;
  };
  // Two rows differ from ParseFiles. A path that is not text is refused even for an unzip task,
  // and a repeated URL with a negative size gives -104 instead of -102, so here the size is judged
  // before the repeat.
  const std::vector<MergeCase> cases = {
      {"non-text path is read for every element", true,
       R"([{"url":"http://h/a","size":1,"fileId":1,"path":5}])", -104},
      {"null url is a type error", true, R"([{"url":null,"size":1,"fileId":1}])", -104},
      {"repeated url and negative size", true,
       R"([{"url":"http://h/a","size":1,"fileId":1},{"url":"http://h/a","size":-1,"fileId":2}])", -104},
      {"repeated url", true,
       R"([{"url":"http://h/a?1","size":1,"fileId":1},{"url":"http://h/a?2","size":1,"fileId":2}])", -102},
      {"missing path when moving", false, R"([{"url":"http://h/a","size":1,"fileId":1}])", -111},
      {"escaping path when moving", false, R"([{"url":"http://h/a","size":1,"fileId":1,"path":"../a"}])",
       -104},
      {"empty array", true, "[]", -103},
      {"not JSON", true, "nope", -104},
      // The known file is not changed by an entry of a list that turns out not to be JSON.
      {"known file, then the text breaks off", true,
       R"([{"url":"http://h/a.bin?new=1","size":7,"fileId":5},{"url":)", -104},
  };
  for (const MergeCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto root = test::MakeTestFolder("merge-refused");
    std::shared_ptr<QZDL_File> known;
    // The known file is made anew for each row, so a change left by one row can't hide in the
    // next.
    auto task = RestoredWithFile(root, c.need_decompress, &known);
    EXPECT_EQ(task->MergeFiles(c.list, FilePath(root.string())), c.expected);
    EXPECT_EQ(task->GetStateHolder().GetStatusCode(), TASK_STATUS_PAUSED);
    EXPECT_EQ(task->GetTaskState(), TASK_EVENT_PAUSED);
    // Lets any install job run first; without it a map replaced too late would go unseen.
    ASSERT_TRUE(RunOnLoop([] {}));
    EXPECT_EQ(task->GetFileCount(), 1u);
    EXPECT_EQ(task->GetFiles().at("http://h/a.bin"), known);
    // The last row carries new=1 and size 7 for this very file before its text breaks off. The old
    // query and the size of 100 show that the entry was not applied.
    EXPECT_EQ(known->GetUrl(), "http://h/a.bin?old=1");
    EXPECT_EQ(known->GetSize(), 100);
  }
}

}  // namespace
}  // namespace QZDL
