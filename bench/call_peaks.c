/* What one completion maps and holds beyond what the handle held before it, through the C
 * interface alone:
 *
 *   taskset -c 0-3 call_peaks PATH PROMPT_BYTES [MAX_TOKENS]
 *
 * Without "tokenizer.json" every byte of the prompt is one token. A short call first makes the
 * weights resident and starts the pool's threads, so that the long call's growth is its own:
 * the address space it adds at its peak (VmPeak, and VmSize sampled every millisecond) and the
 * resident memory it adds at its peak (VmHWM, reset before the call). */

#define _GNU_SOURCE
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "vemo_ffi.h"

static long status_kb(const char* name) {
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

static atomic_int sampling;
static long most_size_kb, most_rss_kb;

static void* sample(void* unused) {
  (void)unused;
  const struct timespec pause = {0, 1000000};
  while (atomic_load(&sampling)) {
    const long size = status_kb("VmSize"), rss = status_kb("VmRSS");
    if (size > most_size_kb) most_size_kb = size;
    if (rss > most_rss_kb) most_rss_kb = rss;
    nanosleep(&pause, NULL);
  }
  return NULL;
}

static int complete(vemo_model_t model, size_t prompt_bytes, const char* max_tokens) {
  static char out[1 << 16];
  char options[64];
  char* messages = malloc(prompt_bytes + 64);
  size_t used = (size_t)sprintf(messages, "[{\"role\":\"user\",\"content\":\"");
  memset(messages + used, 'a', prompt_bytes);
  strcpy(messages + used + prompt_bytes, "\"}]");
  snprintf(options, sizeof options, "{\"max_tokens\":%s}", max_tokens);
  const int32_t rc = vemo_complete(model, messages, options, NULL, out, sizeof out);
  if (rc < 0) printf("  rc %d: %s\n", rc, vemo_last_error());
  free(messages);
  return rc;
}

static void reset_peak_resident(void) {
  FILE* f = fopen("/proc/self/clear_refs", "w");
  if (f == NULL) return;
  fputs("5", f);
  fclose(f);
}

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: %s PATH PROMPT_BYTES [MAX_TOKENS]\n", argv[0]);
    return 2;
  }
  const char* max_tokens = argc > 3 ? argv[3] : "16";
  vemo_model_t model = vemo_model_init(argv[1]);
  if (model == NULL) {
    printf("init: %s\n", vemo_last_error());
    return 1;
  }
  if (complete(model, 8, "1") < 0) return 1;
  const long size0 = status_kb("VmSize"), peak0 = status_kb("VmPeak"), rss0 = status_kb("VmRSS");
  reset_peak_resident();
  most_size_kb = size0;
  most_rss_kb = rss0;
  atomic_store(&sampling, 1);
  pthread_t sampler;
  pthread_create(&sampler, NULL, sample, NULL);
  const int rc = complete(model, (size_t)strtoull(argv[2], NULL, 10), max_tokens);
  atomic_store(&sampling, 0);
  pthread_join(sampler, NULL);
  const long peak1 = status_kb("VmPeak"), hwm1 = status_kb("VmHWM");
  long mapped = most_size_kb - size0;
  if (peak1 > peak0 && peak1 - size0 > mapped) mapped = peak1 - size0;
  long resident = most_rss_kb - rss0;
  if (hwm1 - rss0 > resident) resident = hwm1 - rss0;
  printf("%s bytes %s rc %d address_space_MiB %.1f resident_MiB %.1f\n", argv[1], argv[2], rc, mapped / 1024.0,
         resident / 1024.0);
  vemo_model_destroy(model);
  return 0;
}
