// Admission of jobs to the one worker, and the stop flag of the zip job: thread-heavy, so these suites
// also run under ThreadSanitizer.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "decompress_test_support.h"
#include "zip_writer.h"

namespace QZDL::test {
namespace {

using spdlog::level::err;
using spdlog::level::info;

// OnlyMove, PatchFile and MD5Check log this text at info level when refused; Extract and
// PatchFolder log the next one as an error.
constexpr const char* REFUSED_WAITING = "decompressing_count_ >= DEFAULT_POOL_SIZE, waiting next loop";
constexpr const char* REFUSED_ERROR = "Error!!! : decompressing_count_ >= DEFAULT_POOL_SIZE";

// A gate the worker waits at, opened by the test; every wait is bounded.
class Gate {
 public:
  // The gate stays open once opened, so it does not matter whether Open() or WaitOpen() comes
  // first.
  void Open() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      open_ = true;
    }
    changed_.notify_all();
  }
  bool WaitOpen() {
    std::unique_lock<std::mutex> lock(mutex_);
    // The condition is checked before waiting and after each wake-up, so an early Open() is not
    // missed and a false wake-up does not pass. Returns false when the time limit ends first.
    return changed_.wait_for(lock, WAIT_LIMIT, [&] { return open_; });
  }

 private:
  std::mutex mutex_;  // guards open_
  std::condition_variable changed_;
  bool open_ = false;
};

// The worker and the log capture are shared by the process, so each test has to start with a free
// worker and leave it free for the next.
class DecompressAdmissionConcurrencyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(WaitUntilWorkerFree());
    // Cleared only after the wait, so lines from a job still ending do not land in this test's
    // log.
    LogCapture::Instance().Clear();
  }
  // Runs before the fixture's members are destroyed, so the job has left the worker by the time
  // dir_ and stop_ go.
  void TearDown() override { EXPECT_TRUE(WaitUntilWorkerFree()); }

  // Starts an extraction whose first progress report holds the worker until the gate opens.
  void StartHeldExtraction(Gate& running, Gate& release, Completion& done) {
    const fs::path zip = dir_ / "held.zip";
    ASSERT_TRUE(WriteZip(zip, {{"big.bin", RandomBytes(64 * 1024, 7), false}}));
    fs::create_directories(dir_ / "held");
    // Shared with the callback, which is still in use after this function returns. The gates are
    // captured by reference instead, so the caller must keep them alive until the job has ended.
    auto first = std::make_shared<std::atomic<bool>>(true);
    ASSERT_TRUE(DecompressController::Extract(
        FilePath(zip), FilePath(dir_ / "held"), false, done.Callback(),
        [first, &running, &release](uint32_t) {
          // exchange() returns true only the first time, so later progress reports pass without
          // waiting.
          if (first->exchange(false)) {
            running.Open();
            release.WaitOpen();
          }
        },
        stop_));
    // Once this returns, the worker is inside the callback and the slot is surely taken; without
    // it a test could make its calls too early.
    ASSERT_TRUE(running.WaitOpen());
  }

  TempDir dir_;
  // The flag needs an owner for the whole test: an extraction whose flag has expired stops without
  // a report.
  std::shared_ptr<std::atomic<bool>> stop_ = NewStopFlag();
};

TEST_F(DecompressAdmissionConcurrencyTest, EveryEntryFunctionIsRefusedWhileAJobRuns) {
  Gate running;
  Gate release;
  Completion held;
  StartHeldExtraction(running, release, held);
  LogCapture::Instance().Clear();

  // Each refused call's callbacks hold this token; a refusal must release them without calling them.
  auto token = std::make_shared<int>(0);
  std::atomic<int> called{0};
  const FilePath file(dir_ / "held.zip");
  const FilePath other(dir_ / "other");
  auto completion = [&]() -> DecompressCallback {
    // Each callback holds a copy of the token. The table's entries capture by reference and build
    // the callbacks only when called, so the table itself adds nothing to the use count.
    return [t = token, &called](DecompressErr, bool, const std::string&) { ++called; };
  };

  struct Refusal {
    const char* entry;
    std::function<bool()> call;
    spdlog::level::level_enum level;
    const char* text;
  };
  const std::vector<Refusal> refusals = {
      {"Extract",
       [&] {
         return DecompressController::Extract(
             file, other, false, completion(), [t = token, &called](uint32_t) { ++called; }, stop_);
       },
       err, REFUSED_ERROR},
      {"OnlyMove", [&] { return DecompressController::OnlyMove(file, other, completion(), "", true); }, info,
       REFUSED_WAITING},
      {"PatchFile", [&] { return DecompressController::PatchFile(file, file, other, completion()); }, info,
       REFUSED_WAITING},
      {"PatchFolder",
       [&] {
         return DecompressController::PatchFolder(other, file, other, completion(),
                                                  [t = token, &called](float) { ++called; });
       },
       err, REFUSED_ERROR},
      {"MD5Check",
       [&] {
         return DecompressController::MD5Check(file, "", stop_, [t = token, &called](bool) { ++called; });
       },
       info, REFUSED_WAITING},
  };
  for (const Refusal& refusal : refusals) {
    SCOPED_TRACE(refusal.entry);
    LogCapture::Instance().Clear();
    EXPECT_FALSE(refusal.call());
    ASSERT_EQ(LogCapture::Instance().Lines().size(), 1u);
    EXPECT_EQ(LogCapture::Instance().Count(refusal.level, refusal.text), 1u);
    // Only the local token is left, so the refused call kept no copy of its callbacks.
    EXPECT_EQ(token.use_count(), 1);
  }

  release.Open();
  ASSERT_TRUE(held.Wait());
  EXPECT_EQ(held.First().kind, DECOMPRESS_OK);
  ASSERT_TRUE(WaitUntilWorkerFree());
  // Read after the worker is free, so a callback that was wrongly kept and run later would be
  // counted too.
  EXPECT_EQ(called.load(), 0);
  EXPECT_EQ(LogCapture::Instance().CountContaining(info, "Start patch file"), 0u);
}

// A minimal run loop: the completion posts its reaction, the loop thread runs it.
class PostQueue {
 public:
  void Post(std::function<void()> job) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      jobs_.push_back(std::move(job));
    }
    // Notified after the lock is released, so the woken thread can take the mutex at once.
    arrived_.notify_all();
  }
  // Runs the next posted job; false when none arrived within WAIT_LIMIT.
  bool RunOne() {
    std::function<void()> job;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      if (!arrived_.wait_for(lock, WAIT_LIMIT, [&] { return !jobs_.empty(); })) return false;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    // Runs outside the lock, so a job may itself call Post() without blocking on the mutex.
    job();
    return true;
  }

 private:
  std::mutex mutex_;  // guards jobs_
  std::condition_variable arrived_;
  std::deque<std::function<void()>> jobs_;
};

TEST_F(DecompressAdmissionConcurrencyTest, JobStartedFromACompletionsPostedReactionIsAdmitted) {
  const fs::path zip = dir_ / "small.zip";
  ASSERT_TRUE(WriteZip(zip, {{"a.txt", "a"}}));
  PostQueue loop;
  std::atomic<bool> second_admitted{false};
  Completion second;
  // Runs as the completion of the first job and only posts. The second Extract is called on the
  // loop thread, possibly while this callback is still returning, and must be admitted even then.
  auto first_done = [&](DecompressErr, bool, const std::string&) {
    loop.Post([&] {
      second_admitted = DecompressController::Extract(FilePath(zip), FilePath(dir_ / "second"), false,
                                                      second.Callback(), nullptr, stop_);
    });
  };
  ASSERT_TRUE(DecompressController::Extract(FilePath(zip), FilePath(dir_ / "first"), false, first_done,
                                            nullptr, stop_));

  std::thread loop_thread([&] { EXPECT_TRUE(loop.RunOne()); });
  // The join comes before the checks, so the loop thread has stored its result; if nothing was
  // posted in time, second_admitted stays false.
  loop_thread.join();

  EXPECT_TRUE(second_admitted.load());
  ASSERT_TRUE(second.Wait());
  EXPECT_EQ(second.First().kind, DECOMPRESS_OK);
  EXPECT_EQ(ReadFile(dir_ / "second" / "a.txt"), "a");
}

TEST_F(DecompressAdmissionConcurrencyTest, CompletionRunsAfterTheJobLeftTheCount) {
  // Even a call made inside the completion callback itself, on the worker, is admitted.
  const fs::path file = dir_ / "f";
  WriteFile(file, "content");
  std::promise<bool> admitted_inside;
  Completion after;
  ASSERT_TRUE(DecompressController::OnlyMove(
      FilePath(file), FilePath(dir_ / "copy"),
      [&](DecompressErr, bool, const std::string&) {
        // Were the job still counted during its own completion, this call would be refused and the
        // promise would receive false. The last argument, false, keeps the source in place, since
        // this second job reads the same file again.
        admitted_inside.set_value(DecompressController::OnlyMove(FilePath(file), FilePath(dir_ / "copy2"),
                                                                 after.Callback(), "", false));
      },
      "", false));
  std::future<bool> result = admitted_inside.get_future();
  // A bounded wait comes first because get() alone would block forever if the completion never
  // ran.
  ASSERT_EQ(result.wait_for(WAIT_LIMIT), std::future_status::ready);
  EXPECT_TRUE(result.get());
  ASSERT_TRUE(after.Wait());
  EXPECT_EQ(ReadFile(dir_ / "copy2"), "content");
}

TEST_F(DecompressAdmissionConcurrencyTest, WaiterIsCalledOnceWhenTheSlotIsFreeAndNotBefore) {
  // With the slot free the waiter is called at once, on the caller's thread.
  bool at_once = false;
  DecompressController::CallAfterRelease([&] { at_once = true; });
  EXPECT_TRUE(at_once);

  // With the slot taken it is called after the job has left the count and made its report, once.
  Gate running;
  Gate release;
  Completion done;
  StartHeldExtraction(running, release, done);
  std::atomic<int> calls{0};
  std::promise<bool> admitted_in_waiter;
  std::atomic<bool> reported_before_waiter{false};
  DecompressController::CallAfterRelease([&] {
    reported_before_waiter = !done.Calls().empty();
    if (calls.fetch_add(1) == 0) {
      // The slot is free for whoever the waiter wakes: a probe is admitted (and is the next job).
      const fs::path probe = dir_ / "probe";
      WriteFile(probe, "");
      admitted_in_waiter.set_value(DecompressController::MD5Check(
          FilePath(probe), "d41d8cd98f00b204e9800998ecf8427e", stop_, [](bool) {}));
    }
  });
  EXPECT_EQ(calls.load(), 0);
  release.Open();
  std::future<bool> admitted = admitted_in_waiter.get_future();
  ASSERT_EQ(admitted.wait_for(WAIT_LIMIT), std::future_status::ready);
  EXPECT_TRUE(admitted.get());
  ASSERT_TRUE(done.Wait());
  EXPECT_TRUE(reported_before_waiter.load());
  ASSERT_TRUE(WaitUntilWorkerFree());
  EXPECT_EQ(calls.load(), 1);
}

TEST_F(DecompressAdmissionConcurrencyTest, CallersOnManyThreadsGetExactlyOneReportPerAdmittedJob) {
  const fs::path file = dir_ / "digest_me";
  WriteFile(file, RandomBytes(50000, 9));
  const std::string md5 = Md5Of(ReadFile(file));
  std::atomic<int> admitted{0};
  std::atomic<int> reports{0};
  std::atomic<int> mismatches{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        // The callbacks refer to locals of the test, and the last job may still be running after
        // the callers are joined, so the counters are compared only after the worker is free.
        if (DecompressController::MD5Check(FilePath(file), md5, stop_, [&](bool matches) {
              if (!matches) ++mismatches;
              ++reports;
            })) {
          ++admitted;
        }
      }
    });
  }
  for (std::thread& caller : callers) caller.join();
  // Counted before WaitUntilWorkerFree(), so nothing logged during that wait gets into the number.
  const size_t refusals = LogCapture::Instance().Count(info, REFUSED_WAITING);
  ASSERT_TRUE(WaitUntilWorkerFree());

  EXPECT_GE(admitted.load(), 1);
  EXPECT_EQ(reports.load(), admitted.load());
  EXPECT_EQ(mismatches.load(), 0);
  // Four threads make 200 calls each, and each of the 800 calls must be either admitted or refused
  // with one log line.
  EXPECT_EQ(refusals + static_cast<size_t>(admitted.load()), 800u);
}

// Adds nothing to the fixture; it gives the stop tests a suite name of their own.
class ExtractStopConcurrencyTest : public DecompressAdmissionConcurrencyTest {};

TEST_F(ExtractStopConcurrencyTest, StopDuringALargeEntryEndsAfterTheChunkWithoutAReport) {
  const fs::path zip = dir_ / "large.zip";
  const std::string large = RandomBytes(1024 * 1024, 11);
  ASSERT_TRUE(WriteZip(zip, {{"large.bin", large, false}, {"after.txt", "after"}}));
  const fs::path dest = dir_ / "dest";
  fs::create_directory(dest);
  Completion done;
  std::atomic<int> chunks{0};
  auto stop = stop_;
  ASSERT_TRUE(DecompressController::Extract(
      FilePath(zip), FilePath(dest), false, done.Callback(),
      [stop, &chunks](uint32_t) {
        // The first report sets the flag, so a count of 1 at the end shows that the flag is looked
        // at between chunks. Without the stop, 1048576 bytes in chunks of 8191 would take 129 of
        // them.
        ++chunks;
        stop->store(true);  // the task sets its flag from the run loop; here, while the entry is written
      },
      stop));

  // The next job is admitted once the stopped one has ended.
  ASSERT_TRUE(WaitUntilWorkerFree());
  // A stopped job gives no completion, so the test waits for the free slot above and not for done.
  EXPECT_TRUE(done.Calls().empty());
  EXPECT_EQ(chunks.load(), 1);
  const uintmax_t written = fs::file_size(dest / "large.bin");
  EXPECT_EQ(written, 8191u);  // one chunk of the stored entry
  // The part already written stays on disk and must be the exact start of the entry.
  EXPECT_EQ(ReadFile(dest / "large.bin"), large.substr(0, written));
  EXPECT_FALSE(fs::exists(dest / "after.txt"));
  EXPECT_GE(LogCapture::Instance().Count(info, "Break current extraction."), 1u);
}

// A run's stop may be cleared once the stop has been seen (a resume that reuses the flag): the extraction
// that saw it still ends there, with the entry cut short, and reports nothing, so that the archive is
// extracted again by the next run rather than counted as done.
TEST_F(ExtractStopConcurrencyTest, StopSeenInsideAnEntryEndsTheExtractionEvenIfTheFlagIsClearedThen) {
  const fs::path zip = dir_ / "large.zip";
  const std::string large = RandomBytes(1024 * 1024, 13);
  ASSERT_TRUE(WriteZip(zip, {{"large.bin", large, false}, {"after.txt", "after"}}));
  const fs::path dest = dir_ / "dest";
  fs::create_directory(dest);
  auto stop = stop_;
  LogCapture::Instance().Watch([stop](const LogCapture::Line& line) {
    if (line.text == "Break current extraction.") stop->store(false);
  });
  Completion done;
  ASSERT_TRUE(DecompressController::Extract(
      FilePath(zip), FilePath(dest), false, done.Callback(), [stop](uint32_t) { stop->store(true); }, stop));

  ASSERT_TRUE(WaitUntilWorkerFree());
  LogCapture::Instance().Watch(nullptr);
  EXPECT_TRUE(done.Calls().empty()) << "a stopped extraction reported " << done.First().kind;
  EXPECT_EQ(fs::file_size(dest / "large.bin"), 8191u);
  EXPECT_FALSE(fs::exists(dest / "after.txt"));
  EXPECT_EQ(LogCapture::Instance().Count(info, "Break current extraction."), 1u);
}

TEST_F(ExtractStopConcurrencyTest, FlagSetOrGoneBeforeTheStartWritesNothingAndReportsNothing) {
  const fs::path zip = dir_ / "small.zip";
  ASSERT_TRUE(WriteZip(zip, {{"a.txt", "a"}}));
  auto set_flag = NewStopFlag();
  set_flag->store(true);
  std::weak_ptr<std::atomic<bool>> gone = NewStopFlag();  // its owner is released at once
  // Covers a flag that is set and still owned, and one whose owner is gone. Both calls are
  // admitted, yet the job must end before it writes or reports anything.
  for (const auto& flag : {std::weak_ptr<std::atomic<bool>>(set_flag), gone}) {
    const fs::path dest = dir_ / "dest";
    fs::remove_all(dest);
    fs::create_directory(dest);
    LogCapture::Instance().Clear();
    Completion done;
    ASSERT_TRUE(
        DecompressController::Extract(FilePath(zip), FilePath(dest), false, done.Callback(), nullptr, flag));
    ASSERT_TRUE(WaitUntilWorkerFree());
    EXPECT_TRUE(done.Calls().empty());
    EXPECT_TRUE(fs::is_empty(dest));
    // The capture is cleared in each round, so exactly one line must come from this round's job.
    EXPECT_EQ(LogCapture::Instance().Count(info, "Break current extraction."), 1u);
  }
}

}  // namespace
}  // namespace QZDL::test
