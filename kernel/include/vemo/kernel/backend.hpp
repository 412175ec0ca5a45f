#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "vemo/kernel/error.hpp"

namespace vemo {

// The backend a caller asks for. Any byte other than Auto and Cpu behaves as Cuda.
enum class ComputeMode : std::uint8_t {
  Auto = 0,  // the GPU when the probe succeeds, else the CPU, never an error
  Cpu = 1,   // no probe
  Cuda = 2,  // the GPU or a failed load
};

struct BackendChoice {
  bool use_cuda = false;    // linear-layer products go to the GPU
  std::string description;  // "cpu simd=..." or "cuda ..."; informational only
};

// The GPU is probed once per process; later calls reuse what it found. Auto asks for the
// device count before it loads cuBLAS, so without a device cuBLAS is never mapped; Cuda
// reports probe_cuda's own error.
Result<BackendChoice> select_compute_backend(ComputeMode mode);

// Test-only: the next select_compute_backend probes afresh (for tests that change the GPU
// libraries a process sees).
void forget_cuda_probe();

// Loads both GPU libraries, checks for a device and for cuBLAS handle creation, names the GPU
// and releases both libraries again. The text is the GPU name or "N device(s)". Uncached.
Result<std::string> probe_cuda();

// The first GPU name that `nvidia-smi` lists, or nothing when it cannot run, fails or prints
// no name.
std::optional<std::string> query_gpu_name();

}  // namespace vemo
