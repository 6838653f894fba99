/*
 * Replaces close() for the whole test executable and turns one file's successful close into an EIO
 * failure. The constructor publishes the path before it sets armed, and close() reads armed first,
 * so calls made while disarmed skip the path lookup. The state is one set of globals, so one
 * CloseFailure can be in force at a time.
 */
#include "close_fault.h"

#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>

namespace {

std::atomic<bool> armed{false};
std::atomic<int> failures{0};
std::mutex path_mutex;
std::string failing_path;  // guarded by path_mutex

using CloseFunction = int (*)(int);

CloseFunction NextClose() {
  static const CloseFunction next = reinterpret_cast<CloseFunction>(::dlsym(RTLD_NEXT, "close"));
  return next;
}

bool IsFailingFile(int fd) {
  char link[64];
  std::snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
  char target[PATH_MAX];
  const ssize_t n = ::readlink(link, target, sizeof(target));
  if (n <= 0) return false;
  std::lock_guard<std::mutex> lock(path_mutex);
  return std::string_view(target, static_cast<size_t>(n)) == failing_path;
}

}  // namespace

extern "C" int close(int fd) {
  // Decided before the real close, because afterwards /proc/self/fd no longer has a link for fd.
  const bool fail = armed.load() && IsFailingFile(fd);
  const int result = NextClose()(fd);
  if (!fail || result != 0) return result;
  failures.fetch_add(1);
  errno = EIO;
  return -1;
}

namespace QZDL::test {

CloseFailure::CloseFailure(const std::filesystem::path& file) {
  {
    std::lock_guard<std::mutex> lock(path_mutex);
    failing_path = file.string();
  }
  failures.store(0);
  armed.store(true);
}

CloseFailure::~CloseFailure() { armed.store(false); }

int CloseFailure::Failures() const { return failures.load(); }

}  // namespace QZDL::test
