#pragma once

#include "vemo/sys/cpu.hpp"

namespace vemo::test_support {

// The processor features the kernels see, forced for as long as this lives (none by default:
// the scalar paths). Undone by the destructor, so that a failed assertion that leaves the test
// early cannot leave the override on for the tests after it.
class ForcedCpuFeatures {
 public:
  explicit ForcedCpuFeatures(sys::CpuFeatures features = {}) { sys::override_cpu_features(features); }
  ~ForcedCpuFeatures() { sys::reset_cpu_features(); }
  ForcedCpuFeatures(const ForcedCpuFeatures&) = delete;
  ForcedCpuFeatures& operator=(const ForcedCpuFeatures&) = delete;
};

}  // namespace vemo::test_support
