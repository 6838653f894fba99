/*
 * Starts a real nginx from a generated config and makes the certificates for its TLS mode with the
 * openssl command line. NginxServer does everything in its constructor, and the log format it
 * writes matches field by field what ReadAccessLog splits. TestCertificateAuthority creates its
 * files in its constructor too, so it has to exist before an NginxServer is given their paths.
 * Installing the CA into the system store is a separate step, which the destructor undoes.
 */
#include "http/nginx_server.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "http/test_http_server.h"
#include "http/test_process.h"

namespace QZDL::test {

namespace fs = std::filesystem;

namespace {

void Run(const std::vector<std::string>& argv, const std::string& what) {
  ProcessResult r = RunProcess(argv, {}, std::chrono::seconds(60));
  if (r.exit_code != 0) throw std::runtime_error(what + " failed: " + r.output);
}

}  // namespace

NginxServer::NginxServer(const fs::path& work_dir, const fs::path& root)
    : NginxServer(work_dir, root, Options{}) {}

NginxServer::NginxServer(const fs::path& work_dir, const fs::path& root, Options options)
    : work_dir_(fs::absolute(work_dir)), root_(fs::absolute(root)), options_(std::move(options)) {
  Start();
}

std::string NginxServer::Url(const std::string& path) const {
  return std::string(options_.tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + path;
}

void NginxServer::Start() {
  const std::string nginx = FindProgram("nginx");
  fs::create_directories(work_dir_ / "temp");
  // The built-in temp paths of nginx may lie where the test's user cannot write. The same five
  // names return below as *_temp_path directives, so both lists have to stay equal.
  for (const char* t : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
    fs::create_directories(work_dir_ / "temp" / t);
  const fs::path conf = work_dir_ / "nginx.conf";
  const fs::path error_log = work_dir_ / "error.log";

  // Another process can take the port between the pick and the bind, so each attempt uses a new
  // port and a newly written config.
  for (int attempt = 0; attempt < 5; ++attempt) {
    port_ = UnusedLoopbackPort();
    std::error_code ignored;
    fs::remove(work_dir_ / "nginx.pid", ignored);
    std::ofstream out(conf, std::ios::trunc);
    out << "daemon off;\nmaster_process on;\nworker_processes 1;\n";
    // Started as root, nginx would otherwise run its workers as an unprivileged user, who may be
    // unable to read the served tree.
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
    out.close();

    // The -e option sets the error log used before the config has been read, so a config error
    // also lands in the file that the exception below quotes.
    const std::vector<std::string> args = {
        nginx, "-c", conf.string(), "-p", work_dir_.string(), "-e", error_log.string()};
    if (process_.Start(args, work_dir_ / "nginx.pid", port_)) return;
  }
  throw std::runtime_error("nginx did not start: " + ReadWholeFile(error_log));
}

std::vector<AccessRecord> NginxServer::AccessLog() const { return ReadAccessLog(work_dir_ / "access.log"); }

// Splits each line at white space: /a.bin 206 HTTP/1.1 3 "bytes=0-99" 100 becomes status 206,
// connection "3", range "bytes=0-99" and 100 body bytes. A log that does not exist reads as empty
// text and gives no records.
std::vector<AccessRecord> ReadAccessLog(const fs::path& path) {
  std::vector<AccessRecord> records;
  std::istringstream lines(ReadWholeFile(path));
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    AccessRecord r;
    fields >> r.uri >> r.status >> r.protocol >> r.connection >> r.range >> r.body_bytes;
    // Drops the quotes that the log format puts around the Range header, so a request without one
    // ends up as a plain "-".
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
  // With -nodes the keys are stored without a passphrase, so openssl never stops to ask for one.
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
  // Signing takes the extensions from this file, not from the request, so without -extfile the
  // certificate would have no subjectAltName.
  Run({openssl, "x509", "-req", "-in", p("server.csr"), "-CA", p("ca.crt"), "-CAkey", p("ca.key"),
       "-CAcreateserial", "-out", p("server.crt"), "-days", "2", "-extfile", p("server.ext")},
      "signing the server certificate");
}

TestCertificateAuthority::~TestCertificateAuthority() {
  if (installed_.empty()) return;
  std::error_code ec;
  fs::remove(installed_, ec);
  try {
    // With --fresh the store's links are rebuilt, which drops the one to the certificate just
    // removed.
    Run({FindProgram("update-ca-certificates"), "--fresh"}, "update-ca-certificates --fresh");
  } catch (const std::exception&) {
    // Nothing more can be done from a destructor; the certificate file itself is gone.
  }
}

void TestCertificateAuthority::InstallIntoSystemStore() {
  const fs::path folder = "/usr/local/share/ca-certificates";
  fs::create_directories(folder);
  // Set before the copy, so the destructor cleans up even when the copy or the update throws. The
  // process ID keeps test processes running at once apart, and update-ca-certificates only picks
  // up names ending in .crt.
  installed_ = folder / ("qzdl-test-ca-" + std::to_string(::getpid()) + ".crt");
  fs::copy_file(CaCert(), installed_, fs::copy_options::overwrite_existing);
  Run({FindProgram("update-ca-certificates")}, "update-ca-certificates");
}

}  // namespace QZDL::test
