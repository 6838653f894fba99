// Preloaded into a child host (LD_PRELOAD): every write() into a file below the folder named by
// QZDL_SLOW_WRITE_DIR first sleeps QZDL_SLOW_WRITE_US microseconds (1000 by default), as on a slow disk.
// Other writes (sockets, pipes, other folders) pass at full speed.

#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

typedef ssize_t (*WriteFunction)(int, const void*, size_t);

static int BelowSlowFolder(int fd) {
  const char* folder = getenv("QZDL_SLOW_WRITE_DIR");
  if (folder == NULL || folder[0] == '\0') return 0;
  char link[64];
  char target[4096];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t length = readlink(link, target, sizeof target - 1);
  if (length <= 0) return 0;
  target[length] = '\0';
  return strncmp(target, folder, strlen(folder)) == 0;
}

static void Delay(void) {
  const char* text = getenv("QZDL_SLOW_WRITE_US");
  const long us = text != NULL ? atol(text) : 1000;
  struct timespec wait = {us / 1000000, (us % 1000000) * 1000};
  nanosleep(&wait, NULL);
}

__attribute__((visibility("default"))) ssize_t write(int fd, const void* buffer, size_t count) {
  static WriteFunction real = NULL;
  if (real == NULL) real = (WriteFunction)dlsym(RTLD_NEXT, "write");
  if (count > 0 && BelowSlowFolder(fd)) Delay();
  return real(fd, buffer, count);
}
