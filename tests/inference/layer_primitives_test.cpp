/*
 * Checks the per-layer building blocks of inference on the CPU, each against numbers worked out by
 * hand or against the kernel op it should reduce to. Decode-state sizes follow each layer's mixer;
 * dispatch_linear is checked for its profiling slots, the GPU flag without a context and rotated
 * weights. The rest cover the residual add, value norm, rotary modes, gated queries, Gaussian
 * top-k and the feed-forward paths, down to the order in which expert outputs are summed.
 */
#include <cmath>
#include <numeric>
#include <vector>

#include <gtest/gtest.h>

#include "runtime_fixture.hpp"
#include "vemo/inference/decode_state.hpp"
#include "vemo/inference/feed_forward.hpp"
#include "vemo/inference/layer_primitives.hpp"
#include "vemo/kernel/ops/activation.hpp"
#include "vemo/kernel/ops/dense.hpp"
#include "vemo/kernel/ops/hadamard.hpp"
#include "vemo/kernel/ops/rope.hpp"
#include "vemo/kernel/ops/routing.hpp"

namespace vemo {
namespace {

// Wraps values as a Plain weight with 0 in its second field, held in a shared array.
LinearWeight plain(std::vector<float> values) {
  return LinearWeight{LinearKind::Plain, 0, std::make_shared<const SharedArray<float>>(std::move(values))};
}

// sin(i + 1) x scale x (i % 7 + 1) gives irregular, repeatable values; i = 0 gives sin(1) x 0.1 ≈
// 0.084 at the default scale.
std::vector<float> ramp(std::size_t n, float scale = 0.1f) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = std::sin(float(i) + 1.0f) * scale * float(i % 7 + 1);
  return v;
}

// ---- Decode state ----

TEST(DecodeState, StatesFollowTheMixerOfEachLayer) {
  // Layer 0 keeps the default mixer, which gets no conv state; layer 1 is a short convolution with
  // kernel 4, layer 2 a Gated DeltaNet, layer 3 a short convolution with kernel 0.
  std::vector<LayerWeights> layers(4);
  ShortConv short_conv;
  short_conv.conv_kernel = 4;
  layers[1].mixer = short_conv;
  GatedDeltaNet delta;
  delta.conv_kernel = 3;
  delta.num_k_heads = delta.num_v_heads = 2;
  delta.head_k_dim = delta.head_v_dim = 5;
  layers[2].mixer = delta;
  short_conv.conv_kernel = 0;
  layers[3].mixer = short_conv;
  const auto conv = init_conv_states(layers, 6);
  const auto recurrent = init_recurrent_states(layers);
  ASSERT_EQ(conv.size(), 4u);
  EXPECT_FALSE(conv[0].has_value());
  // A short convolution keeps kernel - 1 = 3 past rows of the hidden width 6: 18 zeros.
  EXPECT_EQ(conv[1], std::vector<float>(3 * 6, 0.0f));
  // The DeltaNet's conv spans twice the key width (2 heads x 5) plus the value width (2 x 5), 30
  // channels, for kernel - 1 = 2 steps: 60 zeros.
  EXPECT_EQ(conv[2], std::vector<float>((2 * 10 + 10) * 2, 0.0f));
  // Kernel 0 still gives a state, an empty one, not nullopt.
  EXPECT_EQ(conv[3], std::vector<float>{});
  // Only the DeltaNet layer has a recurrent state, 2 heads of a 5 x 5 matrix: 50 zeros.
  EXPECT_EQ(recurrent, (std::vector<std::optional<std::vector<float>>>{
                           std::nullopt, std::nullopt, std::vector<float>(2 * 5 * 5, 0.0f), std::nullopt}));

  ModelConfig config;
  config.num_layers = 4;
  config.hidden_size = 6;
  const DecodeState state = new_decode_state(config, layers);
  EXPECT_EQ(state.key_cache.size(), 4u);
  EXPECT_EQ(state.value_cache.size(), 4u);
  EXPECT_EQ(state.position, 0u);
  EXPECT_FALSE(kv_producers_get(state.kv_producers, AttentionKind::Sliding));
  EXPECT_FALSE(kv_producers_get(state.kv_producers, AttentionKind::Full));
}

// A later insert for a kind replaces the earlier one: Sliding ends at layer 4, not 0.
TEST(DecodeState, ProducerMapKeepsTheLatestLayerPerKind) {
  KvProducerMap map;
  kv_producers_insert(map, AttentionKind::Sliding, 0);
  kv_producers_insert(map, AttentionKind::Full, 1);
  kv_producers_insert(map, AttentionKind::Sliding, 4);
  EXPECT_EQ(kv_producers_get(map, AttentionKind::Sliding), 4u);
  EXPECT_EQ(kv_producers_get(map, AttentionKind::Full), 1u);
}

// ---- dispatch_linear ----

TEST(DispatchLinear, TimesOnlyItsOwnSlotAndOnlyWhenProfiling) {
  // A default Model does not profile, so even the mixer slot stays at 0.
  Model model;
  const LinearWeight w = plain(ramp(256 * 256));
  const std::vector<float> x = ramp(256);
  ASSERT_TRUE(dispatch_linear(model, w, x, 256, 256, LinearSlot::Mixer).has_value());
  EXPECT_EQ(model.timings.get().mixer_linear_ms, 0.0);

  model.profile = true;
  ASSERT_TRUE(dispatch_linear(model, w, x, 256, 256, LinearSlot::Untimed).has_value());
  GenerationTimings t = model.timings.get();
  EXPECT_EQ(t.mixer_linear_ms + t.feed_forward_linear_ms + t.lm_head_linear_ms, 0.0);
  ASSERT_TRUE(dispatch_linear(model, w, x, 256, 256, LinearSlot::Mixer).has_value());
  t = model.timings.get();
  EXPECT_GT(t.mixer_linear_ms, 0.0);
  // Only the mixer slot moved; the other linear slots and the prefill and decode totals stay 0.
  EXPECT_EQ(t.feed_forward_linear_ms + t.lm_head_linear_ms + t.prefill_ms + t.decode_ms, 0.0);

  // A failing product records nothing.
  ASSERT_FALSE(dispatch_linear(model, w, x, 255, 256, LinearSlot::LmHead).has_value());
  EXPECT_EQ(model.timings.get().lm_head_linear_ms, 0.0);
}

TEST(DispatchLinear, GpuFlagWithoutContextFailsEveryProduct) {
  Model model;
  model.use_cuda = true;
  auto y = dispatch_linear(model, plain({1, 2}), std::vector<float>{1, 1}, 1, 2, LinearSlot::Mixer);
  ASSERT_FALSE(y.has_value());
  EXPECT_EQ(y.error(), (EngineError{ErrorKind::Unsupported, "compute=cuda but CudaContext missing"}));
}

TEST(DispatchLinear, RotatedWeightGivesTheProductOfTheUnrotatedRows) {
  constexpr std::uint64_t out = 12, in = 5, rows = 2;
  const std::vector<float> w = ramp(out * in, 0.5f);
  // Rotated along the output axis, as a rotated bundle tensor stores it.
  std::vector<float> rotated = w;
  // 12 rows are not a power of two, so the rotation runs in the tiles pow2_tile_sizes gives; 77
  // goes both to the rotation and into the weight's second field, so dispatch_linear can undo the
  // same rotation.
  auto tiles = pow2_tile_sizes(out);
  ASSERT_TRUE(tiles.has_value());
  ASSERT_TRUE(hadamard_blocked_rows(rotated, out, in, true, 77, false, *tiles).has_value());
  ASSERT_NE(rotated, w);

  Model model;
  const LinearWeight weight{LinearKind::Rotated, 77, std::make_shared<const SharedArray<float>>(rotated)};
  // Two input rows of width 5; the result must match the plain product with the unrotated w.
  const std::vector<float> x = ramp(rows * in, 1.0f);
  auto y = dispatch_linear(model, weight, x, out, in, LinearSlot::Mixer);
  auto want = linear(x, w, out, in);
  ASSERT_TRUE(y.has_value() && want.has_value());
  runtime_test::expect_close(*y, *want, 1e-5, "rotated product");
}

// ---- Norms, residuals, value norm ----

TEST(AddResidual, AddsDirectlyOrThroughThePostNormAndLeavesXOnFailure) {
  Model model;
  std::vector<float> x = {1, 2, 3, 4};
  // A residual of 5 against x of 4 fails and leaves x as it was.
  const Status bad = add_residual(model, x, std::vector<float>{1, 1, 1, 1, 1}, std::nullopt);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), (EngineError{ErrorKind::ShapeMismatch, "residual length mismatch"}));
  EXPECT_EQ(x, (std::vector<float>{1, 2, 3, 4}));

  ASSERT_TRUE(add_residual(model, x, std::vector<float>{0.5f, 0, 0, -4}, std::nullopt).has_value());
  // 1 + 0.5 = 1.5 and 4 - 4 = 0: without a post-norm the residual is added as is.
  EXPECT_EQ(x, (std::vector<float>{1.5f, 2, 3, 0}));

  // y = [2, 2, 2, 2] has root mean square 2: the plain norm gives w, the Gemma form 1 + w.
  const std::optional<std::vector<float>> w = std::vector<float>{1, 0, -1, 2};
  std::vector<float> plain_x(4, 0.0f), gemma_x(4, 0.0f);
  // x starts at zero, so afterwards it holds the normed residual alone.
  ASSERT_TRUE(add_residual(model, plain_x, std::vector<float>(4, 2.0f), w).has_value());
  model.gemma_norm = true;
  ASSERT_TRUE(add_residual(model, gemma_x, std::vector<float>(4, 2.0f), w).has_value());
  for (int j = 0; j < 4; ++j) {
    EXPECT_NEAR(plain_x[j], (*w)[j], 1e-5);
    EXPECT_NEAR(gemma_x[j], (*w)[j] + 1.0f, 1e-5);
  }
}

TEST(VNorm, GemmaFourAndThreeNNormaliseWithoutAWeightOthersDoNot) {
  Model model;
  const std::vector<float> v = {3, 4, 6, 8};
  auto untouched = v_norm(model, v, std::nullopt, 2);
  ASSERT_TRUE(untouched.has_value());
  EXPECT_EQ(*untouched, v);
  for (bool gemma4 : {true, false}) {
    Model g;
    g.is_gemma4 = gemma4;
    g.is_gemma3n = !gemma4;
    g.gemma_norm = true;  // the weightless norm is always the plain form
    auto unit = v_norm(g, v, std::nullopt, 2);
    ASSERT_TRUE(unit.has_value());
    for (std::size_t head = 0; head < 2; ++head) {
      const float a = (*unit)[2 * head], b = (*unit)[2 * head + 1];
      // Head [3, 4] has mean square 12.5, so it becomes about [0.849, 1.131]: mean square 1 with
      // the 3 : 4 ratio kept; [6, 8] gives the same.
      EXPECT_NEAR((a * a + b * b) / 2, 1.0f, 1e-5);
      EXPECT_NEAR(a / b, 0.75f, 1e-6);
    }
  }
  auto wrong = v_norm(model, v, std::vector<float>{1, 1, 1}, 2);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error(), (EngineError{ErrorKind::ShapeMismatch, "v_norm len 3 != head_dim 2"}));
}

// ---- Rotary ----

TEST(RopeToken, PartialWidthIsEvenAndFallsBackToTheWholeHead) {
  // The rotated width is factor x head_dim brought down to an even count: 64 x 0.25 = 16, 10 x
  // 0.35 = 3.5 gives 2; a width of zero, a full head, a negative factor and NaN all turn the whole
  // head, marked 0.
  const struct {
    std::uint64_t head_dim;
    float factor;
    std::uint64_t rotary;  // 0: the whole head
  } cases[] = {{64, 0.25f, 16}, {64, 0.01f, 0}, {10, 0.35f, 2}, {8, 1.0f, 0}, {8, -0.5f, 0}, {8, NAN, 0}};
  for (const auto& c : cases) {
    // Two heads at position 3; the result must equal rope_half or rope_half_partial bit for bit.
    std::vector<float> x = ramp(2 * c.head_dim, 1.0f), want = x;
    ASSERT_TRUE(rope_token(x, c.head_dim, 3, 10000.0f, RopeMode::Partial, c.factor).has_value());
    const Status s = c.rotary == 0 ? rope_half(want, c.head_dim, 3, 10000.0f)
                                   : rope_half_partial(want, c.head_dim, c.rotary, 3, 10000.0f);
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(x, want) << c.head_dim << " x " << c.factor;
  }
}

TEST(RopeToken, StandardAndProportionalModes) {
  std::vector<float> x = ramp(16, 1.0f), want = x;
  // Standard mode ignores the 0.3 factor and matches rope_half.
  ASSERT_TRUE(rope_token(x, 8, 5, 500.0f, RopeMode::Standard, 0.3f).has_value());
  ASSERT_TRUE(rope_half(want, 8, 5, 500.0f).has_value());
  EXPECT_EQ(x, want);
  x = want = ramp(16, 1.0f);
  ASSERT_TRUE(rope_token(x, 8, 5, 500.0f, RopeMode::Proportional, 0.5f).has_value());
  ASSERT_TRUE(rope_half_proportional(want, 8, 0.5f, 5, 500.0f).has_value());
  EXPECT_EQ(x, want);
  EXPECT_NE(x, ramp(16, 1.0f));
}

TEST(RopeSequence, RowTTurnsAtStartPlusT) {
  std::vector<float> x = ramp(3 * 8, 1.0f);
  std::vector<float> want = x;
  ASSERT_TRUE(rope_sequence(x, 3, 8, 4, 5, 10000.0f, RopeMode::Standard, 0.0f).has_value());
  for (std::uint64_t t = 0; t < 3; ++t) {
    // Each row of 8 holds two heads of 4 and turns at position 5 + t.
    ASSERT_TRUE(rope_half(std::span(want).subspan(t * 8, 8), 4, 5 + t, 10000.0f).has_value());
  }
  EXPECT_EQ(x, want);
  // 4 rows of 8 need 32 values, but x holds 24.
  const Status bad = rope_sequence(x, 4, 8, 4, 0, 10000.0f, RopeMode::Standard, 0.0f);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), (EngineError{ErrorKind::ShapeMismatch, "rope seq buffer length mismatch"}));
  std::vector<float> none;
  EXPECT_TRUE(rope_sequence(none, 0, 8, 4, 0, 10000.0f, RopeMode::Standard, 0.0f).has_value());
}

// ---- Gated queries ----

TEST(SplitGatedQuery, QueryThenGatePerHead) {
  // One row, 2 heads of width 2: each head's 2 query values come before its 2 gate values.
  auto split = split_gated_query(std::vector<float>{1, 2, 10, 20, 3, 4, 30, 40}, 1, 2, 2);
  ASSERT_TRUE(split.has_value());
  EXPECT_EQ(split->queries, (std::vector<float>{1, 2, 3, 4}));
  EXPECT_EQ(split->gates, (std::vector<float>{10, 20, 30, 40}));

  // Two rows of one head: the split repeats row by row.
  auto two = split_gated_query(std::vector<float>{1, 2, 3, 4, 5, 6, 7, 8}, 2, 1, 2);
  ASSERT_TRUE(two.has_value());
  EXPECT_EQ(two->queries, (std::vector<float>{1, 2, 5, 6}));
  EXPECT_EQ(two->gates, (std::vector<float>{3, 4, 7, 8}));

  auto bad = split_gated_query(std::vector<float>(7, 0.0f), 1, 2, 2);
  ASSERT_FALSE(bad.has_value());
  // The expected length is rows x 2 x q_dim with q_dim = heads x head_dim = 4: 1 x 8 = 8, not 7.
  EXPECT_EQ(bad.error(), (EngineError{ErrorKind::ShapeMismatch, "gated q_proj out 7 != seq*2*q_dim 1*8"}));
  EXPECT_FALSE(split_gated_query(std::vector<float>{}, 1, 0, 2).has_value());
}

TEST(SigmoidGate, ZeroGateHalves) {
  std::vector<float> out = {4, -2, 6};
  // Each output is scaled by the sigmoid of its gate: sigmoid(0) = 0.5 halves 4 and -2, and
  // sigmoid(100) is 1 in float, leaving 6.
  ASSERT_TRUE(sigmoid_gate(out, std::vector<float>{0, 0, 100}).has_value());
  EXPECT_EQ(out, (std::vector<float>{2, -1, 6}));
  const Status bad = sigmoid_gate(out, std::vector<float>{0, 0});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), (EngineError{ErrorKind::ShapeMismatch, "attn output gate len 2 != attn out 3"}));
}

// ---- Feed-forward ----

TEST(GaussianTopk, MultiplierBySparsity) {
  // One outlier in eight: mean 1.25, deviation sqrt(10.9375).
  const std::vector<float> row = {0, 0, 0, 0, 0, 0, 0, 10};
  // The deviation is the population one: squared distances of 1.5625 seven times and 76.5625 once,
  // over 8, give 10.9375.
  const float deviation = std::sqrt(10.9375f);
  const struct {
    float sparsity;
    float z;
  } cases[] = {{0.94f, 1.6448538f}, {0.95f, 1.6448538f}, {0.96f, 1.6448538f}, {0.5f, 0.8657126f}, {3.8f, 6.5794153f},
               {9.0f, 6.5794153f}, {1.0f, 1.0f / 0.95f * 1.6448538f}};
  for (const auto& c : cases) {
    auto out = gaussian_topk(row, 8, c.sparsity);
    ASSERT_TRUE(out.has_value());
    // Only the outlier can pass, keeping 10 - (mean + deviation x z) floored at 0: z = 1.645
    // leaves about 3.31, while z = 6.58 puts the cut-off near 23, so it becomes 0.
    const float last = std::max(10.0f - (1.25f + deviation * c.z), 0.0f);
    EXPECT_NEAR((*out)[7], last, 1e-5) << c.sparsity;
    for (int j = 0; j < 7; ++j) EXPECT_EQ((*out)[j], 0.0f);
  }
}

TEST(GaussianTopk, EachRowHasItsOwnCutoff) {
  // Row [2, 2, 2, 2] has deviation 0 and cut-off 2, so all become 0; row [1, 2, 3, 4] has mean
  // 2.5, variance 1.25 and cut-off about 3.47, so 4 keeps 0.53 and 3 drops to 0.
  auto out = gaussian_topk(std::vector<float>{2, 2, 2, 2, 1, 2, 3, 4}, 4, 0.5f);
  ASSERT_TRUE(out.has_value());
  const float cutoff = 2.5f + std::sqrt(1.25f) * 0.8657126f;
  EXPECT_EQ((std::vector<float>(out->begin(), out->begin() + 4)), std::vector<float>(4, 0.0f));
  EXPECT_NEAR((*out)[7], 4.0f - cutoff, 1e-6);
  EXPECT_EQ((*out)[6], 0.0f);
  // 6 values do not split into rows of 4; an empty input gives an empty output.
  auto bad = gaussian_topk(std::vector<float>(6, 1.0f), 4, 0.5f);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message, "gaussian_topk: gate len not divisible by intermediate_size");
  EXPECT_TRUE(gaussian_topk(std::vector<float>{}, 4, 0.5f)->empty());
}

TEST(FeedForward, DenseShapeFaults) {
  Model model;
  LayerWeights layer;
  const struct {
    std::size_t gate, up, down;
    const char* message;
  } cases[] = {
      {0, 0, 0, "dense FFN weight shape mismatch"},
      {3, 3, 3, "dense gate len not divisible by hidden"},
      {8, 12, 12, "dense FFN weight shape mismatch"},
      {8, 8, 12, "dense FFN weight shape mismatch"},
  };
  for (const auto& c : cases) {
    layer.ffn = Dense{plain(std::vector<float>(c.gate, 1.0f)), plain(std::vector<float>(c.up, 1.0f)),
                      plain(std::vector<float>(c.down, 1.0f))};
    // One row of hidden 4: the gate's length fixes the intermediate width (8 / 4 = 2), so up and
    // down must each hold 8; empty weights, a gate of 3, an up of 12 or a down of 12 each break
    // this.
    auto out = feed_forward(model, layer, std::vector<float>{1, 2, 3, 4}, 4);
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error(), (EngineError{ErrorKind::ShapeMismatch, c.message}));
  }
}

TEST(FeedForward, KeptExpertsAddTheirWeightedOutputs) {
  // Two one-wide experts over hidden 1: expert e computes swiglu(g_e x, u_e x) then d_e.
  Model model;
  LayerWeights layer;
  Moe moe;
  // Router scores 1, 3 and 2 over three experts; expert e has gate k = e + 1, up 1 and down 10k.
  moe.router = plain({1.0f, 3.0f, 2.0f});
  for (float k : {1.0f, 2.0f, 3.0f}) moe.experts.push_back({plain({k}), plain({1.0f}), plain({10.0f * k})});
  moe.top_k = 2;
  layer.ffn = moe;
  auto out = feed_forward(model, layer, std::vector<float>{1.0f}, 1);
  ASSERT_TRUE(out.has_value()) << out.error().text();
  auto expert = [](float k) { return (k / (1.0f + std::exp(-k))) * 10.0f * k; };
  const float w1 = 0.7310586f, w2 = 0.2689414f;  // softmax of [3, 2] renormalised
  // Top 2 keeps expert 1 (score 3, k = 2) and expert 2 (score 2, k = 3), renormalised to e^3 /
  // (e^3 + e^2) ≈ 0.731 and 0.269; swiglu of k and 1 is k x sigmoid(k).
  EXPECT_NEAR((*out)[0], expert(3.0f) * w2 + expert(2.0f) * w1, 1e-4);

  auto two_rows = feed_forward(model, layer, std::vector<float>{1.0f, 2.0f}, 1);
  // This mixture-of-experts path takes one row only; two rows of hidden 1 are rejected.
  ASSERT_FALSE(two_rows.has_value());
  EXPECT_EQ(two_rows.error().kind, ErrorKind::ShapeMismatch);

  Moe wide;
  wide.router = plain(std::vector<float>(3 * 2, 0.5f));
  for (int e = 0; e < 3; ++e) {
    wide.experts.push_back({plain(std::vector<float>(3, 1.0f)), plain(std::vector<float>(3, 1.0f)),
                            plain(std::vector<float>(3, 1.0f))});
  }
  layer.ffn = wide;
  auto bad = feed_forward(model, layer, std::vector<float>{1.0f, 2.0f}, 2);
  ASSERT_FALSE(bad.has_value());
  // Expert weights of 3 values do not divide by hidden 2.
  EXPECT_EQ(bad.error(), (EngineError{ErrorKind::ShapeMismatch, "expert gate len not divisible by hidden"}));
}

TEST(FeedForward, ExpertSumRunsFromTheFirstRankedExpert) {
  // Three one-wide experts, all kept, whose weighted outputs are about 1.2e7, 0.3 and -5e6 in
  // rank order: added from the first, 0.3 is lost against 1.2e7; added from the last, it
  // survives next to -5e6.
  Model model;
  LayerWeights layer;
  Moe moe;
  moe.router = plain({1.0f, 3.0f, 2.0f});
  // Ranked by score the experts go 1, 2, 0; with softmax weights about 0.665, 0.245 and 0.090 and
  // silu(1) ≈ 0.731, the weighted outputs come to about 1.2e7, 0.3 and -5e6.
  const float down[] = {-7.6e7f, 2.47e7f, 1.675f};
  for (float d : down) moe.experts.push_back({plain({1.0f}), plain({1.0f}), plain({d})});
  moe.top_k = 3;
  layer.ffn = moe;
  auto out = feed_forward(model, layer, std::vector<float>{1.0f}, 1);
  ASSERT_TRUE(out.has_value()) << out.error().text();

  auto route = moe_topk_route(std::vector<float>{1.0f, 3.0f, 2.0f}, 3, false);
  ASSERT_TRUE(route.has_value());
  ASSERT_EQ(route->indices, (std::vector<std::uint64_t>{1, 2, 0}));
  std::vector<float> weighted;
  for (std::size_t k = 0; k < 3; ++k) {
    auto a = swiglu(std::vector<float>{1.0f}, std::vector<float>{1.0f});
    ASSERT_TRUE(a.has_value());
    weighted.push_back((*a)[0] * down[route->indices[k]] * route->weights[k]);
  }
  // The ranked sum adds in rank order from the first expert, the reversed one from the last.
  const float ranked = (weighted[0] + 0.0f + weighted[1]) + weighted[2];
  const float reversed = (weighted[2] + 0.0f + weighted[1]) + weighted[0];
  // If rounding made both orders agree, the exact comparison below could not tell them apart.
  ASSERT_NE(ranked, reversed) << "the experts must be able to show the order";
  EXPECT_EQ((*out)[0], ranked);
}

}  // namespace
}  // namespace vemo
