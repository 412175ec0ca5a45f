/* Shared by the fake CUDA runtime and the fake cuBLAS: test directives, the event log and the
 * entry-point omission. Each library includes its own copy.
 *
 * VEMO_FAKE_CUDA holds ';'-separated directives, read afresh on every call:
 *   log=PATH                 append one line per event to PATH
 *   devices=N                what cudaGetDeviceCount reports (default 1)
 *   fail=NAME:STATUS[@CALL]  NAME returns STATUS (on its CALL-th call since load only);
 *                            several items separated by ','
 *   omit=NAME[,NAME...]      NAME is not exported (applied when the library loads)
 *   errstr=none|TEXT         cudaGetErrorString returns NULL, or TEXT
 *   nullhandle               cublasCreate_v2 succeeds without writing a handle
 *   name=TEXT, smi=MODE      read by the fake nvidia-smi script
 */
#ifndef VEMO_FAKE_CUDA_H
#define VEMO_FAKE_CUDA_H

#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#define FAKE_EXPORT __attribute__((visibility("default")))

/* Every fake device buffer starts with this header, just before the address handed out, so
 * that both libraries can tell a device pointer from a host one. */
struct fake_block {
  uint64_t magic;
  uint64_t bytes;
};
#define FAKE_BLOCK_MAGIC 0x7665766963656221ULL

static const struct fake_block* fake_block_of(const void* device) {
  if (device == NULL) return NULL;
  const struct fake_block* block = (const struct fake_block*)device - 1;
  return block->magic == FAKE_BLOCK_MAGIC ? block : NULL;
}

/* Copies the value of `key` into out (NUL-terminated); returns 1 when the directive is set. */
static int fake_directive(const char* key, char* out, size_t cap) {
  const char* all = getenv("VEMO_FAKE_CUDA");
  if (all == NULL) return 0;
  const size_t key_len = strlen(key);
  const char* item = all;
  while (*item != '\0') {
    const char* end = strchr(item, ';');
    const size_t len = end != NULL ? (size_t)(end - item) : strlen(item);
    if (len >= key_len && strncmp(item, key, key_len) == 0 &&
        (len == key_len || item[key_len] == '=')) {
      const char* value = len == key_len ? item + len : item + key_len + 1;
      size_t value_len = len - (size_t)(value - item);
      if (value_len >= cap) value_len = cap - 1;
      memcpy(out, value, value_len);
      out[value_len] = '\0';
      return 1;
    }
    if (end == NULL) break;
    item = end + 1;
  }
  return 0;
}

static void fake_log(const char* format, ...) {
  char path[4096];
  if (!fake_directive("log", path, sizeof path) || path[0] == '\0') return;
  char line[512];
  va_list args;
  va_start(args, format);
  int len = vsnprintf(line, sizeof line - 1, format, args);
  va_end(args);
  if (len < 0) return;
  if (len > (int)sizeof line - 2) len = (int)sizeof line - 2;
  line[len++] = '\n';
  const int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  /* One write per line keeps lines whole when threads log at once. */
  if (write(fd, line, (size_t)len) < 0) { /* nothing to do in a test tool */ }
  close(fd);
}

/* The status `entry` must return on its `call`-th call (1-based), or 0. */
static int fake_failure(const char* entry, unsigned long call) {
  char list[1024];
  if (!fake_directive("fail", list, sizeof list)) return 0;
  const size_t entry_len = strlen(entry);
  for (char* item = strtok(list, ","); item != NULL; item = strtok(NULL, ",")) {
    if (strncmp(item, entry, entry_len) != 0 || item[entry_len] != ':') continue;
    char* rest = NULL;
    const long status = strtol(item + entry_len + 1, &rest, 10);
    if (*rest == '@' && strtoul(rest + 1, NULL, 10) != call) continue;
    return (int)status;
  }
  return 0;
}

struct fake_entry {
  const char* name;
  void (*address)(void);
};

/* Hides the listed entry points from dlsym for this load of the library: the loader skips a
 * dynamic symbol whose value is 0, and the patched page goes with the mapping on unload. */
static void fake_apply_omissions(const struct fake_entry* entries, size_t count) {
  char list[1024];
  if (!fake_directive("omit", list, sizeof list)) return;
  const long page = sysconf(_SC_PAGESIZE);
  for (char* name = strtok(list, ","); name != NULL; name = strtok(NULL, ",")) {
    for (size_t i = 0; i < count; ++i) {
      if (strcmp(entries[i].name, name) != 0) continue;
      void* address;
      memcpy(&address, &entries[i].address, sizeof address);
      Dl_info info;
      ElfW(Sym)* symbol = NULL;
      if (!dladdr1(address, &info, (void**)&symbol, RTLD_DL_SYMENT) || symbol == NULL) continue;
      const uintptr_t first = (uintptr_t)symbol & ~(uintptr_t)(page - 1);
      const uintptr_t last = ((uintptr_t)(symbol + 1) - 1) & ~(uintptr_t)(page - 1);
      const size_t span = (size_t)(last - first) + (size_t)page;
      if (mprotect((void*)first, span, PROT_READ | PROT_WRITE) != 0) continue;
      symbol->st_value = 0;
      mprotect((void*)first, span, PROT_READ);
    }
  }
}

#endif
