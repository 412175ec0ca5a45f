/*
 * Checks moe_topk_route, which picks the top_k experts from a list of logits and returns their
 * indices and weights, and gather_by_index. The expected weights show that the chosen experts'
 * softmax or sigmoid scores are renormalized to sum to one over the chosen set. Equal logits are
 * ordered by lower index, and a top_k larger than the expert count returns every expert. Zero
 * experts or a zero top_k fail with InvalidParam.
 */
#include <cmath>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "vemo/kernel/ops/routing.hpp"

namespace vemo {
namespace {

float sigmoid(float x) { return 1.0f / (std::exp(-x) + 1.0f); }

TEST(MoeTopkRoute, Cases) {
  const float s3 = sigmoid(3), s2 = sigmoid(2);
  // An empty weights list means only the count and the sum are checked. In the softmax row,
  // 0.7310586 is e^3 / (e^3 + e^2): the softmax over {1, 3, 2} renormalized over the two chosen
  // experts, not the 0.665 it has among all three.
  const struct {
    const char* what;
    std::vector<float> logits;
    std::uint64_t top_k;
    bool use_sigmoid;
    std::vector<std::uint64_t> indices;
    std::vector<float> weights;
  } cases[] = {
      {"softmax", {1, 3, 2}, 2, false, {1, 2}, {0.7310586f, 0.2689414f}},
      {"sigmoid", {1, 3, 2}, 2, true, {1, 2}, {s3 / (s3 + s2), s2 / (s3 + s2)}},
      {"ties keep index order", {0, 0, 0, 0}, 2, false, {0, 1}, {0.5f, 0.5f}},
      {"top_k above the experts", {0.5f, -1, 2}, 10, false, {2, 0, 1}, {}},
      {"top_k 1", {0.3f, -0.2f, 0.9f, 0.1f}, 1, true, {2}, {1.0f}},
  };
  for (const auto& c : cases) {
    const ExpertRoute r = moe_topk_route(c.logits, c.top_k, c.use_sigmoid).value();
    EXPECT_EQ(r.indices, c.indices) << c.what;
    ASSERT_EQ(r.weights.size(), c.indices.size()) << c.what;
    float sum = 0;
    for (std::size_t i = 0; i < r.weights.size(); ++i) {
      sum += r.weights[i];
      if (!c.weights.empty()) {
        EXPECT_FLOAT_EQ(r.weights[i], c.weights[i]) << c.what << " " << i;
      }
    }
    // Whatever the values, the chosen weights must sum to one within 1e-6, including when top_k
    // exceeds the expert count.
    EXPECT_NEAR(sum, 1.0f, 1e-6f) << c.what;
  }
  // With top_k 1 the single weight must be exactly 1.0, because the vectors are compared for
  // equality rather than nearness.
  EXPECT_EQ(moe_topk_route(std::vector<float>{0.3f, 4.0f}, 1, false).value().weights, std::vector<float>{1.0f});
}

TEST(MoeTopkRoute, BothSortsGiveDescendingProbabilityWithTiesInIndexOrder) {
  // A fixed seed makes every run draw the same logits.
  std::mt19937 rng(91);
  // Few distinct values, so ties are everywhere; 20 experts sort by insertion, more by merging.
  for (std::size_t n = 1; n <= 70; ++n) {
    std::vector<float> logits(n);
    for (float& l : logits) l = static_cast<float>(std::uniform_int_distribution<int>(0, 4)(rng));
    for (bool sigmoid_mode : {false, true}) {
      // top_k equals n, so the order of every expert is checked.
      const ExpertRoute r = moe_topk_route(logits, n, sigmoid_mode).value();
      ASSERT_EQ(r.indices.size(), n);
      for (std::size_t i = 1; i < n; ++i) {
        const float a = logits[r.indices[i - 1]], b = logits[r.indices[i]];
        // Order is checked on the logits because softmax and sigmoid both keep logit order, so one
        // condition serves both modes. A strictly higher logit must come first, and equal logits
        // must come in rising index.
        EXPECT_TRUE(a > b || (a == b && r.indices[i - 1] < r.indices[i])) << n << " at " << i;
      }
    }
  }
  // One clear maximum among 64; 21 equal experts give 0 .. k-1.
  std::vector<float> many(64, 0.25f);
  many[37] = 3.0f;
  EXPECT_EQ(moe_topk_route(many, 2, false).value().indices.front(), 37u);
  EXPECT_EQ(moe_topk_route(std::vector<float>(21, 1.5f), 4, false).value().indices,
            (std::vector<std::uint64_t>{0, 1, 2, 3}));
}

TEST(MoeTopkRoute, NanLogitsStillFinish) {
  for (std::size_t n : {5u, 30u}) {
    std::vector<float> logits(n, 0.5f);
    logits[1] = std::nanf("");
    logits[3] = 2.0f;
    for (bool sigmoid_mode : {false, true}) {
      // Only the counts are asserted. With a NaN among the logits the call must still return three
      // indices and three weights, but no order or value is required.
      const ExpertRoute r = moe_topk_route(logits, 3, sigmoid_mode).value();
      EXPECT_EQ(r.indices.size(), 3u);
      EXPECT_EQ(r.weights.size(), 3u);
    }
  }
}

TEST(MoeTopkRoute, ZeroCountsAreInvalid) {
  // An empty logits list (zero experts) and a top_k of 0 both fail, with one message that names
  // both counts.
  for (auto r : {moe_topk_route({}, 2, false), moe_topk_route(std::vector<float>{1, 2}, 0, true)}) {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, ErrorKind::InvalidParam);
    EXPECT_EQ(r.error().text(), "invalid param: moe_topk_route: num_experts and top_k must be > 0");
  }
}

TEST(GatherByIndex, PicksInTheGivenOrder) {
  // The output follows the order of the indices, repeats included, so index 2 given twice yields
  // 0.3 twice.
  EXPECT_EQ(gather_by_index(std::vector<std::uint64_t>{2, 0, 2}, std::vector<float>{0.1f, 0.2f, 0.3f}),
            (std::vector<float>{0.3f, 0.1f, 0.3f}));
  // An empty index list yields an empty result, whatever the values.
  EXPECT_TRUE(gather_by_index({}, std::vector<float>{1}).empty());
}

}  // namespace
}  // namespace vemo
