#pragma once

namespace vemo::sys {

struct CpuFeatures {
  bool avx2 = false;
  bool fma = false;
  bool f16c = false;
  bool avx512f = false;  // with the operating system saving the 512-bit and mask registers
};

// Detected once per process; the override (tests only) replaces what callers see.
const CpuFeatures& cpu_features();

// Test hook: pretend the processor has only these features until reset.
void override_cpu_features(const CpuFeatures& features);
void reset_cpu_features();

}  // namespace vemo::sys
