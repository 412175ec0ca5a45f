// The model exports on the GPU path, against the fake CUDA runtime and cuBLAS of tools/fake_cuda:
// a handle made where a device is found uploads every weight once, and its completions run
// every linear product through cuBLAS with the reply of the CPU.

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake_cuda_fixture.hpp"
#include "reference_completion.hpp"
#include "tiny_model.hpp"
#include "vemo_ffi.h"

namespace vemo {
namespace {

class GpuExports : public FakeCudaTest {
 protected:
  void SetUp() override {
    FakeCudaTest::SetUp();
    dir_ = scratch_.sub("qwen3-0.6b");
    tools::BundleWriter writer = tiny::attention_model(2);
    writer.model_config().context_length = 512;  // a chat prompt without a tokenizer is one id per byte
    ASSERT_TRUE(writer.write(dir_).has_value());
  }

  std::string complete(vemo_model_t handle, const char* messages, const char* options) {
    char out[4096];
    EXPECT_EQ(vemo_complete(handle, messages, options, nullptr, out, sizeof out), 0) << vemo_last_error();
    return out;
  }

  tools::ScratchDir scratch_;
  std::string dir_;
};

TEST_F(GpuExports, WeightsGoUpOnceAndCompletionsRunOnCublasWithTheCpuReply) {
  directives("devices=1;name=Fake GPU");
  vemo_model_t gpu = vemo_model_init(dir_.c_str());
  ASSERT_NE(gpu, nullptr) << vemo_last_error();
  // The embedding (which the tied head shares), then each layer's q, k, v, o, gate, up, down.
  const std::vector<std::uint64_t> layer = {8 * 8, 4 * 8, 4 * 8, 8 * 8, 16 * 8, 16 * 8, 8 * 16};
  std::vector<std::uint64_t> weights = {32 * 8};
  for (int i = 0; i < 2; ++i) weights.insert(weights.end(), layer.begin(), layer.end());
  EXPECT_EQ(allocated(), weights);
  EXPECT_EQ(count("cublasCreate_v2"), 1u);

  new_log();
  const std::string on_gpu = complete(gpu, R"([{"role":"user","content":"Hi"}])", R"({"max_tokens":6})");
  const std::size_t products = count("cublasSgemm_v2");
  EXPECT_GT(products, 0u);
  // Only activations and results move: one input and one output buffer per product.
  EXPECT_EQ(allocated().size(), 2 * products);

  // Without a device the same folder loads on the CPU, where cuBLAS is never called.
  directives("devices=0");
  vemo_model_t cpu = vemo_model_init(dir_.c_str());
  ASSERT_NE(cpu, nullptr) << vemo_last_error();
  new_log();
  EXPECT_EQ(complete(cpu, R"([{"role":"user","content":"Hi"}])", R"({"max_tokens":6})"), on_gpu);
  EXPECT_EQ(count("cublasSgemm_v2"), 0u);

  // Both agree with the plain-loop reference.
  auto direct = load_model(tiny::cpu_request(dir_));
  ASSERT_TRUE(direct.has_value()) << direct.error().text();
  const ffi_test::ReferenceReply want = ffi_test::reference_reply(*direct, ffi_test::qwen3_prompt("Hi"), 6);
  EXPECT_FALSE(want.ids.empty());
  EXPECT_EQ(on_gpu, want.json);

  vemo_model_destroy(cpu);
  new_log();
  vemo_model_destroy(gpu);
  EXPECT_EQ(count("cudaFree"), weights.size());
  EXPECT_EQ(count("cublasDestroy_v2"), 1u);
}

}  // namespace
}  // namespace vemo
