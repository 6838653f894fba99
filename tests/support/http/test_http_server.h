#pragma once
// Test HTTP servers on 127.0.0.1 only (library qzdl_test_http; link it, it brings cpp-httplib's flags).
//
//   QZDL::test::TestHttpServer server;                    // in-process, free port, serves at once
//   server.AddFile("/a.bin", MakeContent(1 << 20, 7));     // answers Range with 206 + Content-Range
//   server.AddFile("/bad", content, {.status = 403});      // per-route faults (see Fault)
//   server.Url("/a.bin")                                  // "http://127.0.0.1:PORT/a.bin"
//   server.Requests("/a.bin")                             // what clients asked for (Range, protocol)
//
// It also acts as a forward HTTP proxy: a request in absolute form ("GET http://any.host/a.bin") is
// served from the same routes and recorded with absolute_form = true.
// Thread-safe: routes and faults may change while clients run. The destructor ends stalls and stops.
// nginx_server.h holds the nginx fixture and the test CA; test_process.h runs child processes.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace QZDL::test {

// What a route does instead of (or while) serving its file.
struct Fault {
  int status = 0;                 // non-zero: answer with this status and a short body (302: a Location)
  int64_t drop_after_bytes = -1;  // >= 0: close the connection after this many body bytes of a response
  int stall_ms = 0;               // > 0: wait this long (or until ReleaseStalls) before...
  int64_t stall_after_bytes = 0;  // ...the body byte at this offset of the response
  int64_t bytes_per_second = 0;   // > 0: send the body at about this rate
  bool ignore_range = false;      // answer a Range request with 200 and the whole body
  bool range_from_start = false;  // answer a Range request with 206, the whole body and its Content-Range
  int for_ms = 0;                 // > 0: the fault applies only this long after it was set
  int times = -1;                 // the fault applies to this many requests of the route, -1: to all
};

struct RecordedRequest {
  std::string path;     // the route path, also for absolute-form (proxied) requests
  std::string target;   // the request target as sent
  std::string range;    // the Range header, empty when none
  std::string version;  // "HTTP/1.1"
  bool absolute_form = false;
};

class TestHttpServer {
 public:
  TestHttpServer();
  ~TestHttpServer();
  TestHttpServer(const TestHttpServer&) = delete;
  TestHttpServer& operator=(const TestHttpServer&) = delete;

  int port() const { return port_; }
  std::string Url(const std::string& path) const;

  void AddFile(const std::string& path, std::string content, Fault fault = {});
  void SetFault(const std::string& path, Fault fault);
  // Requests seen so far, all of them or those of one route.
  std::vector<RecordedRequest> Requests(const std::string& path = "") const;
  // Bytes of body sent so far over all responses.
  int64_t BytesSent() const { return bytes_sent_.load(); }
  // Ends every running and later stall at once.
  void ReleaseStalls() { release_stalls_ = true; }

 private:
  struct Route {
    std::shared_ptr<const std::string> content;
    Fault fault;
    int served = 0;
    std::chrono::steady_clock::time_point fault_set;
  };

  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  // Guards routes_ and requests_.
  mutable std::mutex mutex_;
  std::map<std::string, Route> routes_;
  std::vector<RecordedRequest> requests_;
  std::atomic<int64_t> bytes_sent_{0};
  std::atomic<bool> release_stalls_{false};
  std::atomic<bool> stopping_{false};
  // Set once the listening thread has made its worker pool (all its threads exist from then on).
  std::atomic<bool> pool_made_{false};
};

// Deterministic pseudo-random bytes.
std::string MakeContent(size_t size, uint32_t seed);
// A loopback port that nothing listens on right now; another process may take it at any time, so a
// server that binds it must notice when the bind fails.
int UnusedLoopbackPort();

// A loopback port held bound and not listening for the object's life: a connect to it is refused, and
// nothing else can take the port meanwhile.
class RefusingPort {
 public:
  RefusingPort();
  ~RefusingPort();
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A loopback listener that never accepts, its queue already full, for the object's life: a connect to
// its port is never answered (it times out).
class UnansweringPort {
 public:
  UnansweringPort();
  ~UnansweringPort();
  UnansweringPort(const UnansweringPort&) = delete;
  UnansweringPort& operator=(const UnansweringPort&) = delete;
  int port() const { return port_; }

 private:
  int listener_ = -1;
  int port_ = 0;
  std::vector<int> fillers_;
};
// Whole-file helpers for fixtures.
std::string ReadWholeFile(const std::filesystem::path& path);
void WriteWholeFile(const std::filesystem::path& path, const std::string& content);
// A fresh empty folder under the build tree (QZDL_BINARY_DIR/test-tmp/<name>-<pid>-<n>).
std::filesystem::path MakeTestFolder(const std::string& name);

}  // namespace QZDL::test
