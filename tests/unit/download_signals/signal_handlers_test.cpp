// The host owns the process's signal handlers: transfers never install or change one. This executable
// defines sigaction and signal itself, so every call that libcurl (or anything else in the process)
// makes goes through the recorder below before it reaches the C library. The server is nginx, another
// process: the in-process test server ignores SIGPIPE itself.

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "download/http_downloader.h"
#include "download_test_support.h"
#include "http/nginx_server.h"
#include "http/test_http_server.h"

namespace {

std::atomic<int> sigpipe_changes{0};
std::atomic<bool> recording{false};

using SigactionFn = int (*)(int, const struct sigaction*, struct sigaction*);
using SignalFn = sighandler_t (*)(int, sighandler_t);

}  // namespace

extern "C" __attribute__((visibility("default"))) int sigaction(int sig,
                                                                const struct sigaction* __restrict act,
                                                                struct sigaction* __restrict old) noexcept {
  static const auto real = reinterpret_cast<SigactionFn>(dlsym(RTLD_NEXT, "sigaction"));
  if (act != nullptr && sig == SIGPIPE && recording.load()) ++sigpipe_changes;
  return real(sig, act, old);
}

extern "C" __attribute__((visibility("default"))) sighandler_t signal(int sig,
                                                                      sighandler_t handler) noexcept {
  static const auto real = reinterpret_cast<SignalFn>(dlsym(RTLD_NEXT, "signal"));
  if (sig == SIGPIPE && recording.load()) ++sigpipe_changes;
  return real(sig, handler);
}

namespace QZDL::test {
namespace {

void HostSigpipeHandler(int) {}

TEST(SignalHandlersTest, TransfersLeaveTheHostsSigpipeHandlerAlone) {
  struct sigaction host {};
  host.sa_handler = &HostSigpipeHandler;
  sigemptyset(&host.sa_mask);
  ASSERT_EQ(sigaction(SIGPIPE, &host, nullptr), 0);

  const std::filesystem::path folder = TestFolder("signals");
  std::filesystem::create_directories(folder / "www");
  auto observer = std::make_shared<RecordingObserver>();
  const std::string content = MakeContent(3000000, 7);
  WriteWholeFile(folder / "www" / "whole.bin", content);
  NginxServer nginx(folder / "nginx", folder / "www");

  recording = true;
  {
    HttpDownloader downloader;
    for (int i = 0; i < 3; ++i) {
      std::filesystem::create_directories(folder / std::to_string(i));
      auto file =
          std::make_shared<QZDL_File>(nginx.Url("/whole.bin"), content.size(), i,
                                      FilePath((folder / std::to_string(i)).string()), "", "", FilePath(), 0);
      file->SetObserver(observer);
      FetchResult fetched = Fetch(downloader, file, *observer);
      ASSERT_TRUE(fetched.completed) << fetched.error << " " << fetched.message;
      EXPECT_TRUE(ReadWholeFile(file->GetFilePath().ToLongPath()) == content) << i;
    }
  }
  recording = false;

  EXPECT_EQ(sigpipe_changes.load(), 0);
  struct sigaction now {};
  ASSERT_EQ(sigaction(SIGPIPE, nullptr, &now), 0);
  EXPECT_EQ(now.sa_handler, &HostSigpipeHandler);
}

}  // namespace
}  // namespace QZDL::test
