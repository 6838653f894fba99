/*
 * Runs a real nginx as a child process on a free loopback port and makes the short-lived
 * certificates its TLS mode needs with the openssl command line. Starting writes a config, forks,
 * and polls until the pid file and an open port together show that this very child is serving;
 * stopping signals and reaps the same pid. The access log is read back in the field order that the
 * generated config defines, so the two have to change together. The certificate authority is
 * independent of the server and reaches it only through the paths in the options.
 */
#include "http/nginx_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "http/test_http_server.h"
#include "http/test_process.h"

namespace QZDL::test {

namespace fs = std::filesystem;

namespace {

// Searches PATH from left to right, then the two sbin folders, which an ordinary user's PATH often
// lacks. Empty parts of PATH are skipped, and a program found nowhere throws.
std::string FindProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/sbin:/usr/bin:/sbin:/bin";
  dirs += ":/usr/sbin:/sbin";
  std::istringstream stream(dirs);
  std::string dir;
  while (std::getline(stream, dir, ':')) {
    fs::path candidate = fs::path(dir) / name;
    if (!dir.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  throw std::runtime_error(name + " not found");
}

// Success shows that something listens on the port, not who it is; Start therefore asks
// PidFileHolds as well.
bool CanConnect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  ::close(fd);
  return ok;
}

// A file that is missing or still empty makes the extraction fail and counts as "not yet".
bool PidFileHolds(const fs::path& pid_file, pid_t pid) {
  std::ifstream in(pid_file);
  long value = 0;
  return static_cast<bool>(in >> value) && value == static_cast<long>(pid);
}

// For commands that must succeed: a nonzero exit code becomes an exception that carries the
// command's output.
void Run(const std::vector<std::string>& argv, const std::string& what) {
  ProcessResult r = RunProcess(argv, {}, std::chrono::seconds(60));
  if (r.exit_code != 0) throw std::runtime_error(what + " failed: " + r.output);
}

}  // namespace

NginxServer::NginxServer(const fs::path& work_dir, const fs::path& root)
    : NginxServer(work_dir, root, Options{}) {}

// The paths are made absolute because nginx resolves relative ones against its own prefix, not the
// test's working directory. If Start throws here, the destructor doesn't run, so Start itself has
// to stop a child that never became ready.
NginxServer::NginxServer(const fs::path& work_dir, const fs::path& root, Options options)
    : work_dir_(fs::absolute(work_dir)), root_(fs::absolute(root)), options_(std::move(options)) {
  Start();
}

NginxServer::~NginxServer() { Stop(); }

std::string NginxServer::Url(const std::string& path) const {
  return std::string(options_.tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + path;
}

void NginxServer::Start() {
  const std::string nginx = FindProgram("nginx");
  fs::create_directories(work_dir_ / "temp");
  for (const char* t : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
    fs::create_directories(work_dir_ / "temp" / t);
  const fs::path conf = work_dir_ / "nginx.conf";
  const fs::path error_log = work_dir_ / "error.log";

  for (int attempt = 0; attempt < 5; ++attempt) {
    // The port is free again once this returns, so another process can take it before nginx binds.
    // Each of the five attempts therefore picks a new port and writes a new config.
    port_ = UnusedLoopbackPort();
    std::error_code ignored;
    fs::remove(work_dir_ / "nginx.pid", ignored);
    std::ofstream out(conf, std::ios::trunc);
    // In the foreground the forked child is the nginx master itself. As a daemon it would fork
    // away and exit, and pid_ would name a dead process.
    out << "daemon off;\nmaster_process on;\nworker_processes 1;\n";
    // Started as root, nginx would switch its workers to an unprivileged account that may not be
    // able to read the test's folders.
    if (::geteuid() == 0) out << "user root root;\n";
    out << "pid " << (work_dir_ / "nginx.pid").string() << ";\n"
        << "error_log " << error_log.string() << " warn;\n"
        << "events { worker_connections 256; }\n"
        << "http {\n"
        << "  log_format qzdl '$request_uri $status $server_protocol $connection \"$http_range\" "
           "$body_bytes_sent';\n"
        << "  access_log " << (work_dir_ / "access.log").string() << " qzdl;\n";
    for (const char* t : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"}) {
      out << "  " << t << "_temp_path " << (work_dir_ / "temp" / t).string() << ";\n";
    }
    out << "  default_type application/octet-stream;\n"
        << "  sendfile on;\n"
        << "  server {\n"
        << "    listen 127.0.0.1:" << port_ << (options_.tls ? " ssl http2" : "") << ";\n"
        << "    server_name localhost;\n"
        << "    root " << root_.string() << ";\n";
    if (options_.tls) {
      out << "    ssl_certificate " << options_.certificate.string() << ";\n"
          << "    ssl_certificate_key " << options_.key.string() << ";\n";
    }
    if (!options_.limit_rate.empty()) out << "    limit_rate " << options_.limit_rate << ";\n";
    out << "    location / { }\n  }\n}\n";
    // Closing flushes the config, which the child reads right after the fork.
    out.close();

    std::vector<std::string> args = {
        nginx, "-c", conf.string(), "-p", work_dir_.string(), "-e", error_log.string()};
    // Built before the fork, since the child of a process with several threads may only make
    // async-signal-safe calls, and allocating is not one. The pointers refer into args, which must
    // not change from here on.
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::fflush(stdout);
    std::fflush(stderr);
    // Taken before the fork for the child's comparison: a parent that died before prctl took
    // effect would send no signal, but getppid() then differs and the child exits. The death
    // signal is bound to the thread that forked, so a server started from a short-lived thread
    // ends with that thread.
    const pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (::getppid() != parent) ::_exit(127);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    pid_ = pid;
    // Up to 500 rounds of 10 ms, about 5 s per attempt.
    for (int i = 0; i < 500; ++i) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        // The child has exited and is reaped, so Stop below finds nothing to do and the next
        // attempt begins.
        pid_ = -1;
        break;
      }
      // The pid file is written once the listening socket is bound, so a server that took the port
      // meanwhile is never mistaken for this one (nginx then fails to bind and exits).
      if (PidFileHolds(work_dir_ / "nginx.pid", pid_) && CanConnect(port_)) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    Stop();
  }
  throw std::runtime_error("nginx did not start: " + ReadWholeFile(error_log));
}

void NginxServer::Stop() {
  // This guard matters beyond repeated calls: kill with a pid of -1 would signal every process the
  // user may signal.
  if (pid_ <= 0) return;
  // Graceful first; a worker still serving a slow response gets the fast stop after a while.
  const int signals[] = {SIGQUIT, SIGTERM, SIGKILL};
  // Each signal gets about 3 s before the next one, so stopping takes 9 s at most. Once waitpid
  // has reaped the child its number may be reused, hence pid_ is cleared at once.
  for (int sig : signals) {
    ::kill(pid_, sig);
    for (int i = 0; i < 300; ++i) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
}

// Splits each line at whitespace, for example: /a.bin 206 HTTP/1.1 3 "bytes=0-99" 100. A missing
// log gives an empty list. nginx logs a request when it has finished with it, so a record can
// appear slightly after the client has its data.
std::vector<AccessRecord> NginxServer::AccessLog() const {
  std::vector<AccessRecord> records;
  std::istringstream lines(ReadWholeFile(work_dir_ / "access.log"));
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    AccessRecord r;
    fields >> r.uri >> r.status >> r.protocol >> r.connection >> r.range >> r.body_bytes;
    // Strips the quotes of the log format: "bytes=0-99" becomes bytes=0-99, and a request without
    // the header leaves a single dash.
    if (r.range.size() >= 2 && r.range.front() == '"') r.range = r.range.substr(1, r.range.size() - 2);
    records.push_back(r);
  }
  return records;
}

bool SystemCaAllowed() {
  const char* value = std::getenv("QZDL_TEST_SYSTEM_CA");
  return value != nullptr && std::string(value) == "1";
}

TestCertificateAuthority::TestCertificateAuthority(const fs::path& dir) : dir_(fs::absolute(dir)) {
  fs::create_directories(dir_);
  const std::string openssl = FindProgram("openssl");
  auto p = [this](const char* name) { return (dir_ / name).string(); };
  Run({openssl, "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", p("ca.key"), "-out", p("ca.crt"),
       "-days", "2", "-subj", "/CN=qzdl test CA", "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
       "keyUsage=critical,keyCertSign,cRLSign"},
      "making the test CA");
  Run({openssl, "req", "-newkey", "rsa:2048", "-nodes", "-keyout", p("server.key"), "-out", p("server.csr"),
       "-subj", "/CN=localhost"},
      "making the server key");
  WriteWholeFile(dir_ / "server.ext",
                 "basicConstraints=CA:FALSE\nsubjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1\n"
                 "extendedKeyUsage=serverAuth\n");
  Run({openssl, "x509", "-req", "-in", p("server.csr"), "-CA", p("ca.crt"), "-CAkey", p("ca.key"),
       "-CAcreateserial", "-out", p("server.crt"), "-days", "2", "-extfile", p("server.ext")},
      "signing the server certificate");
}

TestCertificateAuthority::~TestCertificateAuthority() {
  // Empty unless InstallIntoSystemStore was called, so a CA that was only generated never touches
  // the system.
  if (installed_.empty()) return;
  std::error_code ec;
  fs::remove(installed_, ec);
  try {
    Run({FindProgram("update-ca-certificates"), "--fresh"}, "update-ca-certificates --fresh");
  } catch (const std::exception&) {
    // Nothing more can be done from a destructor; the certificate file itself is gone.
  }
}

void TestCertificateAuthority::InstallIntoSystemStore() {
  const fs::path folder = "/usr/local/share/ca-certificates";
  fs::create_directories(folder);
  // Set before the copy, so the destructor also cleans up after a copy or refresh that failed. The
  // tool only picks up files ending in .crt, and the pid keeps parallel test processes apart.
  installed_ = folder / ("qzdl-test-ca-" + std::to_string(::getpid()) + ".crt");
  fs::copy_file(CaCert(), installed_, fs::copy_options::overwrite_existing);
  Run({FindProgram("update-ca-certificates")}, "update-ca-certificates");
}

}  // namespace QZDL::test
