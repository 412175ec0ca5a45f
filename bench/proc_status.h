/* The process's own figures and clock for the C bench programs (which define _POSIX_C_SOURCE). */
#ifndef VEMO_BENCH_PROC_STATUS_H
#define VEMO_BENCH_PROC_STATUS_H

#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

/* The kB of one "Name:   N kB" line of /proc/self/status ("VmHWM", "VmSize"); -1 when missing.
 * Read without allocating: a sampling thread's first allocation would reserve an allocator arena
 * that would then count as the call's. */
static inline long status_kb(const char* name) {
  char text[8192];
  const int fd = open("/proc/self/status", O_RDONLY);
  if (fd < 0) return -1;
  const ssize_t n = read(fd, text, sizeof text - 1);
  close(fd);
  if (n <= 0) return -1;
  text[n] = '\0';
  const size_t len = strlen(name);
  for (const char* line = text; line != NULL && *line != '\0';) {
    if (strncmp(line, name, len) == 0 && line[len] == ':') return strtol(line + len + 1, NULL, 10);
    line = strchr(line, '\n');
    if (line != NULL) ++line;
  }
  return -1;
}

/* Seconds on the monotonic clock. */
static inline double now_s(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

#endif
