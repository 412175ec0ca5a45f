#include "vemo/sys/cpu.hpp"

#include <atomic>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace vemo::sys {
namespace {

CpuFeatures detect() {
  CpuFeatures f;
#if defined(__x86_64__) || defined(__i386__)
  __builtin_cpu_init();
  f.avx2 = __builtin_cpu_supports("avx2");
  f.fma = __builtin_cpu_supports("fma");
  // libgcc reports AVX-512 only when XCR0 shows the operating system saves its registers.
  f.avx512f = __builtin_cpu_supports("avx512f");
  // GCC 12 has no "f16c" name for __builtin_cpu_supports; read CPUID leaf 1, ECX bit 29. The
  // conversions use the AVX registers, so the bit counts only when the OS saves their state,
  // which is what "avx" reports.
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  const bool leaf1 = __get_cpuid(1, &eax, &ebx, &ecx, &edx) != 0;
  f.f16c = leaf1 && (ecx & bit_F16C) != 0 && __builtin_cpu_supports("avx");
#endif
  return f;
}

CpuFeatures g_override;
std::atomic<bool> g_overridden{false};

}  // namespace

const CpuFeatures& cpu_features() {
  static const CpuFeatures detected = detect();
  return g_overridden.load(std::memory_order_acquire) ? g_override : detected;
}

void override_cpu_features(const CpuFeatures& features) {
  g_override = features;
  g_overridden.store(true, std::memory_order_release);
}

void reset_cpu_features() { g_overridden.store(false, std::memory_order_release); }

}  // namespace vemo::sys
