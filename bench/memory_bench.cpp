// memory_bench: peak memory of a host that drives one task of many small files through the exports,
// against a local nginx that serves one 4 KiB body for every URL. Prints one line per phase: files,
// wall and CPU seconds, the peak RSS of the whole process (the host's own file list included) and the
// goal of 32 MiB + 1 KiB per file.
//
//   memory_bench download N WORK   a fresh task of N files from the request to every file in place
//   memory_bench prepare N WORK    the same task paused once half its bytes are in, left in the store
//   memory_bench restart N WORK    restores the prepared store, then resumes the task to the end
//   memory_bench restore N WORK    only restores the prepared store (which stays as it is)
//
// WORK is a scratch folder (made when missing); nginx is started and stopped by each run.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "qzdownloadsdk.h"

namespace {

namespace fs = std::filesystem;

constexpr int kFileSize = 4096;
constexpr int kSdkReady = 100;
constexpr int kStateDecompressed = 105;
constexpr int kStatePaused = 113;

// A value of /proc/self/status in KiB ("VmHWM", "VmRSS").
long StatusKiB(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(key) + ":";
  while (std::getline(in, line)) {
    if (line.rfind(prefix, 0) == 0) return std::strtol(line.c_str() + prefix.size(), nullptr, 10);
  }
  return -1;
}

double CpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

// nginx serving WORK/www/blob for every path; stopped by the destructor.
class Nginx {
 public:
  // port 0 takes a free one.
  Nginx(const fs::path& work, int port) {
    const fs::path dir = work / "nginx";
    fs::create_directories(dir / "temp");
    fs::create_directories(work / "www");
    std::ofstream(work / "www" / "blob", std::ios::binary) << std::string(kFileSize, 'q');
    port_ = port != 0 ? port : FreePort();
    std::ofstream conf(dir / "nginx.conf", std::ios::trunc);
    conf << "daemon off;\nmaster_process off;\nworker_processes 1;\n";
    if (geteuid() == 0) conf << "user root root;\n";
    conf << "pid " << (dir / "nginx.pid").string() << ";\nerror_log " << (dir / "error.log").string()
         << " warn;\nevents { worker_connections 256; }\nhttp {\n  access_log off;\n";
    for (const char* t : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
      conf << "  " << t << "_temp_path " << (dir / "temp").string() << ";\n";
    conf << "  default_type application/octet-stream;\n  server {\n    listen 127.0.0.1:" << port_
         << ";\n    root " << (work / "www").string()
         << ";\n    location / { try_files /blob =404; }\n  }\n}\n";
    conf.close();
    pid_ = fork();
    if (pid_ == 0) {
      // A heap profiler preloaded into this process must not follow it into the server.
      unsetenv("LD_PRELOAD");
      const std::string conf_path = (dir / "nginx.conf").string();
      const std::string prefix = dir.string();
      execlp("nginx", "nginx", "-c", conf_path.c_str(), "-p", prefix.c_str(), "-e",
             (dir / "error.log").c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    // Wait until it accepts connections.
    for (int i = 0; i < 200; ++i) {
      int fd = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(static_cast<uint16_t>(port_));
      address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      const bool up = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
      close(fd);
      if (up) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    std::fprintf(stderr, "memory_bench: nginx did not start\n");
    std::exit(1);
  }
  ~Nginx() { Stop(); }
  // Needed before _exit, which runs no destructor.
  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

// The host's file list: query tokens as a CDN's, one folder per 100 files.
std::string FileList(int count, int port) {
  std::string list = "[";
  list.reserve(static_cast<size_t>(count) * 140);
  for (int i = 0; i < count; ++i) {
    const std::string name = "d" + std::to_string(i % 100) + "/file_" + std::to_string(i) + ".bin";
    if (i > 0) list += ",";
    list += "{\"url\":\"http://127.0.0.1:" + std::to_string(port) + "/v1/" + name +
            "?token=0123456789abcdef\",\"size\":" + std::to_string(kFileSize) +
            ",\"fileId\":" + std::to_string(i + 1) + ",\"path\":\"" + name + "\"}";
  }
  list += "]";
  return list;
}

void Init(const fs::path& work) {
  const std::string init = "{\"downloadPath\":\"" + (work / "dl").string() + "\",\"taskSize\":1}";
  if (QZDLSDKInit(init.c_str()) != 0) {
    std::fprintf(stderr, "memory_bench: init failed\n");
    std::exit(1);
  }
  while (QZDLSDKGetSDKState() != kSdkReady) std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// Polls until the state is reached (or an error state): false on an error state.
bool WaitFor(int64_t task_id, int wanted, int64_t pause_at_bytes) {
  for (;;) {
    const int state = QZDLSDKGetTaskState(task_id);
    if (state == wanted) return true;
    if ((state >= 202 && state <= 210) || state >= 301) {
      std::fprintf(stderr, "memory_bench: error state %d\n", state);
      return false;
    }
    if (pause_at_bytes > 0 && state == 112 && QZDLSDKGetDownloadedSize(task_id) >= pause_at_bytes) {
      QZDLSDKPause(task_id);
      pause_at_bytes = 0;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void Report(const char* phase, int count, double wall, double cpu, long peak_kib) {
  const double goal_mib = 32.0 + count / 1024.0;
  std::printf("%-16s files %7d  wall %7.2f s  cpu %7.2f s  peak %7.1f MiB  goal %7.1f MiB  %s\n", phase,
              count, wall, cpu, peak_kib / 1024.0, goal_mib, peak_kib / 1024.0 <= goal_mib ? "met" : "OVER");
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: memory_bench download|prepare|restart|restore N WORK\n");
    return 1;
  }
  const std::string phase = argv[1];
  const int count = std::atoi(argv[2]);
  const fs::path work = fs::absolute(argv[3]);
  if (phase != "restart" && phase != "restore") {
    fs::remove_all(work / "dl");
    fs::remove_all(work / "dest");
  }
  fs::create_directories(work / "dl");
  fs::create_directories(work / "dest");
  // A restart serves on the port the stored URLs name.
  int port = 0;
  if (phase == "restart" || phase == "restore") std::ifstream(work / "port") >> port;
  Nginx nginx(work, port);
  std::ofstream(work / "port") << nginx.port();
  const std::string dest = (work / "dest").string();
  const auto start = std::chrono::steady_clock::now();
  const double cpu_start = CpuSeconds();
  auto wall = [&start] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };

  if (phase == "download" || phase == "prepare") {
    Init(work);
    int64_t task_id = 0;
    {
      const std::string list = FileList(count, nginx.port());
      task_id = QZDLSDKDownload("v1", list.c_str(), dest.c_str(), false);
    }
    if (task_id <= 0) {
      std::fprintf(stderr, "memory_bench: request refused with %lld\n", static_cast<long long>(task_id));
      return 1;
    }
    if (phase == "prepare") {
      if (!WaitFor(task_id, kStatePaused, static_cast<int64_t>(count) * kFileSize / 2)) return 2;
      Report("prepare", count, wall(), CpuSeconds() - cpu_start, StatusKiB("VmHWM"));
      std::ofstream(work / "task_id") << task_id;
      // Leaves without unloading, as a launcher that is closed would.
      nginx.Stop();
      _exit(0);
    }
    if (!WaitFor(task_id, kStateDecompressed, 0)) return 2;
    Report("download", count, wall(), CpuSeconds() - cpu_start, StatusKiB("VmHWM"));
    QZDLSDKFinish(task_id);
    nginx.Stop();
    _exit(0);
  }
  if (phase == "restart" || phase == "restore") {
    Init(work);
    Report("restart-restore", count, wall(), CpuSeconds() - cpu_start, StatusKiB("VmHWM"));
    std::printf("restart-at-rest  rss %7.1f MiB\n", StatusKiB("VmRSS") / 1024.0);
    if (phase == "restore") {
      nginx.Stop();
      _exit(0);
    }
    long long task_id = 0;
    std::ifstream(work / "task_id") >> task_id;
    if (QZDLSDKGetTaskState(task_id) != kStatePaused || QZDLSDKResume(task_id) != 0) {
      std::fprintf(stderr, "memory_bench: no restored task to resume\n");
      return 2;
    }
    if (!WaitFor(task_id, kStateDecompressed, 0)) return 2;
    Report("restart-resume", count, wall(), CpuSeconds() - cpu_start, StatusKiB("VmHWM"));
    QZDLSDKFinish(task_id);
    nginx.Stop();
    _exit(0);
  }
  std::fprintf(stderr, "memory_bench: unknown phase %s\n", phase.c_str());
  return 1;
}
