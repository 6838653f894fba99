// The benchmark's host: drives the library through its exported functions and prints what one step
// cost on one line of "key=value" pairs (stdout). Times are taken from the request to the state the step
// waits for, polling every 0.5 ms (the host's own polling adds nothing measurable), and CPU is the
// whole process's (every library thread) over the same span.
//
//   bench_dl_host download --download-path DIR --files LIST.json --dest DIR [--unzip] [--speed-limit BPS]
//       wall_ms, cpu_ms, unpack_ms (first seen unpacking to in place), bytes, maxrss_kib
//   bench_dl_host store --download-path DIR --files LIST.json --dest DIR
//       asks for the task, waits until the writes of the request are stored, pauses it and waits until
//       the store is replaced: stored_ms (pause to stored, the pause's own steps included), store_bytes
//   bench_dl_host restart --download-path DIR
//       init_ms (QZDLSDKInit to state 100), tasks (state of the first stored task)

#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "qzdownloadsdk.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kSdkReady = 100;
constexpr int kUnpacking = 104;
constexpr int kInPlace = 105;
constexpr int kPaused = 113;
constexpr auto kPoll = std::chrono::microseconds(500);
constexpr auto kTimeout = std::chrono::seconds(600);

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double CpuMs() {
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  return (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1e3 +
         (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e3;
}

long MaxRssKib() {
  struct rusage usage {};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

bool ReadFile(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream text;
  text << in.rdbuf();
  out = text.str();
  return true;
}

bool IsErrorState(int state) { return (state >= 202 && state <= 210) || (state >= 301 && state <= 308); }

int Fail(const std::string& what) {
  std::fprintf(stderr, "bench_dl_host: %s\n", what.c_str());
  return 2;
}

bool Init(const std::string& download_path) {
  const std::string init = "{\"downloadPath\":\"" + download_path + "\",\"taskSize\":1}";
  if (QZDLSDKInit(init.c_str()) != 0) return false;
  const auto deadline = Clock::now() + kTimeout;
  while (QZDLSDKGetSDKState() != kSdkReady) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(kPoll);
  }
  return true;
}

// Waits for the state; false on an error state or the time-out. first_unpacking: when 104 was seen.
bool WaitState(int64_t task, int wanted, Clock::time_point* first_unpacking) {
  const auto deadline = Clock::now() + kTimeout;
  while (Clock::now() < deadline) {
    const int state = QZDLSDKGetTaskState(task);
    if (state == wanted) return true;
    if (state == kUnpacking && first_unpacking != nullptr && *first_unpacking == Clock::time_point{})
      *first_unpacking = Clock::now();
    if (IsErrorState(state)) {
      char* info = QZDLSDKGetTaskInfo(task);
      std::fprintf(stderr, "bench_dl_host: error state %d: %s\n", state, info ? info : "");
      QZDLSDKFree(info);
      return false;
    }
    std::this_thread::sleep_for(kPoll);
  }
  std::fprintf(stderr, "bench_dl_host: timed out waiting for state %d\n", wanted);
  return false;
}

struct StoreStamp {
  bool exists = false;
  long long size = 0;
  long long inode = 0;
  long long mtime_ns = 0;
  bool operator!=(const StoreStamp& o) const {
    return exists != o.exists || size != o.size || inode != o.inode || mtime_ns != o.mtime_ns;
  }
};

StoreStamp Stamp(const std::string& path) {
  struct stat st {};
  StoreStamp stamp;
  if (::stat(path.c_str(), &st) != 0) return stamp;
  stamp.exists = true;
  stamp.size = st.st_size;
  stamp.inode = static_cast<long long>(st.st_ino);
  stamp.mtime_ns = st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec;
  return stamp;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Fail("usage: bench_dl_host download|store|restart OPTIONS");
  const std::string mode = argv[1];
  std::map<std::string, std::string> options;
  bool unzip = false;
  for (int i = 2; i < argc; ++i) {
    const std::string key = argv[i];
    if (key == "--unzip") {
      unzip = true;
    } else if (i + 1 < argc) {
      options[key] = argv[++i];
    } else {
      return Fail("option without a value: " + key);
    }
  }
  const std::string download_path = options["--download-path"];
  if (download_path.empty()) return Fail("--download-path is required");

  if (mode == "restart") {
    const auto start = Clock::now();
    if (!Init(download_path)) return Fail("init failed");
    const double init_ms = Ms(Clock::now() - start);
    std::printf("init_ms=%.2f maxrss_kib=%ld\n", init_ms, MaxRssKib());
    return 0;
  }

  std::string files;
  if (!ReadFile(options["--files"], files)) return Fail("cannot read --files");
  const std::string dest = options["--dest"];
  if (!Init(download_path)) return Fail("init failed");
  if (options.count("--speed-limit")) {
    QZDLSDKDownloadSpeedLimit(std::stoll(options["--speed-limit"]));
  }

  if (mode == "store") {
    const std::string store = download_path + "/download_sdk_config";
    const int64_t task = QZDLSDKDownload("bench", files.c_str(), dest.c_str(), false);
    if (task <= 0) return Fail("download refused with " + std::to_string(task));
    if (!WaitState(task, 112, nullptr)) return Fail("the task did not start");
    // The writes that the request itself queued are done once the store has not changed for 300 ms.
    StoreStamp before = Stamp(store);
    for (auto quiet = Clock::now(); Clock::now() - quiet < std::chrono::milliseconds(300);) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      const StoreStamp now = Stamp(store);
      if (now != before) {
        before = now;
        quiet = Clock::now();
      }
    }
    const auto start = Clock::now();
    if (QZDLSDKPause(task) != 0) return Fail("pause refused");
    if (!WaitState(task, kPaused, nullptr)) return Fail("the task did not pause");
    // The paused task is stored after the pause has finished: wait for the store to be replaced.
    const auto deadline = Clock::now() + kTimeout;
    while (!(Stamp(store) != before)) {
      if (Clock::now() > deadline) return Fail("the store was not written");
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    const double stored_ms = Ms(Clock::now() - start);
    std::printf("stored_ms=%.2f store_bytes=%lld\n", stored_ms, Stamp(store).size);
    return 0;
  }

  if (mode != "download") return Fail("unknown mode " + mode);
  const double cpu_start = CpuMs();
  const auto start = Clock::now();
  const int64_t task = QZDLSDKDownload("bench", files.c_str(), dest.c_str(), unzip);
  if (task <= 0) return Fail("download refused with " + std::to_string(task));
  Clock::time_point unpacking{};
  if (!WaitState(task, kInPlace, &unpacking)) return 2;
  const auto end = Clock::now();
  const double cpu_ms = CpuMs() - cpu_start;
  const long long bytes = QZDLSDKGetTotalDownloadSize(task);
  const double unpack_ms = unpacking == Clock::time_point{} ? 0.0 : Ms(end - unpacking);
  std::printf("wall_ms=%.2f cpu_ms=%.2f unpack_ms=%.2f bytes=%lld maxrss_kib=%ld\n", Ms(end - start), cpu_ms,
              unpack_ms, bytes, MaxRssKib());
  std::fflush(stdout);
  QZDLSDKFinish(task);
  return 0;
}
