#pragma once

#include <string_view>

namespace vemo {

// "avx2" when the processor has both AVX2 and FMA, else "scalar". Describes the CPU path
// only; each kernel picks its own code path from the same detected features.
std::string_view simd_level();

// True when the AVX2+FMA kernels may run (detected once per process; tests may override).
bool has_avx2_fma();

// True when the AVX-512F kernels may run: AVX-512F on top of AVX2 and FMA (same detection).
bool has_avx512();

}  // namespace vemo
