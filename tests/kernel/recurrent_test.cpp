/*
 * Checks the two recurrent steps. short_conv_step convolves each channel's kernel taps over the
 * new input plus the hidden*(kernel-1) previous inputs held in the caller's state, then shifts
 * that state along by one. gated_delta_step decays, writes and reads a dk by dv state per head.
 * Results are compared with worked values and, for the delta step, bit for bit with
 * ref::gated_delta, both on the default path and with test_support::ForcedCpuFeatures alive. Every
 * shape failure must leave the state exactly as it was.
 */
#include <cmath>
#include <optional>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "forced_cpu.hpp"
#include "reference.hpp"
#include "vemo/kernel/ops/recurrent.hpp"
#include "vemo/sys/cpu.hpp"

namespace vemo {
namespace {

using test_support::ForcedCpuFeatures;

TEST(ShortConvStep, RollsTheWindowOfPreviousInputs) {
  // Taps run oldest first. With state {10, 20} and input 5 the output is 10*1 + 20*2 + 5*3 = 65,
  // and the window drops 10 and appends 5; the next step gives 20*1 + 5*2 + 7*3 = 51.
  const std::vector<float> w{1, 2, 3};
  std::vector<float> state{10, 20};
  EXPECT_EQ(short_conv_step(std::vector<float>{5}, w, state, 1, 3).value(), std::vector<float>{65});
  EXPECT_EQ(state, (std::vector<float>{20, 5}));
  EXPECT_EQ(short_conv_step(std::vector<float>{7}, w, state, 1, 3).value(), std::vector<float>{51});
  EXPECT_EQ(state, (std::vector<float>{5, 7}));
}

TEST(ShortConvStep, KernelsOfOneAndTwo) {
  std::vector<float> empty;
  // Kernel 1 keeps no state, so each channel's output is its input times its single tap: 2*4 = 8
  // and -3*0.5 = -1.5.
  EXPECT_EQ(short_conv_step(std::vector<float>{2, -3}, std::vector<float>{4, 0.5f}, empty, 2, 1).value(),
            (std::vector<float>{8, -1.5f}));
  EXPECT_TRUE(empty.empty());

  // Kernel 2, two channels: the state is exactly each channel's previous input.
  std::vector<float> state{1, -1};
  const std::vector<float> w{0.5f, 2, 3, 1};  // channel 0 taps (0.5, 2), channel 1 taps (3, 1)
  // Channel 0 gives 1*0.5 + 4*2 = 8.5; channel 1 gives -1*3 + 6*1 = 3.
  EXPECT_EQ(short_conv_step(std::vector<float>{4, 6}, w, state, 2, 2).value(), (std::vector<float>{8.5f, 3}));
  EXPECT_EQ(state, (std::vector<float>{4, 6}));
  // The next step reads the stored 4 and 6: 4*0.5 + 0 = 2 and 6*3 + 0 = 18.
  EXPECT_EQ(short_conv_step(std::vector<float>{0, 0}, w, state, 2, 2).value(), (std::vector<float>{2, 18}));
  EXPECT_EQ(state, (std::vector<float>{0, 0}));
}

TEST(ShortConvStep, ChecksInOrderAndLeavesTheStateAlone) {
  // Each row breaks one or more rules, and the expected message is the first failing check in the
  // order hidden/kernel, x, weight, state. The fourth row has both a bad weight (5 != 6) and a bad
  // state (9 != 4) and must report the weight; the last row needs state length 2*(1-1) = 0 but has
  // 1.
  const struct {
    std::size_t x_len, w_len, state_len, hidden, kernel;
    const char* message;
  } cases[] = {
      {0, 0, 0, 0, 3, "short_conv_step: hidden and kernel must be > 0"},
      {5, 1, 9, 2, 0, "short_conv_step: hidden and kernel must be > 0"},
      {3, 6, 4, 2, 3, "short_conv_step: x len != hidden"},
      {2, 5, 9, 2, 3, "short_conv_step: weight len != hidden*kernel"},  // before the state
      {2, 6, 6, 2, 3, "short_conv_step: state len != hidden*(kernel-1)"},
      {2, 2, 1, 2, 1, "short_conv_step: state len != hidden*(kernel-1)"},
  };
  for (const auto& c : cases) {
    const std::vector<float> x(c.x_len, 1.0f), w(c.w_len, 1.0f);
    // The state is filled with 7s, so any write made before the refusal shows up in the final
    // comparison.
    std::vector<float> state(c.state_len, 7.0f);
    Result<std::vector<float>> r = short_conv_step(x, w, state, c.hidden, c.kernel);
    ASSERT_FALSE(r.has_value()) << c.message;
    EXPECT_EQ(r.error().text(), std::string("shape mismatch: ") + c.message);
    EXPECT_EQ(state, std::vector<float>(c.state_len, 7.0f));
  }
}

// Owns every buffer of one delta step; args() wraps them, and the tests read state afterwards to
// see what the step wrote.
struct Delta {
  std::vector<float> q, k, v, g, beta, state;
  std::size_t heads, dk, dv;
  GatedDeltaArgs args() { return {q, k, v, g, beta, state, heads, dk, dv}; }
};

// q and k have heads*dk values, v has heads*dv, g and beta one per head, and state heads*dk*dv. g
// is drawn from [0.5, 1), beta from [0, 1), and the rest from [-1, 1).
Delta random_delta(std::mt19937& rng, std::size_t heads, std::size_t dk, std::size_t dv) {
  return {ref::random_floats(rng, heads * dk),
          ref::random_floats(rng, heads * dk),
          ref::random_floats(rng, heads * dv),
          ref::random_floats(rng, heads, 0.5f, 1.0f),
          ref::random_floats(rng, heads, 0, 1),
          ref::random_floats(rng, heads * dk * dv),
          heads,
          dk,
          dv};
}

TEST(GatedDeltaStep, WorkedExample) {
  // One head with dk = dv = 1: q = 2, k = 3, v = 5, g = 1, beta = 1, zero state. Normalising makes
  // qn and kn just under 1. The zero state reads kv = 0, so the write is (5 - 0) * 1 * kn ≈ 5, and
  // the output is that state times qn times 1 / sqrt(1).
  Delta d{{2}, {3}, {5}, {1}, {1}, {0}, 1, 1, 1};
  const std::vector<float> out = gated_delta_step(d.args()).value();
  const float qn = 2 / std::sqrt(4.000001f), kn = 3 / std::sqrt(9.000001f);
  EXPECT_NEAR(d.state[0], 5.0f, 1e-5f);
  // The exact form: (v - kv) * beta is rounded before it is multiplied by kn, and adding it to the
  // zero state leaves it unchanged.
  EXPECT_EQ(d.state[0], (5.0f * 1.0f) * kn);
  EXPECT_NEAR(out[0], 5.0f, 1e-5f);
  EXPECT_EQ(out[0], (d.state[0] * qn) * 1.0f);
}

TEST(GatedDeltaStep, MatchesTheReferenceBitForBitOnEveryPath) {
  std::mt19937 rng(51);
  const std::size_t shapes[][3] = {{16, 128, 128}, {1, 1, 1},   {2, 3, 7},   {3, 8, 8}, {2, 5, 33},
                                   {4, 16, 41},    {1, 64, 64}, {2, 9, 130}, {3, 20, 1}};
  for (bool scalar : {false, true}) {
    std::optional<ForcedCpuFeatures> force;
    if (scalar) force.emplace();
    for (const auto& [heads, dk, dv] : shapes) {
      Delta d = random_delta(rng, heads, dk, dv);
      // ref::gated_delta takes the state by value, so it is called before the kernel overwrites
      // d.state.
      const ref::DeltaResult want = ref::gated_delta(d.q, d.k, d.v, d.g, d.beta, d.state, heads, dk, dv);
      // Two steps, so the second starts from the state the first one wrote.
      const std::vector<float> out = gated_delta_step(d.args()).value();
      SCOPED_TRACE(testing::Message() << (scalar ? "scalar " : "simd ") << heads << " x " << dk << " x " << dv);
      EXPECT_TRUE(ref::same_bits(out, want.out));
      EXPECT_TRUE(ref::same_bits(d.state, want.state));
      const ref::DeltaResult again = ref::gated_delta(d.q, d.k, d.v, d.g, d.beta, d.state, heads, dk, dv);
      EXPECT_TRUE(ref::same_bits(gated_delta_step(d.args()).value(), again.out));
      EXPECT_TRUE(ref::same_bits(d.state, again.state));
    }
  }
}

TEST(GatedDeltaStep, DecayWriteStrengthAndZeroVectors) {
  std::mt19937 rng(61);
  // g = 0 forgets the previous state before the read.
  Delta forget = random_delta(rng, 1, 4, 3);
  // The comparison run uses the same inputs but starts from a zero state; the outputs and the new
  // states must both match.
  forget.g = {0};
  Delta fresh = forget;
  std::fill(fresh.state.begin(), fresh.state.end(), 0.0f);
  EXPECT_TRUE(ref::same_bits(gated_delta_step(forget.args()).value(), gated_delta_step(fresh.args()).value()));
  EXPECT_TRUE(ref::same_bits(forget.state, fresh.state));

  // beta = 0 only decays the state.
  Delta decay = random_delta(rng, 1, 4, 3);
  // With beta = 0 the write term is zero, so the state must equal each element times g, computed
  // here the same way.
  decay.beta = {0};
  std::vector<float> decayed = decay.state;
  for (float& s : decayed) s = s * decay.g[0];
  ASSERT_TRUE(gated_delta_step(decay.args()).has_value());
  EXPECT_TRUE(ref::same_bits(decay.state, decayed));

  // A zero key writes nothing; a zero query reads zeros.
  Delta zero_key = random_delta(rng, 1, 4, 3);
  // A zero key normalises to zero (0 / sqrt(1e-6) = 0), so the write adds nothing and the state is
  // only decayed.
  zero_key.k.assign(4, 0.0f);
  std::vector<float> only_decayed = zero_key.state;
  for (float& s : only_decayed) s = s * zero_key.g[0];
  ASSERT_TRUE(gated_delta_step(zero_key.args()).has_value());
  EXPECT_TRUE(ref::same_bits(zero_key.state, only_decayed));
  Delta zero_query = random_delta(rng, 1, 4, 3);
  zero_query.q.assign(4, 0.0f);
  // A zero query reads zeros from any state.
  EXPECT_EQ(gated_delta_step(zero_query.args()).value(), std::vector<float>(3, 0.0f));
}

TEST(GatedDeltaStep, HeadsUseTheirOwnParametersAndState) {
  std::mt19937 rng(71);
  // Two heads with dk 3 and dv 4. Head 0 owns q and k [0, 3), v [0, 4) and state [0, 12); head 1
  // owns the rest. Running each head alone and joining the outputs and states must give the
  // two-head bits.
  Delta both = random_delta(rng, 2, 3, 4);
  Delta first{{both.q.begin(), both.q.begin() + 3},
              {both.k.begin(), both.k.begin() + 3},
              {both.v.begin(), both.v.begin() + 4},
              {both.g[0]},
              {both.beta[0]},
              {both.state.begin(), both.state.begin() + 12},
              1,
              3,
              4};
  Delta second{{both.q.begin() + 3, both.q.end()},
               {both.k.begin() + 3, both.k.end()},
               {both.v.begin() + 4, both.v.end()},
               {both.g[1]},
               {both.beta[1]},
               {both.state.begin() + 12, both.state.end()},
               1,
               3,
               4};
  std::vector<float> separate = gated_delta_step(first.args()).value();
  const std::vector<float> out2 = gated_delta_step(second.args()).value();
  separate.insert(separate.end(), out2.begin(), out2.end());
  EXPECT_TRUE(ref::same_bits(gated_delta_step(both.args()).value(), separate));
  std::vector<float> states = first.state;
  states.insert(states.end(), second.state.begin(), second.state.end());
  EXPECT_TRUE(ref::same_bits(both.state, states));
}

TEST(GatedDeltaStep, ShapeFailuresLeaveTheStateAlone) {
  std::mt19937 rng(81);
  // All zero-dimension errors share one message and all length errors share another, so the text
  // does not say which buffer was wrong.
  const struct {
    const char* what;
    void (*spoil)(Delta&);
    const char* message;
  } cases[] = {
      {"heads 0", [](Delta& d) { d.heads = 0; }, "gated_delta_step: heads/dk/dv must be > 0"},
      {"dk 0", [](Delta& d) { d.dk = 0; }, "gated_delta_step: heads/dk/dv must be > 0"},
      {"dv 0", [](Delta& d) { d.dv = 0; }, "gated_delta_step: heads/dk/dv must be > 0"},
      {"q", [](Delta& d) { d.q.pop_back(); }, "gated_delta_step: q/k/v/g/beta/state shape mismatch"},
      {"k", [](Delta& d) { d.k.push_back(1); }, "gated_delta_step: q/k/v/g/beta/state shape mismatch"},
      {"v", [](Delta& d) { d.v.pop_back(); }, "gated_delta_step: q/k/v/g/beta/state shape mismatch"},
      {"g", [](Delta& d) { d.g.push_back(1); }, "gated_delta_step: q/k/v/g/beta/state shape mismatch"},
      {"beta", [](Delta& d) { d.beta.pop_back(); }, "gated_delta_step: q/k/v/g/beta/state shape mismatch"},
      {"state", [](Delta& d) { d.state.pop_back(); }, "gated_delta_step: q/k/v/g/beta/state shape mismatch"},
  };
  for (const auto& c : cases) {
    // Each case starts from a fresh, well-formed delta and spoils one field. The state is copied
    // after spoiling so its length matches, which lets the comparison show the refusal wrote
    // nothing.
    Delta d = random_delta(rng, 2, 3, 4);
    c.spoil(d);
    const std::vector<float> before = d.state;
    Result<std::vector<float>> r = gated_delta_step(d.args());
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error().text(), std::string("shape mismatch: ") + c.message) << c.what;
    EXPECT_TRUE(ref::same_bits(d.state, before)) << c.what;
  }
}

}  // namespace
}  // namespace vemo
