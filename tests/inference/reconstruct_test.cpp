/*
 * Checks how a bundle's tensors are rebuilt as floats. It covers codebook dequantization in group
 * and channel layouts, how the Hadamard seed and block tiling are read from a tensor's rotation
 * record, and the tensor_f32, tensor_shared, first_tensor_f32, expand_ahead and bind_weights
 * paths. Each bundle is written by BundleWriter into a ScratchDir and reopened. open_edited
 * rewrites config.json first, so records the writer would never emit reach the reader. Several
 * tests compare exact bit patterns against a plain step-by-step reconstruction. Profiling state is
 * global, so the tests that enable it reset it afterwards.
 */
#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tiny_model.hpp"
#include "vemo/inference/profile.hpp"
#include "vemo/inference/bind.hpp"
#include "vemo/inference/reconstruct.hpp"
#include "vemo/inference/unpack_bits.hpp"
#include "vemo/json/writer.hpp"
#include "vemo/kernel/ops/hadamard.hpp"
#include "vemo/tools/bundle_writer.hpp"

namespace vemo {
namespace {

using tools::BundleWriter;
using tools::CodebookOptions;
using tools::Rotation;
using tools::ScratchDir;
using tools::Share;

// Builds an unsigned JSON number, so the case tables can write u(5) for seeds, offsets and block
// fields.
json::Value u(std::uint64_t v) { return json::Value(v); }

// Assumes the member at `key` holds an object; config edits chain it to reach records such as
// tensors[name].hadamard.
json::Object& member(json::Value& v, const std::string& key) { return *(*v.as_object())[key].as_object(); }

// Write and open failures are reported through EXPECT with their error text, so a failing test
// names the cause.
Bundle open_written(const ScratchDir& scratch, const BundleWriter& w) {
  const std::string dir = scratch.sub("bundle");
  const Status written = w.write(dir);
  EXPECT_TRUE(written) << written.error().text();
  auto b = open_bundle(dir);
  EXPECT_TRUE(b) << b.error().text();
  return std::move(*b);
}

// Writes the writer's bundle after `edit` has changed its "config.json".
template <class Edit>
Bundle open_edited(const ScratchDir& scratch, const BundleWriter& w, Edit edit) {
  // Copies the writer's config, so one writer can be reused unchanged across the many edited cases
  // of a table.
  json::Value config = w.config_json().value();
  edit(config);
  // Uses the "edited" subdirectory, beside open_written's "bundle", so one scratch can hold a
  // written and an edited bundle, but only one edited bundle.
  const std::string dir = scratch.sub("edited");
  // Only the config text changes; the weight bytes are the writer's own, so edited offsets still
  // index the same file.
  EXPECT_TRUE(tools::write_bundle_files(dir, json::write(config), w.weight_bin().value()));
  auto b = open_bundle(dir);
  EXPECT_TRUE(b) << b.error().text();
  return std::move(*b);
}

// Root mean square of the values; an empty vector divides zero by zero and gives NaN.
double rms(const std::vector<float>& a) {
  double s = 0;
  for (float x : a) s += double{x} * x;
  return std::sqrt(s / static_cast<double>(a.size()));
}

double rms_diff(const std::vector<float>& a, const std::vector<float>& b) {
  EXPECT_EQ(a.size(), b.size());
  double s = 0;
  for (std::size_t i = 0; i < a.size(); ++i) s += (double{a[i]} - b[i]) * (double{a[i]} - b[i]);
  return std::sqrt(s / static_cast<double>(a.size()));
}

// Largest absolute element difference, e.g. {1, 2} against {1, 2.5} gives 0.5.
double max_diff(const std::vector<float>& a, const std::vector<float>& b) {
  EXPECT_EQ(a.size(), b.size());
  double m = 0;
  for (std::size_t i = 0; i < a.size(); ++i) m = std::max(m, std::fabs(double{a[i]} - b[i]));
  return m;
}

// Builds a codebook entry by hand, bypassing the writer, so dequantize can see layouts and sizes
// the writer would not produce. The empty hadamard record means no rotation.
TensorEntry::Codebook entry(std::uint8_t bits, std::uint64_t group_size, std::uint64_t k, std::uint64_t n,
                            std::string share, std::vector<std::uint8_t> packed, std::vector<float> codebook,
                            std::vector<std::uint64_t> dims) {
  TensorEntry::Codebook e;
  e.bits = bits;
  e.group_size = group_size;
  e.shape = {k, n};
  e.codebook_share = std::move(share);
  e.packed_indices = std::move(packed);
  e.codebook = std::move(codebook);
  e.codebook_dims = std::move(dims);
  e.hadamard = json::Object{};
  return e;
}

TEST(Dequantize, GroupAndChannelLayouts) {
  // Each case expects either values or an exact error text. In "group, padded block cut", 3 rows
  // in groups of 2 need two blocks covering 4 rows, and the result is cut to 3×2 = 6 values. In
  // "packed too short", 2×2 indices of 4 bits need 2 bytes but get 1. The capitalized "Group" case
  // yields the channel case's first row, so that name is not read as group sharing.
  const struct {
    const char* name;
    TensorEntry::Codebook e;
    std::vector<float> out;
    const char* text;
  } cases[] = {
      {"group, padded block cut", entry(1, 2, 3, 2, "group", {0x39}, {-1, 1, 5, 6}, {2, 2}), {1, -1, -1, 1, 6, 6},
       nullptr},
      {"channel", entry(1, 2, 2, 2, "channel", {0x06}, {0, 1, 10, 11}, {1, 2, 2}), {0, 11, 1, 10}, nullptr},
      {"channel, padded rows cut", entry(1, 2, 1, 2, "Group", {0x06}, {0, 1, 10, 11}, {1, 2, 2}), {0, 11}, nullptr},
      {"blocks cover fewer rows", entry(2, 1, 4, 2, "group", {0x0E}, {1, 2, 3, 4}, {1, 4}), {3, 4}, nullptr},
      {"group size zero", entry(4, 0, 4, 2, "group", {}, std::vector<float>(16), {1, 16}), {}, nullptr},
      {"packed too short", entry(4, 2, 2, 2, "group", {0x00}, std::vector<float>(16), {1, 16}), {},
       "shape mismatch: packed data length 1 < required 2"},
      {"group dims", entry(1, 2, 2, 2, "group", {0x06}, {0, 1, 10, 11}, {1, 2, 2}), {},
       "shape mismatch: group codebook must be 2D"},
      {"channel dims", entry(1, 2, 2, 2, "channel", {0x06}, {0, 1, 10, 11}, {2, 2}), {},
       "shape mismatch: channel codebook must be 3D"},
      {"hand-made channel codebook too short", entry(1, 2, 2, 2, "channel", {0x06}, {0, 1, 10}, {1, 2, 2}), {},
       "quant: dequant codebook length mismatch"},
      {"unsupported width", entry(9, 1, 1, 1, "group", {0, 0}, {}, {0, 512}), {},
       "quant: bits must be 1-4 or 8, got 9"},
  };
  for (const auto& c : cases) {
    // Group size zero yields an empty result rather than an error, as the "group size zero" case
    // expects.
    const auto r = dequantize(c.e);
    if (c.text == nullptr) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().text();
      EXPECT_EQ(*r, c.out) << c.name;
    } else {
      // ASSERT stops the whole test at the first case that succeeds when it should fail, and the
      // name identifies the case.
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().text(), c.text) << c.name;
    }
  }
}

// The first field of the wanted HadamardSeed is the use_signs flag. A bundle seed, even zero and
// with a null record, always wins. Otherwise the record's integer "seed" is used: -1 becomes all
// ones as uint64, and unsigned values past INT64_MAX are refused. Floats, text, a missing seed and
// a non-object record give {false, 0}.
TEST(HadamardSeedFor, BundleSeedWinsThenTheTensorsSignedSeed) {
  const struct {
    std::optional<std::uint64_t> bundle;
    json::Value hadamard;
    HadamardSeed want;
  } cases[] = {
      {9, json::Object{{"seed", u(5)}}, {true, 9}},
      {std::nullopt, json::Object{{"seed", u(5)}}, {true, 5}},
      {std::nullopt, json::Object{{"seed", u(0)}}, {true, 0}},
      {std::nullopt, json::Object{{"seed", json::Value(std::int64_t{-1})}}, {true, ~0ULL}},
      {std::nullopt, json::Object{{"seed", u(9223372036854775807ULL)}}, {true, 9223372036854775807ULL}},
      {std::nullopt, json::Object{{"seed", u(9223372036854775808ULL)}}, {false, 0}},
      {std::nullopt, json::Object{{"seed", 1.5}}, {false, 0}},
      {std::nullopt, json::Object{{"seed", "5"}}, {false, 0}},
      {std::nullopt, json::Object{}, {false, 0}},
      {std::nullopt, json::Array{u(5)}, {false, 0}},
      {0, json::Value(nullptr), {true, 0}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(hadamard_seed_for(c.bundle, c.hadamard), c.want) << json::write(c.hadamard);
}

// Builds [{"start": s, "size": n}, …] from the pairs, keeping whatever JSON types the case passes.
json::Array block_list(std::initializer_list<std::pair<json::Value, json::Value>> list) {
  json::Array out;
  for (const auto& [start, size] : list) out.emplace_back(json::Object{{"start", start}, {"size", size}});
  return out;
}

// Wraps the list as a rotation record's "blocks" member.
json::Value blocks(std::initializer_list<std::pair<json::Value, json::Value>> list) {
  return json::Object{{"blocks", block_list(list)}};
}

// Listed blocks are kept only if they tile the rows contiguously from zero with positive integer
// sizes. Anything else falls back to the row count split into powers of two, largest first: 6
// gives {4, 2}, 7 gives {4, 2, 1} and 1536 gives {1024, 512}. In the huge-size case, 2^63 + 2^63
// wraps to zero in uint64, and the expected fallback shows that wrap does not let those blocks
// through.
TEST(ReadHadamardBlocks, ValidBlocksElsePowerOfTwoTiles) {
  using Tiles = std::vector<std::uint64_t>;
  const struct {
    json::Value hadamard;
    std::uint64_t rows;
    Tiles want;
  } cases[] = {
      {blocks({{u(0), u(4)}, {u(4), u(2)}}), 6, {4, 2}},
      {blocks({{u(0), u(2)}, {u(2), u(4)}}), 6, {2, 4}},
      {blocks({{u(0), u(3)}, {u(3), u(3)}}), 6, {3, 3}},  // kept: the rotation itself refuses them
      {blocks({{u(0), u(4)}, {u(5), u(2)}}), 6, {4, 2}},  // gap
      {blocks({{u(0), u(4)}, {u(3), u(2)}}), 6, {4, 2}},  // overlap
      {blocks({{u(0), u(4)}, {u(4), u(0)}, {u(4), u(2)}}), 6, {4, 2}},
      {blocks({{u(0), u(4)}}), 6, {4, 2}},  // short
      {blocks({{u(0), json::Value(4.0)}, {u(4), u(2)}}), 6, {4, 2}},
      {blocks({{json::Value(std::int64_t{-0}), u(6)}}), 6, {6}},
      {blocks({{u(0), u(1ULL << 63)}, {u(1ULL << 63), u(1ULL << 63)}, {u(0), u(6)}}), 6, {4, 2}},
      {json::Object{{"blocks", json::Array{}}}, 6, {4, 2}},
      {json::Object{{"blocks", json::Array{u(6)}}}, 6, {4, 2}},
      {json::Object{{"blocks", "all"}}, 6, {4, 2}},
      {json::Object{}, 1536, {1024, 512}},
      {json::Value(true), 7, {4, 2, 1}},
  };
  // Every case here succeeds; only the tiling differs, so .value() is taken directly.
  for (const auto& c : cases) EXPECT_EQ(read_hadamard_blocks(c.hadamard, c.rows).value(), c.want) << json::write(c.hadamard);
}

// Forward rotation of what the reader restored, to compare with what was stored.
std::vector<float> rotate_forward(std::vector<float> m, std::uint64_t rows, std::uint64_t cols, bool signs,
                                  std::uint64_t seed, std::vector<std::uint64_t> tiles) {
  EXPECT_TRUE(hadamard_blocked_rows(m, rows, cols, signs, seed, false, tiles));
  return m;
}

// The tensor seed is negative, so the run without a bundle seed also exercises the signed-seed
// reading.
TEST(TensorF32, RotatedChannelSharedFourBitMatrixComesBack) {
  const std::uint64_t rows = 96, cols = 40;
  const std::vector<float> original = tools::random_matrix(rows, cols, 11);
  for (std::optional<std::uint64_t> bundle_seed : {std::optional<std::uint64_t>{}, std::optional<std::uint64_t>{77}}) {
    SCOPED_TRACE(bundle_seed ? "bundle seed" : "tensor seed");
    BundleWriter w;
    w.hadamard_seed(bundle_seed)
        .codebook("w", rows, cols, original,
                  {.bits = 4, .group_size = 32, .share = Share::Channel, .rotation = Rotation{.seed = -5}});
    ScratchDir scratch;
    const Bundle b = open_written(scratch, w);
    const auto got = tensor_f32(b, "w");
    ASSERT_TRUE(got) << got.error().text();
    ASSERT_EQ(got->size(), rows * cols);

    // What was stored is the forward rotation's codebook values; rotating the result forward
    // again must give them back up to f32 rounding.
    const std::vector<float> chosen = w.chosen("w").value();
    // Without a bundle seed, the reader uses the tensor's seed -5 reinterpreted as uint64, as
    // hadamard_seed_for does.
    const std::uint64_t seed = bundle_seed.value_or(static_cast<std::uint64_t>(std::int64_t{-5}));
    // 96 rows split into the power-of-two tiles 64 and 32, matching read_hadamard_blocks' fallback
    // for a record without blocks.
    EXPECT_LT(max_diff(rotate_forward(*got, rows, cols, true, seed, {64, 32}), chosen), 1e-5);
    EXPECT_EQ(*got, w.expected("w").value());
    // And it is the original matrix within 4-bit quantization error.
    EXPECT_LT(rms_diff(*got, original), 0.1 * rms(original));
    EXPECT_GT(rms_diff(chosen, original), 0.5 * rms(original));  // the stored values really are rotated
  }
}

TEST(TensorF32, BundleSeedOverridesTheTensorSeed) {
  const std::uint64_t rows = 16, cols = 8;
  const std::vector<float> original = tools::random_matrix(rows, cols, 3);
  BundleWriter w;
  w.hadamard_seed(1234).codebook("w", rows, cols, original,
                                 {.bits = 8, .group_size = 16, .rotation = Rotation{.seed = 1}});
  ScratchDir scratch;
  // 8-bit values with the rotation undone under seed 1234 land within 0.05 of the original.
  const std::vector<float> reference = tensor_f32(open_written(scratch, w), "w").value();
  EXPECT_LT(max_diff(reference, original), 0.05);

  // Changing the tensor's own seed leaves the result bit-identical, because the bundle seed takes
  // precedence.
  auto set_tensor_seed = [](json::Value& c) { member(member(c, "tensors")["w"], "hadamard")["seed"] = u(999); };
  EXPECT_EQ(tensor_f32(open_edited(scratch, w, set_tensor_seed), "w").value(), reference);

  // A fresh scratch is needed because open_edited always writes the same "edited" subdirectory.
  ScratchDir other;
  auto drop_bundle_seed = [](json::Value& c) { c.as_object()->erase("hadamard_seed"); };
  // Without the bundle seed, the reader undoes the rotation with tensor seed 1, while the values
  // were rotated under 1234, so the result is far from the original.
  EXPECT_GT(max_diff(tensor_f32(open_edited(other, w, drop_bundle_seed), "w").value(), original), 0.5);
}

TEST(TensorF32, EveryWidthAndSharingReadsBackTheChosenValues) {
  // 10 rows in groups of 4 need 3 blocks covering 12 rows, hence the row_pad of 2 checked below.
  const std::uint64_t rows = 10, cols = 6;  // 10 rows in blocks of 4: a padded last block
  const std::vector<float> original = tools::random_matrix(rows, cols, 5);
  for (Share share : {Share::Group, Share::Channel}) {
    double previous_error = 1e9;
    for (std::uint8_t bits : {1, 2, 3, 4, 8}) {
      SCOPED_TRACE(testing::Message() << "bits " << int{bits} << (share == Share::Group ? " group" : " channel"));
      BundleWriter w;
      w.codebook("w", rows, cols, original, {.bits = bits, .group_size = 4, .share = share});
      ScratchDir scratch;
      const Bundle b = open_written(scratch, w);
      const auto got = tensor_f32(b, "w");
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(*got, w.chosen("w").value());
      const auto& e = std::get<TensorEntry::Codebook>(b.tensors.at("w").value);
      EXPECT_EQ(e.row_pad, 2u);
      const double error = rms_diff(*got, original);
      // More bits must never raise the reconstruction error, so the error is tracked across widths
      // 1, 2, 3, 4 and 8.
      EXPECT_LE(error, previous_error);
      previous_error = error;
    }
    // After the last width, 8 bits, the error is below 0.01.
    EXPECT_LT(previous_error, 0.01);
  }
}

TEST(TensorF32, RawTensorsAndGroupSizeFromTheBundleDefault) {
  const std::vector<float> values{0.1f, -2.5f, 3.0f, 1e-6f, 70000.0f, -0.0f};
  BundleWriter w;
  // "c" sets no group size, so it takes the bundle default of 2, which the last check reads back
  // from the entry.
  w.group_size_default(2)
      .raw_f32("f", {2, 3}, values)
      .raw_f16("h", {6}, values)
      .codebook("c", 3, 2, values, {.bits = 2});
  ScratchDir scratch;
  const Bundle b = open_written(scratch, w);
  EXPECT_EQ(tensor_f32(b, "f").value(), values);
  const std::vector<float> halves = tensor_f32(b, "h").value();
  EXPECT_EQ(halves, w.expected("h").value());
  // The f16 tensor reads back as each value rounded to half precision.
  EXPECT_EQ(halves[0], tools::round_to_f16(0.1f));
  // 70000 exceeds the largest finite f16 value, 65504, so it comes back infinite.
  EXPECT_TRUE(std::isinf(halves[4]));
  EXPECT_EQ(tensor_f32(b, "c").value(), w.chosen("c").value());
  EXPECT_EQ(std::get<TensorEntry::Codebook>(b.tensors.at("c").value).group_size, 2u);
}

// The rotation is undone only when the record's "applied" is the boolean true. False, text and a
// non-object record all leave the stored rotated values. A one-row tensor is never rotated back.
// For "values short of K x N", 6 rows in groups of 8 give 8×3 = 24 values, fewer than 9×3. With
// group size zero nothing is produced against 6×3.
TEST(TensorF32, RotationRecordCasesAndFailures) {
  const std::uint64_t rows = 6, cols = 3;
  const std::vector<float> original = tools::random_matrix(rows, cols, 8);
  BundleWriter w;
  w.codebook("r", rows, cols, original, {.bits = 8, .group_size = 8, .rotation = Rotation{.seed = 3}})
      .codebook("one", 1, cols, std::span(original).first(cols), {.bits = 8, .group_size = 1, .rotation = Rotation{.seed = 3}});
  const std::vector<float> stored = w.chosen("r").value();
  const std::vector<float> unrotated = w.expected("r").value();

  // Returns an edit that replaces the named tensor's whole hadamard record with `h`.
  auto hadamard_of = [](const char* name, json::Value h) {
    return [name, h](json::Value& c) { member(c, "tensors")[name].as_object()->insert_or_assign("hadamard", h); };
  };
  const struct {
    const char* name;
    std::function<void(json::Value&)> edit;
    const char* tensor;
    std::vector<float> want;
    const char* text;
  } cases[] = {
      {"as written", [](json::Value&) {}, "r", unrotated, nullptr},
      {"applied false", hadamard_of("r", json::Object{{"applied", false}, {"seed", u(3)}}), "r", stored, nullptr},
      {"applied as text", hadamard_of("r", json::Object{{"applied", "true"}}), "r", stored, nullptr},
      {"record not an object", hadamard_of("r", json::Array{json::Value(true)}), "r", stored, nullptr},
      {"one row stays", [](json::Value&) {}, "one", w.chosen("one").value(), nullptr},
      {"gap in blocks falls back",
       hadamard_of("r", json::Object{{"applied", true}, {"seed", u(3)}, {"blocks", block_list({{u(0), u(4)}, {u(5), u(2)}})}}),
       "r", unrotated, nullptr},
      {"blocks of three",
       hadamard_of("r", json::Object{{"applied", true}, {"blocks", block_list({{u(0), u(3)}, {u(3), u(3)}})}}),
       "r", {}, "shape mismatch: fwht length must be power of two"},
      {"values short of K x N",
       [](json::Value& c) { member(c, "tensors")["r"].as_object()->insert_or_assign("shape", json::Array{u(9), u(3)}); },
       "r", {}, "shape mismatch: dequant r len 24 != shape 9*3"},
      {"group size zero",
       [](json::Value& c) { member(c, "tensors")["r"].as_object()->insert_or_assign("group_size", u(0)); }, "r", {},
       "shape mismatch: dequant r len 0 != shape 6*3"},
      {"missing", [](json::Value&) {}, "absent", {}, "format: missing tensor absent"},
  };
  for (const auto& c : cases) {
    ScratchDir scratch;
    const auto got = tensor_f32(open_edited(scratch, w, c.edit), c.tensor);
    if (c.text == nullptr) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().text();
      EXPECT_EQ(*got, c.want) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().text(), c.text) << c.name;
    }
  }
}

TEST(TensorF32, ProfilingCountsDequantizationAndRotationTime) {
  const std::vector<float> original = tools::random_matrix(64, 64, 2);
  BundleWriter w;
  w.codebook("w", 64, 64, original, {.bits = 4, .group_size = 64, .rotation = Rotation{.seed = 1}});
  ScratchDir scratch;
  const Bundle b = open_written(scratch, w);

  // Profile state is global: it is cleared and profiling switched off, so this first call must
  // record no time at all.
  profile_state() = {};
  profile_enabled() = false;
  ASSERT_TRUE(tensor_f32(b, "w"));
  EXPECT_EQ(profile_snapshot().dequantize_ms, 0);
  EXPECT_EQ(profile_snapshot().hadamard_ms, 0);

  profile_enabled() = true;
  ASSERT_TRUE(tensor_f32(b, "w"));
  const LoadProfile once = profile_snapshot();
  // With profiling on, one rotated codebook tensor adds to both the lookup and the rotation
  // timers.
  EXPECT_GT(once.dequantize_ms, 0);
  EXPECT_GT(once.hadamard_ms, 0);
  ASSERT_TRUE(tensor_f32(b, "w"));
  // The timers accumulate across calls rather than being overwritten.
  EXPECT_GT(profile_snapshot().dequantize_ms, once.dequantize_ms);
  EXPECT_GT(profile_snapshot().hadamard_ms, once.hadamard_ms);
  // Restores the disabled, zeroed state so later tests start clean.
  profile_enabled() = false;
  profile_state() = {};
}

// Compares bit patterns, so -0 against 0 or differing NaNs count as different, unlike float
// equality.
std::vector<std::uint32_t> bits_of(std::span<const float> values) {
  std::vector<std::uint32_t> out;
  for (float v : values) out.push_back(std::bit_cast<std::uint32_t>(v));
  return out;
}

// The reconstruction one step after the other, as the rule reads: every index unpacked, each
// looked up in its codebook, the padded rows cut, then the rotation undone on the whole matrix.
std::vector<float> step_by_step(const Bundle& b, const TensorEntry::Codebook& e) {
  // A width of `bits` addresses 2^bits codebook entries per codebook.
  const std::uint64_t entries = std::uint64_t{1} << e.bits, cols = e.shape[1];
  // Counts every index including padded rows, e.g. 10×6 in groups of 4 gives 3×4×6 = 72, later cut
  // to 60.
  const std::uint64_t count = e.codebook_dims[0] * e.group_size * cols;
  const std::vector<std::uint8_t> codes = unpack_bits(e.packed_indices, count, e.bits).value();
  std::vector<float> out(count);
  for (std::uint64_t j = 0; j < count; ++j) {
    // Indices run row-major, so the row is j / cols and its block is row / group_size.
    const std::uint64_t block = j / cols / e.group_size, col = j % cols;
    // Group sharing has one codebook per block; any other share name means one per block and
    // column.
    out[j] = e.codebook_share == "group" ? e.codebook[block * entries + codes[j]]
                                         : e.codebook[(block * cols + col) * entries + codes[j]];
  }
  // Takes the minimum because blocks may cover fewer rows than the shape declares.
  out.resize(std::min(e.shape[0] * cols, count));
  // Here only the presence of "applied" is checked, and single-row matrices are skipped.
  if (e.hadamard.find("applied") != nullptr && e.shape[0] >= 2) {
    const HadamardSeed seed = hadamard_seed_for(b.hadamard_seed, e.hadamard);
    const std::vector<std::uint64_t> tiles = read_hadamard_blocks(e.hadamard, e.shape[0]).value();
    // true undoes the rotation over all rows with the same seed and tiling rules the reader uses.
    EXPECT_TRUE(hadamard_blocked_rows(out, e.shape[0], cols, seed.use_signs, seed.seed, true, tiles));
  }
  return out;
}

// Expansion runs in parallel pieces, straight into the rotation's strips; profiling takes the
// lookup and the rotation apart. Both give the bits of the plain sequence.
TEST(TensorF32, ExpansionGivesTheBitsOfTheStepByStepReconstruction) {
  const struct {
    std::uint64_t rows, cols, group_size;
  } shapes[] = {{10, 6, 4}, {300, 70, 32}, {4100, 7, 64}};  // the last one's 4096-row tile goes in two passes
  for (const auto& shape : shapes)
    for (Share share : {Share::Group, Share::Channel})
      for (std::uint8_t bits : {1, 2, 3, 4, 8})
        for (bool rotated : {false, true}) {
          SCOPED_TRACE(testing::Message() << shape.rows << "x" << shape.cols << " bits " << int{bits}
                                          << (share == Share::Group ? " group" : " channel")
                                          << (rotated ? " rotated" : ""));
          BundleWriter w;
          w.codebook("w", shape.rows, shape.cols, tools::random_matrix(shape.rows, shape.cols, bits),
                     {.bits = bits, .group_size = shape.group_size, .share = share,
                      .rotation = rotated ? std::optional<Rotation>(Rotation{.seed = 3}) : std::nullopt});
          ScratchDir scratch;
          const Bundle b = open_written(scratch, w);
          const auto& entry = std::get<TensorEntry::Codebook>(b.tensors.at("w").value);
          const std::vector<std::uint32_t> want = bits_of(step_by_step(b, entry));
          ASSERT_EQ(want.size(), shape.rows * shape.cols);

          // The owned, shared and profiled paths must all match the plain sequence bit for bit.
          EXPECT_EQ(bits_of(tensor_f32(b, "w").value()), want);
          EXPECT_EQ(bits_of(*tensor_shared(b, "w").value()), want);
          profile_enabled() = true;
          EXPECT_EQ(bits_of(tensor_f32(b, "w").value()), want);
          profile_enabled() = false;
          // Profiling is switched off and cleared after each combination so the next starts from
          // zero.
          profile_state() = {};
        }
}

// Raw tensors past a megabyte are mapped in or decoded in pieces on the pool; the bound weight
// is the table's own array, not a copy.
TEST(TensorF32, LargeRawTensorsDecodeInPiecesAndAreSharedWithTheTable) {
  // 700×1000 f32 values are 2.8 MB, and their f16 copy 1.4 MB, both past the megabyte threshold.
  const std::vector<float> values = tools::random_matrix(700, 1000, 9, 100.0f);
  BundleWriter w;
  w.raw_f32("f", {700, 1000}, values).raw_f16("h", {700, 1000}, values);
  ScratchDir scratch;
  const Bundle b = open_written(scratch, w);
  for (const char* name : {"f", "h"}) {
    SCOPED_TRACE(name);
    const auto& raw = std::get<TensorEntry::Raw>(b.tensors.at(name).value);
    ASSERT_TRUE(raw.data);
    EXPECT_EQ(bits_of(*raw.data), bits_of(w.expected(name).value()));
    EXPECT_EQ(bits_of(tensor_f32(b, name).value()), bits_of(*raw.data));
    const auto bound = fetch_linear(b, {name});
    ASSERT_TRUE(bound) << bound.error().text();
    // Compares the pointers, not the contents: binding hands out the table's own array.
    EXPECT_EQ(bound->data, raw.data);
  }
}

// Expanding ahead takes exactly the codebook matrices binding fetches, all at once, with the
// bits of one-at-a-time expansion, and binding takes them over: the last fetch of each leaves
// none behind. Names no fetch resolves to (a later candidate of a list whose first is present,
// a name under a layer that no list holds, a layer the model lacks, a tower), lists copied out
// by their fetch and a damaged tensor are not expanded ahead.
TEST(ExpandAhead, TakesExactlyTheBoundMatrices) {
  BundleWriter w = tiny::attention_model(2);
  const CodebookOptions rotated{.bits = 4, .group_size = 8, .share = Share::Group, .rotation = Rotation{.seed = 5}};
  const CodebookOptions plain{.bits = 3, .group_size = 4, .share = Share::Channel};
  w.codebook("model.embed_tokens.weight", 32, 8, tools::random_matrix(32, 8, 1), rotated)
      .codebook("model.layers.0.mlp.up_proj.weight", 16, 8, tools::random_matrix(16, 8, 2), plain)
      .codebook("blk.1.attn_q.weight", 8, 8, tools::random_matrix(8, 8, 3), rotated)
      .codebook("model.layers.1.self_attn.q_proj.weight", 8, 8, tools::random_matrix(8, 8, 4), plain)
      .codebook("mm_projector.weight", 8, 8, tools::random_matrix(8, 8, 5), plain)
      .codebook("action_head.weight", 8, 8, tools::random_matrix(8, 8, 6), plain)
      .codebook("model.layers.0.input_layernorm.weight", 1, 8, tools::random_matrix(1, 8, 7), plain)
      .codebook("model.layers.0.junk000001", 64, 8, tools::random_matrix(64, 8, 8), plain)
      .codebook("model.layers.2.mlp.up_proj.weight", 16, 8, tools::random_matrix(16, 8, 9), plain)
      .codebook("vision_tower.encoder.layers.0.fc1.weight", 64, 8, tools::random_matrix(64, 8, 10), plain);
  ScratchDir scratch;
  // Shrinks the action head's packed range to one byte. 8×8 indices of 3 bits in groups of 4 need
  // 64 × 3 / 8 = 24 bytes, so it fails as the damaged case.
  Bundle b = open_edited(scratch, w, [](json::Value& c) {
    member(member(c, "tensors")["action_head.weight"], "offsets")["packed_indices"] = json::Array{u(0), u(1)};
  });
  // Not tied: the head falls back to the embedding's name, which is fetched twice.
  constexpr std::string_view family = "lfm/lfm2-350m";
  const std::vector<PlannedExpansion> plan = plan_expansions(b, family, b.config);
  expand_ahead(b, plan);

  std::map<std::string, std::uint64_t> held;
  for (const auto& [name, ahead] : b.expanded) held[name] = ahead.fetches;
  // The embedding is counted twice because the untied head falls back to its name. The later
  // q_proj candidate, layer norm, junk, layer 2, tower and damaged head are all absent.
  EXPECT_EQ(held, (std::map<std::string, std::uint64_t>{{"blk.1.attn_q.weight", 1},
                                                        {"mm_projector.weight", 1},
                                                        {"model.embed_tokens.weight", 2},
                                                        {"model.layers.0.mlp.up_proj.weight", 1}}));
  std::map<std::string, WeightArray, std::less<>> arrays;
  for (const auto& [name, ahead] : b.expanded) {
    SCOPED_TRACE(name);
    // Each matrix held ahead must equal a fresh one-at-a-time expansion bit for bit.
    EXPECT_EQ(bits_of(*ahead.values), bits_of(tensor_f32(b, name).value()));
    arrays[name] = ahead.values;
  }
  // The layer norm is planned as a list copied out by its fetch, not held ahead.
  EXPECT_NE(std::ranges::find(plan, PlannedExpansion{"model.layers.0.input_layernorm.weight", false}), plan.end());

  const auto weights = bind_weights(b, family, b.config);
  ASSERT_TRUE(weights) << weights.error().text();
  // Binding has taken over every held matrix, so none remain.
  EXPECT_TRUE(b.expanded.empty());
  EXPECT_EQ(weights->embed_tokens.data, arrays["model.embed_tokens.weight"]);
  // The head is compared by contents, while the embedding is compared by pointer.
  EXPECT_EQ(*weights->lm_head.data, *arrays["model.embed_tokens.weight"]);
  EXPECT_EQ(std::get<Dense>(weights->layers[0].ffn).up.data, arrays["model.layers.0.mlp.up_proj.weight"]);
  EXPECT_EQ(std::get<Attention>(weights->layers[1].mixer).q_proj.data, arrays["blk.1.attn_q.weight"]);
  ASSERT_TRUE(weights->mm_projector);
  EXPECT_EQ(weights->mm_projector->data, arrays["mm_projector.weight"]);
  EXPECT_FALSE(weights->action_head);
  // The damaged head is left out of the weights, and fetching it reports the packed length error.
  EXPECT_EQ(tensor_shared(b, "action_head.weight").error().text(),
            "shape mismatch: packed data length 1 < required 24");
}

// The first present candidate wins and missing names are skipped. When none is found, the error
// lists every name tried. A present but broken candidate stops the search with its own error
// instead of falling through to "a"; 2×2 indices of 4 bits need 2 bytes.
TEST(FirstTensorF32, TriesCandidatesInOrder) {
  BundleWriter w;
  const std::vector<float> a{1, 2}, b{3, 4};
  w.raw_f32("a", {2}, a).raw_f32("b", {2}, b).codebook("broken", 2, 2, std::vector<float>{1, 2, 3, 4}, {.bits = 4, .group_size = 2});
  ScratchDir scratch;
  const Bundle bundle = open_edited(scratch, w, [](json::Value& c) {
    member(member(c, "tensors")["broken"], "offsets")["packed_indices"] = json::Array{u(0), u(1)};
  });
  using Names = std::vector<std::string>;
  EXPECT_EQ(first_tensor_f32(bundle, Names{"x", "b", "a"}).value(), b);
  EXPECT_EQ(first_tensor_f32(bundle, Names{"a", "b"}).value(), a);
  EXPECT_EQ(first_tensor_f32(bundle, Names{"x", "y"}).error().text(), "format: missing tensor (tried x, y)");
  EXPECT_EQ(first_tensor_f32(bundle, Names{}).error().text(), "format: missing tensor (tried )");
  EXPECT_EQ(first_tensor_f32(bundle, Names{"x", "broken", "a"}).error().text(),
            "shape mismatch: packed data length 1 < required 2");
}

}  // namespace
}  // namespace vemo
