/* A stand-in for the CUDA runtime: "device" buffers live in host memory behind a small
 * header; every call is logged and can be made to fail (see fake_cuda.h). */
#include "fake_cuda.h"

#include <stdatomic.h>

/* Per-function call counters; each call takes a 1-based number from them and passes it to
   fake_failure, so a failure can be aimed at a particular call. */
static atomic_ulong malloc_calls, memcpy_calls, device_count_calls;
static atomic_long live_buffers;

FAKE_EXPORT int cudaMalloc(void** device_ptr, size_t bytes) {
  /* atomic_fetch_add returns the previous value, so the first call gets number 1. */
  const unsigned long call = atomic_fetch_add(&malloc_calls, 1) + 1;
  int status = fake_failure("cudaMalloc", call);
  if (status == 0) {
    /* The payload gets at least one byte, so a zero-byte request still returns a pointer past the
       header to a byte that exists. */
    struct fake_block* block = malloc(sizeof *block + (bytes > 0 ? bytes : 1));
    if (block == NULL) {
      status = 2;
    } else {
      block->magic = FAKE_BLOCK_MAGIC;
      block->bytes = bytes;
      *device_ptr = block + 1;
      atomic_fetch_add(&live_buffers, 1);
    }
  }
  /* *device_ptr is read only on success, since it is left unset otherwise. */
  fake_log("cudaMalloc status=%d bytes=%zu ptr=%p", status, bytes,
           status == 0 ? *device_ptr : NULL);
  return status;
}

FAKE_EXPORT int cudaFree(void* device_ptr) {
  if (device_ptr == NULL) {
    fake_log("cudaFree ptr=(nil)");
    return 0;
  }
  struct fake_block* block = (struct fake_block*)fake_block_of(device_ptr);
  if (block == NULL) {
    fake_log("cudaFree ptr=%p bad", device_ptr);
    return 1;
  }
  fake_log("cudaFree ptr=%p", device_ptr);
  block->magic = 0;
  free(block);
  atomic_fetch_sub(&live_buffers, 1);
  return 0;
}

/* kind 1: host to device, kind 2: device to host; the device side must hold `bytes`. */
FAKE_EXPORT int cudaMemcpy(void* dst, const void* src, size_t bytes, int kind) {
  const unsigned long call = atomic_fetch_add(&memcpy_calls, 1) + 1;
  int status = fake_failure("cudaMemcpy", call);
  if (status == 0) {
    const struct fake_block* device =
        kind == 1 ? fake_block_of(dst) : kind == 2 ? fake_block_of(src) : NULL;
    if (device == NULL || device->bytes < bytes) {
      fake_log("cudaMemcpy kind=%d bytes=%zu bad", kind, bytes);
      /* This early return logs only the "bad" line, not the status line. */
      return 1;
    }
    if (bytes > 0) memcpy(dst, src, bytes);
  }
  fake_log("cudaMemcpy status=%d kind=%d bytes=%zu", status, kind, bytes);
  return status;
}

FAKE_EXPORT const char* cudaGetErrorString(int status) {
  /* The text is thread-local, so an override returned to one thread is not overwritten by another
     thread's call. */
  static __thread char text[256];
  if (fake_directive("errstr", text, sizeof text)) {
    /* An "errstr" directive of "none" makes the function return NULL. */
    return strcmp(text, "none") == 0 ? NULL : text;
  }
  switch (status) {
    case 0: return "no error";
    case 1: return "invalid argument";
    case 2: return "out of memory";
    case 100: return "no CUDA-capable device is detected";
    default: return "unknown error";
  }
}

FAKE_EXPORT int cudaGetDeviceCount(int* count) {
  const unsigned long call = atomic_fetch_add(&device_count_calls, 1) + 1;
  int status = fake_failure("cudaGetDeviceCount", call);
  char devices[32];
  /* Without a "devices" directive one device is reported; with "devices" set to "4", atoi gives 4. */
  if (status == 0) *count = fake_directive("devices", devices, sizeof devices) ? atoi(devices) : 1;
  fake_log("cudaGetDeviceCount status=%d count=%d", status, *count);
  return status;
}

/* Pairs each function's name string with its pointer cast to a generic function type. */
#define ENTRY(f) {#f, (void (*)(void))f}
static const struct fake_entry entries[] = {
    ENTRY(cudaMalloc), ENTRY(cudaFree), ENTRY(cudaMemcpy), ENTRY(cudaGetErrorString),
    ENTRY(cudaGetDeviceCount)};

__attribute__((constructor)) static void on_load(void) {
  fake_apply_omissions(entries, sizeof entries / sizeof entries[0]);
  fake_log("load libcudart");
}

__attribute__((destructor)) static void on_unload(void) {
  /* live_buffers counts successful cudaMalloc calls minus successful cudaFree calls, so a nonzero
     value at unload means buffers were never freed. */
  fake_log("unload libcudart live=%ld", atomic_load(&live_buffers));
}
