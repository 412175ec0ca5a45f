/* A long completion, then a short one on the same handle, through the C interface alone:
 *
 *   prlimit --as=BYTES complete_under_limit PATH PROMPT_BYTES [MAX_TOKENS]
 *
 * Without "tokenizer.json" every byte of the prompt is one token. Prints each call's result or
 * error, its time and the peak resident memory so far; a process that ends before "done" did
 * not survive the call. */

#define _POSIX_C_SOURCE 200809L
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "proc_status.h"
#include "user_message.h"
#include "vemo_ffi.h"

static void complete(vemo_model_t model, size_t prompt_bytes, const char* max_tokens) {
  static char out[1 << 16];
  char options[64];
  char* messages = user_message(prompt_bytes);
  snprintf(options, sizeof options, "{\"max_tokens\":%s}", max_tokens);
  const double start = now_s();
  const int32_t rc = vemo_complete(model, messages, options, NULL, out, sizeof out);
  const double seconds = now_s() - start;
  if (rc < 0) {
    printf("  prompt of %zu bytes: rc %d in %.2f s: %s\n", prompt_bytes, rc, seconds, vemo_last_error());
  } else {
    printf("  prompt of %zu bytes: rc %d in %.2f s: %.160s\n", prompt_bytes, rc, seconds, out);
  }
  printf("  peak resident %.0f MB, resident after %.0f MB, mapped %.0f MB\n", status_kb("VmHWM") / 1024.0,
         status_kb("VmRSS") / 1024.0, status_kb("VmSize") / 1024.0);
  free(messages);
}

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: %s PATH PROMPT_BYTES [MAX_TOKENS]\n", argv[0]);
    return 2;
  }
  const char* max_tokens = argc > 3 ? argv[3] : "16";
  const double start = now_s();
  vemo_model_t model = vemo_model_init(argv[1]);
  printf("init in %.2f s: %s\n", now_s() - start, model != NULL ? "ok" : vemo_last_error());
  if (model == NULL) {
    printf("done\n");
    return 0;
  }
  complete(model, (size_t)strtoull(argv[2], NULL, 10), max_tokens);
  complete(model, 32, "4");
  vemo_model_destroy(model);
  printf("done\n");
  return 0;
}
