// A slow disk for tests, loaded with LD_PRELOAD: write, pwrite and pwrite64 on a file whose path holds
// the text $QZDL_SLOW_WRITE_MATCH take about $QZDL_SLOW_WRITE_BYTES_PER_SECOND, and each writes at most
// SLOW_WRITE_CHUNK bytes (callers loop over short writes, as they must). Every other write passes
// untouched. Built without sanitizers: it runs before their runtimes in the library order.

#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#define SLOW_WRITE_CHUNK 65536

typedef ssize_t (*WriteFn)(int, const void*, size_t);
typedef ssize_t (*PwriteFn)(int, const void*, size_t, off_t);

// The bytes this write may take: n, or less after waiting as long as the disk's rate asks for them.
static size_t Throttle(int fd, size_t n) {
  const char* match = getenv("QZDL_SLOW_WRITE_MATCH");
  const char* rate_text = getenv("QZDL_SLOW_WRITE_BYTES_PER_SECOND");
  if (match == NULL || *match == '\0' || rate_text == NULL || n == 0) return n;
  const long long rate = atoll(rate_text);
  if (rate <= 0) return n;
  char link[64];
  char path[4096];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const int saved = errno;
  const ssize_t length = readlink(link, path, sizeof path - 1);
  errno = saved;
  if (length <= 0) return n;
  path[length] = '\0';
  if (strstr(path, match) == NULL) return n;
  if (n > SLOW_WRITE_CHUNK) n = SLOW_WRITE_CHUNK;
  const long long ns = (long long)n * 1000000000LL / rate;
  struct timespec wait = {(time_t)(ns / 1000000000LL), (long)(ns % 1000000000LL)};
  while (nanosleep(&wait, &wait) != 0 && errno == EINTR) {
  }
  errno = saved;
  return n;
}

ssize_t write(int fd, const void* data, size_t n) {
  static WriteFn next = NULL;
  if (next == NULL) next = (WriteFn)dlsym(RTLD_NEXT, "write");
  return next(fd, data, Throttle(fd, n));
}

ssize_t pwrite(int fd, const void* data, size_t n, off_t offset) {
  static PwriteFn next = NULL;
  if (next == NULL) next = (PwriteFn)dlsym(RTLD_NEXT, "pwrite");
  return next(fd, data, Throttle(fd, n), offset);
}

ssize_t pwrite64(int fd, const void* data, size_t n, off_t offset) {
  static PwriteFn next = NULL;
  if (next == NULL) next = (PwriteFn)dlsym(RTLD_NEXT, "pwrite64");
  return next(fd, data, Throttle(fd, n), offset);
}
