#include <string>

#include <gtest/gtest.h>

#include "fake_cuda_fixture.hpp"
#include "vemo/kernel/backend.hpp"
#include "vemo/kernel/cuda.hpp"
#include "vemo/kernel/simd.hpp"

// Run with a library path that makes one of the two libraries unloadable (CMakeLists.txt
// registers each suite with its own path): MissingRuntime blocks every runtime name,
// MissingBlas every cuBLAS name while the fake runtime loads.

namespace vemo {
namespace {

const std::string kForcedPrefix = "compute=cuda requested but CUDA/cuBLAS is unavailable: ";

// What the loader says about the last candidate, which no folder on the path provides.
std::string loader_text(const char* name) {
  auto library = sys::DynLib::open(name);
  return library.has_value() ? "(it loaded)" : library.error();
}

void expect_missing(const char* last_candidate) {
  const EngineError missing{ErrorKind::Unsupported,
                            std::string("dlopen: ") + last_candidate + ": " +
                                loader_text(last_candidate)};
  Result<BackendChoice> automatic = select_compute_backend(ComputeMode::Auto);
  ASSERT_TRUE(automatic.has_value());
  EXPECT_FALSE(automatic->use_cuda);
  EXPECT_EQ(automatic->description, "cpu simd=" + std::string(simd_level()));

  Result<BackendChoice> forced = select_compute_backend(ComputeMode::Cuda);
  ASSERT_FALSE(forced.has_value());
  EXPECT_EQ(forced.error(), (EngineError{ErrorKind::Unsupported, kForcedPrefix + missing.text()}));

  Result<CudaContext> context = CudaContext::load();
  ASSERT_FALSE(context.has_value());
  EXPECT_EQ(context.error(), missing);
}

using MissingRuntime = FakeCudaTest;

TEST_F(MissingRuntime, NamesTheLastRuntimeCandidate) {
  expect_missing("libcudart.dylib");
  EXPECT_TRUE(events().empty());
}

using MissingBlas = FakeCudaTest;

TEST_F(MissingBlas, NamesTheLastBlasCandidateAndReleasesTheRuntime) {
  expect_missing("libcublas.dylib");
  // Auto (which asked for the count first) and the context each loaded the runtime and
  // released it again; Cuda reused what Auto found.
  EXPECT_EQ(count("load"), 2u);
  EXPECT_EQ(count("unload"), 2u);
  EXPECT_EQ(count("cudaGetDeviceCount"), 1u);
}

}  // namespace
}  // namespace vemo
