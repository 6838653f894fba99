// Arbitrary archive bytes through the zip job: every admitted extraction must report exactly once,
// never crash, and write nothing outside its destination folder.

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>

#include "decompress/decompress_controller.h"
#include "fuzz_scratch.h"

namespace fs = std::filesystem;
using fuzz::WriteFile;

namespace {

fs::path g_dir;

struct Report {
  std::mutex mutex;  // guards calls
  std::condition_variable arrived;
  int calls = 0;
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_dir = fuzz::MakeScratchFolder("zip_extract_fuzz");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fs::path archive = g_dir / "archive.zip";
  // The sandbox holds only the destination; anything else in it after a run escaped the destination.
  const fs::path sandbox = g_dir / "sandbox";
  const fs::path dest = sandbox / "dest";
  std::error_code ec;
  fs::remove_all(sandbox, ec);
  fs::create_directories(dest);
  WriteFile(archive, data, size);

  auto report = std::make_shared<Report>();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  const bool admitted = QZDL::DecompressController::Extract(
      QZDL::FilePath(archive), QZDL::FilePath(dest), size % 2 == 1,
      [report](QZDL::DecompressErr, bool, const std::string&) {
        {
          std::lock_guard<std::mutex> lock(report->mutex);
          ++report->calls;
        }
        report->arrived.notify_all();
      },
      [](uint32_t) {}, stop);
  // One job at a time and each one reports before the next call: a refusal here is a leaked admission.
  if (!admitted) std::abort();
  {
    std::unique_lock<std::mutex> lock(report->mutex);
    if (!report->arrived.wait_for(lock, std::chrono::seconds(60), [&] { return report->calls > 0; }))
      std::abort();
  }

  for (const fs::directory_entry& entry : fs::directory_iterator(sandbox)) {
    if (entry.path().filename() != "dest") {
      std::fprintf(stderr, "written outside the destination: %s\n", entry.path().c_str());
      std::abort();
    }
  }
  for (const fs::directory_entry& entry : fs::directory_iterator(g_dir)) {
    const fs::path name = entry.path().filename();
    if (name != "sandbox" && name != "archive.zip") {
      std::fprintf(stderr, "written outside the destination: %s\n", entry.path().c_str());
      std::abort();
    }
  }
  // The job before this one has surely ended now (jobs run in order): it must have reported once only.
  static std::shared_ptr<Report> previous;
  if (previous) {
    std::lock_guard<std::mutex> lock(previous->mutex);
    if (previous->calls != 1) std::abort();
  }
  previous = report;
  return 0;
}
