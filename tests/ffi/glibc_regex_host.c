/* A C host that uses glibc's GNU regex and links the library: its regex calls must still
 * reach glibc. Oniguruma ships functions of the same names with other layouts; had the
 * library exported them, they would take glibc's place here and crash this program. */
#define _GNU_SOURCE
#include <regex.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "vemo_ffi.h"

int main(void) {
  struct re_pattern_buffer pattern;
  memset(&pattern, 0, sizeof pattern);
  re_syntax_options = RE_SYNTAX_POSIX_EXTENDED;
  const char* error = re_compile_pattern("b+(c|d)", 7, &pattern);
  if (error != NULL) {
    fprintf(stderr, "re_compile_pattern failed: %s\n", error);
    return 1;
  }

  static const char text[] = "aabbbdx";
  struct re_registers regs;
  memset(&regs, 0, sizeof regs);
  const int at = re_search(&pattern, text, 7, 0, 7, &regs);
  if (at != 2 || regs.num_regs < 2 || regs.end[0] != 6 || regs.start[1] != 5) {
    fprintf(stderr, "re_search found %d, expected the match at 2\n", at);
    return 1;
  }
  if (re_search(&pattern, "xyz", 3, 0, 3, NULL) != -1) {
    fprintf(stderr, "re_search matched a text without the pattern\n");
    return 1;
  }
  free(regs.start);
  free(regs.end);
  regfree(&pattern);

  /* The library must really be linked in, not dropped as unused. */
  if (vemo_last_error() != NULL) {
    fprintf(stderr, "fresh thread has a last error\n");
    return 1;
  }
  puts("glibc regex reached");
  return 0;
}
