/* The process's own figures for the C bench programs. */
#ifndef VEMO_BENCH_PROC_STATUS_H
#define VEMO_BENCH_PROC_STATUS_H

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* The kB of one "Name:   N kB" line of /proc/self/status ("VmHWM", "VmSize"); -1 when missing. */
static inline long status_kb(const char* name) {
  FILE* f = fopen("/proc/self/status", "r");
  char line[256];
  long kb = -1;
  const size_t n = strlen(name);
  if (f == NULL) return -1;
  while (fgets(line, sizeof line, f) != NULL) {
    if (strncmp(line, name, n) == 0 && line[n] == ':') kb = strtol(line + n + 1, NULL, 10);
  }
  fclose(f);
  return kb;
}

#endif
