/*
 * Tests the attention kernels against the scalar reference in ref, requiring identical bits rather
 * than closeness. Each bit-exact test runs once per path from forced_paths(), and
 * ForcedCpuFeatures holds the chosen features for its scope. attention handles one query row over
 * a key/value cache, with query heads grouped onto key/value heads. sliding_kv_view trims the
 * cache to a trailing window without copying. attention_causal handles many query rows; when the
 * query count equals the position count, each row sees only positions up to its own.
 */
#include <cmath>
#include <optional>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "forced_cpu.hpp"
#include "reference.hpp"
#include "vemo/kernel/ops/attention.hpp"
#include "vemo/sys/cpu.hpp"

namespace vemo {
namespace {

using test_support::ForcedCpuFeatures;

// The vector paths the processor has, each forced on its own, and the scalar path.
struct ForcedPath {
  const char* name;
  // Features as the kernel dispatch is made to see them; the scalar entry leaves every one off.
  sys::CpuFeatures features;
};

// Adds only paths whose required features the processor reports, so each forced path can actually
// run here. The scalar path is always added last.
std::vector<ForcedPath> forced_paths() {
  const sys::CpuFeatures& have = sys::cpu_features();
  std::vector<ForcedPath> paths;
  if (have.avx2 && have.fma && have.avx512f) paths.push_back({"avx512", {true, true, have.f16c, true}});
  if (have.avx2 && have.fma) paths.push_back({"avx2", {true, true, have.f16c, false}});
  paths.push_back({"scalar", {}});
  return paths;
}


TEST(Attention, MatchesTheReferenceBitForBitOnEveryPath) {
  // Seeded so that the random shapes and data repeat from run to run.
  std::mt19937 rng(31);
  struct Shape {
    std::size_t heads, kv_heads, dim, positions;
  };
  // The fixed shapes include a large grouped case, dim and positions of 1, odd widths and one head
  // group. The 20 random shapes draw heads as a multiple of kv_heads, so every configuration is
  // valid.
  std::vector<Shape> shapes = {{16, 8, 128, 2048}, {4, 2, 8, 8}, {3, 1, 5, 13},   {6, 2, 72, 9},
                               {5, 5, 16, 31},     {2, 2, 1, 1}, {8, 2, 100, 67}, {12, 4, 64, 40},
                               {8, 1, 256, 300},   {16, 2, 128, 100}};  // eight query heads to a key/value head
  for (int i = 0; i < 20; ++i) {
    const std::size_t kv = ref::random_size(rng, 1, 4);
    shapes.push_back(
        {kv * ref::random_size(rng, 1, 4), kv, ref::random_size(rng, 1, 140), ref::random_size(rng, 1, 90)});
  }
  for (const ForcedPath& path : forced_paths()) {
    ForcedCpuFeatures force(path.features);
    for (const Shape& s : shapes) {
      // q is one row of heads * dim floats, while k and v hold positions rows of kv_heads * dim
      // floats each.
      const std::vector<float> q = ref::random_floats(rng, s.heads * s.dim, -2, 2);
      const std::vector<float> k = ref::random_floats(rng, s.positions * s.kv_heads * s.dim, -2, 2);
      const std::vector<float> v = ref::random_floats(rng, k.size());
      // 1/sqrt(dim), so 0.125 for a dim of 64.
      const float scale = 1.0f / std::sqrt(static_cast<float>(s.dim));
      SCOPED_TRACE(testing::Message() << path.name << " " << s.heads << "/" << s.kv_heads << " x " << s.dim
                                      << " over " << s.positions);
      EXPECT_TRUE(ref::same_bits(attention(q, k, v, s.heads, s.kv_heads, s.dim, scale).value(),
                                 ref::attention(q, k, v, s.heads, s.kv_heads, s.dim, scale)));
    }
  }
}

TEST(Attention, QueryHeadsShareKeyValueHeadsInGroups) {
  // One cached position: each head's weight is exactly 1 and its output is its value head.
  const std::vector<float> q{1, 2, 3, 4, 5, 6, 7, 8};
  const std::vector<float> k{0.5f, -1, 2, 0.25f};
  const std::vector<float> v{10, 11, 20, 21};
  // Four query heads over two key/value heads: heads 0 and 1 use value head 0 (10, 11), and heads
  // 2 and 3 use value head 1 (20, 21).
  EXPECT_EQ(attention(q, k, v, 4, 2, 2, 0.7f).value(), (std::vector<float>{10, 11, 10, 11, 20, 21, 20, 21}));
}

TEST(Attention, WeightsOfEqualAndInfiniteScores) {
  // In the equal-score case both scores are 1*1 + 1*2 = 3, so the weights are 0.5 and the output
  // is (4+2)/2 = 3 and (8+6)/2 = 7. In the infinite case the second score is minus infinity, so
  // the output is exactly the first value, 3.
  const std::vector<float> q{1, 1};
  // Equal scores: half of each value.
  EXPECT_EQ(attention(q, std::vector<float>{1, 2, 2, 1}, std::vector<float>{4, 8, 2, 6}, 1, 1, 2, 1.0f).value(),
            (std::vector<float>{3, 7}));
  // A score of minus infinity gets weight 0.
  EXPECT_EQ(
      attention(std::vector<float>{1}, std::vector<float>{0.5f, -INFINITY}, std::vector<float>{3, 100}, 1, 1, 1, 1.0f)
          .value(),
      (std::vector<float>{3}));
  // An empty cache gives zeros.
  EXPECT_EQ(attention(q, {}, {}, 1, 1, 2, 1.0f).value(), (std::vector<float>{0, 0}));
}

// Heads must be a nonzero multiple of a nonzero kv_heads, and dim must be nonzero. A bad
// configuration is reported even where the lengths would fit, as with heads 0 and q 0. The q
// length must be heads * dim. k and v must have equal length and hold whole rows of kv_heads *
// dim, so a length of 5 with rows of 2 fails.
TEST(Attention, ShapeFailures) {
  const struct {
    std::size_t q_len, k_len, v_len, heads, kv_heads, dim;
    const char* message;
  } cases[] = {
      {6, 4, 4, 3, 2, 2, "attention invalid head configuration"},
      {0, 0, 0, 0, 1, 2, "attention invalid head configuration"},
      {4, 4, 4, 2, 0, 2, "attention invalid head configuration"},
      {0, 0, 0, 2, 1, 0, "attention invalid head configuration"},
      {5, 4, 4, 2, 1, 2, "attention q shape"},
      {4, 4, 6, 2, 1, 2, "attention kv cache shape"},
      {4, 5, 5, 2, 1, 2, "attention kv cache shape"},
  };
  for (const auto& c : cases) {
    const std::vector<float> q(c.q_len, 1.0f), k(c.k_len, 1.0f), v(c.v_len, 1.0f);
    Result<std::vector<float>> r = attention(q, k, v, c.heads, c.kv_heads, c.dim, 1.0f);
    ASSERT_FALSE(r.has_value()) << c.message;
    EXPECT_EQ(r.error().text(), std::string("shape mismatch: ") + c.message);
  }
}

TEST(SlidingKvView, KeepsTheTrailingPositions) {
  std::mt19937 rng(1);
  const std::vector<float> k = ref::random_floats(rng, 10);
  const std::vector<float> v(10, 2.0f);
  // The third argument is the row width, so 10 floats are 5 positions of 2. A window of 2 starts
  // at float 6 and spans 4 floats.
  const KvView last_two = sliding_kv_view(k, v, 2, 2).value();
  EXPECT_EQ(last_two.k.data(), k.data() + 6);  // a view, no copy
  EXPECT_EQ(last_two.k.size(), 4u);
  EXPECT_EQ(last_two.v.data(), v.data() + 6);
  EXPECT_EQ(last_two.v.size(), 4u);
  // No window, a window of 0, or one at least the 5 cached positions keeps the whole cache.
  for (std::optional<std::uint64_t> w : {std::optional<std::uint64_t>{}, std::optional<std::uint64_t>{0},
                                         std::optional<std::uint64_t>{5}, std::optional<std::uint64_t>{9}}) {
    const KvView all = sliding_kv_view(k, v, 2, w).value();
    EXPECT_EQ(all.k.data(), k.data());
    EXPECT_EQ(all.k.size(), 10u);
  }
  // The failures are lengths that differ, a length not a multiple of the row width (6 by 4), and a
  // row width of 0.
  const std::vector<float> six(6), four(4);
  EXPECT_EQ(sliding_kv_view(six, four, 2, {}).error().text(), "shape mismatch: sliding kv view shape");
  EXPECT_EQ(sliding_kv_view(six, six, 4, {}).error().text(), "shape mismatch: sliding kv view shape");
  EXPECT_EQ(sliding_kv_view(six, six, 0, {}).error().text(), "shape mismatch: sliding kv view shape");
}

// Fixed 4 query heads over 2 key/value heads of width 3, so qs is 12 floats per query row and kvs
// 6 per cache position. The seeded generator keeps advancing across the expect_rows calls within
// one test.
class AttentionCausal : public testing::Test {
 protected:
  static constexpr std::size_t heads = 4, kv_heads = 2, dim = 3, qs = heads * dim, kvs = kv_heads * dim;
  std::mt19937 rng{41};

  // Reference: query i over cache positions [start, end).
  std::vector<float> row(const std::vector<float>& q, std::size_t i, const std::vector<float>& k,
                         const std::vector<float>& v, std::size_t start, std::size_t end) {
    // Query row i is the qs floats starting at i * qs.
    const std::vector<float> qi(q.begin() + static_cast<std::ptrdiff_t>(i * qs),
                                q.begin() + static_cast<std::ptrdiff_t>((i + 1) * qs));
    // Positions start to end - 1 are the (end - start) * kvs floats from start * kvs. The 0.5
    // scale matches the one expect_rows passes to the kernel.
    return ref::attention(qi, std::span(k).subspan(start * kvs, (end - start) * kvs),
                          std::span(v).subspan(start * kvs, (end - start) * kvs), heads, kv_heads, dim, 0.5f);
  }

  // Runs attention_causal on random data and checks every output row bit for bit against row()
  // over the range given for that query, so visible needs one pair per query.
  void expect_rows(std::size_t queries, std::size_t positions, std::optional<std::uint64_t> window,
                   const std::vector<std::pair<std::size_t, std::size_t>>& visible) {
    const std::vector<float> q = ref::random_floats(rng, queries * qs);
    const std::vector<float> k = ref::random_floats(rng, positions * kvs);
    const std::vector<float> v = ref::random_floats(rng, positions * kvs);
    const std::vector<float> got = attention_causal(q, k, v, heads, kv_heads, dim, 0.5f, window).value();
    ASSERT_EQ(got.size(), queries * qs);
    for (std::size_t i = 0; i < queries; ++i) {
      EXPECT_TRUE(
          ref::same_bits(std::span(got).subspan(i * qs, qs), row(q, i, k, v, visible[i].first, visible[i].second)))
          << "query " << i;
    }
  }
};

TEST_F(AttentionCausal, PrefillFromAnEmptyCacheSeesOnlyEarlierPositions) {
  // When queries equal positions, query i sees positions 0 through i. A window of 2 keeps only the
  // last two, so query 2 sees [1, 3), and a window of 0 acts as no window.
  expect_rows(3, 3, {}, {{0, 1}, {0, 2}, {0, 3}});
  expect_rows(3, 3, 2, {{0, 1}, {0, 2}, {1, 3}});
  expect_rows(3, 3, 0, {{0, 1}, {0, 2}, {0, 3}});
}

TEST_F(AttentionCausal, OtherCacheSizesAreSeenWhole) {
  // With fewer queries than positions, every query sees all 5 positions, or the trailing 3 under a
  // window of 3.
  expect_rows(2, 5, {}, {{0, 5}, {0, 5}});
  expect_rows(2, 5, 3, {{2, 5}, {2, 5}});
  expect_rows(1, 5, 3, {{2, 5}});
  expect_rows(1, 5, {}, {{0, 5}});
}

TEST_F(AttentionCausal, TrailingValuesShortOfAPositionAreIgnored) {
  const std::vector<float> q = ref::random_floats(rng, 2 * qs);
  std::vector<float> k = ref::random_floats(rng, 5 * kvs);
  std::vector<float> v = ref::random_floats(rng, 5 * kvs);
  const std::vector<float> whole = attention_causal(q, k, v, heads, kv_heads, dim, 0.5f, {}).value();
  // One extra float in k and two in v make no whole position of kvs 6, so the result must equal
  // the one for the untouched cache.
  k.push_back(9.0f);
  v.insert(v.end(), {9.0f, 9.0f});
  EXPECT_TRUE(ref::same_bits(attention_causal(q, k, v, heads, kv_heads, dim, 0.5f, {}).value(), whole));
}

// Blocks of queries against tiles of keys, on the pool, with every head grouping, head widths
// on and off the vector widths, windows that cut through a block and prompts of many tiles:
// each row keeps the bits of its own attention call.
TEST(AttentionCausalBlocks, EveryRowIsItsOwnAttentionOnEveryPath) {
  std::mt19937 rng(77);
  struct Shape {
    std::size_t heads, kv_heads, dim, queries, positions;
    std::optional<std::uint64_t> window;
  };
  // Grouping ranges from 1 to 16 query heads per key/value head. 20 queries over 45 positions is
  // the non-causal case, where every row sees the whole cache or its trailing 17.
  const Shape shapes[] = {{16, 8, 128, 37, 37, {}}, {16, 8, 64, 37, 37, 12}, {8, 1, 24, 21, 21, 5},
                          {3, 3, 12, 19, 19, {}},   {16, 1, 16, 9, 9, 3},    {4, 2, 8, 20, 45, {}},
                          {4, 2, 8, 20, 45, 17},    {6, 2, 9, 2, 2, 1},      {32, 2, 8, 11, 11, 4},
                          {4, 2, 72, 300, 300, {}}, {2, 2, 100, 259, 259, 70}, {4, 1, 33, 150, 150, 64},
                          {2, 1, 4, 1100, 1100, 512}};  // a long prompt under a Gemma-sized window
  for (const ForcedPath& path : forced_paths()) {
    ForcedCpuFeatures force(path.features);
    for (const Shape& s : shapes) {
      const std::size_t qs = s.heads * s.dim, kvs = s.kv_heads * s.dim;
      const std::vector<float> q = ref::random_floats(rng, s.queries * qs, -2, 2);
      const std::vector<float> k = ref::random_floats(rng, s.positions * kvs, -2, 2);
      const std::vector<float> v = ref::random_floats(rng, s.positions * kvs);
      SCOPED_TRACE(testing::Message() << path.name << " " << s.heads << "/" << s.kv_heads << " x " << s.dim << ", "
                                      << s.queries << " over " << s.positions << " window " << s.window.value_or(0));
      const std::vector<float> got = attention_causal(q, k, v, s.heads, s.kv_heads, s.dim, 0.3f, s.window).value();
      ASSERT_EQ(got.size(), q.size());
      const std::uint64_t w = s.window.value_or(0);
      for (std::size_t i = 0; i < s.queries; ++i) {
        // Mirrors the kernel's rule: causal when queries equal positions, otherwise the whole
        // cache. A nonzero window w keeps only the last w positions, so end 20 with w 12 starts at
        // 8.
        const std::size_t end = s.queries == s.positions ? i + 1 : s.positions;
        const std::size_t start = w > 0 && end > w ? end - w : 0;
        const std::vector<float> qi(q.begin() + static_cast<std::ptrdiff_t>(i * qs),
                                    q.begin() + static_cast<std::ptrdiff_t>((i + 1) * qs));
        const std::vector<float> want =
            ref::attention(qi, std::span(k).subspan(start * kvs, (end - start) * kvs),
                           std::span(v).subspan(start * kvs, (end - start) * kvs), s.heads, s.kv_heads, s.dim, 0.3f);
        ASSERT_TRUE(ref::same_bits(std::span(got).subspan(i * qs, qs), want)) << "query " << i;
      }
    }
  }
}

// Values that make the order of the sums show: infinities in the keys and values (NaNs made on
// the way), and values whose products are negative zeros, which an accumulator started from the
// first product instead of zero, or a position outside a row given a zero weight, would change.
TEST(AttentionCausalBlocks, SpecialValuesStayInTheirOwnRows) {
  std::mt19937 rng(5);
  constexpr std::size_t heads = 4, kv_heads = 2, dim = 48, queries = 140, kvs = kv_heads * dim, qs = heads * dim;
  std::vector<float> q = ref::random_floats(rng, queries * qs, -2, 2);
  std::vector<float> k = ref::random_floats(rng, queries * kvs, -2, 2);
  std::vector<float> v = ref::random_floats(rng, queries * kvs);
  // Every seventh position gets one infinite value whose sign alternates with parity, at a slot
  // that moves along the row.
  for (std::size_t p = 0; p < queries; p += 7) v[p * kvs + p % kvs] = p % 2 ? INFINITY : -INFINITY;
  // From position 3, every eleventh position gets minus infinity in the second float of key/value
  // head 0.
  for (std::size_t p = 3; p < queries; p += 11) k[p * kvs + 1] = -INFINITY;
  for (std::size_t e = 0; e < kvs; ++e) v[e] = -0.0f;  // the first position's values
  for (const ForcedPath& path : forced_paths()) {
    ForcedCpuFeatures force(path.features);
    SCOPED_TRACE(path.name);
    // A window of 9 drops the first position's negative zeros from query 9 onward, so both the row
    // accumulators and the windowing are exercised.
    for (const std::optional<std::uint64_t> window : {std::optional<std::uint64_t>{}, std::optional<std::uint64_t>{9}}) {
      const std::vector<float> got = attention_causal(q, k, v, heads, kv_heads, dim, 0.3f, window).value();
      const std::uint64_t w = window.value_or(0);
      for (std::size_t i = 0; i < queries; ++i) {
        const std::size_t end = i + 1, start = w > 0 && end > w ? end - w : 0;
        const std::vector<float> qi(q.begin() + static_cast<std::ptrdiff_t>(i * qs),
                                    q.begin() + static_cast<std::ptrdiff_t>((i + 1) * qs));
        const std::vector<float> want =
            ref::attention(qi, std::span(k).subspan(start * kvs, (end - start) * kvs),
                           std::span(v).subspan(start * kvs, (end - start) * kvs), heads, kv_heads, dim, 0.3f);
        ASSERT_TRUE(ref::same_bits(std::span(got).subspan(i * qs, qs), want)) << "query " << i;
      }
    }
  }
}

// q must be a whole multiple of heads * dim, which fails for 10 with rows of 4 and for 0 even when
// heads is 0. When q holds one or two rows, cache mismatches come back with sliding_kv_view's
// message. The last two cases share a kv_heads of 2^62, which overflows kvs, and which message
// comes back depends on whether the cache is empty.
TEST_F(AttentionCausal, ShapeFailures) {
  const struct {
    std::size_t q_len, k_len, v_len, heads, kv_heads, dim;
    const char* message;
  } cases[] = {
      {10, 8, 8, 2, 1, 2, "attention_causal q shape"},
      {0, 0, 0, 0, 1, 2, "attention_causal q shape"},
      {4, 6, 4, 2, 1, 2, "sliding kv view shape"},  // one query: the view's checks
      {4, 6, 6, 2, 2, 2, "sliding kv view shape"},  // one query, length not a multiple of kvs
      {4, 0, 0, 2, 0, 2, "sliding kv view shape"},  // one query, kvs 0
      {8, 0, 0, 2, 0, 2, "sliding kv view shape"},  // two queries, kvs 0
      {8, 8, 6, 2, 1, 2, "sliding kv view shape"},  // two queries, v short of P x kvs
      {12, 6, 6, 3, 2, 2, "attention invalid head configuration"},
      {6, 0, 0, 3, 2, 2, "attention invalid head configuration"},
      {16, 0, 0, 2, 1ull << 62, 8, "attention invalid head configuration"},  // kvs beyond 64 bits
      {16, 8, 8, 2, 1ull << 62, 8, "sliding kv view shape"},
  };
  for (const auto& c : cases) {
    const std::vector<float> q(c.q_len, 1.0f), k(c.k_len, 1.0f), v(c.v_len, 1.0f);
    Result<std::vector<float>> r = attention_causal(q, k, v, c.heads, c.kv_heads, c.dim, 1.0f, {});
    ASSERT_FALSE(r.has_value()) << c.message;
    EXPECT_EQ(r.error().text(), std::string("shape mismatch: ") + c.message);
  }
}

}  // namespace
}  // namespace vemo
