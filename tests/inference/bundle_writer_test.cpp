/*
 * Checks the float-to-half encoder used when writing bundles against the reader's half decoder. It
 * then writes a bundle to a scratch directory and reads it back with open_bundle. Last, it checks
 * that codebook entries that cannot be written make config_json or write fail.
 */
#include <bit>
#include <cmath>
#include <cstdint>

#include <gtest/gtest.h>

#include "vemo/inference/bundle.hpp"
#include "vemo/tools/bundle_writer.hpp"

namespace vemo {
namespace {

using tools::f32_to_f16;

// Every non-NaN half must decode and re-encode to its own bits, including both zeros, subnormals
// and infinities; a NaN only has to stay a NaN.
TEST(BundleWriterHalves, EveryHalfSurvivesTheRoundTrip) {
  for (std::uint32_t h = 0; h < 65536; ++h) {
    const float f = f16_to_f32(static_cast<std::uint16_t>(h));
    if (std::isnan(f)) {
      EXPECT_TRUE(std::isnan(f16_to_f32(f32_to_f16(f)))) << std::hex << h;
      continue;
    }
    ASSERT_EQ(f32_to_f16(f), h) << std::hex << h;
  }
}

// Half spacing at 1.0 is 0x1p-10, so 1 + 0x1p-11 is a tie that goes to the even 0x3C00, 1 +
// 3·0x1p-11 ties up to the even 0x3C02, and the extra 0x1p-20 breaks the tie upward to 0x3C01.
// 65520 lies halfway between 65504 and 65536 and becomes infinity; 0x1p-14 - 0x1p-25 lies halfway
// between the largest subnormal 0x03FF and the smallest normal 0x0400, and goes to the even one.
TEST(BundleWriterHalves, RoundsToNearestEven) {
  const struct {
    float value;
    std::uint16_t half;
  } cases[] = {
      {1.0f + 0x1p-11f, 0x3C00},     {1.0f + 3 * 0x1p-11f, 0x3C02}, {1.0f + 0x1p-11f + 0x1p-20f, 0x3C01},
      {65519.0f, 0x7BFF},            {65520.0f, 0x7C00},            {1e10f, 0x7C00},
      {-1e10f, 0xFC00},              {0x1p-25f, 0x0000},            {3 * 0x1p-25f, 0x0002},
      {-0x1p-26f, 0x8000},           {0x1p-14f - 0x1p-25f, 0x0400}, {0.1f, 0x2E66},
  };
  for (const auto& c : cases) EXPECT_EQ(f32_to_f16(c.value), c.half) << c.value;
}

TEST(BundleWriter, ModelConfigAndBundleFieldsReadBackUnchanged) {
  tools::BundleWriter w;
  ModelConfig& m = w.model_config();
  m.hidden_size = 48;
  m.vocab_size = 300;
  m.rope_theta = 1e6f;
  m.head_dim = 12;
  m.layer_types = std::vector<std::string>{"sliding_attention", "full_attention"};
  m.num_kv_shared_layers = 1;
  m.use_double_wide_mlp = false;
  m.hidden_act = "gelu_pytorch_tanh";
  m.num_experts = 4;
  m.num_experts_per_tok = 2;
  m.tie_word_embeddings = true;
  m.conv_l_cache = 3;
  m.sliding_window = 512;
  m.partial_rotary_factor = 0.3f;
  m.global_head_dim = 24;
  w.hadamard_seed(~0ULL).group_size_default(64).quantization("cb4");

  tools::ScratchDir scratch;
  ASSERT_TRUE(w.write(scratch.path()));
  const auto b = open_bundle(scratch.path());
  ASSERT_TRUE(b) << b.error().text();
  EXPECT_EQ(b->config, m);
  EXPECT_EQ(b->hadamard_seed, ~0ULL);
  EXPECT_EQ(b->group_size_default, 64u);
  EXPECT_EQ(b->quantization, "cb4");
}

// Six values are declared where four are given, five bits are refused where four pass, and a
// codebook without its own group size fails until a default is set.
TEST(BundleWriter, RefusesWhatCannotBeWritten) {
  const std::vector<float> four{1, 2, 3, 4};
  tools::BundleWriter shape;
  shape.codebook("w", 3, 2, four, {.bits = 4, .group_size = 2});
  EXPECT_FALSE(shape.config_json());
  tools::BundleWriter width;
  width.codebook("w", 2, 2, four, {.bits = 5, .group_size = 2});
  EXPECT_FALSE(width.config_json());
  tools::BundleWriter group;
  group.codebook("w", 2, 2, four, {.bits = 4});
  EXPECT_FALSE(group.write(tools::ScratchDir().path()));
  group.group_size_default(2);
  EXPECT_TRUE(group.config_json());
}

}  // namespace
}  // namespace vemo
