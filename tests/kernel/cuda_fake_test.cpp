/*
 * Checks backend selection and the GPU linear product against a CUDA runtime and cuBLAS whose
 * behaviour each test scripts through the FakeCudaTest fixture. A test sets the libraries'
 * behaviour with directives(), clears the event log with new_log(), then calls
 * select_compute_backend, CudaContext::load, upload_weight or linear and compares the logged
 * events and returned errors. Backend choice caches one probe per process, so the tests reset it
 * before expecting a fresh probe. CudaLinear keeps one loaded context per test, and its weight
 * cache is keyed by array address and element count.
 */
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <latch>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fake_cuda_fixture.hpp"
#include "vemo/kernel/backend.hpp"
#include "vemo/kernel/cuda.hpp"
#include "vemo/kernel/ops/dense.hpp"
#include "vemo/kernel/simd.hpp"

namespace vemo {
namespace {

// select_compute_backend puts this before the probe error's text when ComputeMode::Cuda is forced
// and no GPU is usable.
const std::string kForcedPrefix = "compute=cuda requested but CUDA/cuBLAS is unavailable: ";

// The CPU choice's description carries the SIMD level the kernel dispatches to, so it is rebuilt
// here rather than written as a fixed string.
std::string cpu_description() { return "cpu simd=" + std::string(simd_level()); }

// The CPU kernel's product; every test shape is valid for it.
std::vector<float> cpu_linear(const std::vector<float>& x, const std::vector<float>& w,
                              std::size_t out_f, std::size_t in_f) {
  // EXPECT rather than ASSERT because gtest's ASSERT macros need a void function; on failure the
  // empty vector makes the caller's size check fail instead of indexing past the end.
  Result<std::vector<float>> y = linear(x, w, out_f, in_f);
  EXPECT_TRUE(y.has_value()) << y.error().text();
  return y.value_or(std::vector<float>{});
}

// Uniform values in [-1, 1); the callers seed the generator, so every run sees the same shapes and
// inputs.
std::vector<float> random_values(std::mt19937& rng, std::size_t n) {
  std::uniform_real_distribution<float> dist(-1.0f, 1.0f);
  std::vector<float> v(n);
  for (float& e : v) e = dist(rng);
  return v;
}

// The pointer a "cudaMalloc ... ptr=P" or "cudaFree ptr=P" event names.
std::string pointer_of(const std::string& event) {
  // For "a ptr=7 b", at is 2 and the next space is at 7, so the length is 7 - 2 - 4 = 1 and the
  // result is "7".
  const std::size_t at = event.find("ptr=");
  // With no space after the pointer, find gives npos, and substr clamps the huge length to the end
  // of the string; with no "ptr=" at all the result is empty.
  return at == std::string::npos ? "" : event.substr(at + 4, event.find(' ', at) - at - 4);
}

using CudaProbe = FakeCudaTest;

// smi=crlf makes the name line end in a carriage return and line feed, and the expected
// description holds neither.
TEST_F(CudaProbe, AutoUsesTheGpuNamedByTheFirstLineOfNvidiaSmi) {
  directives("devices=2;name=NVIDIA GeForce RTX 4090;smi=crlf");
  // The cast value is not a named mode, yet it still takes the GPU here, just as Auto does.
  for (auto mode : {ComputeMode::Auto, ComputeMode::Cuda, static_cast<ComputeMode>(7)}) {
    Result<BackendChoice> choice = select_compute_backend(mode);
    ASSERT_TRUE(choice.has_value()) << choice.error().text();
    EXPECT_TRUE(choice->use_cuda);
    EXPECT_EQ(choice->description, "cuda NVIDIA GeForce RTX 4090");
  }
  // One probe: the runtime loaded and the count asked before cuBLAS is loaded, the name
  // queried, cuBLAS released before the runtime, nothing left loaded.
  new_log();
  // The three choices above reused one probe, so the cached answer is dropped to make this choice
  // log a whole probe into the fresh log.
  forget_cuda_probe();
  ASSERT_TRUE(select_compute_backend(ComputeMode::Auto).has_value());
  // The runtime is loaded and unloaded around cuBLAS, and the two counters at zero show that no
  // allocation or handle was left behind.
  const std::vector<std::string> expected = {
      "load libcudart",
      "cudaGetDeviceCount status=0 count=2",
      "load libcublas",
      "nvidia-smi --query-gpu=name --format=csv,noheader",
      "unload libcublas live_handles=0",
      "unload libcudart live=0"};
  EXPECT_EQ(events(), expected);
}

TEST_F(CudaProbe, OneProbeServesTheProcessUntilItIsForgotten) {
  const struct {
    const char* directives;
    bool gpu;
  } cases[] = {{"devices=1;name=Tesla T4", true}, {"devices=0", false}};
  for (const auto& c : cases) {
    // directives() also drops the cached probe, as the fresh load count for each case shows.
    directives(c.directives);
    new_log();
    Result<BackendChoice> first = select_compute_backend(ComputeMode::Auto);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->use_cuda, c.gpu);
    EXPECT_EQ(count("load"), 1u + (c.gpu ? 1u : 0u)) << c.directives;  // no device: cuBLAS never loaded
    new_log();
    for (int i = 0; i < 3; ++i) {
      Result<BackendChoice> again = select_compute_backend(ComputeMode::Auto);
      ASSERT_TRUE(again.has_value());
      EXPECT_EQ(again->use_cuda, first->use_cuda);
      EXPECT_EQ(again->description, first->description);
    }
    // Repeated choices add nothing to the log: the cached probe answers without loading a library
    // or starting nvidia-smi.
    EXPECT_TRUE(events().empty()) << c.directives;
  }

  // A forced GPU after an automatic probe that found none asks once for the exact error.
  new_log();
  ASSERT_FALSE(select_compute_backend(ComputeMode::Cuda).has_value());
  ASSERT_FALSE(select_compute_backend(ComputeMode::Cuda).has_value());
  // Two loads and two unloads across both forced calls, so the second forced call adds no library
  // activity.
  EXPECT_EQ(count("load"), 2u);
  EXPECT_EQ(count("unload"), 2u);

  // Forgotten: the next choice probes again and sees the changed libraries.
  directives("devices=2;name=Tesla T4");
  new_log();
  Result<BackendChoice> changed = select_compute_backend(ComputeMode::Cuda);
  ASSERT_TRUE(changed.has_value());
  EXPECT_EQ(changed->description, "cuda Tesla T4");
  // The changed device count and name show through only because directives() forced a new probe.
  EXPECT_EQ(count("nvidia-smi"), 1u);
}

// Without a usable name line from nvidia-smi, the description falls back to the device count.
// ASCII blanks and Unicode spaces at either end of the name are trimmed, and malformed byte
// sequences come back as U+FFFD, with as many replacements as each expected string shows.
TEST_F(CudaProbe, NameFallsBackToTheDeviceCount) {
  const struct {
    const char* directives;
    const char* description;
  } cases[] = {
      {"devices=1;smi=blank", "cuda 1 device(s)"},
      {"devices=3;smi=fail;name=Tesla T4", "cuda 3 device(s)"},
      {"devices=1;smi=raw;name=Tesla T4", "cuda Tesla T4"},  // no line feed at all
      {"devices=1;name= \t A100 \t", "cuda A100"},
      {"devices=1;name=\u00a0L4\u3000", "cuda L4"},
      {"devices=1;name=Bad\xff" "Name", "cuda Bad\ufffdName"},
      {"devices=1;name=X\xe0\x80Y", "cuda X\ufffd\ufffdY"},
      {"devices=1;name=Z\xf0\x9f\x98", "cuda Z\ufffd"},
  };
  for (const auto& c : cases) {
    directives(c.directives);
    Result<BackendChoice> choice = select_compute_backend(ComputeMode::Auto);
    ASSERT_TRUE(choice.has_value()) << c.directives;
    EXPECT_TRUE(choice->use_cuda) << c.directives;
    EXPECT_EQ(choice->description, c.description) << c.directives;
  }

  directives("devices=1");
  // The tool cannot be started at all here, which query_gpu_name reports as nullopt rather than as
  // an error.
  without_nvidia_smi();
  EXPECT_EQ(query_gpu_name(), std::nullopt);
  Result<BackendChoice> choice = select_compute_backend(ComputeMode::Cuda);
  ASSERT_TRUE(choice.has_value());
  EXPECT_EQ(choice->description, "cuda 1 device(s)");
}

// A zero count, a negative count and a failing cudaGetDeviceCount all count as no device: Auto
// picks the CPU and Cuda fails with the count call's status and count.
TEST_F(CudaProbe, NoDeviceFallsBackUnderAutoAndFailsUnderCuda) {
  const struct {
    const char* directives;
    const char* reason;
  } cases[] = {
      {"devices=0", "cudaGetDeviceCount status=0 count=0"},
      {"devices=-1", "cudaGetDeviceCount status=0 count=-1"},
      {"fail=cudaGetDeviceCount:100", "cudaGetDeviceCount status=100 count=0"},
  };
  for (const auto& c : cases) {
    directives(c.directives);
    new_log();
    Result<BackendChoice> automatic = select_compute_backend(ComputeMode::Auto);
    ASSERT_TRUE(automatic.has_value()) << c.directives;
    EXPECT_FALSE(automatic->use_cuda);
    EXPECT_EQ(automatic->description, cpu_description());

    Result<BackendChoice> forced = select_compute_backend(ComputeMode::Cuda);
    ASSERT_FALSE(forced.has_value()) << c.directives;
    EXPECT_EQ(forced.error().kind, ErrorKind::Unsupported);
    // The forced message is the prefix plus the probe error's text, and that text starts with
    // "unsupported: " before the reason.
    EXPECT_EQ(forced.error().message, kForcedPrefix + "unsupported: " + c.reason);
    // nvidia-smi is only consulted after a device is found, so it never starts here.
    EXPECT_EQ(count("nvidia-smi"), 0u);
    // Automatic: the runtime alone, released after the count; forced: both, for the exact error.
    EXPECT_EQ(std::ranges::count(events(), std::string("load libcublas")), 1);
    // One unload from the automatic probe (runtime only) plus two from the forced one.
    EXPECT_EQ(count("unload"), 3u);
  }
}

// omit= removes one entry point from its library, and the error then carries the dynamic loader's
// own "undefined symbol" text for that library's path.
TEST_F(CudaProbe, MissingEntryPointGivesTheLoaderText) {
  const struct {
    const char* entry;
    const char* library;
  } cases[] = {{"cudaGetDeviceCount", "libcudart.so.12"}, {"cublasCreate_v2", "libcublas.so.12"}};
  for (const auto& c : cases) {
    directives(std::string("omit=") + c.entry);
    new_log();
    Result<BackendChoice> automatic = select_compute_backend(ComputeMode::Auto);
    ASSERT_TRUE(automatic.has_value());
    EXPECT_EQ(automatic->description, cpu_description());

    Result<BackendChoice> forced = select_compute_backend(ComputeMode::Cuda);
    ASSERT_FALSE(forced.has_value());
    EXPECT_EQ(forced.error().message, kForcedPrefix + "unsupported: " +
                                          fake_library(c.library) +
                                          ": undefined symbol: " + c.entry);
    EXPECT_EQ(count("nvidia-smi"), 0u);
    // Whichever entry point is missing, every library that was loaded is unloaded again.
    EXPECT_EQ(count("load"), count("unload"));
  }
}

// CPU mode never probes, so not even the runtime is loaded and nvidia-smi is never started.
TEST_F(CudaProbe, CpuModeLoadsNothingAndStartsNothing) {
  Result<BackendChoice> choice = select_compute_backend(ComputeMode::Cpu);
  ASSERT_TRUE(choice.has_value());
  EXPECT_FALSE(choice->use_cuda);
  EXPECT_EQ(choice->description, cpu_description());
  EXPECT_TRUE(events().empty());
}

using CudaContextLoad = FakeCudaTest;

// The last case omits both a cuBLAS and a runtime entry point and still reports cudaFree, so
// runtime entry points are resolved before cuBLAS ones.
TEST_F(CudaContextLoad, FirstMissingEntryPointFailsAndReleasesBoth) {
  const struct {
    const char* omit;
    const char* missing;
    const char* library;
  } cases[] = {
      {"cudaMalloc", "cudaMalloc", "libcudart.so.12"},
      {"cudaFree", "cudaFree", "libcudart.so.12"},
      {"cudaMemcpy", "cudaMemcpy", "libcudart.so.12"},
      {"cudaGetErrorString", "cudaGetErrorString", "libcudart.so.12"},
      {"cublasCreate_v2", "cublasCreate_v2", "libcublas.so.12"},
      {"cublasSgemm_v2", "cublasSgemm_v2", "libcublas.so.12"},
      {"cublasSgemm_v2,cudaFree", "cudaFree", "libcudart.so.12"},
  };
  for (const auto& c : cases) {
    directives(std::string("omit=") + c.omit);
    new_log();
    Result<CudaContext> context = CudaContext::load();
    ASSERT_FALSE(context.has_value()) << c.omit;
    EXPECT_EQ(context.error(),
              (EngineError{ErrorKind::Unsupported, fake_library(c.library) +
                                                       ": undefined symbol: " + c.missing}));
    // The handle is created only after all entry points resolve, so a missing symbol never reaches
    // cublasCreate_v2.
    EXPECT_EQ(count("cublasCreate_v2"), 0u);
    EXPECT_EQ(count("unload"), 2u);
  }
}

// nullhandle returns success with a null handle, which load also rejects and reports with status
// 0.
TEST_F(CudaContextLoad, HandleCreationFailureReportsTheStatus) {
  const struct {
    const char* directives;
    const char* message;
  } cases[] = {
      {"fail=cublasCreate_v2:3", "cublasCreate_v2 status=3"},
      {"nullhandle", "cublasCreate_v2 status=0"},
  };
  for (const auto& c : cases) {
    directives(c.directives);
    new_log();
    Result<CudaContext> context = CudaContext::load();
    ASSERT_FALSE(context.has_value());
    EXPECT_EQ(context.error(), (EngineError{ErrorKind::Unsupported, c.message}));
    EXPECT_EQ(count("unload"), 2u);
  }
}

// Load resolves every entry point except cublasDestroy_v2, which is looked up only when the
// context is dropped; without it the drop still frees the weight and unloads both libraries.
TEST_F(CudaContextLoad, DestroyEntryPointIsOnlyNeededAtDrop) {
  directives("omit=cublasDestroy_v2");
  {
    Result<CudaContext> context = CudaContext::load();
    ASSERT_TRUE(context.has_value()) << context.error().text();
    const std::vector<float> w = {1, 2};
    ASSERT_TRUE(context->upload_weight(w).has_value());
  }
  EXPECT_EQ(count("cudaFree"), 1u);
  EXPECT_EQ(count("cublasDestroy_v2"), 0u);
  EXPECT_EQ(count("unload"), 2u);
}

// Each test starts with a context already loaded from the fixture's default libraries.
class CudaLinear : public FakeCudaTest {
 protected:
  void SetUp() override {
    FakeCudaTest::SetUp();
    Result<CudaContext> loaded = CudaContext::load();
    ASSERT_TRUE(loaded.has_value()) << loaded.error().text();
    context.emplace(std::move(*loaded));
  }
  void TearDown() override {
    // The context is dropped first so that its frees, handle destruction and unloads are logged
    // before the fixture's own teardown runs.
    context.reset();
    FakeCudaTest::TearDown();
  }

  // Device buffers allocated and not yet freed, by the log.
  std::size_t live_buffers() const {
    std::size_t allocated = 0;
    for (const std::string& e : events()) allocated += e.starts_with("cudaMalloc status=0 ");
    return allocated - count("cudaFree");
  }

  // Optional so a test can drop the context to check its release, then load another.
  std::optional<CudaContext> context;
};

// x holds rows {1,2,3} and {4,5,6}; w holds output rows {1,0,0} and {0,1,1}; so y is {1, 2+3} for
// the first row and {4, 5+6} for the second.
TEST_F(CudaLinear, SmallProductIsExact) {
  const std::vector<float> x = {1, 2, 3, 4, 5, 6};
  const std::vector<float> w = {1, 0, 0, 0, 1, 1};
  Result<std::vector<float>> y = context->linear(x, w, 2, 3);
  ASSERT_TRUE(y.has_value()) << y.error().text();
  EXPECT_EQ(*y, (std::vector<float>{1, 5, 4, 11}));
  // The row-major weight is read as its transpose: no copy, no re-layout.
  for (const std::string& e : events()) {
    if (first_word(e) == "cublasSgemm_v2") {
      // Column-major cuBLAS computes the transposed output: m is out_f, n is the row count and k
      // is in_f, with the weight transposed (transa=1) and leading dimensions of 3, 3 and 2.
      EXPECT_EQ(e, "cublasSgemm_v2 transa=1 transb=0 m=2 n=2 k=3 lda=3 ldb=3 ldc=2");
    }
  }
  EXPECT_EQ(count("cublasSgemm_v2"), 1u);
}

TEST_F(CudaLinear, MatchesTheCpuProductOnRandomShapes) {
  std::mt19937 rng(1234);
  std::uniform_int_distribution<std::size_t> rows_dist(1, 6), feat_dist(1, 70);
  // The cache is keyed by address, so weights live as long as the context, as in a model.
  std::vector<std::vector<float>> weights;
  weights.reserve(40);
  for (int round = 0; round < 40; ++round) {
    const std::size_t rows = rows_dist(rng), in_f = feat_dist(rng), out_f = feat_dist(rng);
    const std::vector<float> x = random_values(rng, rows * in_f);
    const std::vector<float>& w = weights.emplace_back(random_values(rng, out_f * in_f));
    Result<std::vector<float>> y = context->linear(x, w, out_f, in_f);
    ASSERT_TRUE(y.has_value()) << y.error().text();
    const std::vector<float> expected = cpu_linear(x, w, out_f, in_f);
    ASSERT_EQ(y->size(), expected.size());
    for (std::size_t r = 0; r < rows; ++r) {
      for (std::size_t o = 0; o < out_f; ++o) {
        // Both sums may round each of their in_f steps differently: allow that much.
        double magnitude = 0.0;
        for (std::size_t i = 0; i < in_f; ++i) {
          magnitude += std::fabs(double{x[r * in_f + i]} * w[o * in_f + i]);
        }
        // The bound is twice in_f epsilons of the sum of absolute products, e.g. 140 epsilons of
        // that sum when in_f is 70.
        const double tolerance = 2.0 * static_cast<double>(in_f) * FLT_EPSILON * magnitude;
        EXPECT_NEAR((*y)[r * out_f + o], expected[r * out_f + o], tolerance)
            << "rows " << rows << " in " << in_f << " out " << out_f << " at " << r << "," << o;
      }
    }
  }
  // Temporary buffers never outlive a product; only the weights stay on the device.
  EXPECT_EQ(live_buffers(), 40u);
}

// Zero rows with a valid weight is not an error; the result just has no elements.
TEST_F(CudaLinear, EmptyBatchGivesAnEmptyResult) {
  const std::vector<float> w = {1, 2, 3, 4, 5, 6};
  Result<std::vector<float>> y = context->linear({}, w, 2, 3);
  ASSERT_TRUE(y.has_value()) << y.error().text();
  EXPECT_TRUE(y->empty());
}

TEST_F(CudaLinear, SameArrayUploadsOnce) {
  const std::vector<float> w = {1, 2, 3, 4, 5, 6};
  const std::vector<float> x = {1, 1, 1};
  ASSERT_TRUE(context->upload_weight(w).has_value());
  ASSERT_TRUE(context->upload_weight(w).has_value());
  ASSERT_TRUE(context->linear(x, w, 2, 3).has_value());
  ASSERT_TRUE(context->linear(x, w, 2, 3).has_value());
  // One weight allocation plus an x buffer and a y buffer for each of the two products gives 5.
  EXPECT_EQ(count("cudaMalloc"), 1u + 2u * 2u);  // the weight once, x and y per product
  EXPECT_EQ(live_buffers(), 1u);

  // An equal array at another address is another weight.
  const std::vector<float> twin = w;
  ASSERT_TRUE(context->upload_weight(twin).has_value());
  EXPECT_EQ(live_buffers(), 2u);
}

// A cached address with a different element count frees the old copy and uploads anew, so the
// second allocation follows the free of the first.
TEST_F(CudaLinear, SameAddressWithAnotherCountReplacesTheCopy) {
  const std::vector<float> w = {1, 2, 3, 4, 5, 6};
  ASSERT_TRUE(context->upload_weight(w).has_value());
  ASSERT_TRUE(context->upload_weight(std::span(w).first(4)).has_value());
  std::vector<std::string> mallocs, frees;
  for (const std::string& e : events()) {
    if (first_word(e) == "cudaMalloc") mallocs.push_back(pointer_of(e));
    if (first_word(e) == "cudaFree") frees.push_back(pointer_of(e));
  }
  ASSERT_EQ(mallocs.size(), 2u);
  EXPECT_EQ(frees, std::vector<std::string>{mallocs[0]});

  // The full array differs in count again, so a product re-uploads it and stays correct.
  Result<std::vector<float>> y = context->linear(std::vector<float>{1, 0, 1}, w, 2, 3);
  ASSERT_TRUE(y.has_value()) << y.error().text();
  EXPECT_EQ(*y, (std::vector<float>{4, 10}));
  EXPECT_EQ(live_buffers(), 1u);
}

// An empty weight upload succeeds with no allocation, so a later product with it finds nothing
// cached and fails.
TEST_F(CudaLinear, EmptyWeightIsNeverOnTheDevice) {
  const std::vector<float> none;
  ASSERT_TRUE(context->upload_weight(none).has_value());
  EXPECT_EQ(count("cudaMalloc"), 0u);
  Result<std::vector<float>> y = context->linear(std::vector<float>{1, 2, 3}, none, 0, 3);
  ASSERT_FALSE(y.has_value());
  EXPECT_EQ(y.error(), (EngineError{ErrorKind::Unsupported, "cuda weight not uploaded"}));
}

// An in_f of 0 is rejected as an x error even when x is empty; 7 values are not a whole number of
// 3-wide rows; 5 and 9 weight values do not match 2x3 and 3x3; 2^63 times 4 overflows 64 bits; and
// an in_f of 2^32 does not fit cuBLAS's 32-bit dimensions.
TEST_F(CudaLinear, ShapesAreCheckedBeforeAnyDeviceWork) {
  const std::vector<float> w6(6, 1.0f), w5(5, 1.0f), x3(3, 1.0f), x7(7, 1.0f);
  const struct {
    std::span<const float> x, w;
    std::uint64_t out_f, in_f;
    const char* message;
  } cases[] = {
      {x3, w6, 2, 0, "cuda linear x"},
      {{}, {}, 0, 0, "cuda linear x"},
      {x7, w6, 2, 3, "cuda linear x"},
      {x3, w5, 2, 3, "cuda linear w"},
      {x3, w6, 3, 3, "cuda linear w"},
      {{}, {}, std::uint64_t{1} << 63, 4, "cuda linear w"},  // out x in overflows
      {{}, {}, 0, std::uint64_t{1} << 32,
       "cuda linear dims 0x0x4294967296 exceed the 32-bit range of cuBLAS"},
  };
  for (const auto& c : cases) {
    Result<std::vector<float>> y = context->linear(c.x, c.w, c.out_f, c.in_f);
    ASSERT_FALSE(y.has_value()) << c.message;
    EXPECT_EQ(y.error(), (EngineError{ErrorKind::ShapeMismatch, c.message}));
  }
  // Every case fails before any device buffer is allocated.
  EXPECT_EQ(count("cudaMalloc"), 0u);
}

// Each case loads a fresh context and caches w with one product, then makes the nth later call of
// one entry point fail. With no errstr the runtime's error string is used; with "none" the numeric
// status is used instead. cuBLAS failures report only their status.
TEST_F(CudaLinear, GpuFailuresNameTheOperationAndFreeTemporaries) {
  const std::vector<float> w = {1, 2, 3, 4, 5, 6};
  const std::vector<float> other = {6, 5, 4, 3, 2, 1};
  const std::vector<float> x = {1, 0, 1};
  // `nth` counts from the calls already made since the libraries were loaded.
  const struct {
    const char* entry;
    int status;
    std::size_t nth;  // 1 = the next call of `entry`
    const char* error_text;
    bool upload_other;  // the failing call is an upload of a new weight, else a product
    const char* message;
  } cases[] = {
      {"cudaMalloc", 2, 1, nullptr, true, "cudaMalloc: out of memory"},
      {"cudaMalloc", 2, 1, "none", true, "cudaMalloc cuda status=2"},
      {"cudaMemcpy", 1, 1, nullptr, true, "cudaMemcpy H2D: invalid argument"},
      {"cudaMalloc", 2, 1, nullptr, false, "cudaMalloc x: out of memory"},
      {"cudaMalloc", 2, 2, nullptr, false, "cudaMalloc y: out of memory"},
      {"cudaMemcpy", 1, 1, nullptr, false, "cudaMemcpy x: invalid argument"},
      {"cudaMemcpy", 1, 2, "device \xff fault", false, "cudaMemcpy y: device \ufffd fault"},
      {"cudaMemcpy", 77, 2, "none", false, "cudaMemcpy y cuda status=77"},
      {"cublasSgemm_v2", 13, 1, "never consulted", false, "cublasSgemm_v2 status=13"},
  };
  for (const auto& c : cases) {
    context.reset();
    directives("");
    new_log();
    Result<CudaContext> loaded = CudaContext::load();
    ASSERT_TRUE(loaded.has_value());
    context.emplace(std::move(*loaded));
    ASSERT_TRUE(context->linear(x, w, 2, 3).has_value());  // w is cached from here on

    // After the priming product cudaMalloc has been called 3 times (w, x, y), so nth 2 becomes
    // "@5", the y buffer of the next product.
    std::string failing = std::string("fail=") + c.entry + ":" + std::to_string(c.status) +
                          "@" + std::to_string(count(c.entry) + c.nth);
    if (c.error_text != nullptr) failing += std::string(";errstr=") + c.error_text;
    directives(failing);
    const EngineError expected{ErrorKind::Unsupported, c.message};
    if (c.upload_other) {
      Status uploaded = context->upload_weight(other);
      ASSERT_FALSE(uploaded.has_value()) << c.message;
      EXPECT_EQ(uploaded.error(), expected);
    } else {
      Result<std::vector<float>> y = context->linear(x, w, 2, 3);
      ASSERT_FALSE(y.has_value()) << c.message;
      EXPECT_EQ(y.error(), expected);
    }
    // Whatever failed, only w stays allocated: the failed upload kept nothing and the product's
    // temporaries were freed.
    EXPECT_EQ(live_buffers(), 1u) << c.message;

    // A failed call leaves the context usable.
    directives("");
    Result<std::vector<float>> y = context->linear(x, other, 2, 3);
    ASSERT_TRUE(y.has_value()) << c.message;
    // With x {1,0,1}, the rows {6,5,4} and {3,2,1} give 10 and 4, so the new weight was uploaded
    // and used correctly.
    EXPECT_EQ(*y, (std::vector<float>{10, 4}));
  }
}

TEST_F(CudaLinear, ThreadsRacingOnAFreshWeightAllGetTheRightProduct) {
  std::mt19937 rng(99);
  const std::vector<float> x = random_values(rng, 3 * 16);
  std::vector<std::vector<float>> weights;
  for (int round = 0; round < 30; ++round) weights.push_back(random_values(rng, 8 * 16));
  constexpr int kThreads = 4;
  std::vector<int> wrong(kThreads, 0);
  for (const std::vector<float>& w : weights) {
    // Every thread starts on the not yet uploaded weight at once, so several copy it.
    const std::vector<float> want = cpu_linear(x, w, 8, 16);
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        // The latch releases all four threads together so that they race to upload the same
        // uncached weight.
        start.arrive_and_wait();
        Result<std::vector<float>> y = context->linear(x, w, 8, 16);
        if (!y || y->size() != want.size()) {
          ++wrong[t];
          return;
        }
        // Each element further than 1e-4 from the CPU product counts as one mistake for that
        // thread.
        for (std::size_t k = 0; k < want.size(); ++k) wrong[t] += std::abs((*y)[k] - want[k]) > 1e-4f;
      });
    }
    for (std::thread& t : threads) t.join();
  }
  EXPECT_EQ(wrong, std::vector<int>(kThreads, 0));
  EXPECT_EQ(live_buffers(), weights.size());  // one copy per weight kept, the others freed
  // Dropping the context frees every kept weight copy and destroys the cuBLAS handle exactly once.
  context.reset();
  EXPECT_EQ(live_buffers(), 0u);
  EXPECT_EQ(count("cublasDestroy_v2"), 1u);
}

using CudaContextDrop = FakeCudaTest;

TEST_F(CudaContextDrop, FreesEveryCopyAndTheHandleBeforeUnloadingRuntimeThenBlas) {
  std::vector<std::vector<float>> weights;
  // Ten weights of lengths 1 through 10, each at its own address, so each gets its own device
  // copy.
  for (int i = 0; i < 10; ++i) weights.emplace_back(static_cast<std::size_t>(i + 1), 0.5f);
  std::set<std::string> uploaded;
  {
    Result<CudaContext> loaded = CudaContext::load();
    ASSERT_TRUE(loaded.has_value()) << loaded.error().text();
    CudaContext context = std::move(*loaded);  // the moved-from context releases nothing
    for (const auto& w : weights) ASSERT_TRUE(context.upload_weight(w).has_value());
    for (const std::string& e : events()) {
      if (first_word(e) == "cudaMalloc") uploaded.insert(pointer_of(e));
    }
    ASSERT_EQ(count("cudaFree"), 0u);
  }
  const std::vector<std::string> log = events();
  std::set<std::string> freed;
  std::size_t last_free = 0, destroy = 0, runtime_unload = 0, blas_unload = 0;
  for (std::size_t i = 0; i < log.size(); ++i) {
    const std::string_view event = first_word(log[i]);
    if (event == "cudaFree") {
      freed.insert(pointer_of(log[i]));
      last_free = i;
    }
    if (event == "cublasDestroy_v2") destroy = i;
    if (log[i].starts_with("unload libcudart")) runtime_unload = i;
    if (log[i].starts_with("unload libcublas")) blas_unload = i;
  }
  EXPECT_EQ(uploaded.size(), 10u);
  EXPECT_EQ(freed, uploaded);
  EXPECT_EQ(count("cudaFree"), 10u);
  EXPECT_EQ(count("cublasDestroy_v2"), 1u);
  EXPECT_EQ(count("unload"), 2u);
  // Frees come before the handle is destroyed, which comes before the runtime is unloaded; cuBLAS
  // is unloaded last, which is the reverse of the probe's unload order.
  EXPECT_LT(last_free, destroy);
  EXPECT_LT(destroy, runtime_unload);
  EXPECT_LT(runtime_unload, blas_unload);
  // Zero live allocations and zero live handles when the libraries unload show that the drop
  // released everything first.
  EXPECT_EQ(log[runtime_unload], "unload libcudart live=0");
  EXPECT_EQ(log[blas_unload], "unload libcublas live_handles=0");
}

}  // namespace
}  // namespace vemo
