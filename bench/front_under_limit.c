/* A call on a long text, then a short completion on the same handle, through the C interface:
 *
 *   prlimit --as=BYTES front_under_limit PATH embed|complete TEXT_BYTES [REPEATS]
 *
 * The text is prose (one sentence repeated); a completion sends it as one user message and asks
 * for 4 tokens. Prints each call's result or error, its time and the peak resident memory so
 * far; a process that ends before "done" did not survive the call. With REPEATS, the long call
 * runs that many times and the least time is printed too. */

#define _POSIX_C_SOURCE 200809L
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "proc_status.h"
#include "vemo_ffi.h"

/* head, then `bytes` of prose, then tail. */
static char* text_of(size_t bytes, const char* head, const char* tail) {
  static const char sentence[] = "The quick brown fox jumps over the lazy dog, and then it rests. ";
  const size_t unit = sizeof sentence - 1, h = strlen(head);
  char* text = malloc(h + bytes + strlen(tail) + 1);
  size_t i;
  if (text == NULL) return NULL;
  memcpy(text, head, h);
  for (i = 0; i < bytes; i += unit) memcpy(text + h + i, sentence, bytes - i < unit ? bytes - i : unit);
  strcpy(text + h + bytes, tail);
  return text;
}

static void report(const char* what, size_t bytes, int32_t rc, double seconds, const char* out) {
  printf("  %s of %zu bytes: rc %d in %.6f s: %.200s\n", what, bytes, rc, seconds, rc < 0 ? vemo_last_error() : out);
  printf("  peak resident %.0f MB, resident after %.0f MB, mapped %.0f MB\n", status_kb("VmHWM") / 1024.0,
         status_kb("VmRSS") / 1024.0, status_kb("VmSize") / 1024.0);
}

int main(int argc, char** argv) {
  static char out[1 << 16];
  if (argc < 4) {
    fprintf(stderr, "usage: %s PATH embed|complete TEXT_BYTES\n", argv[0]);
    return 2;
  }
  const size_t bytes = (size_t)strtoull(argv[3], NULL, 10);
  const int embed = strcmp(argv[2], "embed") == 0;
  double start = now_s();
  vemo_model_t model = vemo_model_init(argv[1]);
  printf("init in %.2f s: %s, mapped %.0f MB\n", now_s() - start, model != NULL ? "ok" : vemo_last_error(),
         status_kb("VmSize") / 1024.0);
  if (model == NULL) return 1;
  char* text = embed ? text_of(bytes, "", "") : text_of(bytes, "[{\"role\":\"user\",\"content\":\"", "\"}]");
  if (text == NULL) {
    printf("the host cannot make its own text\n");
    return 1;
  }
  const long repeats = argc > 4 ? strtol(argv[4], NULL, 10) : 1;
  double least = 0;
  int32_t rc = 0;
  for (long i = 0; i < (repeats > 0 ? repeats : 1); ++i) {
    start = now_s();
    rc = embed ? vemo_embed(model, text, out, sizeof out)
               : vemo_complete(model, text, "{\"max_tokens\":4}", NULL, out, sizeof out);
    const double seconds = now_s() - start;
    if (i == 0 || seconds < least) least = seconds;
  }
  report(embed ? "embed" : "complete", bytes, rc, least, out);
  free(text);
  start = now_s();
  rc = vemo_complete(model, "[{\"role\":\"user\",\"content\":\"hello there\"}]", "{\"max_tokens\":4}", NULL, out,
                     sizeof out);
  report("short complete", 11, rc, now_s() - start, out);
  vemo_model_destroy(model);
  printf("done\n");
  return 0;
}
