/*
 * Serves in-memory files over HTTP with faults that a test attaches to a route, and adds loopback
 * ports that refuse or never answer, plus file helpers. For a request the handler takes the mutex,
 * records it and copies the route's content pointer and active fault; a content provider then
 * sends the body piece by piece without the lock. A test may therefore replace a route while older
 * responses are still running. Running providers watch atomic flags to end stalls and to stop.
 */
#include "http/test_http_server.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

// cpp-httplib is a prebuilt library without ThreadSanitizer instrumentation, so TSan cannot see the
// synchronisation inside it and reports races between its own worker threads. Our code is still checked.
extern "C" __attribute__((visibility("default"))) const char* __tsan_default_suppressions() {
  return "race:libcpp-httplib.so\n";
}

namespace QZDL::test {

namespace {

// Upper limit of one body write; between writes the provider checks the stop flag and the fault
// again.
constexpr size_t CHUNK = 16384;

// The path part of an absolute-form target ("http://host:port/a?b" -> "/a"), or the path as it is.
std::string RoutePath(const std::string& path) {
  const std::string scheme = "http://";
  if (path.compare(0, scheme.size(), scheme) != 0) return path;
  size_t slash = path.find('/', scheme.size());
  return slash == std::string::npos ? std::string("/") : path.substr(slash);
}

}  // namespace

TestHttpServer::TestHttpServer() : server_(std::make_unique<httplib::Server>()) {
  // Many transfers run at once in the tests; the library takes ownership of the queue it is given.
  // The pool's threads are started by the listening thread; the constructor waits for them, so that a
  // test counting the process's threads never counts while they are still being made.
  server_->new_task_queue = [this] {
    auto* pool = new httplib::ThreadPool(64);
    pool_made_ = true;
    return pool;
  };
  server_->set_keep_alive_timeout(1);
  server_->set_write_timeout(5);
  server_->Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
    RecordedRequest record;
    record.target = req.target;
    record.path = RoutePath(req.path);
    record.absolute_form = req.target.rfind("http://", 0) == 0;
    record.range = req.get_header_value("Range");
    record.version = req.version;

    std::shared_ptr<const std::string> content;
    Fault fault;
    bool found = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Recorded before the route lookup, so requests answered with 404 show up in Requests too.
      requests_.push_back(record);
      auto it = routes_.find(record.path);
      if (it != routes_.end()) {
        found = true;
        content = it->second.content;
        const Route& route = it->second;
        const bool in_time =
            route.fault.for_ms <= 0 || std::chrono::steady_clock::now() <
                                           route.fault_set + std::chrono::milliseconds(route.fault.for_ms);
        // With times = 2 the requests that find served at 0 and 1 get the fault and the third is
        // served normally. served also counts requests that come after for_ms has run out.
        if ((route.fault.times < 0 || route.served < route.fault.times) && in_time) fault = route.fault;
        it->second.served += 1;
      }
    }
    if (!found) {
      res.status = 404;
      res.set_content("not found", "text/plain");
      return;
    }
    if (fault.status != 0) {
      // An error answer is sent whole, as servers do, also to a Range request (the library would cut
      // its short body to the range, or answer 416).
      const_cast<httplib::Request&>(req).ranges.clear();
      if (fault.status >= 300 && fault.status < 400) {
        // A redirect for "/a.bin" points to "/moved/a.bin", which is an ordinary route: the test
        // has to add it, or the client gets 404.
        res.set_redirect(Url("/moved" + record.path), fault.status);
      } else {
        res.status = fault.status;
        res.set_content("fault", "text/plain");
      }
      return;
    }
    // The library cuts the body to the parsed ranges after this handler returns, so clearing them
    // makes it send the whole content.
    if (fault.ignore_range || fault.range_from_start) const_cast<httplib::Request&>(req).ranges.clear();
    // With the ranges cleared the library no longer makes a partial answer, so status and header
    // are set by hand. A request without a Range header still gets a plain 200.
    if (fault.range_from_start && !record.range.empty()) {
      res.status = 206;
      res.set_header("Content-Range", "bytes 0-" + std::to_string(content->size() - 1) + "/" +
                                          std::to_string(content->size()));
    }

    // Counts the body bytes of this response, whereas offset below is a position in the file. For
    // a range starting at 1000, a drop after 10 bytes happens at file position 1010.
    auto sent = std::make_shared<int64_t>(0);
    res.set_content_provider(
        content->size(), "application/octet-stream",
        [this, content, fault, sent](size_t offset, size_t length, httplib::DataSink& sink) {
          if (stopping_) return false;
          // Holds only at the exact offset, which the size limit further down makes sure to hit.
          // The write after the stall moves the count on, so a response stalls once.
          if (fault.stall_ms > 0 && *sent == fault.stall_after_bytes) {
            auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(fault.stall_ms);
            while (std::chrono::steady_clock::now() < end && !release_stalls_ && !stopping_) {
              std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            if (stopping_) return false;
          }
          size_t n = std::min(length, CHUNK);
          if (fault.bytes_per_second > 0) {
            // Twenty pieces a second, with the 50 ms sleep after each: 100000 bytes per second
            // gives pieces of 5000. The minimum of 1 keeps rates below 20 from giving an empty
            // piece.
            n = std::min<size_t>(n, std::max<int64_t>(1, fault.bytes_per_second / 20));
          }
          if (fault.stall_ms > 0 && *sent < fault.stall_after_bytes) {
            // Ends a piece exactly at the stall offset: for 20000 the pieces are 16384 and 3616
            // bytes, and the next call stalls.
            n = std::min<size_t>(n, static_cast<size_t>(fault.stall_after_bytes - *sent));
          }
          if (fault.drop_after_bytes >= 0) {
            // Returning false makes the library give up the response and close the connection. The
            // limit below ends the last piece exactly at the drop offset; a body that is no longer
            // than that is sent whole.
            if (*sent >= fault.drop_after_bytes) return false;
            n = std::min<size_t>(n, static_cast<size_t>(fault.drop_after_bytes - *sent));
          }
          if (!sink.write(content->data() + offset, n)) return false;
          *sent += static_cast<int64_t>(n);
          bytes_sent_ += static_cast<int64_t>(n);
          if (fault.bytes_per_second > 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
          return true;
        });
  });

  // Binding happens before the thread starts, so port_ is set before anything can call Url.
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("test HTTP server: cannot bind 127.0.0.1");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // Waits up to 5 seconds (500 times 10 ms).
  for (int i = 0; i < 500 && !(server_->is_running() && pool_made_); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (!server_->is_running() || !pool_made_) throw std::runtime_error("test HTTP server did not start");
}

TestHttpServer::~TestHttpServer() {
  // The flags come before stop and join: a provider in a stall has to see them, or the join would
  // wait for the stall to run out.
  stopping_ = true;
  release_stalls_ = true;
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string TestHttpServer::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void TestHttpServer::AddFile(const std::string& path, std::string content, Fault fault) {
  std::lock_guard<std::mutex> lock(mutex_);
  Route& route = routes_[path];
  // A new string replaces the old one instead of changing it, since running responses may still
  // read the old content through their own pointer.
  route.content = std::make_shared<const std::string>(std::move(content));
  route.fault = fault;
  route.served = 0;
  route.fault_set = std::chrono::steady_clock::now();
}

void TestHttpServer::SetFault(const std::string& path, Fault fault) {
  std::lock_guard<std::mutex> lock(mutex_);
  Route& route = routes_[path];
  // A fault may be set on a path that has no file yet. The empty content keeps the pointer valid
  // for the handler, which reads its size.
  if (!route.content) route.content = std::make_shared<const std::string>();
  route.fault = fault;
  // Restarting the count and the clock gives the new fault its full times and for_ms.
  route.served = 0;
  route.fault_set = std::chrono::steady_clock::now();
}

std::vector<RecordedRequest> TestHttpServer::Requests(const std::string& path) const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (path.empty()) return requests_;
  std::vector<RecordedRequest> result;
  for (const RecordedRequest& r : requests_) {
    if (r.path == path) result.push_back(r);
  }
  return result;
}

std::string MakeContent(size_t size, uint32_t seed) {
  std::string content(size, '\0');
  std::mt19937 generator(seed);
  // One generator step per byte, so the same seed always gives the same bytes, and a shorter
  // content is the beginning of a longer one.
  for (size_t i = 0; i < size; ++i) content[i] = static_cast<char>(generator() & 0xff);
  return content;
}

namespace {

// A TCP socket bound to a free loopback port, not listening; its port in *port.
int BindLoopback(int* port) {
  // SOCK_CLOEXEC keeps the socket out of started server processes, which would otherwise hold the
  // port after it is closed here.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port; getsockname then reads which one it took.
  address.sin_port = 0;
  socklen_t length = sizeof(address);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(fd);
    throw std::runtime_error("bind failed");
  }
  *port = ntohs(address.sin_port);
  return fd;
}

}  // namespace

int UnusedLoopbackPort() {
  int port = 0;
  ::close(BindLoopback(&port));
  return port;
}

RefusingPort::RefusingPort() { fd_ = BindLoopback(&port_); }

RefusingPort::~RefusingPort() { ::close(fd_); }

UnansweringPort::UnansweringPort() {
  listener_ = BindLoopback(&port_);
  // A backlog of 0 queues one connection; the fillers take that place and the next attempts' SYNs are
  // dropped.
  if (::listen(listener_, 0) != 0) {
    ::close(listener_);
    throw std::runtime_error("listen failed");
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port_));
  for (int i = 0; i < 3; ++i) {
    // Non-blocking, because a connect whose SYN is dropped would otherwise hang this constructor.
    // The results do not matter, as the attempts only have to fill the queue.
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) continue;
    ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    fillers_.push_back(fd);
  }
}

UnansweringPort::~UnansweringPort() {
  for (int fd : fillers_) ::close(fd);
  ::close(listener_);
}

// A file that cannot be opened gives an empty string, so callers can quote a log that was never
// written.
std::string ReadWholeFile(const std::filesystem::path& path) {
  std::ifstream stream(path, std::ios::binary);
  std::ostringstream out;
  out << stream.rdbuf();
  return out.str();
}

void WriteWholeFile(const std::filesystem::path& path, const std::string& content) {
  std::ofstream stream(path, std::ios::binary | std::ios::trunc);
  stream.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!stream) throw std::runtime_error("cannot write " + path.string());
}

std::filesystem::path MakeTestFolder(const std::string& name) {
  // The atomic counter keeps folders of one process apart, also between threads; the process ID
  // does so between processes.
  static std::atomic<int> counter{0};
  std::filesystem::path folder = std::filesystem::path(QZDL_TEST_BINARY_DIR) / "test-tmp" /
                                 (name + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
  // An earlier process with the same ID may have left a folder of this name behind.
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  return folder;
}

}  // namespace QZDL::test
