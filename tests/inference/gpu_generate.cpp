// Generation with every linear product on the GPU, against the fake CUDA runtime and cuBLAS
// (which sum in double): the same tokens as the CPU path, no fall-back when a product fails.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fake_cuda_fixture.hpp"
#include "runtime_fixture.hpp"
#include "tiny_model.hpp"
#include "vemo/inference/forward.hpp"
#include "vemo/inference/generate.hpp"

namespace vemo {
namespace {

using runtime_test::build_model;
using runtime_test::ModelSpec;

// Five prompt tokens; the batched-prefill test expects its products to take all five rows at once,
// as n=5.
const std::vector<std::uint32_t> PROMPT = {3, 17, 5, 41, 9};

// A spec with the Gemma-style norm, GELU feed-forward, an embedding scale and a sliding window of
// 3, over three layers that differ in attention kind, query-key norm, gating and whether they
// produce a key/value cache, so the GPU path meets more than the default spec.
ModelSpec gpu_spec() {
  ModelSpec s;
  s.family = "gemma/gemma-3-1b-it";
  s.gemma_norm = true;
  s.gelu_ffn = true;
  s.embed_scale = 4.0f;
  s.sliding_window = 3;
  s.layers = {{.kind = AttentionKind::Sliding, .qk_norm = true, .four_norms = true},
              {.kind = AttentionKind::Full, .gated = true},
              {.kind = AttentionKind::Sliding, .produces_kv = false}};
  return s;
}

class GpuGenerate : public FakeCudaTest {
 protected:
  // Builds the same model the CPU side gets and attaches a context from the fake runtime; use_cuda
  // is set even when loading failed, so products then fail instead of running on the CPU.
  Model gpu_model(const ModelSpec& spec) {
    Model model = build_model(spec);
    auto context = CudaContext::load();
    EXPECT_TRUE(context.has_value()) << context.error().text();
    if (context) model.cuda.emplace(std::move(*context));
    model.use_cuda = true;
    return model;
  }
};

TEST_F(GpuGenerate, SameTokensAndLogitsAsTheCpu) {
  for (ModelSpec spec : {gpu_spec(), ModelSpec{}}) {
    Model cpu = build_model(spec);
    Model gpu = gpu_model(spec);
    auto want = generate(cpu, PROMPT, {.max_tokens = 10});
    auto got = generate(gpu, PROMPT, {.max_tokens = 10});
    ASSERT_TRUE(want.has_value()) << want.error().text();
    ASSERT_TRUE(got.has_value()) << got.error().text();
    EXPECT_EQ(got->tokens, want->tokens);
    EXPECT_GE(want->tokens.size(), 3u);
    // At least one product went through the fake cuBLAS, so equal tokens cannot come from the CPU
    // path alone.
    EXPECT_GT(count("cublasSgemm_v2"), 0u);

    // Logits of one further step from both states.
    auto cpu_logits = decode_step(cpu, 7);
    // Both models carry on from the decode state generate left them, so this step with token 7
    // compares those states too.
    auto gpu_logits = decode_step(gpu, 7);
    ASSERT_TRUE(cpu_logits.has_value() && gpu_logits.has_value());
    // A tolerance, not equality: the fake cuBLAS sums in double, so its logits may differ from the
    // CPU's in the last bits.
    runtime_test::expect_close(*gpu_logits, *cpu_logits, 1e-4, "next logits");
  }
}

TEST_F(GpuGenerate, BatchedPrefillRunsEachProjectionOnceOverAllRows) {
  Model gpu = gpu_model(ModelSpec{});
  // prefill_batched needs a decode state; new_log clears the log so only the prefill's products
  // are counted.
  gpu.decode_state = new_decode_state(gpu.config, gpu.weights.layers);
  new_log();
  ASSERT_TRUE(prefill_batched(gpu, PROMPT).has_value());
  // Two layers of q, k, v, o, gate, up, down, then the output head: one product each.
  EXPECT_EQ(count("cublasSgemm_v2"), 2u * 7 + 1);
  for (const std::string& e : events()) {
    // Products with m=40 are left out; every other one must take n=5, the whole prompt in one call
    // rather than a token per call.
    if (first_word(e) == "cublasSgemm_v2" && e.find("m=40 ") == std::string::npos) {
      EXPECT_NE(e.find(" n=5 "), std::string::npos) << e;
    }
  }
}

TEST_F(GpuGenerate, AFailingProductFailsTheGenerationWithoutFallingBack) {
  Model gpu = gpu_model(ModelSpec{});
  // The fake cublasSgemm_v2 is told to fail with 13; that code must reach the error message, with
  // no CPU retry hiding it.
  directives("fail=cublasSgemm_v2:13@20");
  auto result = generate(gpu, PROMPT, {.max_tokens = 10});
  ASSERT_FALSE(result.has_value());
  EXPECT_NE(result.error().message.find("13"), std::string::npos) << result.error().text();
  EXPECT_TRUE(gpu.decode_state.has_value());
}

TEST_F(GpuGenerate, LoadedOnTheGpuFollowsTheCpuLoad) {
  tools::BundleWriter writer = tiny::attention_model(2);
  tools::ScratchDir scratch;
  const std::string dir = scratch.sub("qwen3-0.6b");
  ASSERT_TRUE(writer.write(dir).has_value());
  // Loads the one written bundle in the given compute mode, so the two models differ only in where
  // products run.
  auto load = [&](ComputeMode compute) {
    LoadRequest request = default_load_request();
    request.path = dir;
    request.compute = compute;
    return load_model(std::move(request));
  };
  auto cpu = load(ComputeMode::Cpu);
  auto gpu = load(ComputeMode::Cuda);
  ASSERT_TRUE(cpu.has_value()) << cpu.error().text();
  ASSERT_TRUE(gpu.has_value()) << gpu.error().text();
  ASSERT_TRUE(gpu->use_cuda);
  auto want = generate(*cpu, std::vector<std::uint32_t>{4, 9, 2}, {.max_tokens = 8});
  auto got = generate(*gpu, std::vector<std::uint32_t>{4, 9, 2}, {.max_tokens = 8});
  ASSERT_TRUE(want.has_value() && got.has_value());
  EXPECT_EQ(got->tokens, want->tokens);
  EXPECT_FALSE(want->tokens.empty());
}

}  // namespace
}  // namespace vemo
