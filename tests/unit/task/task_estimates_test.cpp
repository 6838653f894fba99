// Estimates on a live task: what a download or folder list would still fetch from a task that already
// knows some of its files, the remaining bytes, and the private copy the update estimates plan on.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "http/test_http_server.h"
#include "task/task.h"
#include "task_test_support.h"

namespace QZDL {
namespace {

namespace fs = std::filesystem;
using test::TaskRun;
using test::WaitUntil;

// A file of a restored task: its local file (or its patch file, type 1) holds on_disk bytes.
struct KnownFile {
  std::string url;
  int64_t size;
  int32_t file_id;
  // Decides which name the bytes are written under: FILE_TYPE_PATCH uses the patch file's name,
  // the other types use the local download name.
  int32_t type;
  std::string patch_url;
  int64_t on_disk;
};

// A task as the store reader restores it, with real partial files in its folder.
std::shared_ptr<Task> RestoredTask(const std::string& version_id, const std::vector<KnownFile>& files,
                                   bool patch_folder = false) {
  // The version id is part of the path. The same folder is given to each file below, so the sizes
  // the task finds on disk are the ones written here.
  const fs::path folder = test::MakeTestFolder("estimates") / version_id;
  fs::create_directories(folder);
  auto task = std::make_shared<Task>(version_id, int64_t{42}, FilePath("/tmp/qzdl-out"), false, true,
                                     FilePath("/tmp/qzdl-root"), patch_folder, false, nullptr);
  for (const KnownFile& known : files) {
    const std::string download_path = "local_" + std::to_string(known.file_id);
    const std::string patch_file = GetFileNameFromUrl(known.patch_url) + "_" + std::to_string(known.file_id);
    const fs::path on_disk = folder / (known.type == FILE_TYPE_PATCH ? patch_file : download_path);
    // Only the length matters for the estimates, so the file is filled with one repeated letter.
    test::WriteWholeFile(on_disk, std::string(static_cast<size_t>(known.on_disk), 'x'));
    auto file = std::make_shared<QZDL_File>(known.url, known.size, known.file_id, FilePath(folder.string()),
                                            download_path, "p" + std::to_string(known.file_id),
                                            known.patch_url, FilePath(), known.type, FILE_STATUS_DOWNLOADING);
    task->AddFile(known.url, file);
  }
  return task;
}

// One list and the answer expected for it. The list is raw text, not a JSON object, so that broken
// input can be passed too. A refused list gives a negative error code in place of a byte count.
struct EstimateCase {
  const char* what;
  const char* list;
  int64_t expected;
};

TEST(TaskEstimatesTest, FileEstimateCountsWhatKnownFilesStillLack) {
  // A whole file of 1,000 bytes with 400 on disk, and a patch file expecting 1,000 with 300 patch bytes.
  std::shared_ptr<Task> task =
      RestoredTask("v1_file", {{"http://h/known?t=1", 1000, 1, FILE_TYPE_WHOLE, "", 400},
                               {"http://h/patched", 1000, 2, FILE_TYPE_PATCH, "http://h/patched.diff", 300}});
  // A known file adds its stored size less its bytes on disk, whatever size the list gives; an
  // unknown one adds the listed size. So the first case is 1000 - 400 + 250 = 850 and the patch
  // case 1000 - 300 = 700. Addresses are compared without their query, which is why two entries
  // differing only there are refused with -102. Malformed entries give -104, and a refusal in the
  // last entry discards the 250 already added.
  const std::vector<EstimateCase> cases = {
      {"known with another query and a new entry of 250",
       R"([{"url":"http://h/known?t=9","size":0,"fileId":1},{"url":"http://h/new","size":250,"fileId":2}])",
       850},
      {"the entry's own size of a known file is not used",
       R"([{"url":"http://h/known","size":99999,"fileId":1}])", 600},
      {"a known patch counts its patch bytes on disk", R"([{"url":"http://h/patched","size":5,"fileId":2}])",
       700},
      {"an object is walked by its values",
       R"({"a":{"url":"http://h/known","size":1,"fileId":1},"b":{"url":"http://h/n","size":7,"fileId":2}})",
       607},
      {"empty array", "[]", 0},
      {"null", "null", 0},
      {"empty object", "{}", 0},
      {"not JSON", "[{", -104},
      {"urls differing only in the query",
       R"([{"url":"http://h/a?x=1","size":1,"fileId":1},{"url":"http://h/a?x=2","size":1,"fileId":2}])",
       -102},
      {"no fileId", R"([{"url":"http://h/a","size":1}])", -104},
      {"empty url", R"([{"url":"","size":1,"fileId":1}])", -104},
      {"negative file id", R"([{"url":"http://h/a","size":1,"fileId":-1}])", -104},
      {"negative size of a known file", R"([{"url":"http://h/known","size":-1,"fileId":1}])", -104},
      {"size as text", R"([{"url":"http://h/a","size":"1","fileId":1}])", -104},
      {"an element that is not an object", "[5]", -104},
      {"a refusal drops the sum so far",
       R"([{"url":"http://h/new","size":250,"fileId":2},{"url":"http://h/new?b","size":1,"fileId":3}])",
       -102},
  };
  // All cases run on the same task, so an estimate that changed it would also disturb the cases
  // after it.
  for (const EstimateCase& c : cases) EXPECT_EQ(task->GetEstimatedDownloadSize(c.list), c.expected) << c.what;
  // Nothing was counted into the task.
  EXPECT_EQ(task->GetTotalSize(), 2000u);
  // Still 1300, as before the estimates: 600 for the whole file and 700 for the patch.
  EXPECT_EQ(task->GetRemainingSize(), 2000 - 400 - 300);
}

TEST(TaskEstimatesTest, FolderEstimateHasItsOwnRules) {
  // A folder patch of 500 bytes with 200 on disk.
  std::shared_ptr<Task> task =
      RestoredTask("v1_folder", {{"http://h/f1.patch?sig=1", 500, 1, FILE_TYPE_FOLDER_PATCH, "", 200}}, true);
  const std::vector<EstimateCase> cases = {
      {"known with another query and a new folder",
       R"([{"patchUrl":"http://h/f1.patch?sig=2","path":"a","folderId":1,"patchSize":9},)"
       R"({"patchUrl":"http://h/f2.patch","path":"b","folderId":2,"patchSize":100}])",
       400},
      {"patch size 0 of an unknown folder adds 0",
       R"([{"patchUrl":"http://h/f2.patch","path":"b","folderId":2,"patchSize":0}])", 0},
      {"a negative patch size is no byte count",
       R"([{"patchUrl":"http://h/f1.patch","path":"a","folderId":1,"patchSize":1},)"
       R"({"patchUrl":"http://h/f2.patch","path":"b","folderId":2,"patchSize":-5}])",
       -115},
      {"an empty patch url is a key like any other",
       R"([{"patchUrl":"","path":"b","folderId":2,"patchSize":6}])", 6},
      {"folder id 0", R"([{"patchUrl":"http://h/f2.patch","path":"b","folderId":0,"patchSize":1}])", -115},
      {"empty path", R"([{"patchUrl":"http://h/f2.patch","path":"","folderId":2,"patchSize":1}])", -115},
      {"path twice",
       R"([{"patchUrl":"http://h/p1","path":"a","folderId":1,"patchSize":1},)"
       R"({"patchUrl":"http://h/p2","path":"a","folderId":2,"patchSize":1}])",
       -115},
      {"patch url twice without query",
       R"([{"patchUrl":"http://h/p?1","path":"a","folderId":1,"patchSize":1},)"
       R"({"patchUrl":"http://h/p?2","path":"b","folderId":2,"patchSize":1}])",
       -115},
      {"no patch url", R"([{"path":"a","folderId":1,"patchSize":1}])", -115},
      {"null path", R"([{"patchUrl":"http://h/p","path":null,"folderId":1,"patchSize":1}])", -115},
      {"no folder id", R"([{"patchUrl":"http://h/p","path":"a","patchSize":1}])", -115},
      {"not JSON", "{", -115},
      {"empty array", "[]", 0},
      {"null", "null", 0},
      {"empty object", "{}", 0},
  };
  for (const EstimateCase& c : cases)
    EXPECT_EQ(task->GetEstimatedDownloadFolderSize(c.list), c.expected) << c.what;
}

TEST(TaskEstimatesTest, RemainingSizeIsTotalLessDownloaded) {
  std::shared_ptr<Task> task = RestoredTask("v1_update", {{"http://h/a", 6000, 1, FILE_TYPE_WHOLE, "", 2000},
                                                          {"http://h/b", 4000, 2, FILE_TYPE_WHOLE, "", 500}});
  EXPECT_EQ(task->GetTotalSize(), 10000u);
  // The files have 2000 and 500 bytes on disk, so 10,000 - 2,500 = 7,500 remain.
  EXPECT_EQ(task->GetRemainingSize(), 7500);
}

TEST(TaskEstimatesTest, EstimateCopyHoldsCopiesOfTheFiles) {
  std::shared_ptr<Task> task =
      RestoredTask("v1_update", {{"http://h/a", 6000, 1, FILE_TYPE_WHOLE, "", 2000},
                                 {"http://h/b", 4000, 2, FILE_TYPE_PATCH, "http://h/b.diff", 500}});
  // The hash is set after construction, so the copy must carry over this later change too, not
  // just the constructor's values.
  task->GetFiles().at("http://h/a")->SetMd5("0123456789abcdef0123456789abcdef");
  std::shared_ptr<Task> copy = task->MakeEstimateCopy();
  EXPECT_EQ(copy->GetTaskId(), task->GetTaskId());
  EXPECT_EQ(copy->GetVersionId(), "v1_update");
  EXPECT_EQ(copy->GetTotalSize(), 10000u);
  EXPECT_EQ(copy->GetFileCount(), 2u);
  // The copy reports the same 7,500 bytes as the live task would: 10,000 in total less the 2,000
  // and 500 on disk.
  EXPECT_EQ(copy->GetRemainingSize(), 7500);
  // The copy is expected in the paused state, although nobody paused it.
  EXPECT_EQ(copy->GetTaskState(), TASK_EVENT_PAUSED);
  ASSERT_EQ(copy->GetFiles().size(), 2u);
  for (const auto& [key, live] : task->GetFiles()) {
    SCOPED_TRACE(key);
    const auto& copied = copy->GetFiles().at(key);
    // The pointers must differ while the values below agree. A copy that shared its file objects
    // would pass the value checks, yet let writes reach the live task.
    EXPECT_NE(copied.get(), live.get());
    EXPECT_EQ(copied->GetUrl(), live->GetUrl());
    EXPECT_EQ(copied->GetSize(), live->GetSize());
    EXPECT_EQ(copied->GetType(), live->GetType());
    EXPECT_EQ(copied->GetStatus(), live->GetStatus());
    EXPECT_EQ(copied->GetMd5(), live->GetMd5());
    EXPECT_EQ(copied->GetDownloadPath(), live->GetDownloadPath());
    EXPECT_EQ(copied->GetPatchUrl(), live->GetPatchUrl());
    EXPECT_EQ(copied->GetDownloadedSize(), live->GetDownloadedSize());
    EXPECT_EQ(copied->GetFilePath().ToUtf8(), live->GetFilePath().ToUtf8());
  }
  // Writing to a copied file leaves the live one as it was.
  copy->GetFiles().at("http://h/a")->SetStatus(FILE_STATUS_FINISHED);
  copy->GetFiles().at("http://h/a")->SetMd5("ffffffffffffffffffffffffffffffff");
  // The copy was just given another status and hash, so these reads show that neither write went
  // through to the live file.
  EXPECT_EQ(task->GetFiles().at("http://h/a")->GetStatus(), FILE_STATUS_DOWNLOADING);
  EXPECT_EQ(task->GetFiles().at("http://h/a")->GetMd5(), "0123456789abcdef0123456789abcdef");
}

// Host threads copy and estimate a task while it downloads (run under ThreadSanitizer): every answer is
// a snapshot between nothing and everything fetched, and the live task ends as if nobody had asked.
TEST(TaskEstimatesConcurrencyTest, CopiesAndEstimatesOfADownloadingTaskChangeNothing) {
  test::TestHttpServer server;
  constexpr int FILES = 6;
  constexpr int64_t SIZE = 300000;
  nlohmann::json list = nlohmann::json::array();
  std::vector<std::string> contents;
  for (int i = 0; i < FILES; ++i) {
    contents.push_back(test::MakeContent(static_cast<size_t>(SIZE), static_cast<uint32_t>(i + 11)));
    const std::string path = "/e" + std::to_string(i) + ".bin";
    // Each file takes about 0.2 seconds at 1,500,000 bytes a second, which gives the host threads
    // time to catch the task in the middle of its transfers.
    server.AddFile(path, contents.back(), {.bytes_per_second = 1500000});
    list.push_back(test::FileEntry(server.Url(path), SIZE, i));
  }
  TaskRun run("estimate-copy");
  // The text is made once, before the threads start, and is only read after that, so they can
  // share it without a lock.
  const std::string estimate_list = list.dump();

  // The hosts start before the list is installed, so their copies also race the swap of the file map.
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::atomic<int> rounds{0};
  std::vector<std::thread> hosts;
  // Can be called twice, since the joinable check skips threads that were already joined. That is
  // needed because the deleter of joiner calls it again when the test ends. A shared_ptr runs its
  // custom deleter even for a null pointer, and joiner is declared after the threads and flags, so
  // it is destroyed before them.
  auto stop_hosts = [&] {
    stop = true;
    for (std::thread& host : hosts) {
      if (host.joinable()) host.join();
    }
  };
  // Joined also when an assertion below ends the test early.
  std::shared_ptr<void> joiner(nullptr, [&](void*) { stop_hosts(); });
  // The threads capture the test's locals by reference, so they have to be joined before any of
  // those go away.
  for (int h = 0; h < 3; ++h) {
    hosts.emplace_back([&] {
      while (!stop.load()) {
        std::shared_ptr<Task> copy = run.task->MakeEstimateCopy();
        const int64_t remaining = copy->GetRemainingSize();
        const int64_t estimate = run.task->GetEstimatedDownloadSize(estimate_list);
        const int64_t live = run.task->GetRemainingSize();
        // Writes to the copy's files must never reach the live ones.
        for (const auto& entry : copy->GetFiles()) entry.second->SetStatus(FILE_STATUS_NEW);
        const size_t files = copy->GetFiles().size();
        // Each size must lie between 0 and 6 * 300,000 = 1,800,000. The file count of a copy must
        // be 0, from before the list was installed, or 6; any number between would mean that a
        // copy saw a half-filled map. Gtest checks are left to the main thread, and the hosts just
        // count bad rounds.
        if (remaining < 0 || remaining > FILES * SIZE || estimate < 0 || estimate > FILES * SIZE ||
            live < 0 || live > FILES * SIZE || (files != 0 && files != static_cast<size_t>(FILES))) {
          ++bad;
        }
        ++rounds;
      }
    });
  }
  ASSERT_EQ(run.Parse(list), 0);
  ASSERT_TRUE(WaitUntil([&] { return run.task->GetFileCount() == FILES; }));
  // Remembers the addresses of the live file objects before the download, so that the end of the
  // test can tell whether any was replaced.
  std::vector<const QZDL_File*> live_files;
  for (const auto& entry : run.task->GetFiles()) live_files.push_back(entry.second.get());
  ASSERT_EQ(run.task->StartDownload(), 0);
  // The result is kept and asserted only after the hosts have stopped, so a timeout does not cut
  // short their orderly end.
  const bool handed_over = WaitUntil([&] { return run.delegate.downloaded.load() == 1; });
  // Let the hosts also copy the finished task before they stop.
  WaitUntil([&] { return rounds.load() > 50; });
  stop_hosts();
  ASSERT_TRUE(handed_over);
  EXPECT_EQ(bad.load(), 0);
  EXPECT_GT(rounds.load(), 0);
  EXPECT_EQ(run.task->GetRemainingSize(), 0);
  // The list that was worth up to 1,800,000 bytes at the start now costs nothing, because each
  // file in it is known and complete.
  EXPECT_EQ(run.task->GetEstimatedDownloadSize(estimate_list), 0);
  // The same file objects, each complete, and every byte as served.
  std::vector<const QZDL_File*> after;
  for (const auto& entry : run.task->GetFiles()) after.push_back(entry.second.get());
  // Compares addresses in map order: the same objects must still be there, despite all the copies
  // made meanwhile.
  EXPECT_EQ(after, live_files);
  // The contents are looked up under the decompress path, so the test waits for that stage to
  // finish before it reads them.
  ASSERT_TRUE(WaitUntil([&] { return run.delegate.decompressed.load() == 1; }));
  for (int i = 0; i < FILES; ++i) {
    const auto& file = run.task->GetFiles().at(server.Url("/e" + std::to_string(i) + ".bin"));
    EXPECT_EQ(file->GetStatus(), FILE_STATUS_FINISHED) << i;
    EXPECT_EQ(test::ContentOf(*file, run.decompress_path()), contents[static_cast<size_t>(i)]) << i;
  }
}

}  // namespace
}  // namespace QZDL
