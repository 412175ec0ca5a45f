/* Model init and destroy, repeated through the C interface alone.
 *
 *   init_cycles N PATH
 *
 * Prints the time of each of the first three inits and of every tenth, with the resident
 * memory at that point. PATH may name no bundle at all: an init that fails still chooses the
 * compute backend (the GPU probe) first. After the first cycles, growth is a leak. */

#define _POSIX_C_SOURCE 200809L
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "vemo_ffi.h"

static double now_ms(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec * 1e3 + (double)t.tv_nsec / 1e6;
}

static long rss_kb(void) {
  FILE* f = fopen("/proc/self/status", "r");
  char line[256];
  long kb = -1;
  if (f == NULL) return -1;
  while (fgets(line, sizeof line, f) != NULL) {
    if (strncmp(line, "VmRSS:", 6) == 0) kb = strtol(line + 6, NULL, 10);
  }
  fclose(f);
  return kb;
}

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s N PATH\n", argv[0]);
    return 2;
  }
  const int cycles = atoi(argv[1]);
  printf("%6s %10s %10s %s\n", "cycle", "init_ms", "rss_kB", "result");
  for (int i = 1; i <= cycles; ++i) {
    const double start = now_ms();
    vemo_model_t model = vemo_model_init(argv[2]);
    const double ms = now_ms() - start;
    char result[160] = "loaded";
    if (model == NULL) snprintf(result, sizeof result, "%s", vemo_last_error());  /* destroy clears it */
    vemo_model_destroy(model);
    if (i <= 3 || i % 10 == 0) printf("%6d %10.3f %10ld %s\n", i, ms, rss_kb(), result);
  }
  return 0;
}
