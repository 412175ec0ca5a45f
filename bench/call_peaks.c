/* What one completion maps and holds beyond what the handle held before it, through the C
 * interface alone:
 *
 *   taskset -c 0-3 call_peaks PATH PROMPT_BYTES [MAX_TOKENS]
 *
 * Without "tokenizer.json" every byte of the prompt is one token. A short call first makes the
 * weights resident and has the pool's threads allocate once; the long call's growth is then its
 * own: the address space it adds at its peak (VmPeak when the call passes the earlier peak, else
 * VmSize sampled every 0.1 ms) and the anonymous memory it adds at its peak (RssAnon sampled
 * alike: the weights are file pages). The figures are read without allocating, and the
 * sampler's stack is mapped before them, so that neither counts as the call's. */

#define _GNU_SOURCE
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "proc_status.h"
#include "user_message.h"
#include "vemo_ffi.h"

static atomic_int sampling;
static long most_size_kb, most_anon_kb;

static void* sample(void* unused) {
  (void)unused;
  const struct timespec pause = {0, 100000};
  while (atomic_load(&sampling)) {
    const long size = status_kb("VmSize"), anon = status_kb("RssAnon");
    if (size > most_size_kb) most_size_kb = size;
    if (anon > most_anon_kb) most_anon_kb = anon;
    nanosleep(&pause, NULL);
  }
  return NULL;
}

static int complete(vemo_model_t model, size_t prompt_bytes, const char* max_tokens) {
  static char out[1 << 16];
  char options[64];
  char* messages = user_message(prompt_bytes);
  snprintf(options, sizeof options, "{\"max_tokens\":%s}", max_tokens);
  const int32_t rc = vemo_complete(model, messages, options, NULL, out, sizeof out);
  if (rc < 0) printf("  rc %d: %s\n", rc, vemo_last_error());
  free(messages);
  return rc;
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
  /* The sampler's stack is mapped before the figures the call's growth is taken from. */
  atomic_store(&sampling, 1);
  pthread_t sampler;
  pthread_create(&sampler, NULL, sample, NULL);
  const struct timespec settle = {0, 20000000};
  nanosleep(&settle, NULL);
  const long size0 = status_kb("VmSize"), peak0 = status_kb("VmPeak"), anon0 = status_kb("RssAnon");
  most_size_kb = size0;
  most_anon_kb = anon0;
  const int rc = complete(model, (size_t)strtoull(argv[2], NULL, 10), max_tokens);
  atomic_store(&sampling, 0);
  pthread_join(sampler, NULL);
  const long peak1 = status_kb("VmPeak");
  long mapped = most_size_kb - size0;
  if (peak1 > peak0 && peak1 - size0 > mapped) mapped = peak1 - size0;
  const long resident = most_anon_kb - anon0;
  printf("(peak before %+.1f MiB, after %+.1f MiB, sampled %+.1f MiB)\n", (peak0 - size0) / 1024.0, (peak1 - size0) / 1024.0, (most_size_kb - size0) / 1024.0);
  printf("%s bytes %s rc %d address_space_MiB %.1f resident_MiB %.1f\n", argv[1], argv[2], rc, mapped / 1024.0,
         resident / 1024.0);
  vemo_model_destroy(model);
  return 0;
}
