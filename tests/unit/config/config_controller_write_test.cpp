// Writing the task store: the exact format, round trips through the reader, and failed writes that
// must leave the previous store whole.

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "store_fixture.h"

namespace QZDL::store_test {
namespace {

using TaskMap = std::map<int64_t, std::shared_ptr<Task>>;

// Each test here writes through the shared controller and compares the store with whole texts.
// SampleTasks() and SAMPLE_TEXT describe the same two tasks, so a change to one needs the same
// change in the other.
class StoreWriteTest : public StoreTest {
 protected:
  // Two tasks, given out of id order, one with a file and texts beyond ASCII. Keys in byte order put
  // "patch_url" before "path".
  TaskMap SampleTasks() {
    const std::string version = "版本_file";
    fs::create_directories(root_ / version);
    fs::create_directories(root_ / "v2");
    auto first = std::make_shared<Task>(version, 10, FilePath("/dest/目录"), true, false, FilePath("/base"),
                                        false, false, nullptr);
    // A time too large for 32 bits: a writer that narrowed it would no longer produce the "update"
    // value in SAMPLE_TEXT.
    first->SetUpdateTime(1700000000000);
    auto file = std::make_shared<QZDL_File>("http://h/a.zip?t=1", 5, 3, Root() / FilePath(version),
                                            "a.zip_1_3", "子/a.zip", "", FilePath(""), 0, 2);
    // The task is built without files, so "file_count":1 and "total_size":5 in SAMPLE_TEXT both
    // come from this one file of size 5.
    first->AddFile(file->GetUrl(), file);
    auto second = MakeTask("v2", 2);
    // The map sorts its keys as numbers, so task 2 is written before task 10. Sorting the ids as
    // text would put "10" first.
    return TaskMap{{10, first}, {2, second}};
  }

  // The adjacent literals join into one line with no space or line break between them. Tests
  // compare this with the whole file, so even a newline added at the end of the store would fail
  // them.
  static constexpr const char* SAMPLE_TEXT =
      R"([{"decompress_path":"/dest","file_count":0,"file_list":[],"need_decompress":true,"patch_folder":false,)"
      R"("root_path":"/base","task_id":2,"total_size":0,"update":0,"update_patch":false,"use_patch":false,)"
      R"("version_id":"v2"},{"decompress_path":"/dest/目录","file_count":1,"file_list":[{"base_file":"",)"
      R"("download_path":"a.zip_1_3","file_id":3,"md5":"","patch_url":"","path":"子/a.zip","size":5,"status":2,)"
      R"("type":0,"url":"http://h/a.zip?t=1"}],"need_decompress":true,"patch_folder":false,"root_path":"/base",)"
      R"("task_id":10,"total_size":5,"update":1700000000000,"update_patch":false,"use_patch":false,)"
      R"("version_id":"版本_file"}])";
};

TEST_F(StoreWriteTest, WritesCompactSortedTextInTaskIdOrderWithPlainUtf8) {
  Store().WriteConfig(SampleTasks(), Root());
  const std::string text = ReadFileText(StoreFile());
  EXPECT_EQ(text, SAMPLE_TEXT);
  // This looks for a backslash followed by the letter u, the start of a JSON escape. The equality
  // above already rules it out, but a failure here names the cause: text beyond ASCII was escaped
  // instead of written as it is.
  EXPECT_EQ(text.find("\\u"), std::string::npos);
  EXPECT_FALSE(fs::exists(TempFile()));
}

// Writes three tasks, reads them into an empty registry, compares the getters one by one, then
// writes the restored tasks and compares the two stores. A field lost by both writer and reader
// would leave the two texts equal, so the getters are needed as well.
TEST_F(StoreWriteTest, WrittenStoreReadsBackToTheSameTasksAndTheSameText) {
  TaskMap tasks = SampleTasks();
  // The four flags are the opposite of those in the sample tasks, so a reader that put a constant
  // in place of a stored flag would be wrong for at least one task.
  auto many =
      std::make_shared<Task>("many", 30, FilePath("/d"), false, true, FilePath("/r"), true, true, nullptr);
  const FilePath folder = Root() / FilePath("many");
  fs::create_directories(root_ / "many");
  for (int32_t id = 1; id <= 5; ++id) {
    // The values vary with the id so that swapped or defaulted fields show: sizes 100 to 500 add
    // up to a total of 1500, the types are 1, 2, 3, 0, 1, and only file 5 has a status other than
    // 0.
    auto file =
        std::make_shared<QZDL_File>("http://h/f" + std::to_string(id) + "?q", 100 * id, id, folder,
                                    "f" + std::to_string(id), "out/" + std::to_string(id), "http://h/p",
                                    FilePath("/r/base" + std::to_string(id)), id % 4, id == 5 ? 100 : 0);
    file->SetMd5("md5-" + std::to_string(id));
    many->AddFile(file->GetUrl(), file);
  }
  many->SetUpdateTime(42);
  tasks.emplace(30, many);
  Store().WriteConfig(tasks, Root());
  const std::string first_text = ReadFileText(StoreFile());

  TaskRegistry registry;
  Store().Initialize(Root(), registry);
  ASSERT_EQ(registry.task_map_.size(), 3u);
  for (const auto& [id, original] : tasks) {
    SCOPED_TRACE(id);
    // Checked with ASSERT because the at() below throws for an id that was not restored.
    ASSERT_EQ(registry.task_map_.count(id), 1u);
    const std::shared_ptr<Task>& restored = registry.task_map_.at(id);
    EXPECT_EQ(registry.version_map_.at(original->GetVersionId()), id);
    EXPECT_EQ(restored->GetDecompressPath(), original->GetDecompressPath());
    EXPECT_EQ(restored->GetRootPath().ToUtf8(), original->GetRootPath().ToUtf8());
    EXPECT_EQ(restored->NeedDecompress(), original->NeedDecompress());
    EXPECT_EQ(restored->UsePatch(), original->UsePatch());
    EXPECT_EQ(restored->IsPatchFolder(), original->IsPatchFolder());
    EXPECT_EQ(restored->IsUpdatePatch(), original->IsUpdatePatch());
    EXPECT_EQ(restored->GetUpdateTime(), original->GetUpdateTime());
    EXPECT_EQ(restored->GetFileCount(), original->GetFileCount());
    EXPECT_EQ(restored->GetTotalSize(), original->GetTotalSize());
    ASSERT_EQ(restored->GetFiles().size(), original->GetFiles().size());
    for (const auto& [key, file] : original->GetFiles()) {
      SCOPED_TRACE(key);
      ASSERT_EQ(restored->GetFiles().count(key), 1u);
      const std::shared_ptr<QZDL_File>& back = restored->GetFiles().at(key);
      EXPECT_EQ(back->GetUrl(), file->GetUrl());
      EXPECT_EQ(back->GetSize(), file->GetSize());
      EXPECT_EQ(back->GetFileId(), file->GetFileId());
      EXPECT_EQ(back->GetDownloadPath(), file->GetDownloadPath());
      EXPECT_EQ(back->GetPath(), file->GetPath());
      EXPECT_EQ(back->GetPatchUrl(), file->GetPatchUrl());
      EXPECT_EQ(back->GetBaseFile().ToUtf8(), file->GetBaseFile().ToUtf8());
      EXPECT_EQ(back->GetType(), file->GetType());
      EXPECT_EQ(back->GetStatus(), file->GetStatus());
      EXPECT_EQ(back->GetMd5(), file->GetMd5());
    }
  }
  // Written again from the restored tasks, the store says the same; file lists follow the file map's
  // iteration order, so they are compared sorted.
  Store().WriteConfig(registry.task_map_, Root());
  // Takes the text apart and sorts each task's files by URL. URLs are the keys of the file map, so
  // no two files of a task tie. The tasks need no sorting, since a TaskMap already fixes their
  // order.
  auto normalised = [](const std::string& text) {
    json value = json::parse(text);
    for (json& task : value) {
      std::sort(task["file_list"].begin(), task["file_list"].end(),
                [](const json& a, const json& b) { return a["url"] < b["url"]; });
    }
    return value;
  };
  // This compares parsed values, so spacing and key order do not count here; the tests that
  // compare text cover those.
  EXPECT_EQ(normalised(ReadFileText(StoreFile())), normalised(first_text));
}

// The store as the JSON library's document of it would be dumped: the form every earlier store has.
std::string LibraryDump(const TaskMap& tasks) {
  // Starting from an explicit array makes an empty map dump as "[]"; a default json value would
  // dump as "null".
  json store = json::array();
  for (const auto& [id, task] : tasks) {
    json files = json::array();
    for (const auto& [key, file] : task->GetFiles()) {
      // Each inner pair begins with a string, so the library builds an object from the list, and
      // its default object type keeps the keys sorted. Files are taken in the iteration order of
      // GetFiles(), so the dump equals the written text only if the writer walks the map in that
      // same order.
      files.push_back({{"base_file", file->GetBaseFile().ToUtf8()},
                       {"download_path", file->GetDownloadPath()},
                       {"file_id", file->GetFileId()},
                       {"md5", file->GetMd5()},
                       {"path", file->GetPath()},
                       {"patch_url", file->GetPatchUrl()},
                       {"size", file->GetSize()},
                       {"status", file->GetStatus()},
                       {"type", file->GetType()},
                       {"url", file->GetUrl()}});
    }
    store.push_back({{"decompress_path", task->GetDecompressPath()},
                     {"file_count", task->GetFileCount()},
                     {"file_list", std::move(files)},
                     {"need_decompress", task->NeedDecompress()},
                     {"patch_folder", task->IsPatchFolder()},
                     {"root_path", task->GetRootPath().ToUtf8()},
                     {"task_id", task->GetTaskId()},
                     {"total_size", task->GetTotalSize()},
                     {"update", task->GetUpdateTime()},
                     {"update_patch", task->IsUpdatePatch()},
                     {"use_patch", task->UsePatch()},
                     {"version_id", task->GetVersionId()}});
  }
  // The arguments ask for no indentation, no escaping of characters beyond ASCII, and an exception
  // for text that is not valid UTF-8 instead of a silent replacement.
  return store.dump(-1, ' ', false, json::error_handler_t::strict);
}

TEST_F(StoreWriteTest, TextIsByteForByteTheLibrarysDumpForEveryKindOfCharacter) {
  // Texts with every escape the library writes, the bytes it leaves as they are, and UTF-8 of every
  // length; numbers at their limits.
  const std::vector<std::string> texts = {
      "",
      "plain",
      "quote\" backslash\\ slash/",
      std::string("controls \b\t\n\f\r \x01\x1f\x7f end"),
      std::string("nul \0 inside", 12),
      "two \xC3\xA9 three \xE2\x82\xAC four \xF0\x9F\x98\x80 max \xF4\x8F\xBF\xBF",
      "\xEF\xBF\xBD\xED\x9F\xBF\xEE\x80\x80",
  };
  // The text with a NUL was given its length, 12, because a string made from the literal alone
  // would end after its first four characters.
  TaskMap tasks;
  int64_t id = 1;
  for (const std::string& text : texts) {
    fs::create_directories(root_ / ("v" + std::to_string(id)));
    // Ids run from 1 to 7, so each of the four remainders yields both true and false: the one for
    // 5 is true only for task 5, the one for 7 only for task 7.
    auto task = std::make_shared<Task>("v" + std::to_string(id), id, FilePath("/dest"), id % 2 == 0,
                                       id % 3 == 0, FilePath("/base"), id % 5 == 0, id % 7 == 0, nullptr);
    task->SetUpdateTime(id == 1 ? INT64_MIN : INT64_MAX);
    // The text goes into the URL, path, patch URL and, below, the MD5, so each of these fields
    // meets each kind of character. Each task has a single file, so a size of INT64_MAX is also
    // the task's total; another file with a size above 0 would push the sum past the limit.
    auto file = std::make_shared<QZDL_File>(
        "http://h/" + text, id == 1 ? INT64_MAX : 0, id == 1 ? INT32_MIN : INT32_MAX, Root() / FilePath("v1"),
        "dl", "p/" + text, text, FilePath(""), static_cast<int32_t>(id % 4), static_cast<int32_t>(id * 11));
    file->SetMd5(text);
    task->AddFile(file->GetUrl(), file);
    tasks.emplace(id, task);
    ++id;
  }
  std::string streamed;
  // The sink receives the text piece by piece and copies each one during the call; returning true
  // asks for the next.
  ASSERT_TRUE(ConfigController::WriteStoreText(tasks, [&streamed](std::string_view piece) {
    streamed.append(piece);
    return true;
  }));
  EXPECT_EQ(streamed, LibraryDump(tasks));
  Store().WriteConfig(tasks, Root());
  // The same tasks through WriteConfig must give the streamed bytes, so the path to the file
  // neither adds nor changes anything.
  EXPECT_EQ(ReadFileText(StoreFile()), streamed);
}

TEST_F(StoreWriteTest, ManyFilesGoOutInPiecesThatMakeTheLibrarysDump) {
  fs::create_directories(root_ / "many");
  auto task = MakeTask("many", 7);
  for (int32_t n = 0; n < 3000; ++n) {
    auto file = std::make_shared<QZDL_File>("http://h/dir/file_" + std::to_string(n) + ".bin?token=abc", n, n,
                                            Root() / FilePath("many"), "file_" + std::to_string(n) + "_1_2",
                                            "dir/file_" + std::to_string(n), "", FilePath(""), 0, n % 3);
    // The number in the URL keeps the map keys distinct; equal URLs would not make 3000 separate
    // entries.
    task->AddFile(file->GetUrl(), file);
  }
  TaskMap tasks{{7, task}};
  std::string streamed;
  size_t pieces = 0;
  size_t largest = 0;
  ASSERT_TRUE(ConfigController::WriteStoreText(tasks, [&](std::string_view piece) {
    streamed.append(piece);
    ++pieces;
    largest = std::max(largest, piece.size());
    return true;
  }));
  // Joined pieces must equal the dump, which shows that nothing is lost or doubled where one piece
  // ends and the next begins.
  EXPECT_EQ(streamed, LibraryDump(tasks));
  // The text of 3000 files is several times the piece size; no piece holds much more than one.
  EXPECT_GT(streamed.size(), 3 * 65536u);
  // Follows from the bounds around it: more than 196608 bytes in pieces below 69632 cannot fit in
  // two, since two hold less than 139264.
  EXPECT_GE(pieces, 3u);
  // The extra 4096 bytes let a piece pass 65536 by a little before it is handed on, while a writer
  // that collected the whole text first would fail.
  EXPECT_LT(largest, 65536u + 4096u);

  // A sink that refuses a piece ends the text there.
  size_t offered = 0;
  // The refusal must come back as false, and the sink must not be called again, not even for the
  // closing part of the text.
  EXPECT_FALSE(ConfigController::WriteStoreText(tasks, [&offered](std::string_view) {
    ++offered;
    return false;
  }));
  EXPECT_EQ(offered, 1u);
}

TEST_F(StoreWriteTest, EmptyTaskMapWritesAnEmptyArray) {
  // With a filled store in place first, "[]" can only come from the write; a write that skipped an
  // empty map would leave the sample text.
  WriteFileText(StoreFile(), SAMPLE_TEXT);
  Store().WriteConfig(TaskMap{}, Root());
  EXPECT_EQ(ReadFileText(StoreFile()), "[]");
}

TEST_F(StoreWriteTest, TextThatIsNotUtf8FailsTheWriteAndKeepsThePreviousStore) {
  struct Case {
    const char* name;
    std::string version_id;
    std::string url;
  };
  const std::vector<Case> cases = {
      {"version id", std::string("bad\xff\xfe"), "http://h/a"},
      {"url", "v9", std::string("http://h/\xc3(")},
  };
  // Neither text is valid UTF-8: 0xFF and 0xFE do not occur in it, and 0xC3 must be followed by a
  // continuation byte, which "(" is not. Each round first writes a good store, so the text to be
  // kept is known.
  for (const Case& item : cases) {
    SCOPED_TRACE(item.name);
    Store().WriteConfig(SampleTasks(), Root());
    // The log grows over both rounds. Without this mark the second round would find the message of
    // the first and pass without one of its own.
    const size_t before = NewLog().size();
    auto task = MakeTask(item.version_id, 99);
    auto file = MakeFile(Root() / FilePath("v9"), item.url, 1, 1);
    task->AddFile(file->GetUrl(), file);
    TaskMap tasks = SampleTasks();
    // Id 99 sorts after 2 and 10, so the bad text is met only after two valid tasks. A writer that
    // worked directly on the store would already have changed it.
    tasks.emplace(99, task);
    Store().WriteConfig(tasks, Root());
    EXPECT_EQ(ReadFileText(StoreFile()), SAMPLE_TEXT);
    EXPECT_FALSE(fs::exists(TempFile()));
    const std::string log = NewLog().substr(before);
    const size_t line = log.find("Write config failed json error: ");
    ASSERT_NE(line, std::string::npos);
    // The search starts at the message found above, so the ending belongs to that line or a later
    // one, not to an earlier one.
    EXPECT_NE(log.find("!\r\n", line), std::string::npos);
  }
}

TEST_F(StoreWriteTest, LeftoverTemporaryFileIsOverwrittenAndRemoved) {
  // 4096 bytes is longer than the sample text, so a write that reused the file without cutting it
  // short would leave "#" characters after the JSON.
  WriteFileText(TempFile(), std::string(4096, '#'));
  Store().WriteConfig(SampleTasks(), Root());
  EXPECT_EQ(ReadFileText(StoreFile()), SAMPLE_TEXT);
  EXPECT_FALSE(fs::exists(TempFile()));
}

TEST_F(StoreWriteTest, LeftoverTemporaryLinkIsReplacedWithoutTouchingItsTarget) {
  WriteFileText(base_ / "target", "untouched");
  // Opening the temporary path through this link would write into the target, and renaming the
  // link itself would turn the store into a link. The checks below cover both.
  fs::create_symlink(base_ / "target", TempFile());
  Store().WriteConfig(SampleTasks(), Root());
  EXPECT_EQ(ReadFileText(StoreFile()), SAMPLE_TEXT);
  EXPECT_FALSE(fs::is_symlink(StoreFile()));
  EXPECT_EQ(ReadFileText(base_ / "target"), "untouched");
}

TEST_F(StoreWriteTest, WriteThatCannotCreateItsTemporaryFileKeepsThePreviousStore) {
  Store().WriteConfig(SampleTasks(), Root());
  // A folder that is not empty stands at the temporary path, so it can neither be opened for
  // writing nor removed as an empty folder.
  fs::create_directories(TempFile() / "blocker");
  // An empty map would write "[]", so finding SAMPLE_TEXT afterwards proves that the store was not
  // replaced.
  Store().WriteConfig(TaskMap{}, Root());
  EXPECT_EQ(ReadFileText(StoreFile()), SAMPLE_TEXT);
  EXPECT_NE(NewLog().find("Write config failed IO error!"), std::string::npos);
}

TEST_F(StoreWriteTest, WriteIntoAMissingRootFailsWithoutCreatingIt) {
  // The parent folder exists and can be written to, so creating the missing root would succeed if
  // the writer tried.
  const FilePath missing((base_ / "missing").string());
  Store().WriteConfig(SampleTasks(), missing);
  EXPECT_FALSE(fs::exists(base_ / "missing"));
  EXPECT_NE(NewLog().find("Write config failed IO error!"), std::string::npos);
}

// Many files with long URLs: far more text than one write call or one page of a full volume.
TaskMap LargeTasks(const FilePath& root, const std::string& version = "big", int64_t task_id = 50) {
  auto task = MakeTask(version, task_id);
  const FilePath folder = root / FilePath(version);
  // The URLs alone come to over 84000 bytes: 400 times at least 210 characters. The number at the
  // end keeps each URL, and so each map key, distinct. The version's folder is not created here; a
  // test that reads the store back makes it itself.
  for (int32_t id = 1; id <= 400; ++id) {
    auto file = MakeFile(folder, "http://h/" + std::string(200, 'u') + std::to_string(id), id, id);
    task->AddFile(file->GetUrl(), file);
  }
  return TaskMap{{task_id, task}};
}

// A writer killed at any moment leaves one of the stores it wrote, complete: never an empty or partial one.
TEST_F(StoreWriteTest, WriterKilledAtAnyMomentLeavesACompleteStore) {
  // Two stores with different ids and versions, so the text found after a kill can be matched to
  // one whole write and a mixture of both would match neither.
  const TaskMap first = LargeTasks(Root(), "one", 1);
  const TaskMap second = LargeTasks(Root(), "two", 2);
  Store().WriteConfig(first, Root());
  const std::string first_text = ReadFileText(StoreFile());
  Store().WriteConfig(second, Root());
  const std::string second_text = ReadFileText(StoreFile());
  ASSERT_NE(first_text, second_text);

  std::mt19937 random(12345);
  constexpr int RUNS = 20;
  for (int run = 0; run < RUNS; ++run) {
    SCOPED_TRACE(run);
    // The child gets a copy of unwritten stdout text; flushing first keeps that text from being
    // printed twice.
    std::fflush(stdout);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child must not leave this branch. _exit ends it without TearDown, which would delete the
    // folder the parent still uses, and the death signal ends it should the parent die first.
    if (child == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      // Bounded: the parent kills it long before the loop ends.
      for (int i = 0; i < 100000; ++i) Store().WriteConfig(i % 2 == 0 ? first : second, Root());
      ::_exit(0);
    }
    // Delays run from 0 to 30 milliseconds. The fixed seed repeats the same delays, though the
    // point of the write that a kill hits still depends on scheduling. A child killed before its
    // first write leaves the store of the round before, which is also one of the two.
    std::this_thread::sleep_for(
        std::chrono::microseconds(std::uniform_int_distribution<int>(0, 30000)(random)));
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    // kill() only sends the signal. Waiting for the child makes sure that it has ended and can no
    // longer change the store while it is read.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    const std::string text = ReadFileText(StoreFile());
    EXPECT_TRUE(text == first_text || text == second_text) << "store of " << text.size() << " bytes";
  }
  // A temporary file left by a kill is a plain file: the next start keeps it and reads the store.
  fs::create_directories(root_ / "one");
  fs::create_directories(root_ / "two");
  TaskRegistry registry;
  Store().Initialize(Root(), registry);
  // Either store may have survived the last kill. Each holds one task, and the folders of both
  // versions exist, so the count is 1 in both cases.
  EXPECT_EQ(registry.task_map_.size(), 1u);
  Store().WriteConfig(first, Root());
  EXPECT_EQ(ReadFileText(StoreFile()), first_text);
  EXPECT_FALSE(fs::exists(TempFile()));
}

// A full disk: the test runs itself again inside a private mount namespace on a small tmpfs.
constexpr const char* TMPFS_ENV = "QZDL_STORE_TMPFS_DIR";
// Tells a refused mount apart from a failed test: GoogleTest itself exits with 0 or 1.
constexpr int SKIP_EXIT = 77;

// A suite of its own lets the inner run select just this test; the name is repeated in the
// --gtest_filter argument below.
class StoreFullDiskTest : public StoreTest {};

// Works on the given mount instead of the fixture's root_. A failed ASSERT returns only from this
// function, so the caller still goes on to its log check.
void RunOnFullVolume(const fs::path& mount) {
  const fs::path root = mount / "root";
  fs::create_directories(root / "small");
  fs::create_directories(root / "big");
  const FilePath root_path(root.string());
  ConfigController& store = *ConfigController::GetInstance();
  store.WriteConfig(TaskMap{{1, MakeTask("small", 1)}}, root_path);
  const std::string previous = ReadFileText(root / DOWNLOAD_CONFIG_NAME);
  ASSERT_FALSE(previous.empty());

  // Fill the volume to the last byte.
  const fs::path filler = mount / "filler";
  {
    // The block closes the handle before the filler is removed later; tmpfs gives the space of a
    // removed file back only once no handle is open on it.
    platform::FileHandle handle =
        platform::FileHandle::Open(filler, platform::FileHandle::Mode::kCreateAlways);
    ASSERT_TRUE(handle.IsOpen());
    const std::string chunk(4096, 'f');
    bool full = false;
    // On 256 KiB at most 64 chunks fit. The bound only stops the loop if the volume turns out to
    // have no such limit.
    for (int i = 0; i < 100000 && !full; ++i) full = !handle.WriteAll(chunk.data(), chunk.size());
    ASSERT_TRUE(full);
    // Makes sure that writing stopped for lack of space and not because of some other error, which
    // would leave room for the store.
    ASSERT_TRUE(platform::IsDiskFullError(handle.error())) << handle.error();
    // Whatever a page-sized chunk left over, byte by byte.
    for (int i = 0; i < 4096 && handle.WriteAll("f", 1); ++i) {
    }
  }

  store.WriteConfig(LargeTasks(root_path), root_path);
  EXPECT_EQ(ReadFileText(root / DOWNLOAD_CONFIG_NAME), previous);
  EXPECT_FALSE(fs::exists(root / (std::string(DOWNLOAD_CONFIG_NAME) + DOWNLOAD_CONFIG_TEMP_SUFFIX)));
  TaskRegistry after_failure;
  store.Initialize(root_path, after_failure);
  ASSERT_EQ(after_failure.task_map_.size(), 1u);
  EXPECT_EQ(after_failure.version_map_.count("small"), 1u);

  // With room again, the same write goes through.
  fs::remove(filler);
  // Succeeds when the folder is still there, so the next read has it whatever the Initialize above
  // did with a folder that its store does not list.
  fs::create_directories(root / "big");
  store.WriteConfig(LargeTasks(root_path), root_path);
  TaskRegistry after_room;
  store.Initialize(root_path, after_room);
  ASSERT_EQ(after_room.task_map_.size(), 1u);
  EXPECT_EQ(after_room.task_map_.at(50)->GetFileCount(), 400u);
}

// Plays two parts. Started normally it mounts the small volume and runs this same program on it;
// started with the variable set it is that inner run and does the real checks.
TEST_F(StoreFullDiskTest, FailedWriteOnAFullVolumeLeavesThePreviousStoreWhole) {
  if (const char* mount = std::getenv(TMPFS_ENV)) {
    RunOnFullVolume(mount);
    // The log file is named after the process id, so the inner run looks into its own log.
    EXPECT_NE(NewLog().find("Write config failed IO error!"), std::string::npos);
    return;
  }
  // A trial run of the command alone, so that a missing permission skips the test instead of
  // looking like a failure of the inner run.
  if (std::system("unshare -m --propagation private true >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "private mount namespaces are not permitted here (unshare -m failed)";
  }
  const fs::path mount = base_ / "mnt";
  fs::create_directories(mount);
  // Resolved here because inside the command /proc/self/exe would name the shell.
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  // In the inner script $0 is the mount folder and $1 this program. exec puts the test in place of
  // the shell, so its exit code becomes that of the command. The mount exists only in the private
  // namespace and goes away with its last process, so nothing has to be unmounted.
  const std::string command =
      "unshare -m --propagation private sh -c 'mount -t tmpfs -o size=256k tmpfs \"$0\" "
      ">/dev/null 2>&1 || exit " +
      std::to_string(SKIP_EXIT) + "; " + TMPFS_ENV + "=\"$0\" exec \"$1\" " +
      "--gtest_filter=StoreFullDiskTest.*' '" + mount.string() + "' '" + self + "'";
  // The inner run prints to the same stdout; flushing keeps the earlier output ahead of it.
  std::fflush(stdout);
  const int status = std::system(command.c_str());
  ASSERT_TRUE(WIFEXITED(status)) << status;
  if (WEXITSTATUS(status) == SKIP_EXIT) GTEST_SKIP() << "mounting a tmpfs is not permitted here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the run on the full volume failed; see its output above";
}

}  // namespace
}  // namespace QZDL::store_test
