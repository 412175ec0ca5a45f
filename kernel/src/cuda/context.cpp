#include <utility>

#include "entry_point.hpp"
#include "vemo/kernel/cuda.hpp"

namespace vemo {
namespace {

std::uintptr_t address_key(const float* host) { return reinterpret_cast<std::uintptr_t>(host); }

}  // namespace

Result<CudaContext> CudaContext::load() {
  Result<sys::DynLib> runtime = load_first_candidate(RUNTIME_CANDIDATES);
  if (!runtime) return fail(runtime.error());
  Result<sys::DynLib> blas = load_first_candidate(BLAS_CANDIDATES);
  if (!blas) return fail(blas.error());  // the runtime is released on the way out

  // From here on a failure releases both libraries with the unfinished context.
  CudaContext context;
  context.runtime_library = std::move(*runtime);
  context.blas_library = std::move(*blas);

  auto malloc_fn = entry_point<cuda_api::MallocFn>(context.runtime_library, "cudaMalloc");
  if (!malloc_fn) return fail(malloc_fn.error());
  auto free_fn = entry_point<cuda_api::FreeFn>(context.runtime_library, "cudaFree");
  if (!free_fn) return fail(free_fn.error());
  auto memcpy_fn = entry_point<cuda_api::MemcpyFn>(context.runtime_library, "cudaMemcpy");
  if (!memcpy_fn) return fail(memcpy_fn.error());
  auto error_string_fn =
      entry_point<cuda_api::GetErrorStringFn>(context.runtime_library, "cudaGetErrorString");
  if (!error_string_fn) return fail(error_string_fn.error());
  auto create_fn = entry_point<cuda_api::BlasCreateFn>(context.blas_library, "cublasCreate_v2");
  if (!create_fn) return fail(create_fn.error());
  auto sgemm_fn = entry_point<cuda_api::SgemmFn>(context.blas_library, "cublasSgemm_v2");
  if (!sgemm_fn) return fail(sgemm_fn.error());

  cuda_api::BlasHandle handle = nullptr;
  const int status = (*create_fn)(&handle);
  if (status != 0 || handle == nullptr) {
    return fail(ErrorKind::Unsupported, "cublasCreate_v2 status={}", status);
  }

  context.cuda_malloc = *malloc_fn;
  context.cuda_free = *free_fn;
  context.cuda_memcpy = *memcpy_fn;
  context.cuda_get_error_string = *error_string_fn;
  context.cublas_sgemm = *sgemm_fn;
  context.blas_handle = handle;
  context.device_weights = std::make_unique<DeviceWeights>();
  return context;
}

CudaContext::CudaContext(CudaContext&& other) noexcept
    : cuda_malloc(std::exchange(other.cuda_malloc, nullptr)),
      cuda_free(std::exchange(other.cuda_free, nullptr)),
      cuda_memcpy(std::exchange(other.cuda_memcpy, nullptr)),
      cuda_get_error_string(std::exchange(other.cuda_get_error_string, nullptr)),
      cublas_sgemm(std::exchange(other.cublas_sgemm, nullptr)),
      runtime_library(std::move(other.runtime_library)),
      blas_library(std::move(other.blas_library)),
      blas_handle(std::exchange(other.blas_handle, nullptr)),
      device_weights(std::move(other.device_weights)) {}

CudaContext& CudaContext::operator=(CudaContext&& other) noexcept {
  if (this != &other) {
    drop();
    cuda_malloc = std::exchange(other.cuda_malloc, nullptr);
    cuda_free = std::exchange(other.cuda_free, nullptr);
    cuda_memcpy = std::exchange(other.cuda_memcpy, nullptr);
    cuda_get_error_string = std::exchange(other.cuda_get_error_string, nullptr);
    cublas_sgemm = std::exchange(other.cublas_sgemm, nullptr);
    runtime_library = std::move(other.runtime_library);
    blas_library = std::move(other.blas_library);
    blas_handle = std::exchange(other.blas_handle, nullptr);
    device_weights = std::move(other.device_weights);
  }
  return *this;
}

CudaContext::~CudaContext() { drop(); }

// Device memory and the handle go while both libraries are still loaded; then the runtime is
// unloaded before cuBLAS.
void CudaContext::drop() noexcept {
  if (device_weights) {
    std::lock_guard lock(device_weights->mutex);
    for (const auto& [key, weight] : device_weights->entries) cuda_free(weight.device);
    device_weights->entries.clear();
  }
  if (blas_handle != nullptr) {
    auto destroy = entry_point<cuda_api::BlasDestroyFn>(blas_library, "cublasDestroy_v2");
    if (destroy) (*destroy)(blas_handle);
    blas_handle = nullptr;
  }
  runtime_library.close();
  blas_library.close();
  device_weights.reset();
}

Status CudaContext::upload_weight(std::span<const float> host) const {
  if (host.empty()) return {};
  const std::uintptr_t key = address_key(host.data());
  {
    std::lock_guard lock(device_weights->mutex);
    auto found = device_weights->entries.find(key);
    if (found != device_weights->entries.end() && found->second.count == host.size()) return {};
  }

  // No lock while the device allocates and copies, so two threads may both copy one array.
  void* device = nullptr;
  if (const int status = cuda_malloc(&device, host.size_bytes()); status != 0) {
    return fail(cuda_status_error(cuda_get_error_string, status, "cudaMalloc"));
  }
  const int copied =
      cuda_memcpy(device, host.data(), host.size_bytes(), cuda_api::kMemcpyHostToDevice);
  if (copied != 0) {
    cuda_free(device);
    return fail(cuda_status_error(cuda_get_error_string, copied, "cudaMemcpy H2D"));
  }

  std::lock_guard lock(device_weights->mutex);
  const DeviceWeight fresh{device, host.size()};
  auto [entry, inserted] = device_weights->entries.try_emplace(key, fresh);
  if (inserted) return {};
  if (entry->second.count == fresh.count) {
    // Another thread copied the same array meanwhile and may already be computing with its
    // copy; freeing that one would pull it from under the product, so ours goes instead.
    cuda_free(device);
  } else {
    // Same address, other length: the array copied before was freed and a new one took its
    // place. A product running outside the lock could still be reading the old copy, but a
    // model's weight arrays live as long as its context and never change, so that cannot
    // happen; holding the lock across the copy instead would serialise every upload.
    cuda_free(std::exchange(entry->second, fresh).device);
  }
  return {};
}

}  // namespace vemo
