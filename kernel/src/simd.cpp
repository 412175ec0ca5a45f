/*
 * Reports vector support from the CPU feature flags; AVX-512 also requires AVX2 and FMA, and
 * simd_level names only avx2 or scalar.
 */
#include "vemo/kernel/simd.hpp"

#include "vemo/sys/cpu.hpp"

namespace vemo {

bool has_avx2_fma() {
  const sys::CpuFeatures& f = sys::cpu_features();
  return f.avx2 && f.fma;
}

bool has_avx512() {
  const sys::CpuFeatures& f = sys::cpu_features();
  return f.avx512f && f.avx2 && f.fma;
}

std::string_view simd_level() { return has_avx2_fma() ? "avx2" : "scalar"; }

}  // namespace vemo
