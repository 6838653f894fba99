// The downloader under concurrent use: a run-loop thread adding and removing files while host threads
// change the speed limit and the download thread reports, observers that queue from the download
// thread, and the end of the download thread (also at process exit) with transfers running.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <thread>

#include "download/http_downloader.h"
#include "download/qz_file.h"
#include "download_test_support.h"
#include "http/test_http_server.h"
#include "http/test_process.h"

namespace QZDL::test {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Runs the downloader from several threads at once and ends it while transfers are open. In the
// first test the main thread adds files and reacts to recorded events while two other threads keep
// changing the speed limit. In the second the observer itself removes and re-adds files from
// inside its callbacks, on the download thread. The last tests destroy a downloader, or exit a
// child process, in mid-transfer. Throughout, a file that asks for a retry has to be removed
// before it is added again, because the removal gives back its admission.
std::shared_ptr<QZDL_File> MakeFile(const std::string& url, int64_t size, int32_t id, const fs::path& folder,
                                    const std::shared_ptr<QZDL_File::Observer>& observer) {
  auto file = std::make_shared<QZDL_File>(url, size, id, FilePath(folder.string()), "", "", FilePath(), 0);
  file->SetObserver(observer);
  return file;
}

TEST(HttpDownloaderConcurrencyTest, ManyFilesWithSpeedLimitChangesFromHostThreads) {
  TestHttpServer server;
  const fs::path folder = TestFolder("concurrency");
  auto observer = std::make_shared<RecordingObserver>();
  HttpDownloader downloader;

  constexpr int COUNT = 30;
  std::vector<std::string> contents;
  std::deque<std::shared_ptr<QZDL_File>> pending;
  std::vector<std::shared_ptr<QZDL_File>> files;
  // Sizes run from 20000 to 48913 bytes, so the drop after 5000 bytes cuts every file it is set
  // on.
  for (int i = 0; i < COUNT; ++i) {
    const std::string path = "/c" + std::to_string(i) + ".bin";
    contents.push_back(MakeContent(20000 + 997 * i, 100 + i));
    // Every third file drops its first response once, so retries run alongside.
    Fault fault;
    if (i % 3 == 0) fault = Fault{.drop_after_bytes = 5000, .times = 1};
    server.AddFile(path, contents.back(), fault);
    files.push_back(MakeFile(server.Url(path), contents.back().size(), i, folder, observer));
    pending.push_back(files.back());
  }

  std::atomic<bool> stop{false};
  std::vector<std::thread> hosts;
  for (int t = 0; t < 2; ++t) {
    hosts.emplace_back([&, t] {
      for (int i = 0; i < 2000 && !stop; ++i) {
        // The offset t makes the two threads start on opposite values, so lifting and setting the
        // limit overlap.
        downloader.SetSpeedLimit((i + t) % 2 == 0 ? 0 : 4000000);
        std::this_thread::sleep_for(milliseconds(2));
      }
      // The last call of both threads lifts the limit, so whichever ends last leaves it off for
      // the transfers still running.
      downloader.SetSpeedLimit(0);
    });
  }

  // This thread plays the task's run loop: it adds while admitted and reacts to the reports.
  int completed = 0;
  int failed = 0;
  size_t seen = 0;
  const auto deadline = std::chrono::steady_clock::now() + seconds(120);
  while (completed + failed < COUNT && std::chrono::steady_clock::now() < deadline) {
    while (!pending.empty() && downloader.AddDownloadFile(pending.front())) pending.pop_front();
    // The result is ignored on purpose: after a time-out the loop simply comes round again, offers
    // the pending files once more and checks the deadline.
    observer->WaitForEvents(seen + 1, milliseconds(50));
    auto events = observer->Events();
    for (; seen < events.size(); ++seen) {
      // Events hold weak pointers; the lock succeeds because the files vector keeps a strong
      // reference to each file for the whole test.
      auto file = events[seen].file.lock();
      ASSERT_TRUE(file);
      // Done for all three kinds of report, since a finished or failed file also has to give its
      // admission back before the next pending one can take it.
      downloader.RemoveDownloadFile(file);
      if (events[seen].kind == FileEvent::kRetry) {
        // To the front, so that a retried file goes ahead of files that have not started yet.
        pending.push_front(file);
      } else if (events[seen].kind == FileEvent::kComplete) {
        completed += 1;
      } else {
        failed += 1;
      }
    }
  }
  // Set before joining, so the threads leave their loops early instead of running through all 2000
  // steps, which take at least 4 seconds.
  stop = true;
  for (auto& h : hosts) h.join();

  EXPECT_EQ(completed, COUNT);
  EXPECT_EQ(failed, 0);
  // Files 0, 3, 6 and so on up to 27 drop once, which makes (30 + 2) / 3 = 10 retries.
  EXPECT_EQ(observer->Events(FileEvent::kRetry).size(), static_cast<size_t>((COUNT + 2) / 3));
  for (int i = 0; i < COUNT; ++i) {
    // Comparing inside EXPECT_TRUE keeps tens of thousands of content bytes out of the failure
    // message; the index tells which file differs.
    EXPECT_TRUE(ReadWholeFile(files[i]->GetFilePath().ToLongPath()) == contents[i]) << i;
  }
  EXPECT_TRUE(WaitUntil([&] { return downloader.GetLimiter()->GetCount() == 0; }, seconds(10)));
}

// An observer that, like the task, queues into the downloader from the download thread.
class RequeueingObserver : public RecordingObserver {
 public:
  explicit RequeueingObserver(HttpDownloader& downloader) : downloader_(downloader) {}
  // The removal comes before the base class records the event. A test woken by WaitForEvents can
  // therefore rely on the removal having been requested already; the other two overrides keep the
  // same order.
  void OnFileDownloadComplete(std::shared_ptr<QZDL_File> file) override {
    downloader_.RemoveDownloadFile(file);
    RecordingObserver::OnFileDownloadComplete(file);
  }
  void OnFileDownloadError(std::shared_ptr<QZDL_File> file, int error, const std::string& message,
                           const std::string& remote_ip) override {
    // Takes the set version with a null callback, so that this path too is used from the download
    // thread.
    downloader_.RemoveDownloadFiles({file}, nullptr);
    RecordingObserver::OnFileDownloadError(file, error, message, remote_ip);
  }
  void OnRetry(std::shared_ptr<QZDL_File> file, int retry_times) override {
    downloader_.RemoveDownloadFile(file);
    // Comes after the removal so that the admission just given back can be taken again. The result
    // is not checked here: a refused add would show as missing events in the test.
    downloader_.AddDownloadFile(file);
    RecordingObserver::OnRetry(file, retry_times);
  }

 private:
  // Not owned: the downloader must outlive the last callback, which its destructor ensures by
  // joining the download thread.
  HttpDownloader& downloader_;
};

TEST(HttpDownloaderConcurrencyTest, ObserversMayQueueFromTheDownloadThread) {
  TestHttpServer server;
  const fs::path folder = TestFolder("requeue");
  HttpDownloader downloader;
  auto observer = std::make_shared<RequeueingObserver>(downloader);
  server.AddFile("/ok.bin", MakeContent(50000, 1));
  // Both drops leave 1000 more bytes behind, so the third attempt can finish the remaining 48000
  // of the 50000.
  server.AddFile("/flaky.bin", MakeContent(50000, 2), Fault{.drop_after_bytes = 1000, .times = 2});
  server.AddFile("/missing.bin", "", Fault{.status = 404});
  auto ok = MakeFile(server.Url("/ok.bin"), 50000, 1, folder, observer);
  auto flaky = MakeFile(server.Url("/flaky.bin"), 50000, 2, folder, observer);
  auto missing = MakeFile(server.Url("/missing.bin"), 50000, 3, folder, observer);
  for (auto& f : {ok, flaky, missing}) ASSERT_TRUE(downloader.AddDownloadFile(f));
  ASSERT_TRUE(observer->WaitForEvents(5, seconds(60)));  // 2 retries, 2 completions, 1 error
  EXPECT_EQ(observer->Events(FileEvent::kComplete).size(), 2u);
  EXPECT_EQ(observer->Events(FileEvent::kRetry).size(), 2u);
  ASSERT_EQ(observer->Events(FileEvent::kError).size(), 1u);
  // A 404 is reported as error 2 without a retry, so both recorded retries belong to the flaky
  // file.
  EXPECT_EQ(observer->Events(FileEvent::kError)[0].code, 2);
  EXPECT_TRUE(WaitUntil([&] { return downloader.GetLimiter()->GetCount() == 0; }, seconds(10)));
}

TEST(HttpDownloaderConcurrencyTest, ThreadEndsCleanlyWithTransfersRunning) {
  TestHttpServer server;
  const fs::path folder = TestFolder("end");
  auto observer = std::make_shared<RecordingObserver>();
  auto downloader = std::make_unique<HttpDownloader>();
  std::vector<std::weak_ptr<QZDL_File>> watched;
  {
    // Strong references live only in this block. After it the test holds weak ones, so a file that
    // is still alive once the downloader is gone would have been leaked.
    std::vector<std::shared_ptr<QZDL_File>> files;
    for (int i = 0; i < 4; ++i) {
      const std::string path = "/slow" + std::to_string(i) + ".bin";
      // 100000 bytes at 20000 per second take about 5 seconds, so no file is complete when the
      // first bytes are counted and the downloader is destroyed.
      server.AddFile(path, MakeContent(100000, 7 + i), Fault{.bytes_per_second = 20000});
      files.push_back(MakeFile(server.Url(path), 100000, i, folder, observer));
      ASSERT_TRUE(downloader->AddDownloadFile(files.back()));
      watched.push_back(files.back());
    }
    ASSERT_TRUE(WaitUntil([&] { return observer->DownloadedBytes() > 0; }, seconds(30)));
  }
  downloader.reset();  // joins the download thread, which frees its handles and files
  for (auto& w : watched) EXPECT_TRUE(w.expired());
  EXPECT_TRUE(observer->Events(FileEvent::kComplete).empty());
  EXPECT_NE(ReadTestLog().find("Clear http downloader"), std::string::npos);
}

// In a child process: the process-wide instance with transfers running when the process exits.
// The server lives in the parent: the child's exit then runs only our static destructors, not those of
// a server whose stalled handler threads would still be running.
constexpr const char* EXIT_CHILD_URL = "QZDL_EXIT_CHILD_URL";

TEST(HttpDownloaderExitChild, DISABLED_ExitsWithTransfersRunning) {
  const char* base = std::getenv(EXIT_CHILD_URL);
  ASSERT_NE(base, nullptr);
  const fs::path folder = TestFolder("exit");
  // std::exit does not destroy automatic objects but does destroy static ones, in reverse order of
  // construction. Being built before the first GetInstance call in this test, the observer
  // outlives an instance created by that call.
  static auto observer = std::make_shared<RecordingObserver>();
  for (int i = 0; i < 3; ++i) {
    const std::string url = std::string(base) + "/stalled" + std::to_string(i) + ".bin";
    auto file = MakeFile(url, 100000, i, folder, observer);
    ASSERT_TRUE(HttpDownloader::GetInstance()->AddDownloadFile(file));
  }
  // The server stalls each response after 10000 bytes, so the count is reached while the transfers
  // still have most of their 100000 bytes to come.
  ASSERT_TRUE(WaitUntil([&] { return observer->DownloadedBytes() >= 10000; }, seconds(30)));
  std::exit(0);  // static destructors stop the downloader while its transfers run
}

TEST(HttpDownloaderConcurrencyTest, ProcessExitStopsDownloaderWithTransfersRunning) {
  TestHttpServer server;
  for (int i = 0; i < 3; ++i) {
    server.AddFile("/stalled" + std::to_string(i) + ".bin", MakeContent(100000, i),
                   Fault{.stall_ms = 60000, .stall_after_bytes = 10000});
  }
  // The child appends paths that begin with a slash, so the trailing one is cut off here.
  const std::string any = server.Url("/");
  ProcessResult r = RunProcess({SelfExecutable().string(), "--gtest_filter=HttpDownloaderExitChild.*",
                                "--gtest_also_run_disabled_tests"},
                               {{EXIT_CHILD_URL, any.substr(0, any.size() - 1)}}, seconds(120));
  ASSERT_FALSE(r.timed_out) << r.output;
  // A failed assertion in the child returns before std::exit and makes the exit code non-zero. As
  // std::exit also cuts off the result line, the check below looks for the start line to prove
  // that the test ran.
  EXPECT_EQ(r.exit_code, 0) << r.output;
  EXPECT_NE(r.output.find("[ RUN      ] HttpDownloaderExitChild.DISABLED_ExitsWithTransfersRunning"),
            std::string::npos)
      << r.output;
}

}  // namespace
}  // namespace QZDL::test
