/* A host program in plain C that uses only vemo_ffi.h.
 *
 *   vemo_host BUNDLE_DIR [PROMPT]
 *
 * Loads the bundle, asks for one chat completion (the reply also arrives through the stream
 * callback), embeds the prompt, transcribes a few PCM samples and releases the model. */
#include <stdio.h>
#include <string.h>

#include "vemo_ffi.h"

static int report_failure(const char* what) {
  const char* reason = vemo_last_error();
  fprintf(stderr, "%s failed: %s\n", what, reason ? reason : "(no reason)");
  return 1;
}

static void print_reply(const char* text, void* user_data) {
  (void)user_data;
  printf("streamed reply: %s\n", text);
}

/* Writes s as a JSON string body: quotes, backslashes and control characters escaped. */
static void json_escape(char* out, size_t capacity, const char* s) {
  size_t n = 0;
  for (; *s && n + 7 < capacity; ++s) {
    unsigned char c = (unsigned char)*s;
    if (c == '"' || c == '\\') {
      out[n++] = '\\';
      out[n++] = (char)c;
    } else if (c < 0x20) {
      n += (size_t)snprintf(out + n, capacity - n, "\\u%04x", c);
    } else {
      out[n++] = (char)c;
    }
  }
  out[n] = '\0';
}

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s BUNDLE_DIR [PROMPT]\n", argv[0]);
    return 2;
  }
  const char* bundle = argv[1];
  const char* prompt = argc > 2 ? argv[2] : "Hello there";

  printf("local path: %s\n", vemo_is_local_path(bundle) == 1 ? "yes" : "no");
  /* Only VEMO_COMPUTE_HOME or USERPROFILE name the base, never HOME. */
  const char* cache = vemo_model_cache_dir("qwen/qwen3-0.6b");
  if (cache != NULL) {
    printf("cache folder of qwen/qwen3-0.6b: %s\n", cache);
  } else {
    printf("cache folder of qwen/qwen3-0.6b: none (%s: set VEMO_COMPUTE_HOME)\n", vemo_last_error());
  }

  vemo_model_t model = vemo_model_init(bundle);
  if (model == NULL) return report_failure("vemo_model_init");

  char escaped[1024];
  json_escape(escaped, sizeof escaped, prompt);
  char messages[1200];
  snprintf(messages, sizeof messages,
           "[{\"role\":\"system\",\"content\":\"Be brief.\"},{\"role\":\"user\",\"content\":\"%s\"}]", escaped);

  static char out[1 << 16];
  if (vemo_complete_stream(model, messages, "{\"max_tokens\":8}", NULL, out, sizeof out, print_reply, NULL) != 0)
    return report_failure("vemo_complete_stream");
  printf("completion: %s\n", out);

  if (vemo_embed(model, prompt, out, sizeof out) != 0) return report_failure("vemo_embed");
  printf("embedding: %.120s...\n", out);

  const uint8_t pcm[] = {0x01, 0x00, 0xFF, 0xFF, 0x2C, 0x01};
  if (vemo_transcribe(model, pcm, sizeof pcm, NULL, out, sizeof out) != 0) return report_failure("vemo_transcribe");
  printf("transcription: %s\n", out);

  vemo_model_destroy(model);
  return 0;
}
