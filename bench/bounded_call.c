/* A call bounded at what the host has mapped plus what the library weighs it needs, through the
 * C interface alone:
 *
 *   bounded_call PATH PROMPT_BYTES EXTRA_KIB        a first call
 *   bounded_call PATH PROMPT_BYTES EXTRA_KIB grow   a reply growing its caches
 *
 * A first call: the need is read from the refusal of the same call under a limit of 1 MiB more
 * than is mapped, then the address-space limit is set to what is mapped plus that need (in
 * whole MiB as the message names it) plus EXTRA_KIB, and the call is made again.
 * A growing reply: a reply of 4,096 tokens fills the room kept for it and the handle keeps its
 * caches; a reply of 6,144 tokens refused where it grows them tells the need and the limit it
 * met (whole MiB, the need rounded up and the limit down), so the growth less the room it was
 * given; the limit is then set to what is mapped plus that growth plus EXTRA_KIB, and the
 * reply is made again.
 * Either way the handle then answers a short prompt. Without "tokenizer.json" every byte of the
 * prompt is one token. A process that ends before "done" did not survive the call. */

#define _POSIX_C_SOURCE 200809L
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>

#include "proc_status.h"
#include "user_message.h"
#include "vemo_ffi.h"

static unsigned long long mapped_bytes(void) {
  const long kb = status_kb("VmSize");
  return kb < 0 ? 0 : (unsigned long long)kb * 1024;
}

static void bound(unsigned long long room) {
  struct rlimit limit;
  getrlimit(RLIMIT_AS, &limit);
  limit.rlim_cur = room == 0 ? limit.rlim_max : (rlim_t)(mapped_bytes() + room);
  if (setrlimit(RLIMIT_AS, &limit) != 0) perror("setrlimit");
}

static char out[1 << 16];

static int complete(vemo_model_t model, size_t prompt_bytes, int max_tokens) {
  char options[64];
  char* messages = user_message(prompt_bytes);
  snprintf(options, sizeof options, "{\"max_tokens\":%d}", max_tokens);
  const int rc = vemo_complete(model, messages, options, NULL, out, sizeof out);
  free(messages);
  return rc;
}

static void report(const char* what, int rc) {
  printf("  %s: rc %d%s%.200s\n", what, rc, rc < 0 ? ": " : "", rc < 0 ? vemo_last_error() : "");
}

int main(int argc, char** argv) {
  if (argc < 4) {
    fprintf(stderr, "usage: %s PATH PROMPT_BYTES EXTRA_KIB [grow]\n", argv[0]);
    return 2;
  }
  const size_t prompt = (size_t)strtoull(argv[2], NULL, 10);
  const unsigned long long extra = strtoull(argv[3], NULL, 10) * 1024;
  vemo_model_t model = vemo_model_init(argv[1]);
  if (model == NULL) {
    printf("init: %s\ndone\n", vemo_last_error());
    return 0;
  }
  if (argc > 4) {
    report("reply filling its room", complete(model, prompt, 4096));
    unsigned long long room = 16ull << 20;
    const char* grown = NULL;
    while (grown == NULL && room < (1ull << 40)) {
      bound(room);
      const int probe = complete(model, prompt, 4096 + 2048);
      grown = probe < 0 ? strstr(vemo_last_error(), "grown past") : NULL;
      bound(0);
      if (probe >= 0) {
        report("probe not refused", probe);
        break;
      }
      if (grown == NULL) room *= 2;
    }
    if (grown == NULL) {
      printf("done\n");
      return 0;
    }
    const unsigned long long need = strtoull(strstr(grown, " need ") + 6, NULL, 10);
    const unsigned long long limit = strtoull(strstr(grown, " than the ") + 10, NULL, 10);
    const unsigned long long growth = ((need - limit) << 20) + room;
    printf("  growth weighed %.1f MiB (need %llu MiB, limit %llu MiB); bounded at mapped %.1f MiB + %.3f MiB\n",
           growth / 1048576.0, need, limit, mapped_bytes() / 1048576.0, (growth + extra) / 1048576.0);
    bound(growth + extra);
    report("reply growing its caches", complete(model, prompt, 4096 + 2048));
  } else {
    bound(1 << 20);
    const int probe = complete(model, prompt, 4);
    const char* need = probe < 0 ? strstr(vemo_last_error(), " need ") : NULL;
    bound(0);
    if (need == NULL) {
      report("probe not refused", probe);
      printf("done\n");
      return 0;
    }
    const unsigned long long mib = strtoull(need + 6, NULL, 10);
    printf("  weighed %llu MiB; bounded at mapped %.1f MiB + %.3f MiB\n", mib, mapped_bytes() / 1048576.0,
           ((mib << 20) + extra) / 1048576.0);
    bound((mib << 20) + extra);
    report("first call", complete(model, prompt, 4));
  }
  bound(0);
  report("short prompt after", complete(model, 32, 4));
  vemo_model_destroy(model);
  printf("done\n");
  return 0;
}
