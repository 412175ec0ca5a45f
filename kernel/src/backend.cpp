#include "vemo/kernel/backend.hpp"

#include <array>
#include <mutex>
#include <string_view>

#include <fmt/format.h>

#include "cuda/entry_point.hpp"
#include "vemo/sys/utf8.hpp"
#include "vemo/kernel/cuda.hpp"
#include "vemo/kernel/simd.hpp"
#include "vemo/sys/process.hpp"

namespace vemo {
namespace {

BackendChoice cpu_choice() { return {false, fmt::format("cpu simd={}", simd_level())}; }

BackendChoice cuda_choice(const std::string& probe_text) {
  return {true, fmt::format("cuda {}", probe_text)};
}

// The BLAS entry check and the GPU name, once `count` devices were found.
Result<std::string> name_devices(const sys::DynLib& blas, int count) {
  // Only its presence matters: a library without handle creation cannot run a product.
  if (auto create = entry_point<cuda_api::BlasCreateFn>(blas, "cublasCreate_v2"); !create) {
    return fail(create.error());
  }
  if (std::optional<std::string> name = query_gpu_name()) return *name;
  return fmt::format("{} device(s)", count);
}

// Device count, BLAS entry check and GPU name, with both libraries loaded.
Result<std::string> probe_devices(const sys::DynLib& runtime, const sys::DynLib& blas) {
  auto get_device_count =
      entry_point<cuda_api::GetDeviceCountFn>(runtime, "cudaGetDeviceCount");
  if (!get_device_count) return fail(get_device_count.error());
  int count = 0;
  const int status = (*get_device_count)(&count);
  if (status != 0 || count < 1) {
    return fail(ErrorKind::Unsupported, "cudaGetDeviceCount status={} count={}", status, count);
  }
  return name_devices(blas, count);
}

// probe_cuda with the device count asked before cuBLAS is loaded, so that a machine with a
// runtime and no device never maps cuBLAS (by far the larger library). When the runtime
// loads and reports no usable device, probe_cuda's own error would depend on cuBLAS, which it
// loads first; then there is no outcome, only the knowledge that no GPU is usable. Every
// other outcome is probe_cuda's.
std::optional<Result<std::string>> probe_devices_first() {
  Result<sys::DynLib> runtime = load_first_candidate(RUNTIME_CANDIDATES);
  if (!runtime) return fail(runtime.error());
  auto get_device_count = entry_point<cuda_api::GetDeviceCountFn>(*runtime, "cudaGetDeviceCount");
  if (!get_device_count) return std::nullopt;
  int count = 0;
  if ((*get_device_count)(&count) != 0 || count < 1) return std::nullopt;
  Result<sys::DynLib> blas = load_first_candidate(BLAS_CANDIDATES);
  if (!blas) return fail(blas.error());
  Result<std::string> found = name_devices(*blas, count);
  blas->close();
  runtime->close();
  return found;
}

// What the probe found, kept for the life of the process: GPU libraries do not come and go
// under a running host, and each probe costs time and leaves some of their memory behind.
struct ProbeMemory {
  std::mutex mutex;
  std::optional<Result<std::string>> outcome;  // probe_cuda's result, once known
  bool unusable = false;                       // known: no usable GPU; the exact error not asked
};

ProbeMemory& probe_memory() {
  static ProbeMemory memory;
  return memory;
}

// `exact` asks for probe_cuda's own result, error text included (a forced GPU reports it);
// otherwise knowing that no GPU is usable is enough. Concurrent first loads wait for one probe.
std::optional<Result<std::string>> remembered_probe(bool exact) {
  ProbeMemory& memory = probe_memory();
  std::lock_guard lock(memory.mutex);
  if (!memory.outcome && (exact || !memory.unusable)) {
    if (exact) {
      memory.outcome = probe_cuda();
    } else if (auto found = probe_devices_first()) {
      memory.outcome = std::move(*found);
    } else {
      memory.unusable = true;
    }
  }
  return memory.outcome;
}

// The text before the first line feed (one carriage return before it dropped), trimmed.
std::optional<std::string> first_line_name(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::string_view line = text;
  if (const std::size_t newline = line.find('\n'); newline != std::string_view::npos) {
    line = line.substr(0, newline);
    if (line.ends_with('\r')) line.remove_suffix(1);
  }
  line = sys::trim_unicode_space(line);
  if (line.empty()) return std::nullopt;
  return std::string(line);
}

}  // namespace

Result<BackendChoice> select_compute_backend(ComputeMode mode) {
  switch (mode) {
    case ComputeMode::Cpu:
      return cpu_choice();
    case ComputeMode::Auto: {
      std::optional<Result<std::string>> probe = remembered_probe(false);
      if (!probe || !*probe) return cpu_choice();
      return cuda_choice(**probe);
    }
    default: {
      Result<std::string> probe = *remembered_probe(true);
      if (!probe) {
        return fail(ErrorKind::Unsupported,
                    "compute=cuda requested but CUDA/cuBLAS is unavailable: {}",
                    probe.error().text());
      }
      return cuda_choice(*probe);
    }
  }
}

Result<std::string> probe_cuda() {
  Result<sys::DynLib> runtime = load_first_candidate(RUNTIME_CANDIDATES);
  if (!runtime) return fail(runtime.error());
  Result<sys::DynLib> blas = load_first_candidate(BLAS_CANDIDATES);
  if (!blas) return fail(blas.error());  // the runtime is released on the way out
  Result<std::string> found = probe_devices(*runtime, *blas);
  blas->close();
  runtime->close();
  return found;
}

void forget_cuda_probe() {
  ProbeMemory& memory = probe_memory();
  std::lock_guard lock(memory.mutex);
  memory.outcome.reset();
  memory.unusable = false;
}

std::optional<std::string> query_gpu_name() {
  static const std::array<std::string, 2> kArgs = {"--query-gpu=name", "--format=csv,noheader"};
  auto run = sys::run_process("nvidia-smi", kArgs);
  if (!run || run->exit_code != 0) return std::nullopt;
  return first_line_name(sys::utf8_lossy(run->output));
}

}  // namespace vemo
