#include <gtest/gtest.h>

#include "vemo/sys/cpu.hpp"

namespace vemo::sys {
namespace {

// Every feature we report runs on the AVX registers, so none may be reported where the OS
// does not save them.
TEST(CpuFeatures, AreReportedOnlyWithUsableAvxState) {
  const CpuFeatures& f = cpu_features();
  const bool avx_usable = __builtin_cpu_supports("avx");
  EXPECT_TRUE(!f.f16c || avx_usable);
  EXPECT_TRUE(!f.avx2 || avx_usable);
  EXPECT_TRUE(!f.fma || avx_usable);
}

TEST(CpuFeatures, OverrideReplacesWhatCallersSeeUntilReset) {
  const CpuFeatures detected = cpu_features();
  override_cpu_features({.avx2 = !detected.avx2, .fma = !detected.fma, .f16c = !detected.f16c});
  EXPECT_EQ(cpu_features().avx2, !detected.avx2);
  EXPECT_EQ(cpu_features().fma, !detected.fma);
  EXPECT_EQ(cpu_features().f16c, !detected.f16c);
  reset_cpu_features();
  EXPECT_EQ(cpu_features().avx2, detected.avx2);
  EXPECT_EQ(cpu_features().fma, detected.fma);
  EXPECT_EQ(cpu_features().f16c, detected.f16c);
}

}  // namespace
}  // namespace vemo::sys
