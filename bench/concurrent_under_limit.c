/* Long completions on several handles of one bundle at once, through the C interface alone:
 *
 *   concurrent_under_limit PATH THREADS PROMPT_BYTES PERCENT MAX_DELAY_MS SEED
 *
 * Opens THREADS handles, learns one call's need from the refusal of a call under a limit just
 * above what the process has mapped, then sets the address-space limit (as `prlimit --as=`
 * does) to what is mapped plus PERCENT of that need. Each thread then waits a random 0 to
 * MAX_DELAY_MS and completes the long prompt on its own handle; once all have returned, every
 * handle completes a short one. Without "tokenizer.json" every byte of the prompt is one token.
 * Prints one line per handle; a process that ends before "done" did not survive. Exits 1 when
 * a call fails with any other error or a short prompt is not answered. */

#define _POSIX_C_SOURCE 200809L
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <time.h>

#include "proc_status.h"
#include "user_message.h"
#include "vemo_ffi.h"

#define MAX_THREADS 16
#define MIB (1024.0 * 1024.0)

static const char* g_refusal = " MiB of memory, more than the ";

static void set_address_space(double bytes) {
  struct rlimit limit;
  getrlimit(RLIMIT_AS, &limit);
  limit.rlim_cur = (rlim_t)bytes;
  if (setrlimit(RLIMIT_AS, &limit) != 0) perror("setrlimit");
}

struct call {
  vemo_model_t model;
  const char* long_messages;
  unsigned delay_ms;
  int32_t rc;
  char error[512];
};

static void* run(void* arg) {
  static const char* options = "{\"max_tokens\":4}";
  struct call* c = arg;
  char out[4096];
  struct timespec wait = {(time_t)(c->delay_ms / 1000), (long)(c->delay_ms % 1000) * 1000000L};
  nanosleep(&wait, NULL);
  c->rc = vemo_complete(c->model, c->long_messages, options, NULL, out, sizeof out);
  if (c->rc < 0) snprintf(c->error, sizeof c->error, "%s", vemo_last_error());
  return NULL;
}

int main(int argc, char** argv) {
  if (argc != 7) {
    fprintf(stderr, "usage: %s PATH THREADS PROMPT_BYTES PERCENT MAX_DELAY_MS SEED\n", argv[0]);
    return 2;
  }
  const int threads = atoi(argv[2]);
  const size_t prompt_bytes = (size_t)strtoull(argv[3], NULL, 10);
  const double percent = atof(argv[4]);
  const unsigned max_delay = (unsigned)atoi(argv[5]);
  unsigned seed = (unsigned)atoi(argv[6]);
  if (threads < 1 || threads > MAX_THREADS) return 2;
  char* long_messages = user_message(prompt_bytes);
  char* short_messages = user_message(32);
  struct call calls[MAX_THREADS];
  memset(calls, 0, sizeof calls);
  for (int i = 0; i < threads; ++i) {
    calls[i].model = vemo_model_init(argv[1]);
    if (calls[i].model == NULL) {
      printf("init: %s\ndone\n", vemo_last_error());
      return 1;
    }
    calls[i].long_messages = long_messages;
    calls[i].delay_ms = max_delay == 0 ? 0 : (unsigned)rand_r(&seed) % (max_delay + 1);
  }

  /* One call's need, as the library weighs it: named by its refusal. */
  char out[4096];
  set_address_space(status_kb("VmSize") * 1024.0 + 64 * MIB);
  const int32_t probe = vemo_complete(calls[0].model, long_messages, "{\"max_tokens\":4}", NULL, out, sizeof out);
  const char* said = probe < 0 ? strstr(vemo_last_error(), " need ") : NULL;
  if (said == NULL) {
    printf("probe: rc %d: %s\ndone\n", probe, probe < 0 ? vemo_last_error() : "completed");
    return 1;
  }
  const double need = strtod(said + 6, NULL) * MIB;
  const double mapped = status_kb("VmSize") * 1024.0;
  set_address_space(mapped + need * percent / 100.0);
  printf("need %.0f MiB, mapped %.0f MiB, limit %.0f MiB, delays", need / MIB, mapped / MIB,
         (mapped + need * percent / 100.0) / MIB);
  for (int i = 0; i < threads; ++i) printf(" %u", calls[i].delay_ms);
  printf(" ms\n");
  fflush(stdout);

  pthread_t running[MAX_THREADS];
  for (int i = 0; i < threads; ++i) pthread_create(&running[i], NULL, run, &calls[i]);
  for (int i = 0; i < threads; ++i) pthread_join(running[i], NULL);
  int bad = 0;
  for (int i = 0; i < threads; ++i) {
    const int refused = calls[i].rc < 0 && strstr(calls[i].error, g_refusal) != NULL;
    const int32_t short_rc = vemo_complete(calls[i].model, short_messages, "{\"max_tokens\":4}", NULL, out, sizeof out);
    printf("thread %d, %u ms: %s%s; short prompt rc %d%s%s\n", i, calls[i].delay_ms,
           calls[i].rc >= 0 ? "completed" : "refused: ", calls[i].rc >= 0 ? "" : calls[i].error, short_rc,
           short_rc < 0 ? ": " : "", short_rc < 0 ? vemo_last_error() : "");
    if ((calls[i].rc < 0 && !refused) || short_rc < 0) bad = 1;
  }
  for (int i = 0; i < threads; ++i) vemo_model_destroy(calls[i].model);
  free(long_messages);
  free(short_messages);
  printf("done\n");
  return bad;
}
