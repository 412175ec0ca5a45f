/* The long prompt of the C bench programs. */
#ifndef VEMO_BENCH_USER_MESSAGE_H
#define VEMO_BENCH_USER_MESSAGE_H

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* One user message of `bytes` letters 'a' (one token each without "tokenizer.json"); the caller
 * frees it. */
static inline char* user_message(size_t bytes) {
  char* messages = malloc(bytes + 64);
  const size_t used = (size_t)sprintf(messages, "[{\"role\":\"user\",\"content\":\"");
  memset(messages + used, 'a', bytes);
  strcpy(messages + used + bytes, "\"}]");
  return messages;
}

#endif
