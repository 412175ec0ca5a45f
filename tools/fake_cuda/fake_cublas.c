/* A stand-in for cuBLAS: handles and a plain column-major SGEMM over the fake runtime's
 * device buffers; every call is logged and can be made to fail (see fake_cuda.h). */
#include "fake_cuda.h"

#include <stdatomic.h>

/* A live handle carries this mark; destroy clears it, so destroying a handle twice is rejected. */
#define FAKE_HANDLE_MAGIC 0x626c617368616e64ULL
/* These are the statuses returned for bad arguments and for buffers that fail the device-block
   check. */
#define STATUS_INVALID_VALUE 7
#define STATUS_EXECUTION_FAILED 13

struct fake_handle {
  uint64_t magic;
};

/* Handles come from a fixed pool, so a handle a test never destroys leaks nothing. */
#define HANDLE_POOL 256
/* Slots are handed out once and never reused, so after 256 creates every further create reports an
   allocation failure. */
static struct fake_handle handle_pool[HANDLE_POOL];
static atomic_uint handles_made;
static atomic_ulong create_calls, sgemm_calls;
/* Counts creates minus successful destroys; the count is logged at unload. */
static atomic_long live_handles;

FAKE_EXPORT int cublasCreate_v2(struct fake_handle** handle) {
  /* Calls are counted from 1 so that fail=NAME:STATUS@N can target the N-th call. */
  const unsigned long call = atomic_fetch_add(&create_calls, 1) + 1;
  int status = fake_failure("cublasCreate_v2", call);
  char flag[8];
  /* An injected failure skips slot allocation, so a failed create uses no slot. */
  if (status == 0 && !fake_directive("nullhandle", flag, sizeof flag)) {
    const unsigned slot = atomic_fetch_add(&handles_made, 1);
    if (slot >= HANDLE_POOL) {
      status = 3; /* CUBLAS_STATUS_ALLOC_FAILED */
    } else {
      handle_pool[slot].magic = FAKE_HANDLE_MAGIC;
      *handle = &handle_pool[slot];
      atomic_fetch_add(&live_handles, 1);
    }
  }
  fake_log("cublasCreate_v2 status=%d", status);
  return status;
}

FAKE_EXPORT int cublasDestroy_v2(struct fake_handle* handle) {
  /* A null or already destroyed handle returns 1 and leaves the live count unchanged. */
  if (handle == NULL || handle->magic != FAKE_HANDLE_MAGIC) {
    fake_log("cublasDestroy_v2 bad");
    return 1;
  }
  fake_log("cublasDestroy_v2");
  handle->magic = 0;
  atomic_fetch_sub(&live_handles, 1);
  return 0;
}

/* Leading dimensions must be at least 1 even for empty matrices. */
static int max1(int n) { return n > 1 ? n : 1; }

/* Passes only pointers that carry a fake device block header whose byte count covers the requested
   floats; host pointers fail. */
static int holds(const float* device, long long floats) {
  const struct fake_block* block = fake_block_of(device);
  return block != NULL && (long long)block->bytes >= floats * (long long)sizeof(float);
}

/* C = alpha * op(A) * op(B) + beta * C, all column-major; op 0 = as is, 1 = transposed.
 * Sums in double, so it is an independent reference for the single-precision kernels. */
FAKE_EXPORT int cublasSgemm_v2(struct fake_handle* handle, int transa, int transb, int m, int n,
                               int k, const float* alpha, const float* a, int lda,
                               const float* b, int ldb, const float* beta, float* c, int ldc) {
  /* The call is logged before any check, so failing and invalid calls also appear in the log. */
  const unsigned long call = atomic_fetch_add(&sgemm_calls, 1) + 1;
  fake_log("cublasSgemm_v2 transa=%d transb=%d m=%d n=%d k=%d lda=%d ldb=%d ldc=%d", transa,
           transb, m, n, k, lda, ldb, ldc);
  const int failure = fake_failure("cublasSgemm_v2", call);
  if (failure != 0) return failure;
  if (handle == NULL || handle->magic != FAKE_HANDLE_MAGIC) return STATUS_INVALID_VALUE;
  /* lda must cover the stored rows of A: m when A is not transposed, k when it is; ldb and ldc
     follow the same rule. */
  if ((transa != 0 && transa != 1) || (transb != 0 && transb != 1) || m < 0 || n < 0 ||
      k < 0 || lda < max1(transa == 0 ? m : k) || ldb < max1(transb == 0 ? k : n) ||
      ldc < max1(m)) {
    return STATUS_INVALID_VALUE;
  }
  /* An empty output returns success without checking any pointer. */
  if (m == 0 || n == 0) return 0;
  const long long a_floats = (long long)lda * (transa == 0 ? k : m);
  const long long b_floats = (long long)ldb * (transb == 0 ? n : k);
  /* A and B are checked only when k is positive, because with k 0 they are never read; C must hold
     ldc*n floats. */
  if ((k > 0 && (!holds(a, a_floats) || !holds(b, b_floats))) ||
      !holds(c, (long long)ldc * n)) {
    fake_log("cublasSgemm_v2 bad pointer");
    return STATUS_EXECUTION_FAILED;
  }
  for (int j = 0; j < n; ++j) {
    for (int i = 0; i < m; ++i) {
      double sum = 0.0;
      for (int l = 0; l < k; ++l) {
        /* Element (i,l) of op(A) sits at a[i + l*lda] untransposed and at a[l + i*lda] transposed. */
        const float av = transa == 0 ? a[i + (long long)l * lda] : a[l + (long long)i * lda];
        const float bv = transb == 0 ? b[l + (long long)j * ldb] : b[j + (long long)l * ldb];
        sum += (double)av * (double)bv;
      }
      /* With beta zero the old value of C is not read, so a NaN already in C does not carry into
         the result. */
      float* out = &c[i + (long long)j * ldc];
      *out = (float)(*alpha * sum + (*beta != 0.0f ? (double)*beta * *out : 0.0));
    }
  }
  return 0;
}

#define ENTRY(f) {#f, (void (*)(void))f}
/* The omit directive can hide these entries by name. */
static const struct fake_entry entries[] = {
    ENTRY(cublasCreate_v2), ENTRY(cublasDestroy_v2), ENTRY(cublasSgemm_v2)};

/* Omissions are applied while the library loads, before dlopen returns to the caller. */
__attribute__((constructor)) static void on_load(void) {
  fake_apply_omissions(entries, sizeof entries / sizeof entries[0]);
  fake_log("load libcublas");
}

/* The live count shows any handles a test created without destroying. */
__attribute__((destructor)) static void on_unload(void) {
  fake_log("unload libcublas live_handles=%ld", atomic_load(&live_handles));
}
