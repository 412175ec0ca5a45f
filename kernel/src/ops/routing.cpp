/*
 * Picks experts for one token: softmax or independent sigmoids turn the logits into probabilities,
 * expert indices are ordered by falling probability with ties in index order, the first top_k
 * (capped at the expert count) are kept, and their probabilities are rescaled to sum to 1.
 */
#include "vemo/kernel/ops/routing.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <numeric>

namespace vemo {
namespace {

std::vector<float> softmax(std::span<const float> logits) {
  // Subtracting the largest non-NaN logit keeps every exp at most 1, so it cannot overflow; logits
  // {1, 2, 3} give m = 3 and p ≈ {0.090, 0.245, 0.665}.
  float m = -std::numeric_limits<float>::infinity();
  for (float l : logits)
    if (!std::isnan(l) && l > m) m = l;
  std::vector<float> e(logits.size());
  float s = 0.0f;
  for (std::size_t i = 0; i < logits.size(); ++i) {
    e[i] = std::exp(logits[i] - m);
    s = s + e[i];
  }
  if (s > 0.0f)
    for (float& p : e) p = p / s;
  return e;
}

std::vector<float> sigmoids(std::span<const float> logits) {
  std::vector<float> p(logits.size());
  // Each expert's sigmoid stands alone, so these need not sum to 1 until the kept weights are
  // rescaled.
  for (std::size_t i = 0; i < logits.size(); ++i) p[i] = 1.0f / (std::exp(-logits[i]) + 1.0f);
  return p;
}

// Descending by probability, ties in index order. A NaN probability counts as below every
// number so that the order stays strict and weak and both sorts agree.
void sort_by_probability(std::vector<std::uint64_t>& order, const std::vector<float>& p) {
  const auto before = [&](std::uint64_t a, std::uint64_t b) {
    return p[a] > p[b] || (!std::isnan(p[a]) && std::isnan(p[b]));
  };
  // Both branches are stable: the insertion sort moves an entry only past entries that strictly
  // follow it, so equal probabilities keep their index order either way.
  if (order.size() > 20) {
    std::stable_sort(order.begin(), order.end(), before);
    return;
  }
  for (std::size_t i = 1; i < order.size(); ++i) {
    const std::uint64_t moving = order[i];
    std::size_t j = i;
    for (; j > 0 && before(moving, order[j - 1]); --j) order[j] = order[j - 1];
    order[j] = moving;
  }
}

}  // namespace

std::vector<float> gather_by_index(std::span<const std::uint64_t> indices, std::span<const float> probabilities) {
  std::vector<float> out;
  out.reserve(indices.size());
  for (std::uint64_t i : indices) {
    if (i >= probabilities.size()) std::abort();  // a broken caller, never model data
    out.push_back(probabilities[i]);
  }
  return out;
}

Result<ExpertRoute> moe_topk_route(std::span<const float> logits, std::uint64_t top_k, bool use_sigmoid) {
  if (logits.empty() || top_k == 0)
    return fail(ErrorKind::InvalidParam, "moe_topk_route: num_experts and top_k must be > 0");
  const std::size_t kept = std::min<std::uint64_t>(top_k, logits.size());
  const std::vector<float> p = use_sigmoid ? sigmoids(logits) : softmax(logits);

  std::vector<std::uint64_t> order(p.size());
  std::iota(order.begin(), order.end(), std::uint64_t{0});
  sort_by_probability(order, p);
  order.resize(kept);

  std::vector<float> weights = gather_by_index(order, p);
  // Kept probabilities {0.665, 0.245} sum to 0.910 and become about {0.731, 0.269}.
  float t = 0.0f;
  for (float w : weights) t = t + w;
  if (t > 0.0f)
    for (float& w : weights) w = w / t;
  return ExpertRoute{std::move(order), std::move(weights)};
}

}  // namespace vemo
