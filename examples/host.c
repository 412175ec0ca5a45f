/* A host program in plain C that uses only vemo_ffi.h.
 *
 *   vemo_host MODEL_ID_OR_PATH
 *
 * Tells whether the argument is a local path and where a host would keep that model. */
#include <stdio.h>

#include "vemo_ffi.h"

static int report_failure(const char* what) {
  const char* reason = vemo_last_error();
  fprintf(stderr, "%s failed: %s\n", what, reason ? reason : "(no reason)");
  return 1;
}

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s MODEL_ID_OR_PATH\n", argv[0]);
    return 2;
  }
  const char* reference = argv[1];

  int32_t local = vemo_is_local_path(reference);
  if (local < 0) return report_failure("vemo_is_local_path");
  printf("local path: %s\n", local ? "yes" : "no");

  const char* folder = vemo_model_cache_dir(reference);
  if (folder == NULL) return report_failure("vemo_model_cache_dir");
  printf("cache folder: %s\n", folder);
  return 0;
}
