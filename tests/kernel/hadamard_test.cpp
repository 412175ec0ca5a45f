/*
 * Holds the Hadamard kernels against element-by-element reference forms. reference_fwht is the
 * orthonormal transform of one power-of-two vector, reference_sign is the ±1 sign stream, and
 * reference_blocked applies both down each column of every tile of rows in turn. fwht,
 * hadamard_tile_signs and both forms of hadamard_blocked_rows must match these bit for bit. The
 * tests then check that the inverse undoes the forward pass only with the same seed, and that each
 * failure gives a fixed message.
 */
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "vemo/kernel/ops/hadamard.hpp"

namespace vemo {
namespace {

// Straightforward forms of the rules, element by element, to hold the kernels against.
void reference_fwht(std::vector<float>& x) {
  const std::size_t n = x.size();
  if (n == 1) return;
  // Butterflies with strides 1, 2, 4 and so on, then a single scale by 1/sqrt(n), which makes the
  // transform its own inverse. {1,2,3,4} becomes {3,-1,7,-1}, then {10,-2,-4,0}, and after scaling
  // {5,-1,-2,0}.
  for (std::size_t h = 1; h < n; h *= 2)
    for (std::size_t s = 0; s < n; s += 2 * h)
      for (std::size_t j = 0; j < h; ++j) {
        const float a = x[s + j], b = x[s + j + h];
        x[s + j] = a + b;
        x[s + j + h] = a - b;
      }
  const float scale = 1.0f / sqrtf(static_cast<float>(n));
  for (float& v : x) v *= scale;
}

// Scrambles seed, offset and k with xor-shifts and multiplications, and returns -1 when the low
// bit is set. With seed 0 the first step is (offset+k+1)*g, so the sign depends only on offset+k,
// and a tile at offset 32 continues the stream of one at 0. Any other seed is xored with offset*g
// first, which breaks that.
float reference_sign(std::uint64_t seed, std::uint64_t offset, std::uint64_t k) {
  const std::uint64_t g = 0x9e3779b97f4a7c15ULL;
  std::uint64_t z = (seed ^ (offset * g)) + (k + 1) * g;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  z = z ^ (z >> 31);
  return (z & 1) ? -1.0f : 1.0f;
}

// For each tile, gathers the t values of each column, transforms them and writes them back;
// offsets accumulate, so the tiles must add up to the rows of m. Signs are applied before the
// transform going forward and after it going back, because both steps undo themselves and the
// inverse must take them in reverse order.
std::vector<float> reference_blocked(std::vector<float> m, std::uint64_t cols, bool use_signs, std::uint64_t seed,
                                     bool inverse, const std::vector<std::uint64_t>& tiles) {
  std::uint64_t offset = 0;
  for (std::uint64_t t : tiles) {
    for (std::uint64_t c = 0; c < cols; ++c) {
      std::vector<float> v(t);
      for (std::uint64_t k = 0; k < t; ++k) v[k] = m[(offset + k) * cols + c];
      if (use_signs && !inverse)
        for (std::uint64_t k = 0; k < t; ++k) v[k] = reference_sign(seed, offset, k) * v[k];
      reference_fwht(v);
      if (use_signs && inverse)
        for (std::uint64_t k = 0; k < t; ++k) v[k] = reference_sign(seed, offset, k) * v[k];
      for (std::uint64_t k = 0; k < t; ++k) m[(offset + k) * cols + c] = v[k];
    }
    offset += t;
  }
  return m;
}

// Uniform values in [-2, 2) from a fixed seed, so every run sees the same inputs.
std::vector<float> random_values(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> dist(-2.0f, 2.0f);
  std::vector<float> v(n);
  for (float& x : v) x = dist(gen);
  return v;
}

std::vector<float> signs_of(std::initializer_list<int> s) { return {s.begin(), s.end()}; }

TEST(Fwht, KnownValues) {
  std::vector<float> a{1, 2, 3, 4};
  ASSERT_TRUE(fwht(a));
  EXPECT_EQ(a, (std::vector<float>{5, -1, -2, 0}));

  std::vector<float> b{1, 1};
  ASSERT_TRUE(fwht(b));
  // {1, 1} sums to {2, 0}, which is then scaled by 1/sqrt(2).
  EXPECT_FLOAT_EQ(b[0], 1.4142135f);
  EXPECT_EQ(b[1], 0.0f);

  std::vector<float> one{7.5f};
  ASSERT_TRUE(fwht(one));
  EXPECT_EQ(one[0], 7.5f);
}

TEST(Fwht, LengthsThatAreNotPowersOfTwoFailUntouched) {
  // Zero counts as not a power of two, and the vector must come back unchanged.
  for (std::size_t n : {0u, 3u, 6u, 12u}) {
    std::vector<float> x(n, 1.0f);
    const Status s = fwht(x);
    ASSERT_FALSE(s) << n;
    EXPECT_EQ(s.error().text(), "shape mismatch: fwht length must be power of two");
    EXPECT_EQ(x, std::vector<float>(n, 1.0f));
  }
}

TEST(Fwht, MatchesTheScalarRuleBitForBitAndUndoesItself) {
  for (std::size_t n : {2u, 8u, 16u, 1024u}) {
    const std::vector<float> input = random_values(n, static_cast<unsigned>(n));
    std::vector<float> x = input, expected = input;
    ASSERT_TRUE(fwht(x));
    reference_fwht(expected);
    // Exact equality rather than a tolerance, because the kernel must add in the reference's
    // order. A second transform restores the input only up to rounding.
    EXPECT_EQ(x, expected) << n;
    ASSERT_TRUE(fwht(x));
    for (std::size_t i = 0; i < n; ++i) EXPECT_NEAR(x[i], input[i], 1e-5f);
  }
}

TEST(Pow2TileSizes, SplitsIntoSetBits) {
  const struct {
    std::uint64_t k;
    std::vector<std::uint64_t> tiles;
  } cases[] = {
      {1, {1}}, {7, {4, 2, 1}}, {1536, {1024, 512}}, {4096, {4096}}, {~0ULL >> 62, {2, 1}},
  };
  // Tiles are the set bits of k, largest first: 7 gives 4, 2, 1 and 1536 gives 1024, 512. ~0ULL >>
  // 62 is 3.
  for (const auto& c : cases) EXPECT_EQ(pow2_tile_sizes(c.k).value(), c.tiles) << c.k;
  EXPECT_EQ(pow2_tile_sizes(0).error().text(), "shape mismatch: pow2_tile_sizes expects k>=1");
}

TEST(HadamardTileSigns, KnownStreams) {
  EXPECT_EQ(hadamard_tile_signs(0, 0, 8), signs_of({-1, 1, -1, 1, -1, 1, -1, 1}));
  EXPECT_EQ(hadamard_tile_signs(42, 0, 8), signs_of({-1, -1, 1, 1, 1, 1, -1, 1}));
  EXPECT_EQ(hadamard_tile_signs(42, 1024, 4), signs_of({-1, 1, 1, 1}));
}

TEST(HadamardTileSigns, SeedZeroContinuesTheStreamAcrossTilesOtherSeedsDoNot) {
  const std::vector<float> whole0 = hadamard_tile_signs(0, 0, 64);
  EXPECT_EQ(hadamard_tile_signs(0, 32, 32), std::vector<float>(whole0.begin() + 32, whole0.end()));
  const std::vector<float> whole42 = hadamard_tile_signs(42, 0, 64);
  EXPECT_NE(hadamard_tile_signs(42, 32, 32), std::vector<float>(whole42.begin() + 32, whole42.end()));
}

TEST(HadamardTileSigns, VectorAndRemainderPathsFollowTheScalarRule) {
  for (std::uint64_t seed : {0ULL, 42ULL, ~0ULL})
    for (std::uint64_t offset : {0ULL, 5ULL, 1ULL << 40})
      for (std::uint64_t size = 0; size <= 13; ++size) {
        const std::vector<float> signs = hadamard_tile_signs(seed, offset, size);
        ASSERT_EQ(signs.size(), size);
        for (std::uint64_t k = 0; k < size; ++k)
          EXPECT_EQ(signs[k], reference_sign(seed, offset, k)) << seed << " " << offset << " " << k;
      }
}

TEST(HadamardBlockedRows, MatchesThePerColumnRuleBitForBit) {
  const struct {
    std::uint64_t rows, cols;
    std::vector<std::uint64_t> tiles;
  } shapes[] = {
      {6, 37, {4, 2}},       {3, 5, {2, 1}},       {1, 3, {1}},
      {2048, 40, {2048}},    {1536, 33, {1024, 512}}, {256, 300, {128, 128}},
      // Tiles too tall for one strip in cache go in two passes, within blocks then across.
      {8192, 3, {8192}},     {6145, 70, {4096, 2048, 1}},
  };
  for (const auto& s : shapes)
    for (bool use_signs : {false, true})
      for (bool inverse : {false, true}) {
        const std::vector<float> input = random_values(s.rows * s.cols, static_cast<unsigned>(s.rows + s.cols));
        std::vector<float> m = input;
        ASSERT_TRUE(hadamard_blocked_rows(m, s.rows, s.cols, use_signs, 42, inverse, s.tiles));
        EXPECT_EQ(m, reference_blocked(input, s.cols, use_signs, 42, inverse, s.tiles))
            << s.rows << "x" << s.cols << " signs " << use_signs << " inverse " << inverse;
      }
}

TEST(HadamardBlockedRows, FromASourceGivesTheInPlaceBitsWritingEveryElement) {
  const struct {
    std::uint64_t rows, cols;
    std::vector<std::uint64_t> tiles;
  } shapes[] = {{6, 37, {4, 2}}, {1536, 65, {1024, 512}}, {4097, 9, {4096, 1}}};
  for (const auto& s : shapes)
    for (bool inverse : {false, true}) {
      const std::vector<float> input = random_values(s.rows * s.cols, static_cast<unsigned>(s.cols));
      std::vector<float> in_place = input;
      ASSERT_TRUE(hadamard_blocked_rows(in_place, s.rows, s.cols, true, 9, inverse, s.tiles));
      // The NaN fill makes any element the call never writes fail the comparison below.
      std::vector<float> out(input.size(), std::nanf(""));
      std::uint64_t read = 0;
      // Copies an n-row by width-column strip, starting at row0 and col0, into strip with row
      // stride width. It counts the elements it hands out with an atomic add, so the tally holds
      // even if it is called concurrently.
      const auto source = [&](std::uint64_t row0, std::uint64_t n, std::uint64_t col0, std::uint64_t width,
                              float* strip) {
        for (std::uint64_t k = 0; k < n; ++k)
          for (std::uint64_t c = 0; c < width; ++c) strip[k * width + c] = input[(row0 + k) * s.cols + col0 + c];
        __atomic_add_fetch(&read, n * width, __ATOMIC_RELAXED);
      };
      ASSERT_TRUE(hadamard_blocked_rows_from(source, out, s.rows, s.cols, true, 9, inverse, s.tiles));
      EXPECT_EQ(out, in_place) << s.rows << "x" << s.cols;  // no NaN left: every element written
      EXPECT_EQ(read, input.size());                         // and every element read once
    }

  // The checks are hadamard_blocked_rows's, before the source is asked for anything.
  std::vector<float> out(6);
  // Fails the test if the source is asked for anything at all.
  const auto never = [](std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t, float*) { FAIL(); };
  // Three rows of two match the six outputs, so the tile cover is what fails here. The next call's
  // three by three needs nine elements and fails the shape check.
  EXPECT_EQ(hadamard_blocked_rows_from(never, out, 3, 2, false, 0, true, std::vector<std::uint64_t>{2, 2}).error(),
            (EngineError{ErrorKind::ShapeMismatch, "hadamard tiles [2, 2] cover 4 != rows 3"}));
  EXPECT_EQ(hadamard_blocked_rows_from(never, out, 3, 3, false, 0, true, std::vector<std::uint64_t>{3}).error(),
            (EngineError{ErrorKind::ShapeMismatch, "hadamard_blocked_rows shape mismatch"}));
}

TEST(HadamardBlockedRows, InverseUndoesForwardOnlyWithTheSameSeed) {
  const std::uint64_t rows = 12, cols = 7;
  const std::vector<std::uint64_t> tiles{8, 4};
  const std::vector<float> input = random_values(rows * cols, 3);
  std::vector<float> m = input;
  ASSERT_TRUE(hadamard_blocked_rows(m, rows, cols, true, 99, false, tiles));
  std::vector<float> wrong = m;
  ASSERT_TRUE(hadamard_blocked_rows(m, rows, cols, true, 99, true, tiles));
  for (std::size_t i = 0; i < m.size(); ++i) EXPECT_NEAR(m[i], input[i], 1e-5f);

  ASSERT_TRUE(hadamard_blocked_rows(wrong, rows, cols, true, 100, true, tiles));
  double err = 0;
  for (std::size_t i = 0; i < m.size(); ++i) err = std::max<double>(err, std::fabs(wrong[i] - input[i]));
  // With a different seed the result must stay far from the input, with some element off by more
  // than 0.1.
  EXPECT_GT(err, 0.1);
}

TEST(HadamardBlockedRows, WithoutSignsTheSeedIsIgnored) {
  const std::vector<float> input = random_values(8 * 3, 4);
  std::vector<float> a = input, b = input;
  const std::vector<std::uint64_t> tiles{8};
  ASSERT_TRUE(hadamard_blocked_rows(a, 8, 3, false, 1, true, tiles));
  ASSERT_TRUE(hadamard_blocked_rows(b, 8, 3, false, 2, true, tiles));
  EXPECT_EQ(a, b);
}

TEST(HadamardBlockedRows, OneRowTileIsKeptOrMultipliedByItsSign) {
  const std::vector<float> input{1.5f, -2.0f, 3.0f};
  const std::vector<std::uint64_t> tiles{1};
  std::vector<float> plain = input;
  ASSERT_TRUE(hadamard_blocked_rows(plain, 1, 3, false, 0, true, tiles));
  EXPECT_EQ(plain, input);

  std::vector<float> signed_row = input;
  ASSERT_TRUE(hadamard_blocked_rows(signed_row, 1, 3, true, 0, true, tiles));
  // A one-row transform is the identity, so only the sign changes the row: seed 0 gives -1 at
  // offset 0, negating every column.
  EXPECT_EQ(hadamard_tile_signs(0, 0, 1)[0], -1.0f);
  EXPECT_EQ(signed_row, (std::vector<float>{-1.5f, 2.0f, -3.0f}));
}

TEST(HadamardBlockedRows, FailuresAndTheirMessages) {
  const std::vector<float> six(6, 1.0f);
  // Each case fails and must leave m untouched. {4, 0} covers the four rows yet is refused with
  // the cover message. In the 2^63 case the sum would wrap to 3 and match rows, but the message
  // shows it held at 2^64 - 1. {3} passes the cover check and then fails in the transform.
  const struct {
    std::vector<float> m;
    std::uint64_t rows, cols;
    std::vector<std::uint64_t> tiles;
    const char* text;
  } cases[] = {
      {six, 0, 2, {}, "shape mismatch: hadamard_blocked_rows shape mismatch"},
      {six, 3, 0, {3}, "shape mismatch: hadamard_blocked_rows shape mismatch"},
      {six, 2, 2, {2}, "shape mismatch: hadamard_blocked_rows shape mismatch"},
      {six, 3, 2, {}, "shape mismatch: hadamard tiles [] cover 0 != rows 3"},
      {six, 3, 2, {2, 2}, "shape mismatch: hadamard tiles [2, 2] cover 4 != rows 3"},
      {std::vector<float>(8, 1.0f), 4, 2, {4, 0}, "shape mismatch: hadamard tiles [4, 0] cover 4 != rows 4"},
      {six, 3, 2, {1ULL << 63, 1ULL << 63, 3},
       "shape mismatch: hadamard tiles [9223372036854775808, 9223372036854775808, 3] cover "
       "18446744073709551615 != rows 3"},
      {six, 3, 2, {3}, "shape mismatch: fwht length must be power of two"},
      {six, 0xAAAAAAAAAAAAAAABULL, 3, {}, "shape mismatch: hadamard_blocked_rows shape mismatch"},
  };
  for (const auto& c : cases) {
    std::vector<float> m = c.m;
    const Status s = hadamard_blocked_rows(m, c.rows, c.cols, true, 7, true, c.tiles);
    ASSERT_FALSE(s) << c.text;
    EXPECT_EQ(s.error().text(), c.text);
    EXPECT_EQ(m, c.m) << c.text;
  }
}

TEST(HadamardBlockedRows, FailingTileKeepsTheTilesBeforeItWritten) {
  const std::uint64_t rows = 6, cols = 2;
  const std::vector<float> input = random_values(rows * cols, 5);
  std::vector<float> m = input;
  // The two-row tile is written before the three-row tile fails, and the rows after it keep their
  // input.
  const Status s = hadamard_blocked_rows(m, rows, cols, false, 0, true, std::vector<std::uint64_t>{2, 3, 1});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message, "fwht length must be power of two");
  // Without signs, a one-row tile is the identity, so this reference splits the rest into ones
  // only to cover six rows. Only the first two rows, four elements, are compared with it.
  const std::vector<float> first = reference_blocked(input, cols, false, 0, true, {2, 1, 1, 1, 1});
  EXPECT_EQ(std::vector<float>(m.begin(), m.begin() + 4), std::vector<float>(first.begin(), first.begin() + 4));
  EXPECT_EQ(std::vector<float>(m.begin() + 4, m.end()), std::vector<float>(input.begin() + 4, input.end()));
}

}  // namespace
}  // namespace vemo
