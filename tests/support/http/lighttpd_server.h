#pragma once
// lighttpd as a real test server on 127.0.0.1, set up as Debian ships it (the settings of
// /etc/lighttpd/lighttpd.conf: its modules, HTTP/2 with the cleartext h2c upgrade switched on, its URL
// parsing, index files, denials and MIME types), plus an access log, with its own port, pid file and
// logs in work_dir (give it a folder of the build tree).
//
//   QZDL::test::LighttpdServer lighttpd(work_dir, files_dir);   // free port, serves at once
//   lighttpd.Url("/a.bin");
//   lighttpd.Stop(); lighttpd.AccessLog();                       // see AccessLog
//
// Debian's config makes a lighttpd started as root become www-data before it opens its logs; in a
// private test folder it could then open neither them nor the served tree. As root the fixture leaves
// server.username out, so lighttpd keeps the test's user. It listens on 127.0.0.1 only (Debian's IPv6
// listener on every address is left out). Start failures throw std::runtime_error with its error log.

#include <signal.h>

#include <filesystem>
#include <string>
#include <vector>

#include "http/nginx_server.h"
#include "http/test_process.h"

namespace QZDL::test {

class LighttpdServer {
 public:
  LighttpdServer(const std::filesystem::path& work_dir, const std::filesystem::path& root);
  LighttpdServer(const LighttpdServer&) = delete;
  LighttpdServer& operator=(const LighttpdServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:PORT/path".
  std::string Url(const std::string& path) const;
  // Ends the server (also done by the destructor).
  void Stop() { process_.Stop(); }
  // uri, status, protocol and body bytes of each request (no connection number). lighttpd writes its
  // access log out about once a second and when it ends: the log is whole after Stop().
  std::vector<AccessRecord> AccessLog() const;

 private:
  void Start();

  std::filesystem::path work_dir_;
  std::filesystem::path root_;
  int port_ = 0;
  // SIGTERM ends lighttpd at once, writing out its logs.
  ServerProcess process_{{SIGTERM, SIGKILL}};
};

}  // namespace QZDL::test
