/*
 * Runs a linear layer on the GPU through cuBLAS: x holds rows of in_features values, w is
 * out_features by in_features row-major, and y comes back rows by out_features. The weight is
 * uploaded once and looked up in the context's device cache by host address; x and y go through
 * per-call device buffers that TemporaryBuffers frees on every return path.
 */
#include <climits>

#include "vemo/kernel/cuda.hpp"

namespace vemo {
namespace {

// The per-call device buffers, freed on every path once allocated.
struct TemporaryBuffers {
  explicit TemporaryBuffers(cuda_api::FreeFn free_fn) : cuda_free(free_fn) {}
  TemporaryBuffers(const TemporaryBuffers&) = delete;
  TemporaryBuffers& operator=(const TemporaryBuffers&) = delete;
  // A buffer whose allocation failed stays null and is skipped.
  ~TemporaryBuffers() {
    if (dx != nullptr) cuda_free(dx);
    if (dy != nullptr) cuda_free(dy);
  }

  cuda_api::FreeFn cuda_free;
  void* dx = nullptr;
  void* dy = nullptr;
};

bool fits_int(std::uint64_t n) { return n <= static_cast<std::uint64_t>(INT_MAX); }

}  // namespace

Result<std::vector<float>> CudaContext::linear(std::span<const float> x,
                                               std::span<const float> w,
                                               std::uint64_t out_features,
                                               std::uint64_t in_features) const {
  // A zero in_features would divide by zero below; an empty x with a nonzero in_features passes
  // with zero rows.
  if (in_features == 0 || x.size() % in_features != 0) {
    return fail(ErrorKind::ShapeMismatch, "cuda linear x");
  }
  std::uint64_t w_len = 0;
  if (__builtin_mul_overflow(out_features, in_features, &w_len) || w.size() != w_len) {
    return fail(ErrorKind::ShapeMismatch, "cuda linear w");
  }
  const std::uint64_t rows = x.size() / in_features;
  // cuBLAS counts in 32-bit ints; a larger product would silently compute the wrong thing.
  if (!fits_int(rows) || !fits_int(out_features) || !fits_int(in_features)) {
    return fail(ErrorKind::ShapeMismatch,
                "cuda linear dims {}x{}x{} exceed the 32-bit range of cuBLAS", rows,
                out_features, in_features);
  }

  // The entry is looked up again under the lock, since another upload may have replaced it between
  // the two steps.
  if (Status uploaded = upload_weight(w); !uploaded) return fail(uploaded.error());
  void* device_w = nullptr;
  {
    std::lock_guard lock(device_weights->mutex);
    auto found = device_weights->entries.find(reinterpret_cast<std::uintptr_t>(w.data()));
    if (found == device_weights->entries.end()) {
      return fail(ErrorKind::Unsupported, "cuda weight not uploaded");
    }
    // Same address with another length means the cached copy belongs to a different array; it is
    // refused rather than multiplied with the wrong shape.
    if (found->second.count != w.size()) {
      return fail(ErrorKind::Unsupported, "cuda weight size drift");
    }
    device_w = found->second.device;
  }

  // Both factors fit in an int, so this product cannot overflow 64 bits.
  const std::size_t y_len = rows * out_features;
  TemporaryBuffers buffers(cuda_free);
  if (const int status = cuda_malloc(&buffers.dx, x.size_bytes()); status != 0) {
    return fail(cuda_status_error(cuda_get_error_string, status, "cudaMalloc x"));
  }
  if (const int status = cuda_malloc(&buffers.dy, y_len * sizeof(float)); status != 0) {
    return fail(cuda_status_error(cuda_get_error_string, status, "cudaMalloc y"));
  }
  const int copied_in =
      cuda_memcpy(buffers.dx, x.data(), x.size_bytes(), cuda_api::kMemcpyHostToDevice);
  if (copied_in != 0) {
    return fail(cuda_status_error(cuda_get_error_string, copied_in, "cudaMemcpy x"));
  }

  // Column-major view: the row-major out x in weight is an in x out matrix, used transposed;
  // x is in x rows and y comes out as out x rows, i.e. row-major rows x out.
  const float alpha = 1.0f;
  const float beta = 0.0f;
  // Example: rows 2, out 3, in 4 gives m 3, n 2, k 4; w read as a 4x3 column-major matrix with
  // leading dimension 4 and transposed to 3x4, times x as 4x2, gives y as 3x2 column-major with
  // leading dimension 3, which is the row-major 2x3 result.
  const int m = static_cast<int>(out_features);
  const int n = static_cast<int>(rows);
  const int k = static_cast<int>(in_features);
  const int status = cublas_sgemm(blas_handle, cuda_api::kOpTranspose, cuda_api::kOpNone, m, n,
                                  k, &alpha, static_cast<const float*>(device_w), k,
                                  static_cast<const float*>(buffers.dx), k, &beta,
                                  static_cast<float*>(buffers.dy), m);
  if (status != 0) return fail(ErrorKind::Unsupported, "cublasSgemm_v2 status={}", status);

  // The device buffers are freed by the destructor of buffers after this copy, on success and
  // failure alike.
  std::vector<float> y(y_len);
  const int copied_out =
      cuda_memcpy(y.data(), buffers.dy, y_len * sizeof(float), cuda_api::kMemcpyDeviceToHost);
  if (copied_out != 0) {
    return fail(cuda_status_error(cuda_get_error_string, copied_out, "cudaMemcpy y"));
  }
  return y;
}

}  // namespace vemo
