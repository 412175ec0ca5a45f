/* A long prompt through the C interface alone, as a host sends one:
 *
 *   long_prompt PATH PROMPT_BYTES [ROUNDS]
 *
 * Times the first completion on a fresh handle (its memory made afresh), then, best of ROUNDS,
 * the same prompt again (max_tokens 1) and with 64 tokens decoded at that depth. Without
 * "tokenizer.json" every byte of the prompt is one token. Run it on cores of its own (taskset):
 * the first call's figure is what a host's first long prompt costs, the others what later
 * calls cost. */

#define _POSIX_C_SOURCE 200809L
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "vemo_ffi.h"

static double now_s(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

/* Seconds for one completion, or a negative number after printing the error. */
static double timed(vemo_model_t model, const char* messages, const char* options) {
  static char out[1 << 16];
  const double start = now_s();
  if (vemo_complete(model, messages, options, NULL, out, sizeof out) < 0) {
    printf("error: %s\n", vemo_last_error());
    return -1.0;
  }
  return now_s() - start;
}

int main(int argc, char** argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: %s PATH PROMPT_BYTES [ROUNDS]\n", argv[0]);
    return 2;
  }
  const size_t prompt_bytes = (size_t)strtoull(argv[2], NULL, 10);
  const int rounds = argc > 3 ? atoi(argv[3]) : 2;
  vemo_model_t model = vemo_model_init(argv[1]);
  if (model == NULL) {
    printf("init: %s\n", vemo_last_error());
    return 1;
  }
  char* messages = malloc(prompt_bytes + 64);
  size_t used = (size_t)sprintf(messages, "[{\"role\":\"user\",\"content\":\"");
  for (size_t i = 0; i < prompt_bytes; ++i) messages[used++] = "abcdefghij klmnopqrstuvwxyz"[i % 27];
  strcpy(messages + used, "\"}]");

  const double first = timed(model, messages, "{\"max_tokens\":1}");
  double again = 1e30, with_decode = 1e30;
  for (int r = 0; r < rounds && first >= 0; ++r) {
    const double a = timed(model, messages, "{\"max_tokens\":1}");
    const double b = timed(model, messages, "{\"max_tokens\":65}");
    if (a < 0 || b < 0) break;
    if (a < again) again = a;
    if (b < with_decode) with_decode = b;
  }
  if (first >= 0 && again < 1e30) {
    printf("first_prompt_pass_s %.3f prompt_pass_s %.3f decode_tok_s %.2f\n", first, again,
           64.0 / (with_decode - again));
  }
  free(messages);
  vemo_model_destroy(model);
  return 0;
}
