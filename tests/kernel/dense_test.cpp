#include <algorithm>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "forced_cpu.hpp"
#include "reference.hpp"
#include "vemo/kernel/ops/dense.hpp"
#include "vemo/kernel/ops/hadamard.hpp"
#include "vemo/kernel/row_groups.hpp"
#include "vemo/kernel/simd.hpp"
#include "vemo/sys/cpu.hpp"

namespace vemo {
namespace {

using Product = Result<std::vector<float>> (*)(std::span<const float>, std::span<const float>, std::uint64_t,
                                               std::uint64_t);

// Pretends the processor lacks AVX2 and FMA for the lifetime of the object.
using test_support::ForcedCpuFeatures;

// The instruction-set paths of the products that this processor can run, widest first; each
// is selected by narrowing the detected features.
enum class Path { Avx512, Avx2, Scalar };

std::vector<Path> available_paths() {
  const sys::CpuFeatures f = sys::cpu_features();
  std::vector<Path> paths;
  if (f.avx2 && f.fma && f.avx512f) paths.push_back(Path::Avx512);
  if (f.avx2 && f.fma) paths.push_back(Path::Avx2);
  paths.push_back(Path::Scalar);
  return paths;
}

const char* path_name(Path p) { return p == Path::Avx512 ? "avx512" : p == Path::Avx2 ? "avx2" : "scalar"; }

// The processor's own features, less those of the wider paths.
sys::CpuFeatures only(Path p) {
  sys::CpuFeatures f = sys::cpu_features();
  if (p != Path::Avx512) f.avx512f = false;
  if (p == Path::Scalar) f.avx2 = f.fma = false;
  return f;
}

TEST(Linear, SmallProductAndEmptyShapesOnEveryPath) {
  const std::vector<float> x{1, 2, 3, 4, 5, 6};
  const std::vector<float> w{1, 0, 0, 0, 1, 1};
  for (bool scalar : {false, true}) {
    std::optional<ForcedCpuFeatures> force;
    if (scalar) force.emplace();
    for (Product f : {Product{linear}, Product{linear_parallel}}) {
      EXPECT_EQ(f(x, w, 2, 3).value(), (std::vector<float>{1, 5, 4, 11}));
      EXPECT_EQ(f({}, w, 2, 3).value(), std::vector<float>{});
      EXPECT_EQ(f(x, {}, 0, 3).value(), std::vector<float>{});
    }
  }
}

TEST(Linear, ShapeFailures) {
  const struct {
    std::size_t x_len, w_len;
    std::uint64_t out_f, in_f;
    const char* message;
  } cases[] = {
      {7, 6, 2, 3, "linear x len 7 not divisible by in_f 3"},
      {6, 5, 2, 3, "linear weight length mismatch: got 5 want out_f*in_f=2*3=6"},
      {7, 5, 2, 3, "linear x len 7 not divisible by in_f 3"},  // the x check comes first
      {0, 0, 2, 0, "linear x len 0 not divisible by in_f 0"},
      {3, 0, 2, 0, "linear x len 3 not divisible by in_f 0"},
      {0, 4, 2, 0, "linear weight length mismatch: got 4 want out_f*in_f=2*0=0"},
      {0, 0, 1ull << 33, 1ull << 33,
       "linear weight length mismatch: got 0 want out_f*in_f=8589934592*8589934592=73786976294838206464"},
  };
  for (const auto& c : cases) {
    const std::vector<float> x(c.x_len, 1.0f), w(c.w_len, 1.0f);
    for (Product f : {Product{linear}, Product{linear_parallel}}) {
      Result<std::vector<float>> r = f(x, w, c.out_f, c.in_f);
      ASSERT_FALSE(r.has_value()) << c.message;
      EXPECT_EQ(r.error().kind, ErrorKind::ShapeMismatch);
      EXPECT_EQ(r.error().message, c.message);
    }
  }
}

// Shapes around every blocking edge: tiles of 4 and 6 x rows and of 3 and 8 w rows (odd
// counts leave half a register pair), tasks of up to 128 x rows (more rows split into groups)
// and 8 to 64 w rows, eight-element blocks with 0 to 7 leftovers, 512-element depth slices
// (the last of which adds the lanes inside the tile), rows spread unevenly over the tiles.
std::vector<std::array<std::size_t, 3>> product_shapes(std::mt19937& rng) {
  std::vector<std::array<std::size_t, 3>> shapes = {
      {1, 1, 1},      {1, 5, 7},      {1, 3, 8},      {1, 17, 9},     {2, 2, 16},     {3, 4, 23},
      {4, 3, 8},      {5, 7, 31},     {6, 8, 8},      {7, 9, 15},     {12, 16, 64},   {13, 17, 65},
      {64, 48, 64},   {65, 49, 513},  {70, 97, 1030}, {1, 300, 4101}, {9, 50, 520},   {128, 6, 3},
      {128, 64, 512}, {129, 65, 511}, {300, 33, 40},  {257, 130, 24}, {2, 1000, 16},  {40, 8, 1031},
      {23, 13, 1539},  // tiles of six and five, an odd group of w rows, three slices, leftovers
  };
  for (int i = 0; i < 40; ++i)
    shapes.push_back({ref::random_size(rng, 1, 80), ref::random_size(rng, 1, 110), ref::random_size(rng, 1, 700)});
  return shapes;
}

TEST(Linear, EveryElementMatchesTheScalarReferenceBitForBitOnEveryPath) {
  for (Path path : available_paths()) {
    const ForcedCpuFeatures forced(only(path));
    std::mt19937 rng(7);
    for (const auto& [rows, out_f, in_f] : product_shapes(rng)) {
      const std::vector<float> x = ref::random_floats(rng, rows * in_f);
      const std::vector<float> w = ref::random_floats(rng, out_f * in_f);
      SCOPED_TRACE(testing::Message() << path_name(path) << " " << rows << " x " << out_f << " x " << in_f);
      EXPECT_TRUE(ref::same_bits(linear(x, w, out_f, in_f).value(), ref::linear(x, w, out_f, in_f, false)));
      EXPECT_TRUE(ref::same_bits(linear_parallel(x, w, out_f, in_f).value(),
                                 ref::linear(x, w, out_f, in_f, path != Path::Scalar)));
    }
  }
}

// Every row count from 1 to 300 (every tile and group remainder), written into a reused
// buffer whose old contents must not leak through.
TEST(Linear, IntoAReusedBufferForEveryRowCount) {
  std::mt19937 rng(17);
  const std::size_t out_f = 19, in_f = 45;
  const std::vector<float> w = ref::random_floats(rng, out_f * in_f);
  const std::vector<float> x = ref::random_floats(rng, 300 * in_f);
  for (Path path : available_paths()) {
    const ForcedCpuFeatures forced(only(path));
    std::vector<float> y(300 * out_f);
    for (std::size_t rows = 1; rows <= 300; ++rows) {
      const std::span<const float> xr = std::span(x).first(rows * in_f);
      const std::span<float> yr = std::span(y).first(rows * out_f);
      std::fill(yr.begin(), yr.end(), std::numeric_limits<float>::quiet_NaN());
      ASSERT_TRUE(linear_parallel_into(xr, w, out_f, in_f, yr).has_value());
      const std::vector<float> want(x.begin(), x.begin() + static_cast<std::ptrdiff_t>(rows * in_f));
      ASSERT_TRUE(ref::same_bits(yr, ref::linear(want, w, out_f, in_f, path != Path::Scalar)))
          << path_name(path) << " rows " << rows;
    }
  }
}

// Groups of whole tiles for every prompt length up to beyond 20,000 rows, with each tile
// height the kernels use: a group size rounded up to whole tiles must not leave a group
// starting at or past the last row.
TEST(RowGroups, CoverEveryRowExactlyOnceWithNoEmptyGroup) {
  for (std::size_t tile : {1, 4, 6, 8}) {
    for (std::size_t rows = 1; rows <= 20'500; ++rows) {
      const RowGroups g = row_groups(rows, 128, tile);
      ASSERT_GE(g.count, 1u);
      ASSERT_EQ(g.size % tile, 0u) << "rows " << rows << " tile " << tile;
      ASSERT_LT(g.size, 128 + tile) << "rows " << rows << " tile " << tile;
      std::size_t next = 0;
      for (std::size_t i = 0; i < g.count; ++i) {
        ASSERT_EQ(g.begin(i), next) << "rows " << rows << " tile " << tile << " group " << i;
        ASSERT_GT(g.end(i), g.begin(i)) << "rows " << rows << " tile " << tile << " group " << i;
        next = g.end(i);
      }
      ASSERT_EQ(next, rows) << "rows " << rows << " tile " << tile;
    }
  }
  EXPECT_EQ(row_groups(0, 128, 6).count, 0u);
}

// Prompt lengths of thousands of rows, around the group and tile edges: 2,899 to 2,904 and
// 3,659 rows once left a last group of six-row tiles that started past the end.
TEST(Linear, LongPromptRowCountsMatchTheReferenceBitForBitOnEveryPath) {
  std::mt19937 rng(29);
  const std::size_t out_f = 21, in_f = 43, most = 8'200;
  const std::vector<float> w = ref::random_floats(rng, out_f * in_f);
  const std::vector<float> x = ref::random_floats(rng, most * in_f);
  std::vector<float> y(most * out_f);
  for (Path path : available_paths()) {
    const ForcedCpuFeatures forced(only(path));
    for (std::size_t rows : {128, 129, 132, 133, 1023, 1537, 2898, 2899, 2904, 2909, 3025, 3036, 3659, 4060, 4096,
                             4097, 6143, 8191, 8200}) {
      const std::span<const float> xr = std::span(x).first(rows * in_f);
      const std::span<float> yr = std::span(y).first(rows * out_f);
      std::fill(yr.begin(), yr.end(), std::numeric_limits<float>::quiet_NaN());
      ASSERT_TRUE(linear_parallel_into(xr, w, out_f, in_f, yr).has_value());
      const std::vector<float> want(xr.begin(), xr.end());
      ASSERT_TRUE(ref::same_bits(yr, ref::linear(want, w, out_f, in_f, path != Path::Scalar)))
          << path_name(path) << " rows " << rows;
    }
  }
}

TEST(Linear, IntoRefusesAnOutputOfTheWrongLength) {
  const std::vector<float> x(6, 1.0f), w(6, 1.0f);
  for (std::size_t len : {0u, 3u, 5u}) {
    std::vector<float> y(len, 7.0f);
    Status s = linear_parallel_into(x, w, 2, 3, y);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().kind, ErrorKind::ShapeMismatch);
    EXPECT_EQ(s.error().message, "linear output length " + std::to_string(len) + " want rows*out_f=2*2");
    EXPECT_EQ(y, std::vector<float>(len, 7.0f));
  }
  // The input checks come first and keep their messages.
  std::vector<float> y(4);
  EXPECT_EQ(linear_parallel_into(std::span(x).first(5), w, 2, 3, y).error().message,
            "linear x len 5 not divisible by in_f 3");
}

TEST(Linear, ManyRowsEqualOneRowCallsBitForBit) {
  std::mt19937 rng(11);
  const std::size_t rows = 150, out_f = 130, in_f = 1001;
  const std::vector<float> x = ref::random_floats(rng, rows * in_f);
  const std::vector<float> w = ref::random_floats(rng, out_f * in_f);
  for (Path path : available_paths()) {
    const ForcedCpuFeatures forced(only(path));
    const std::vector<float> batched = linear_parallel(x, w, out_f, in_f).value();
    std::vector<float> one_by_one;
    for (std::size_t r = 0; r < rows; ++r) {
      const std::vector<float> y = linear_parallel(std::span(x).subspan(r * in_f, in_f), w, out_f, in_f).value();
      one_by_one.insert(one_by_one.end(), y.begin(), y.end());
    }
    EXPECT_TRUE(ref::same_bits(batched, one_by_one)) << path_name(path);
  }
}

TEST(Linear, WithoutAvx2OrFmaTheParallelProductEqualsTheSequentialOne) {
  std::mt19937 rng(3);
  // AVX2 without FMA counts as neither.
  for (sys::CpuFeatures features : {sys::CpuFeatures{}, sys::CpuFeatures{.avx2 = true, .fma = false, .f16c = true}}) {
    ForcedCpuFeatures force(features);
    EXPECT_EQ(simd_level(), "scalar");
    for (const auto& [rows, out_f, in_f] : product_shapes(rng)) {
      const std::vector<float> x = ref::random_floats(rng, rows * in_f);
      const std::vector<float> w = ref::random_floats(rng, out_f * in_f);
      SCOPED_TRACE(testing::Message() << rows << " x " << out_f << " x " << in_f);
      EXPECT_TRUE(ref::same_bits(linear_parallel(x, w, out_f, in_f).value(), linear(x, w, out_f, in_f).value()));
    }
  }
}

TEST(DotAvx2Fma, FusedLanesThenUnfusedLeftovers) {
  std::mt19937 rng(5);
  const std::vector<float> a = ref::random_floats(rng, 40), b = ref::random_floats(rng, 40);

  // Below eight elements it is the sequential sum.
  EXPECT_TRUE(ref::same_bits(std::vector{dot_avx2_fma(std::span(a).first(7), std::span(b).first(7))},
                             std::vector{ref::sequential_dot(a.data(), b.data(), 7)}));
  // Nine: the single fused block reduced left to right, plus a[8] * b[8].
  float lane[8];
  for (int l = 0; l < 8; ++l) lane[l] = std::fmaf(a[l], b[l], 0.0f);
  float nine = lane[0] + lane[1];
  for (int l = 2; l < 8; ++l) nine = nine + lane[l];
  nine = nine + a[8] * b[8];
  EXPECT_TRUE(
      ref::same_bits(std::vector{dot_avx2_fma(std::span(a).first(9), std::span(b).first(9))}, std::vector{nine}));

  // Lengths 0 .. 40 against the reference, and the fused steps must show somewhere.
  bool differs_from_sequential = false;
  for (bool scalar : {false, true}) {
    std::optional<ForcedCpuFeatures> force;
    if (scalar) force.emplace();  // the same bits without the instructions
    for (std::size_t n = 0; n <= 40; ++n) {
      const float got = dot_avx2_fma(std::span(a).first(n), std::span(b).first(n));
      EXPECT_TRUE(ref::same_bits(std::vector{got}, std::vector{ref::dot_avx2_fma(a.data(), b.data(), n)})) << n;
      differs_from_sequential |= got != ref::sequential_dot(a.data(), b.data(), n);
    }
  }
  EXPECT_TRUE(differs_from_sequential);
}

TEST(HdmLinear, UndoesTheRowRotationOfTheWeight) {
  std::mt19937 rng(13);
  for (std::size_t out_f : {6u, 8u, 13u}) {
    const std::size_t in_f = 5, rows = 3;
    const std::vector<float> x = ref::random_floats(rng, rows * in_f);
    const std::vector<float> w = ref::random_floats(rng, out_f * in_f);
    std::vector<float> rotated = w;
    const std::vector<std::uint64_t> tiles = pow2_tile_sizes(out_f).value();
    if (out_f == 6) {
      EXPECT_EQ(tiles, (std::vector<std::uint64_t>{4, 2}));
    }
    ASSERT_TRUE(hadamard_blocked_rows(rotated, out_f, in_f, true, 99, false, tiles).has_value());

    const std::vector<float> plain = linear(x, w, out_f, in_f).value();
    const std::vector<float> got = hdm_linear(x, rotated, out_f, in_f, true, 99).value();
    ASSERT_EQ(got.size(), plain.size());
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], plain[i], 1e-5f) << out_f << " " << i;
    // Another seed leaves a rotated result.
    const std::vector<float> wrong = hdm_linear(x, rotated, out_f, in_f, true, 98).value();
    float worst = 0;
    for (std::size_t i = 0; i < wrong.size(); ++i) worst = std::max(worst, std::fabs(wrong[i] - plain[i]));
    EXPECT_GT(worst, 1e-3f);
  }
}

TEST(HdmLinear, Failures) {
  Result<std::vector<float>> zero_out = hdm_linear({}, {}, 0, 3, true, 1);
  ASSERT_FALSE(zero_out.has_value());
  EXPECT_EQ(zero_out.error().message, "hdm_linear output not divisible by out_f");
  EXPECT_EQ(zero_out.error().kind, ErrorKind::ShapeMismatch);

  const std::vector<float> x(7, 1.0f), w(6, 1.0f);
  Result<std::vector<float>> bad_x = hdm_linear(x, w, 2, 3, true, 1);
  ASSERT_FALSE(bad_x.has_value());
  EXPECT_EQ(bad_x.error().message, "linear x len 7 not divisible by in_f 3");

  EXPECT_EQ(hdm_linear({}, w, 2, 3, false, 0).value(), std::vector<float>{});
}

}  // namespace
}  // namespace vemo
