// End-to-end transfers against Debian's nginx on 127.0.0.1: range resume against a real server, the
// status of a resume past the end, and HTTP/2 over TLS with several transfers multiplexed.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "download/http_downloader.h"
#include "download/qz_file.h"
#include "download_test_support.h"
#include "http/nginx_server.h"
#include "http/test_http_server.h"

namespace QZDL::test {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

// Runs HttpDownloader against a live nginx on the local machine and checks both ends of each
// transfer. A test writes generated content under "www", starts the server on that root, describes
// the target in "task" as a QZDL_File, and then compares the bytes on disk with the generated
// ones. The observer shared by the files of a test tells how a transfer ended, and the server's
// access log tells what was really asked for.
class NginxTransferTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = TestFolder("nginx");
    fs::create_directories(base_ / "www");
    fs::create_directories(base_ / "task");
    observer_ = std::make_shared<RecordingObserver>();
  }

  std::string AddServedFile(const std::string& name, size_t size, uint32_t seed) {
    std::string content = MakeContent(size, seed);
    WriteWholeFile(base_ / "www" / name, content);
    return content;
  }

  // Takes the local name from the caller, so bytes already stored under that name in "task" count
  // as downloaded. Write such a file before calling this.
  std::shared_ptr<QZDL_File> RestoredFile(const std::string& url, int64_t size, const std::string& local) {
    auto file = std::make_shared<QZDL_File>(url, size, 1, FilePath((base_ / "task").string()), local, "", "",
                                            FilePath(), 0, 0);
    file->SetObserver(observer_);
    return file;
  }

  fs::path base_;
  std::shared_ptr<RecordingObserver> observer_;
};

TEST_F(NginxTransferTest, ResumesFromBytesOnDiskAgainstRealServer) {
  const std::string content = AddServedFile("big.bin", 3000000, 1);
  NginxServer nginx(base_ / "nginx", base_ / "www");
  HttpDownloader downloader;

  // These 1000 bytes become the resume offset: the request asks for "bytes=1000-" and the server
  // sends the remaining 2999000.
  WriteWholeFile(base_ / "task" / "resumed", content.substr(0, 1000));
  auto resumed = RestoredFile(nginx.Url("/big.bin?x=1"), content.size(), "resumed");
  FetchResult r1 = Fetch(downloader, resumed, *observer_);
  ASSERT_TRUE(r1.completed) << r1.error << " " << r1.message;
  EXPECT_TRUE(ReadWholeFile(base_ / "task" / "resumed") == content);

  // Nothing named "fresh" exists on disk, so no Range header is sent and the answer is a plain
  // 200.
  auto fresh = RestoredFile(nginx.Url("/big.bin"), content.size(), "fresh");
  FetchResult r2 = Fetch(downloader, fresh, *observer_);
  ASSERT_TRUE(r2.completed) << r2.error << " " << r2.message;
  EXPECT_TRUE(ReadWholeFile(base_ / "task" / "fresh") == content);

  // The two transfers ran one after the other, so the log entries can be checked by index.
  auto log = nginx.AccessLog();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].status, 206);
  EXPECT_EQ(log[0].range, "bytes=1000-");
  EXPECT_EQ(log[0].body_bytes, 3000000 - 1000);
  EXPECT_EQ(log[1].status, 200);
  EXPECT_EQ(log[1].range, "-");
  EXPECT_EQ(log[1].protocol, "HTTP/1.1");
}

TEST_F(NginxTransferTest, ResumeAtEndOfFileIsFinalStatusError) {
  const std::string content = AddServedFile("done.bin", 5000, 2);
  NginxServer nginx(base_ / "nginx", base_ / "www");
  HttpDownloader downloader;
  WriteWholeFile(base_ / "task" / "done", content);
  // Claims more bytes than on disk would make the file longer; here all of it is there already.
  auto file = RestoredFile(nginx.Url("/done.bin"), 6000, "done");
  // With 5000 of 6000 bytes on disk the file looks unfinished, and the request starts at offset
  // 5000. The served file ends at byte 4999, so the server answers 416.
  FetchResult result = Fetch(downloader, file, *observer_);
  ASSERT_TRUE(result.finished);
  EXPECT_EQ(result.error, 2);
  EXPECT_EQ(result.message, "Maybe file invalid, curl status code: 416");
  EXPECT_TRUE(result.retries.empty());
}

TEST_F(NginxTransferTest, Http2OverTlsMultiplexesTransfers) {
  if (!SystemCaAllowed()) GTEST_SKIP() << SYSTEM_CA_SKIP_MESSAGE;
  TestCertificateAuthority ca(base_ / "ca");
  ca.InstallIntoSystemStore();
  NginxServer::Options options;
  options.tls = true;
  options.certificate = ca.ServerCert();
  options.key = ca.ServerKey();
  // Slows each response so that the 400000-byte transfers last long enough to overlap.
  options.limit_rate = "1m";
  NginxServer nginx(base_ / "nginx", base_ / "www", options);
  HttpDownloader downloader;

  constexpr int COUNT = 4;
  std::vector<std::string> contents;
  std::vector<std::shared_ptr<QZDL_File>> files;
  for (int i = 0; i < COUNT; ++i) {
    const std::string name = "h2-" + std::to_string(i) + ".bin";
    // A different seed for each file lets the comparison below notice bytes delivered to the wrong
    // transfer.
    contents.push_back(AddServedFile(name, 400000, 10 + i));
    auto file = std::make_shared<QZDL_File>(nginx.Url("/" + name), 400000, i,
                                            FilePath((base_ / "task").string()), "", "", FilePath(), 0);
    file->SetObserver(observer_);
    files.push_back(file);
  }
  for (auto& file : files) ASSERT_TRUE(downloader.AddDownloadFile(file));
  // A retry or an error also counts as an event here, so the kinds are checked next.
  ASSERT_TRUE(observer_->WaitForEvents(COUNT, seconds(60)));
  for (const FileEvent& e : observer_->Events())
    EXPECT_EQ(e.kind, FileEvent::kComplete) << e.code << " " << e.message;
  for (int i = 0; i < COUNT; ++i) {
    EXPECT_TRUE(ReadWholeFile(files[i]->GetFilePath().ToLongPath()) == contents[i]) << i;
  }
  auto log = nginx.AccessLog();
  ASSERT_EQ(log.size(), static_cast<size_t>(COUNT));
  std::set<std::string> connections;
  for (const AccessRecord& r : log) {
    EXPECT_EQ(r.protocol, "HTTP/2.0");
    EXPECT_EQ(r.status, 200);
    // The set keeps one entry per distinct connection, however many requests that connection
    // carried.
    connections.insert(r.connection);
  }
  // Four transfers added before HTTP/2 was agreed share one connection: the later ones wait for the
  // first connection to agree instead of opening a second.
  EXPECT_EQ(connections.size(), 1u);
}

}  // namespace
}  // namespace QZDL::test
