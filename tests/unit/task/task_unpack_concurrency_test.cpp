// Tasks competing for the single worker slot (also run under ThreadSanitizer): a task whose job is
// refused while another task's job runs still unpacks once that job has left the slot.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "decompress/decompress_controller.h"
#include "http/test_http_server.h"
#include "patch_tools.h"
#include "task/slot_wait_list.h"
#include "task/task.h"
#include "task_test_support.h"
#include "zip_writer.h"

namespace QZDL {
namespace {

using test::TaskRun;
using test::WaitUntil;

namespace fs = std::filesystem;

// Reads a named pipe until it has the expected number of bytes, its writer has closed its end after
// sending something (or after opening it once this reader was there), or the time is up. Opening it lets
// a writer that is blocked in its open go on.
std::string ReadPipe(const fs::path& pipe, size_t expected, std::chrono::seconds timeout) {
  std::string data;
  const int fd = ::open(pipe.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return data;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  char buffer[65536];
  while (data.size() < expected && std::chrono::steady_clock::now() < deadline) {
    pollfd entry{fd, POLLIN, 0};
    ::poll(&entry, 1, 50);
    const ssize_t n = ::read(fd, buffer, sizeof(buffer));
    if (n > 0) {
      data.append(buffer, static_cast<size_t>(n));
    } else if (n == 0 && (!data.empty() || (entry.revents & POLLHUP) != 0)) {
      break;  // the writer has closed its end
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));  // no writer yet
    }
  }
  ::close(fd);
  return data;
}

// Lets a job blocked on a named pipe go on when a test ends early, so the worker is free for the next
// test: a job blocked in its read end's open gets a writer that closes at once (end of data); a job
// blocked in its write end's open gets a reader that drains the pipe.
class PipeRelease {
 public:
  PipeRelease(fs::path pipe, bool job_reads) : pipe_(std::move(pipe)), job_reads_(job_reads) {}
  ~PipeRelease() {
    if (done_) return;
    if (job_reads_) {
      const int fd = ::open(pipe_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) ::close(fd);
    } else {
      ReadPipe(pipe_, std::numeric_limits<size_t>::max(), std::chrono::seconds(2));
    }
  }
  PipeRelease(const PipeRelease&) = delete;
  PipeRelease& operator=(const PipeRelease&) = delete;
  void Done() { done_ = true; }

 private:
  fs::path pipe_;
  bool job_reads_;
  bool done_ = false;
};

// Waits until the worker slot is free: a probe job (the digest of an empty file) is admitted.
bool WaitForFreeSlot(const fs::path& folder) {
  const fs::path empty = folder / "probe.bin";
  test::WriteWholeFile(empty, "");
  return WaitUntil([&] {
    bool admitted = false;
    auto stop = std::make_shared<std::atomic<bool>>(false);
    test::RunOnLoop([&] {
      admitted = SlotWaitList::Start(
          [&] {
            return DecompressController::MD5Check(FilePath(empty.string()),
                                                  "d41d8cd98f00b204e9800998ecf8427e", stop, [stop](bool) {});
          },
          [] {});
    });
    return admitted;
  });
}

// Holds the worker slot with an MD5 check that reads the named pipe until FeedPipe, asked for as tasks
// ask, so that its end is a release of the slot that wakes the refused; sets *checked when it reports.
bool HoldSlotWithPipe(const fs::path& pipe, const std::shared_ptr<std::atomic<bool>>& checked) {
  auto stop = std::make_shared<std::atomic<bool>>(false);
  bool admitted = false;
  const bool ran = test::RunOnLoop([&] {
    admitted = SlotWaitList::Start(
        [&] {
          return DecompressController::MD5Check(FilePath(pipe.string()), "00000000000000000000000000000000",
                                                stop, [checked, stop](bool) { *checked = true; });
        },
        [] {});
  });
  return ran && admitted;
}

// Ends the check of HoldSlotWithPipe: a few bytes into the pipe, then its end.
bool FeedPipe(const fs::path& pipe, PipeRelease& release) {
  const std::string zeros(10, '0');
  const int fd = ::open(pipe.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool written = ::write(fd, zeros.data(), zeros.size()) == static_cast<ssize_t>(zeros.size());
  ::close(fd);
  release.Done();
  return written;
}

class ProgressPoller {
 public:
  explicit ProgressPoller(Task* task)
      : thread_([this, task] {
          while (!stop_.load()) {
            task->GetDecompressProgress();
            task->GetTaskState();
            task->GetTaskInfo();
          }
        }) {}
  ~ProgressPoller() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(TaskUnpackConcurrencyTest, TaskRefusedTheSlotUnpacksOnceAnotherTasksJobLeavesIt) {
  // A reader that gives up leaves the extraction writing into a pipe without a reader: a failed write,
  // not the end of the test process.
  std::signal(SIGPIPE, SIG_IGN);
  test::TestHttpServer server;

  // Task B holds the slot: the first entry of its archive is written into a named pipe, so its job waits
  // in the open until the test reads the pipe.
  TaskRun holder("slot-holder", true);
  const std::string piped = test::RandomBytes(200000, 11);
  const std::string after = test::RandomBytes(30000, 12);
  const fs::path zip = holder.folder() / "held.zip";
  ASSERT_TRUE(test::WriteZip(zip, {{"pipe.bin", piped}, {"after.bin", after}}));
  const std::string zip_bytes = test::ReadWholeFile(zip);
  server.AddFile("/held.zip", zip_bytes);
  fs::create_directories(holder.decompress_path());
  const fs::path pipe = holder.decompress_path() / "pipe.bin";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  PipeRelease release(pipe, false);
  ASSERT_EQ(
      holder.Parse(nlohmann::json::array({nlohmann::json{{"url", server.Url("/held.zip")},
                                                         {"size", static_cast<int64_t>(zip_bytes.size())},
                                                         {"fileId", 1}}})),
      0);

  // Task A moves two plain files; its first job is refused while B's runs.
  TaskRun waiter("slot-waiter");
  const std::string first = test::MakeContent(50000, 1);
  const std::string second = test::MakeContent(60000, 2);
  server.AddFile("/first.bin", first);
  server.AddFile("/second.bin", second);
  ASSERT_EQ(waiter.Parse(
                nlohmann::json::array({test::FileEntry(server.Url("/first.bin"), 50000, 1, "first.bin"),
                                       test::FileEntry(server.Url("/second.bin"), 60000, 2, "second.bin")})),
            0);

  ProgressPoller poll_holder(holder.task.get());
  ProgressPoller poll_waiter(waiter.task.get());

  ASSERT_EQ(holder.task->StartDownload(), 0);
  ASSERT_TRUE(WaitUntil([&] { return holder.task->GetTaskState() == TASK_EVENT_DECOMPRESSING; }));
  ASSERT_TRUE(test::RunOnLoop([] {}));  // B's job has been admitted

  ASSERT_EQ(waiter.task->StartDownload(), 0);
  ASSERT_TRUE(WaitUntil([&] { return waiter.task->GetTaskState() == TASK_EVENT_DECOMPRESSING; }));
  ASSERT_TRUE(test::RunOnLoop([] {}));  // A has asked for the slot and been refused
  EXPECT_EQ(waiter.delegate.decompressed.load(), 0);
  EXPECT_FALSE(fs::exists(waiter.decompress_path() / "first.bin"));
  EXPECT_FALSE(fs::exists(waiter.decompress_path() / "second.bin"));

  const std::string read = ReadPipe(pipe, piped.size(), std::chrono::seconds(30));
  release.Done();
  EXPECT_EQ(read.size(), piped.size());
  EXPECT_TRUE(read == piped) << "the piped entry differs";

  ASSERT_TRUE(WaitUntil([&] { return holder.delegate.decompressed.load() == 1; }, std::chrono::seconds(30)))
      << "holder state " << holder.task->GetTaskState();
  ASSERT_TRUE(WaitUntil([&] { return waiter.delegate.decompressed.load() == 1; }, std::chrono::seconds(30)))
      << "waiter state " << waiter.task->GetTaskState();
  ASSERT_TRUE(test::RunOnLoop([] {}));
  EXPECT_EQ(holder.task->GetTaskState(), TASK_EVENT_DECOMPRESSED);
  EXPECT_EQ(waiter.task->GetTaskState(), TASK_EVENT_DECOMPRESSED);
  EXPECT_EQ(holder.delegate.error_pauses.load(), 0);
  EXPECT_EQ(waiter.delegate.error_pauses.load(), 0);
  EXPECT_TRUE(test::ReadWholeFile(holder.decompress_path() / "after.bin") == after)
      << "differs: " << (holder.decompress_path() / "after.bin");
  EXPECT_TRUE(test::ReadWholeFile(waiter.decompress_path() / "first.bin") == first)
      << "differs: " << (waiter.decompress_path() / "first.bin");
  EXPECT_TRUE(test::ReadWholeFile(waiter.decompress_path() / "second.bin") == second)
      << "differs: " << (waiter.decompress_path() / "second.bin");
}

// The patch stage takes the same wake-up: a single-file patch refused the slot (held by a job of no task)
// is applied once that job leaves it, although none of the task's own jobs is in flight.
TEST(TaskUnpackConcurrencyTest, PatchRefusedTheSlotIsAppliedOnceTheSlotFrees) {
  std::signal(SIGPIPE, SIG_IGN);
  const fs::path folder = test::MakeTestFolder("patch-slot");
  const std::string old_bytes = test::MakeContent(40000, 3);
  std::string new_bytes = old_bytes;
  new_bytes.replace(20000, 500, test::MakeContent(800, 4));
  test::WriteWholeFile(folder / "old", old_bytes);
  test::WriteWholeFile(folder / "new", new_bytes);
  ASSERT_TRUE(
      test::MakeToolPatch(test::PatchTool::kBsdiff, folder / "old", folder / "new", folder / "patch"));
  test::TestHttpServer server;
  server.AddFile("/p.diff", test::ReadWholeFile(folder / "patch"));
  server.AddFile("/f.bin", new_bytes);

  const fs::path pipe = folder / "held";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  PipeRelease release(pipe, true);
  ASSERT_TRUE(HoldSlotWithPipe(pipe, std::make_shared<std::atomic<bool>>(false)));

  fs::create_directories(folder / "root" / "v1_file");
  fs::create_directories(folder / "installed");
  test::WriteWholeFile(folder / "installed" / "f.bin", old_bytes);
  test::RecordingDelegate delegate;
  auto task = std::make_shared<Task>("v1_file", FilePath((folder / "out").string()), false, true,
                                     FilePath((folder / "installed").string()), false, false, &delegate);
  nlohmann::json entry =
      test::FileEntry(server.Url("/f.bin"), static_cast<int64_t>(new_bytes.size()), 1, "f.bin");
  entry["patchUrl"] = server.Url("/p.diff");
  entry["baseFile"] = "f.bin";
  ASSERT_EQ(task->ParseFiles(nlohmann::json::array({entry}).dump(), FilePath((folder / "root").string())), 0);
  ASSERT_EQ(task->StartDownload(), 0);
  // The download stage hands over to the patch stage, which asks for the slot in the same run-loop job
  // and is refused (status 4 is set also then).
  ASSERT_TRUE(WaitUntil([&] { return delegate.patch_stage.load() >= 1; }));
  int32_t status = 0;
  ASSERT_TRUE(test::RunOnLoop([&] { status = task->GetFiles().begin()->second->GetStatus(); }));
  EXPECT_EQ(status, FILE_STATUS_PATCHING);
  EXPECT_EQ(delegate.decompressed.load(), 0);
  EXPECT_EQ(task->GetTaskState(), TASK_EVENT_DOWNLOADING);

  ASSERT_TRUE(FeedPipe(pipe, release));
  ASSERT_TRUE(WaitUntil([&] { return delegate.decompressed.load() == 1; }, std::chrono::seconds(30)))
      << "state " << task->GetTaskState();
  ASSERT_TRUE(test::RunOnLoop([] {}));
  EXPECT_EQ(task->GetTaskState(), TASK_EVENT_DECOMPRESSED);
  EXPECT_TRUE(test::ReadWholeFile(folder / "out" / "f.bin") == new_bytes);
  EXPECT_TRUE(server.Requests("/f.bin").empty());
  task->StopAndWait();
}

// A wake-up asked for before a pause must not start the unpack stage of the restarted task while it
// downloads; the restarted task still ends Decompressed. The slot is held by a job of no task.
TEST(TaskUnpackConcurrencyTest, WakeUpFromBeforeAPauseStartsNothing) {
  std::signal(SIGPIPE, SIG_IGN);
  test::TestHttpServer server;
  // An MD5 check reading a named pipe holds the slot until the test writes to it.
  const fs::path folder = test::MakeTestFolder("stale-wake");
  const fs::path pipe = folder / "held";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  PipeRelease release(pipe, true);
  auto checked = std::make_shared<std::atomic<bool>>(false);
  ASSERT_TRUE(HoldSlotWithPipe(pipe, checked));

  TaskRun run("stale-wake");
  const std::string small = test::MakeContent(3000, 1);
  server.AddFile("/small.bin", small);
  ASSERT_EQ(
      run.Parse(nlohmann::json::array({test::FileEntry(server.Url("/small.bin"), 3000, 1, "small.bin")})), 0);
  ASSERT_EQ(run.task->StartDownload(), 0);
  ASSERT_TRUE(WaitUntil([&] { return run.task->GetTaskState() == TASK_EVENT_DECOMPRESSING; }));
  ASSERT_TRUE(test::RunOnLoop([] {}));  // refused: the wake-up is registered

  std::atomic<bool> paused{false};
  ASSERT_EQ(run.task->Pause([&] { paused = true; }), 0);
  ASSERT_TRUE(WaitUntil([&] { return paused.load(); }));

  // Restarted with a second file that stalls, so the task stays in its download stage.
  const std::string big = test::MakeContent(300000, 2);
  test::Fault stall;
  stall.stall_ms = 20000;
  stall.stall_after_bytes = 1000;
  server.AddFile("/big.bin", big, stall);
  ASSERT_EQ(run.task->Override(
                nlohmann::json::array({test::FileEntry(server.Url("/small.bin"), 3000, 1, "small.bin"),
                                       test::FileEntry(server.Url("/big.bin"), 300000, 2, "big.bin")})
                    .dump(),
                FilePath(run.decompress_path().string()), FilePath(run.download_root().string()), false,
                false, FilePath((run.folder() / "installed").string()), false),
            0);
  ASSERT_EQ(run.task->StartDownload(), 0);
  // The big file's transfer has begun, so the small one (already on disk) waits in the unpack set.
  ASSERT_TRUE(WaitUntil([&] { return !server.Requests("/big.bin").empty(); }));
  ASSERT_TRUE(test::RunOnLoop([] {}));

  // The slot frees: the old wake-up arrives while the task downloads.
  ASSERT_TRUE(FeedPipe(pipe, release));
  ASSERT_TRUE(WaitUntil([&] { return checked->load(); }));
  ASSERT_TRUE(test::RunOnLoop([] {}));
  ASSERT_TRUE(test::RunOnLoop([] {}));
  EXPECT_EQ(run.task->GetStateHolder().GetStatusCode(), TASK_STATUS_DOWNLOADING);
  EXPECT_FALSE(fs::exists(run.decompress_path() / "small.bin"));

  server.ReleaseStalls();
  ASSERT_TRUE(WaitUntil([&] { return run.delegate.decompressed.load() == 1; }, std::chrono::seconds(60)));
  ASSERT_TRUE(test::RunOnLoop([] {}));
  EXPECT_EQ(run.task->GetTaskState(), TASK_EVENT_DECOMPRESSED);
  EXPECT_TRUE(test::ReadWholeFile(run.decompress_path() / "small.bin") == small)
      << "differs: " << (run.decompress_path() / "small.bin");
  EXPECT_TRUE(test::ReadWholeFile(run.decompress_path() / "big.bin") == big)
      << "differs: " << (run.decompress_path() / "big.bin");
}

// A host pause while an extraction job runs stops it before its next write; the resumed task goes
// through its download stage (nothing is fetched again) and unpacks the archive again to the end.
TEST(TaskUnpackConcurrencyTest, PauseDuringUnpackThenResumeUnpacksAgain) {
  std::signal(SIGPIPE, SIG_IGN);
  test::TestHttpServer server;
  TaskRun run("pause-unpack", true);
  const std::string piped = test::RandomBytes(300000, 21);
  const std::string other = test::RandomBytes(40000, 22);
  const fs::path zip = run.folder() / "a.zip";
  ASSERT_TRUE(test::WriteZip(zip, {{"pipe.bin", piped}, {"other.bin", other}}));
  const std::string zip_bytes = test::ReadWholeFile(zip);
  server.AddFile("/a.zip", zip_bytes);
  fs::create_directories(run.decompress_path());
  const fs::path pipe = run.decompress_path() / "pipe.bin";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  PipeRelease release(pipe, false);
  ASSERT_EQ(
      run.Parse(nlohmann::json::array({nlohmann::json{
          {"url", server.Url("/a.zip")}, {"size", static_cast<int64_t>(zip_bytes.size())}, {"fileId", 3}}})),
      0);
  test::EventReader events;
  ProgressPoller poller(run.task.get());
  ASSERT_EQ(run.task->StartDownload(), 0);
  ASSERT_TRUE(WaitUntil([&] { return run.task->GetTaskState() == TASK_EVENT_DECOMPRESSING; }));
  ASSERT_TRUE(test::RunOnLoop([] {}));

  // The job is admitted and waits to open the pipe for its first entry when the host pauses.
  auto paused = std::make_shared<std::atomic<bool>>(false);
  ASSERT_EQ(run.task->Pause([paused] { *paused = true; }), 0);
  ASSERT_TRUE(WaitUntil([&] { return paused->load(); }));
  EXPECT_EQ(run.task->GetTaskState(), TASK_EVENT_PAUSED);
  EXPECT_EQ(run.task->GetDecompressProgress(), NOT_DECOMPRESSING_PROGRESS);

  // Given a reader, the job opens its end, sees the stop before writing a byte and ends without a report.
  const int fd = ::open(pipe.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::unique_ptr<const int, void (*)(const int*)> reader(&fd, [](const int* f) { ::close(*f); });
  release.Done();
  ASSERT_TRUE(WaitForFreeSlot(run.folder()));
  char byte = 0;
  EXPECT_EQ(::read(fd, &byte, 1), 0);  // nothing was written, and the writer has gone
  reader.reset();
  ASSERT_TRUE(test::RunOnLoop([] {}));
  EXPECT_EQ(run.task->GetTaskState(), TASK_EVENT_PAUSED);
  EXPECT_EQ(run.delegate.decompressed.load(), 0);
  EXPECT_EQ(run.delegate.error_pauses.load(), 0);
  std::error_code ec;
  ASSERT_TRUE(fs::remove(pipe, ec));
  const size_t requests = server.Requests("/a.zip").size();
  ASSERT_EQ(run.task->Resume(), 0);
  ASSERT_TRUE(WaitUntil([&] { return run.delegate.decompressed.load() == 1; }, std::chrono::seconds(30)))
      << "state " << run.task->GetTaskState();
  ASSERT_TRUE(test::RunOnLoop([] {}));
  EXPECT_EQ(run.task->GetTaskState(), TASK_EVENT_DECOMPRESSED);
  EXPECT_EQ(server.Requests("/a.zip").size(), requests);
  EXPECT_TRUE(test::ReadWholeFile(run.decompress_path() / "pipe.bin") == piped);
  EXPECT_TRUE(test::ReadWholeFile(run.decompress_path() / "other.bin") == other);
  ASSERT_TRUE(test::EventLibraryLoaded()) << "the event library stand-in is missing";
  const auto leave = events.Events("leave_decompress");
  ASSERT_EQ(leave.size(), 2u);
  EXPECT_EQ(leave[0].json["state"], TASK_EVENT_PAUSED);
  EXPECT_EQ(leave[1].json["state"], TASK_EVENT_DECOMPRESSED);
}

}  // namespace
}  // namespace QZDL
