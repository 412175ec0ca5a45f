#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "vemo/kernel/error.hpp"
#include "vemo/sys/dynlib.hpp"

namespace vemo {

// The published C entry points of the CUDA runtime and cuBLAS, declared here because they
// are only ever reached through dlopen. Statuses are 32-bit ints, 0 meaning success; the C
// enums of both libraries are passed as int.
namespace cuda_api {

struct BlasContext;
using BlasHandle = BlasContext*;

using MallocFn = int (*)(void** device_ptr, std::size_t bytes);
using FreeFn = int (*)(void* device_ptr);
using MemcpyFn = int (*)(void* dst, const void* src, std::size_t bytes, int kind);
using GetErrorStringFn = const char* (*)(int status);
using GetDeviceCountFn = int (*)(int* count);
using BlasCreateFn = int (*)(BlasHandle* handle);
using BlasDestroyFn = int (*)(BlasHandle handle);
using SgemmFn = int (*)(BlasHandle handle, int transa, int transb, int m, int n, int k,
                        const float* alpha, const float* a, int lda, const float* b, int ldb,
                        const float* beta, float* c, int ldc);

inline constexpr int kMemcpyHostToDevice = 1;
inline constexpr int kMemcpyDeviceToHost = 2;
inline constexpr int kOpNone = 0;
inline constexpr int kOpTranspose = 1;

}  // namespace cuda_api

// Tried in this order on every platform; the first that loads wins.
inline constexpr std::array<std::string_view, 4> RUNTIME_CANDIDATES = {
    "libcudart.so.12", "libcudart.so", "nvcudart.dll", "libcudart.dylib"};
inline constexpr std::array<std::string_view, 4> BLAS_CANDIDATES = {
    "libcublas.so.12", "libcublas.so", "cublas64_12.dll", "libcublas.dylib"};

// The first library of the list that loads; the error names the last candidate tried.
Result<sys::DynLib> load_first_candidate(std::span<const std::string_view> names);

// "op: runtime text", or "op cuda status=N" when the runtime has no text for the status.
EngineError cuda_status_error(cuda_api::GetErrorStringFn get_error_string, int status,
                              std::string_view op);

// The GPU side of one model: both libraries, one cuBLAS handle and device copies of the
// model's weights keyed by the host array's address. Move-only; destruction frees every
// device copy and the handle, then unloads the runtime and after it cuBLAS.
class CudaContext {
 public:
  static Result<CudaContext> load();

  CudaContext(CudaContext&& other) noexcept;
  CudaContext& operator=(CudaContext&& other) noexcept;
  CudaContext(const CudaContext&) = delete;
  CudaContext& operator=(const CudaContext&) = delete;
  ~CudaContext();

  // Copies the array to the device unless the same address with the same length is there
  // already; the same address with another length replaces (and frees) the old copy.
  // An empty array is a no-op. Safe to call from several threads.
  Status upload_weight(std::span<const float> host) const;

  // y = x . w^T on the GPU: x is rows x in_features, w out_features x in_features
  // (row-major), y rows x out_features. Uploads w first if needed.
  Result<std::vector<float>> linear(std::span<const float> x, std::span<const float> w,
                                    std::uint64_t out_features,
                                    std::uint64_t in_features) const;

 private:
  struct DeviceWeight {
    void* device = nullptr;
    std::uint64_t count = 0;
  };
  // Keys are host addresses only; host memory is never read through them.
  struct DeviceWeights {
    std::mutex mutex;
    std::unordered_map<std::uintptr_t, DeviceWeight> entries;
  };

  CudaContext() = default;
  void drop() noexcept;

  cuda_api::MallocFn cuda_malloc = nullptr;
  cuda_api::FreeFn cuda_free = nullptr;
  cuda_api::MemcpyFn cuda_memcpy = nullptr;
  cuda_api::GetErrorStringFn cuda_get_error_string = nullptr;
  cuda_api::SgemmFn cublas_sgemm = nullptr;
  sys::DynLib runtime_library;
  sys::DynLib blas_library;
  cuda_api::BlasHandle blas_handle = nullptr;
  // Behind a pointer so the context can move; changed through const methods under its mutex.
  std::unique_ptr<DeviceWeights> device_weights;
};

}  // namespace vemo
