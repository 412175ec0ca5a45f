#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "vemo/kernel/backend.hpp"
#include "vemo/kernel/cuda.hpp"
#include "vemo/kernel/simd.hpp"
#include "vemo/sys/cpu.hpp"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

// These run with the machine's own libraries, whatever they are: no GPU libraries, GPU
// libraries without a usable device, or a real GPU.

namespace vemo {
namespace {

// A real CUDA runtime and cuBLAS keep allocations past their unloading; those are theirs,
// not ours to check.
struct IgnoreGpuLibraryLeaks {
#if defined(__SANITIZE_ADDRESS__)
  IgnoreGpuLibraryLeaks() { __lsan_disable(); }
  ~IgnoreGpuLibraryLeaks() { __lsan_enable(); }
#endif
};

TEST(ComputeBackend, CpuDescriptionFollowsTheSimdLevel) {
  const struct {
    sys::CpuFeatures features;
    const char* description;
  } cases[] = {
      {{.avx2 = true, .fma = true, .f16c = true}, "cpu simd=avx2"},
      {{.avx2 = true, .fma = false, .f16c = true}, "cpu simd=scalar"},
      {{.avx2 = false, .fma = true, .f16c = false}, "cpu simd=scalar"},
  };
  for (const auto& c : cases) {
    sys::override_cpu_features(c.features);
    Result<BackendChoice> choice = select_compute_backend(ComputeMode::Cpu);
    sys::reset_cpu_features();
    ASSERT_TRUE(choice.has_value());
    EXPECT_FALSE(choice->use_cuda);
    EXPECT_EQ(choice->description, c.description);
  }
}

TEST(ComputeBackend, AutoFallsBackToTheCpuWhenThisMachineHasNoUsableGpu) {
  [[maybe_unused]] IgnoreGpuLibraryLeaks machine_libraries;
  Result<std::string> probe = probe_cuda();
  Result<BackendChoice> automatic = select_compute_backend(ComputeMode::Auto);
  Result<BackendChoice> forced = select_compute_backend(ComputeMode::Cuda);
  ASSERT_TRUE(automatic.has_value());
  if (probe.has_value()) {
    GTEST_SKIP() << "this machine has a usable GPU: " << *probe;
  }
  // Either no library loads, or the runtime loads and reports no device.
  const std::string& reason = probe.error().message;
  EXPECT_EQ(probe.error().kind, ErrorKind::Unsupported);
  EXPECT_TRUE(reason.starts_with("dlopen: ") || reason.starts_with("cudaGetDeviceCount status="))
      << reason;
  EXPECT_FALSE(automatic->use_cuda);
  EXPECT_EQ(automatic->description, "cpu simd=" + std::string(simd_level()));
  ASSERT_FALSE(forced.has_value());
  EXPECT_EQ(forced.error(),
            (EngineError{ErrorKind::Unsupported,
                         "compute=cuda requested but CUDA/cuBLAS is unavailable: " +
                             probe.error().text()}));
}

TEST(LoadFirstCandidate, FirstLoadableNameWins) {
  const std::string_view names[] = {"libvemo-absent-1.so", "libm.so.6", "libc.so.6"};
  Result<sys::DynLib> library = load_first_candidate(names);
  ASSERT_TRUE(library.has_value()) << library.error().text();
  // Only the maths library has cos; the C library after it was never reached.
  EXPECT_TRUE(library->symbol("cos").has_value());
}

TEST(LoadFirstCandidate, FailureNamesTheLastCandidateWithTheLoaderText) {
  const std::string_view names[] = {"libvemo-absent-1.so", "libvemo-absent-2.so"};
  Result<sys::DynLib> library = load_first_candidate(names);
  ASSERT_FALSE(library.has_value());
  auto loader = sys::DynLib::open("libvemo-absent-2.so");
  ASSERT_FALSE(loader.has_value());
  EXPECT_EQ(library.error(), (EngineError{ErrorKind::Unsupported,
                                          "dlopen: libvemo-absent-2.so: " + loader.error()}));

  Result<sys::DynLib> none = load_first_candidate({});
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message, "dlopen: no candidate loaded");
}

}  // namespace
}  // namespace vemo
