#pragma once
// nginx as a real test server on 127.0.0.1, plus a test certificate authority for HTTPS/HTTP2.
//
//   QZDL::test::NginxServer nginx(work_dir, files_dir);          // HTTP/1.1 on a free port
//   QZDL::test::NginxServer::Options tls{.tls = true, .certificate = ca.ServerCert(), .key = ca.ServerKey()};
//   nginx.Url("/a.bin"); nginx.AccessLog();                      // protocol and connection per request
//
// The config, pid file, logs and temp folders live in work_dir (give it a folder of the build tree);
// nginx runs in the foreground as a child of the test and is stopped by its PID (SIGQUIT) in the
// destructor. Start failures throw std::runtime_error with nginx's error log. lighttpd_server.h holds
// the lighttpd fixture.
//
//   if (!QZDL::test::SystemCaAllowed()) GTEST_SKIP() << QZDL::test::SYSTEM_CA_SKIP_MESSAGE;
//   QZDL::test::TestCertificateAuthority ca(dir);   // openssl CLI: CA + cert for 127.0.0.1/localhost
//   ca.InstallIntoSystemStore();                    // libcurl on Linux trusts only the system store
// The destructor removes the CA from the system store again. Not thread-safe; one CA per test.

#include <signal.h>

#include <filesystem>
#include <string>
#include <vector>

#include "http/test_process.h"

namespace QZDL::test {

struct AccessRecord {
  std::string uri;
  int status = 0;
  std::string protocol;    // "HTTP/1.1", "HTTP/2.0"
  std::string connection;  // nginx's connection serial number ("-" from lighttpd)
  std::string range;       // the Range header, "-" when none
  long long body_bytes = 0;
};

// The records of an access log written in the fields above, in this order, separated by spaces.
std::vector<AccessRecord> ReadAccessLog(const std::filesystem::path& path);

class NginxServer {
 public:
  struct Options {
    bool tls = false;                   // listen with ssl and http2
    std::filesystem::path certificate;  // PEM server certificate (tls)
    std::filesystem::path key;          // PEM server key (tls)
    std::string limit_rate;             // e.g. "4m": nginx's limit_rate per response
  };

  NginxServer(const std::filesystem::path& work_dir, const std::filesystem::path& root);
  NginxServer(const std::filesystem::path& work_dir, const std::filesystem::path& root, Options options);
  NginxServer(const NginxServer&) = delete;
  NginxServer& operator=(const NginxServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:PORT/path" or, with tls, "https://127.0.0.1:PORT/path".
  std::string Url(const std::string& path) const;
  std::vector<AccessRecord> AccessLog() const;

 private:
  void Start();

  std::filesystem::path work_dir_;
  std::filesystem::path root_;
  Options options_;
  int port_ = 0;
  // Graceful first; a worker still serving a slow response gets the fast stop after a while.
  ServerProcess process_{{SIGQUIT, SIGTERM, SIGKILL}};
};

inline constexpr const char* SYSTEM_CA_SKIP_MESSAGE =
    "needs a test CA in the system certificate store; set QZDL_TEST_SYSTEM_CA=1 to allow it "
    "(scripts/test.sh does when CI=true)";
// True when QZDL_TEST_SYSTEM_CA=1: tests may put a test CA into the system store.
bool SystemCaAllowed();

class TestCertificateAuthority {
 public:
  // Makes a CA and a server certificate for localhost, 127.0.0.1 and ::1 in dir; throws on failure.
  explicit TestCertificateAuthority(const std::filesystem::path& dir);
  ~TestCertificateAuthority();
  TestCertificateAuthority(const TestCertificateAuthority&) = delete;
  TestCertificateAuthority& operator=(const TestCertificateAuthority&) = delete;

  std::filesystem::path CaCert() const { return dir_ / "ca.crt"; }
  std::filesystem::path ServerCert() const { return dir_ / "server.crt"; }
  std::filesystem::path ServerKey() const { return dir_ / "server.key"; }
  // Puts the CA into the local CA folder and refreshes the system store; throws on failure.
  void InstallIntoSystemStore();

 private:
  std::filesystem::path dir_;
  std::filesystem::path installed_;
};

}  // namespace QZDL::test
