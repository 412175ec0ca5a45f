/*
 * Picks the compute backend: CPU when asked, CUDA in auto mode only when a probe succeeds, and an
 * error when CUDA is demanded but the probe fails. The probe loads the runtime library, then
 * cuBLAS, requires at least one device and the handle-creation entry point, and describes the GPU
 * by the first name an external query prints, falling back to the device count. Both libraries are
 * closed before the probe returns, so a successful probe keeps nothing loaded.
 */
#include "vemo/kernel/backend.hpp"

#include <array>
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

// Device count, BLAS entry check and GPU name, with both libraries loaded.
Result<std::string> probe_devices(const sys::DynLib& runtime, const sys::DynLib& blas) {
  auto get_device_count =
      entry_point<cuda_api::GetDeviceCountFn>(runtime, "cudaGetDeviceCount");
  if (!get_device_count) return fail(get_device_count.error());
  int count = 0;
  const int status = (*get_device_count)(&count);
  // A call that succeeds but reports zero devices counts as failure too, so auto mode falls back
  // to the CPU.
  if (status != 0 || count < 1) {
    return fail(ErrorKind::Unsupported, "cudaGetDeviceCount status={} count={}", status, count);
  }
  // Only its presence matters: a library without handle creation cannot run a product.
  if (auto create = entry_point<cuda_api::BlasCreateFn>(blas, "cublasCreate_v2"); !create) {
    return fail(create.error());
  }
  // A readable GPU name wins over the bare count, for example "2 device(s)" only when the query
  // gives nothing.
  if (std::optional<std::string> name = query_gpu_name()) return *name;
  return fmt::format("{} device(s)", count);
}

// The text before the first line feed (one carriage return before it dropped), trimmed.
std::optional<std::string> first_line_name(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::string_view line = text;
  // Only the first line is kept, so with several devices listed the first name describes the
  // choice.
  if (const std::size_t newline = line.find('\n'); newline != std::string_view::npos) {
    line = line.substr(0, newline);
    if (line.ends_with('\r')) line.remove_suffix(1);
  }
  line = sys::trim_unicode_space(line);
  // Whitespace alone yields no name, which sends the caller to the device-count text.
  if (line.empty()) return std::nullopt;
  return std::string(line);
}

}  // namespace

Result<BackendChoice> select_compute_backend(ComputeMode mode) {
  switch (mode) {
    case ComputeMode::Cpu:
      return cpu_choice();
    case ComputeMode::Auto: {
      Result<std::string> probe = probe_cuda();
      // In auto mode the probe's error is dropped on purpose: any failure just means CPU.
      if (!probe) return cpu_choice();
      return cuda_choice(*probe);
    }
    // Reached for the CUDA mode and any other value, so an unexpected mode is treated as a CUDA
    // demand.
    default: {
      Result<std::string> probe = probe_cuda();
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
  // Reached on success and failure alike, so the probe never leaves either library loaded.
  blas->close();
  runtime->close();
  return found;
}

std::optional<std::string> query_gpu_name() {
  static const std::array<std::string, 2> kArgs = {"--query-gpu=name", "--format=csv,noheader"};
  auto run = sys::run_process("nvidia-smi", kArgs);
  // A tool that cannot start or exits non-zero gives no name rather than an error.
  if (!run || run->exit_code != 0) return std::nullopt;
  return first_line_name(sys::utf8_lossy(run->output));
}

}  // namespace vemo
