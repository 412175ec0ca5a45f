// Attention rules that the family variants of the forward tests leave at their defaults,
// checked against the plain-loop reference; the position of a pass that fails after its
// layers; and the rounding order of the operations whose order is fixed.

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime_fixture.hpp"
#include "vemo/inference/feed_forward.hpp"
#include "vemo/inference/forward.hpp"
#include "vemo/inference/generate.hpp"
#include "vemo/inference/layer_primitives.hpp"

namespace vemo {
namespace {

using runtime_test::build_model;
using runtime_test::LayerSpec;
using runtime_test::ModelSpec;
using runtime_test::Reference;

const std::vector<std::uint32_t> PROMPT = {3, 17, 5, 41, 9};

TEST(AttentionRules, TokensFollowTheReference) {
  const struct {
    std::string what;
    ModelSpec spec;
  } cases[] = {
      // Heads of 4 while the configuration says 8 (and 6 for full layers): the projection wins.
      {"configured width that does not fit",
       [] {
         ModelSpec s;
         s.head_dim = 8;
         s.global_head_dim = 6;
         s.layers = {{.kind = AttentionKind::Sliding}, {.kind = AttentionKind::Full}};
         return s;
       }()},
      // Half of each head of 8 rotates, not the default quarter.
      {"explicit partial rotary factor",
       [] {
         ModelSpec s;
         s.family = "qwen/qwen3.5-0.8b";
         s.gemma_norm = true;
         s.head_dim = 8;
         s.partial_rotary_factor = 0.5f;
         s.layers = {{.head_dim = 8, .gated = true}, {.head_dim = 8}};
         return s;
       }()},
      // A value-norm weight under (1 + w) norms.
      {"value norm weight in the Gemma form",
       [] {
         ModelSpec s;
         s.family = "gemma/gemma-3-1b-it";
         s.gemma_norm = true;
         s.embed_scale = 4.0f;
         s.layers = {{.kind = AttentionKind::Sliding, .v_norm_weight = true},
                     {.kind = AttentionKind::Full, .v_norm_weight = true, .four_norms = true}};
         return s;
       }()},
      // A base exactly half a unit from 10000 is a setting of its own on full layers.
      {"base half a unit from 10000",
       [] {
         ModelSpec s;
         s.family = "gemma/gemma-3-1b-it";
         s.gemma_norm = true;
         s.rope_theta = 10000.5f;
         s.layers = {{.kind = AttentionKind::Full}, {.kind = AttentionKind::Full}};
         return s;
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Model model = build_model(c.spec);
    Reference reference(model);
    model.decode_state = new_decode_state(model.config, model.weights.layers);
    std::vector<float> want;
    for (std::size_t t = 0; t < PROMPT.size() + 4; ++t) {
      const std::uint32_t id = t < PROMPT.size() ? PROMPT[t] : runtime_test::argmax(want);
      auto logits = decode_step(model, id);
      ASSERT_TRUE(logits.has_value()) << logits.error().text();
      want = reference.step(id);
      runtime_test::expect_close(*logits, want, 2e-4, "token " + std::to_string(t));
    }
  }
}

// The position counts the token once every layer has run, before the final norm and the head.
TEST(ForwardPass, FailureAfterTheLayersLeavesThePositionAdvanced) {
  const struct {
    std::string what;
    std::function<void(Model&)> damage;
  } cases[] = {
      {"final norm", [](Model& m) { m.weights.final_norm.resize(5); }},
      {"output head",
       [](Model& m) { m.weights.lm_head.data = std::make_shared<const SharedArray<float>>(16 * 40 + 3, 0.1f); }},
  };
  for (const auto& c : cases) {
    Model model = build_model(ModelSpec{});
    c.damage(model);
    model.decode_state = new_decode_state(model.config, model.weights.layers);
    ASSERT_FALSE(decode_step(model, 3).has_value()) << c.what;
    ASSERT_TRUE(model.decode_state.has_value()) << c.what;
    EXPECT_EQ(model.decode_state->position, 1u) << c.what;
    EXPECT_FALSE(decode_step(model, 4).has_value()) << c.what;
    EXPECT_EQ(model.decode_state->position, 2u) << c.what;

    model.decode_state = new_decode_state(model.config, model.weights.layers);
    ASSERT_FALSE(prefill_batched(model, PROMPT).has_value()) << c.what;
    EXPECT_EQ(model.decode_state->position, PROMPT.size()) << c.what;
  }
}

// Values of several magnitudes, so that sums and quotients round differently in other orders.
std::vector<float> uneven(std::size_t n, float phase, float spread = 2.0f) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) {
    v[i] = std::sin(float(i) * 1.7f + phase) * std::exp2(float(i % 5) * spread - 3.0f) + 0.37f * float(i % 3);
  }
  return v;
}

// Mean, then mean squared deviation, each added one value after another from the first (or,
// to show that the values tell the orders apart, from the last).
std::vector<float> gaussian_topk_in_order(const std::vector<float>& values, std::size_t n, bool mean_backwards = false,
                                          bool squares_backwards = false) {
  std::vector<float> out(values.size());
  for (std::size_t start = 0; start < values.size(); start += n) {
    auto at = [&](std::size_t k, bool backwards) { return values[start + (backwards ? n - 1 - k : k)]; };
    float sum = 0.0f;
    for (std::size_t k = 0; k < n; ++k) sum += at(k, mean_backwards);
    const float mean = sum / float(n);
    float squares = 0.0f;
    for (std::size_t k = 0; k < n; ++k) {
      const float d = at(k, squares_backwards) - mean;
      const float square = d * d;
      squares += square;
    }
    const float deviation = std::sqrt(squares / float(n));
    const float scaled = deviation * 1.6448538f;
    const float cutoff = mean + scaled;
    for (std::size_t k = 0; k < n; ++k) out[start + k] = std::max(values[start + k] - cutoff, 0.0f);
  }
  return out;
}

TEST(GaussianTopk, StatisticsAreSummedInIndexOrderBitForBit) {
  constexpr std::size_t n = 24;
  std::vector<float> values;
  for (const auto& [phase, spread] : {std::pair{1.4f, 2.0f}, {0.3f, 5.0f}, {1.0f, 5.0f}, {0.7f, 2.0f}}) {
    const std::vector<float> row = uneven(n, phase, spread);
    values.insert(values.end(), row.begin(), row.end());
  }
  const std::vector<float> want = gaussian_topk_in_order(values, n);
  ASSERT_NE(want, gaussian_topk_in_order(values, n, true, false)) << "the values do not tell the mean's orders apart";
  ASSERT_NE(want, gaussian_topk_in_order(values, n, false, true)) << "the values do not tell the squares' orders apart";
  auto got = gaussian_topk(values, n, 0.95f);
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ(*got, want);
}

TEST(SigmoidGate, OutputTimesTheRoundedSigmoidBitForBit) {
  std::vector<float> out = uneven(64, 0.9f);
  const std::vector<float> gate = uneven(64, 4.0f);
  std::vector<float> want(out.size()), divided(out.size());
  for (std::size_t i = 0; i < out.size(); ++i) {
    const float denominator = 1.0f + std::exp(-gate[i]);
    const float sigmoid = 1.0f / denominator;
    want[i] = out[i] * sigmoid;
    divided[i] = out[i] / denominator;
  }
  ASSERT_NE(want, divided) << "the values do not tell the forms apart";
  ASSERT_TRUE(sigmoid_gate(out, gate).has_value());
  EXPECT_EQ(out, want);
}

}  // namespace
}  // namespace vemo
