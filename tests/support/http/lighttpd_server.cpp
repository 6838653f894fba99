/*
 * Starts a real lighttpd for tests from a config written into the work folder. The constructor
 * does all the work: Start writes the config for a fresh port, launches the process and tries
 * another port when the launch fails, so Url is usable once the constructor returns. The access
 * log uses the field order that the shared ReadAccessLog expects, so the format string and that
 * reader have to change together.
 */
#include "http/lighttpd_server.h"

#include <unistd.h>

#include <fstream>
#include <stdexcept>
#include <system_error>

#include "http/test_http_server.h"

namespace QZDL::test {

namespace fs = std::filesystem;

LighttpdServer::LighttpdServer(const fs::path& work_dir, const fs::path& root)
    : work_dir_(fs::absolute(work_dir)), root_(fs::absolute(root)) {
  Start();
}

std::string LighttpdServer::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void LighttpdServer::Start() {
  const std::string lighttpd = FindProgram("lighttpd");
  fs::create_directories(work_dir_ / "uploads");
  const fs::path conf = work_dir_ / "lighttpd.conf";
  const fs::path pid_file = work_dir_ / "lighttpd.pid";
  const fs::path error_log = work_dir_ / "error.log";
  auto quoted = [](const fs::path& path) { return "\"" + path.string() + "\""; };

  // A port is only known to be free when it is picked, and another process can take it before
  // lighttpd binds it. Each attempt therefore takes a new port and rewrites the whole config.
  for (int attempt = 0; attempt < 5; ++attempt) {
    port_ = UnusedLoopbackPort();
    std::error_code ignored;
    // A leftover pid file would name some earlier process. The error code overload keeps a failed
    // removal from throwing.
    fs::remove(pid_file, ignored);
    std::ofstream out(conf, std::ios::trunc);
    out << "server.modules = ( \"mod_indexfile\", \"mod_access\", \"mod_alias\", \"mod_redirect\", "
           "\"mod_accesslog\" )\n"
        << "server.document-root = " << quoted(root_) << "\n"
        << "server.upload-dirs = ( " << quoted(work_dir_ / "uploads") << " )\n"
        << "server.errorlog = " << quoted(error_log) << "\n"
        << "server.pid-file = " << quoted(pid_file) << "\n";
    if (::geteuid() != 0) out << "server.username = \"www-data\"\nserver.groupname = \"www-data\"\n";
    // The last line written here gives log lines such as: /a.bin 206 HTTP/1.1 - "bytes=0-99" 100.
    // The bare "-" fills the connection field, for which nginx has a serial number.
    out << "server.bind = \"127.0.0.1\"\n"
        << "server.port = " << port_ << "\n"
        << "server.feature-flags += (\"server.h2proto\" => \"enable\")\n"
        << "server.feature-flags += (\"server.h2c\" => \"enable\")\n"
        << "server.feature-flags += (\"server.graceful-shutdown-timeout\" => 5)\n"
        << "server.http-parseopts = ( \"header-strict\" => \"enable\", \"host-strict\" => \"enable\", "
           "\"host-normalize\" => \"enable\", \"url-normalize-unreserved\" => \"enable\", "
           "\"url-normalize-required\" => \"enable\", \"url-ctrls-reject\" => \"enable\", "
           "\"url-path-2f-decode\" => \"enable\", \"url-path-dotseg-remove\" => \"enable\" )\n"
        << "index-file.names = ( \"index.php\", \"index.html\" )\n"
        << "url.access-deny = ( \"~\", \".inc\" )\n"
        << "static-file.exclude-extensions = ( \".php\", \".pl\", \".fcgi\" )\n"
        << "include_shell \"/usr/share/lighttpd/create-mime.conf.pl\"\n"
        << "server.modules += ( \"mod_dirlisting\", \"mod_staticfile\" )\n"
        << "accesslog.filename = " << quoted(work_dir_ / "access.log") << "\n"
        << "accesslog.format = \"%U %s %H - \\\"%{Range}i\\\" %b\"\n";
    // Flushes the config, which lighttpd reads as soon as it starts.
    out.close();
    if (process_.Start({lighttpd, "-D", "-f", conf.string()}, pid_file, port_, work_dir_ / "output.log"))
      return;
  }
  throw std::runtime_error("lighttpd did not start: " + ReadWholeFile(error_log) +
                           ReadWholeFile(work_dir_ / "output.log"));
}

std::vector<AccessRecord> LighttpdServer::AccessLog() const {
  return ReadAccessLog(work_dir_ / "access.log");
}

}  // namespace QZDL::test
