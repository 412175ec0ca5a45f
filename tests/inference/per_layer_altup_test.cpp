#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime_fixture.hpp"
#include "vemo/inference/altup.hpp"
#include "vemo/inference/forward.hpp"
#include "vemo/inference/layer_primitives.hpp"
#include "vemo/inference/per_layer_inputs.hpp"
#include "vemo/kernel/ops/norm.hpp"

namespace vemo {
namespace {

using runtime_test::build_model;
using runtime_test::ModelSpec;
using runtime_test::plain;

// Gemma 3n style: four streams, Laurel and per-layer inputs of 4 values, hidden 16.
ModelSpec altup_spec() {
  ModelSpec s;
  s.family = "gemma/gemma-3n-e2b-it";
  s.is_gemma3n = true;
  s.gelu_ffn = true;
  s.layers = {{.kind = AttentionKind::Sliding, .four_norms = true}, {.kind = AttentionKind::Full, .four_norms = true}};
  s.ple_dim = 4;
  s.altup = true;
  return s;
}

Result<std::vector<float>> first_logits(const Model& model, std::uint32_t id = 3) {
  DecodeState state = new_decode_state(model.config, model.weights.layers);
  return forward_token(model, state, id);
}

// ---- Per-layer inputs ----

TEST(PerLayerInputs, NoneWithoutTheModelBlockAndNoInjectionThen) {
  ModelSpec spec = altup_spec();
  spec.altup = false;
  Model model = build_model(spec);
  const std::vector<float> x(16, 0.5f);
  auto inputs = ple_inputs(model, std::vector<std::uint32_t>{3}, x);
  ASSERT_TRUE(inputs.has_value());
  ASSERT_TRUE(inputs->has_value());
  EXPECT_EQ((*inputs)->size(), 2u * 4);

  model.weights.ple.reset();  // the layers keep their sub-records
  inputs = ple_inputs(model, std::vector<std::uint32_t>{3}, x);
  ASSERT_TRUE(inputs.has_value());
  EXPECT_FALSE(inputs->has_value());
  auto injected = ple_inject(model, x, model.weights.layers[0], 0, *inputs);
  ASSERT_TRUE(injected.has_value());
  EXPECT_FALSE(injected->has_value());
  EXPECT_TRUE(first_logits(model).has_value());
}

TEST(PerLayerInputs, FaultsAreReported) {
  Model model = build_model(altup_spec());
  const std::vector<std::uint32_t> ids = {3, 5};
  EXPECT_EQ(ple_inputs(model, ids, std::vector<float>(16)).error(),
            (EngineError{ErrorKind::ShapeMismatch, "PLE embed sequence length mismatch"}));

  Model short_table = build_model(altup_spec());
  short_table.weights.ple->table = std::make_shared<const SharedArray<float>>(7, 1.0f);  // under one row of 8
  EXPECT_EQ(ple_inputs(short_table, ids, std::vector<float>(32)).error(),
            (EngineError{ErrorKind::ShapeMismatch, "PLE embed vocab is 0"}));

  Model no_block = build_model(altup_spec());
  no_block.weights.ple.reset();
  const PerLayerInputs inputs = std::vector<float>(8, 1.0f);
  EXPECT_EQ(ple_inject(no_block, std::vector<float>(16), no_block.weights.layers[1], 1, inputs).error(),
            (EngineError{ErrorKind::Format, "layer PLE without model PLE"}));

  // Inputs built for fewer positions than the rows being injected into.
  EXPECT_EQ(ple_inject(model, std::vector<float>(32), model.weights.layers[1], 1, inputs).error(),
            (EngineError{ErrorKind::ShapeMismatch, "per-layer inputs of 8 values hold no layer 1 for 2 rows"}));
}

TEST(PerLayerInputs, EachPositionReadsItsOwnRowAndSlice) {
  ModelSpec spec = altup_spec();
  spec.altup = false;
  Model model = build_model(spec);
  // Ids 5 and 18 share a row of the 13-row table; with equal hidden rows they give equal inputs.
  std::vector<float> x(3 * 16);
  for (std::size_t k = 0; k < x.size(); ++k) x[k] = 0.1f * float(k % 16) - 0.7f;
  auto inputs = ple_inputs(model, std::vector<std::uint32_t>{5, 18, 6}, x);
  ASSERT_TRUE(inputs.has_value() && inputs->has_value());
  const std::vector<float>& v = **inputs;
  ASSERT_EQ(v.size(), 3u * 8);
  EXPECT_EQ(std::vector<float>(v.begin(), v.begin() + 8), std::vector<float>(v.begin() + 8, v.begin() + 16));
  EXPECT_NE(std::vector<float>(v.begin(), v.begin() + 8), std::vector<float>(v.begin() + 16, v.end()));

  // Layer 1 of position 2 reads values 20 to 23: injecting into that row alone with inputs
  // holding only that slice in place gives the same result.
  std::vector<float> row(x.begin() + 32, x.end());
  auto all = ple_inject(model, x, model.weights.layers[1], 1, *inputs);
  std::vector<float> alone_inputs(8, 0.0f);
  std::copy(v.begin() + 20, v.begin() + 24, alone_inputs.begin() + 4);
  auto alone = ple_inject(model, row, model.weights.layers[1], 1, alone_inputs);
  ASSERT_TRUE(all.has_value() && alone.has_value());
  EXPECT_EQ(std::vector<float>((*all)->begin() + 32, (*all)->end()), **alone);
}

// ---- AltUp and Laurel ----

TEST(AltUp, FaultsInTheForwardPassAreReported) {
  const struct {
    std::string what;
    std::function<void(Model&)> damage;
    EngineError error;
  } cases[] = {
      {"no AltUp weights", [](Model& m) { m.weights.layers[1].altup.reset(); },
       {ErrorKind::Format, "Gemma-3n layer missing AltUp"}},
      {"no Laurel weights", [](Model& m) { m.weights.layers[0].laurel_weights.reset(); },
       {ErrorKind::Format, "Gemma-3n layer missing Laurel"}},
      {"router norm", [](Model& m) { m.weights.layers[0].altup->router_norm.pop_back(); },
       {ErrorKind::ShapeMismatch, "Gemma-3n altup.router_norm dim mismatch"}},
      {"output scale", [](Model& m) { m.weights.layers[1].altup->correct_output_scale.assign(3, 1.0f); },
       {ErrorKind::ShapeMismatch, "altup.correct_output_scale len 3 != hidden 16"}},
  };
  for (const auto& c : cases) {
    Model model = build_model(altup_spec());
    c.damage(model);
    auto logits = first_logits(model);
    ASSERT_FALSE(logits.has_value()) << c.what;
    EXPECT_EQ(logits.error(), c.error) << c.what;
  }
}

TEST(AltUp, OperationsRefuseWrongStreamsAndLengths) {
  Model model = build_model(altup_spec());
  const AltUpStreams three(3, std::vector<float>(16, 1.0f));
  EXPECT_EQ(altup_predict(model, model.weights.layers[0], three, 16).error(),
            (EngineError{ErrorKind::Format, "Gemma-3n predict expects 4 streams"}));
  EXPECT_EQ(altup_unembed(model, three, 16).error(),
            (EngineError{ErrorKind::Format, "Gemma-3n unembed expects 4 AltUp streams"}));
  LayerWeights bare = model.weights.layers[0];
  bare.altup.reset();
  const AltUpStreams four(4, std::vector<float>(16, 1.0f));
  EXPECT_EQ(altup_correct(model, bare, four, four[0], 16).error(),
            (EngineError{ErrorKind::Format, "Gemma-3n layer missing AltUp"}));

  const EngineError mismatch{ErrorKind::ShapeMismatch, "Gemma-3n magnitude match length mismatch"};
  const std::vector<float> six(6, 1.0f);
  EXPECT_EQ(altup_magnitude_match(six, std::vector<float>(4, 1.0f), 2).error(), mismatch);
  EXPECT_EQ(altup_magnitude_match(six, six, 0).error(), mismatch);
  EXPECT_EQ(altup_magnitude_match(six, six, 4).error(), mismatch);
}

TEST(AltUp, InactiveWithoutThreeProjectionsOfEachKind) {
  Model full = build_model(altup_spec());
  Model single = build_model(altup_spec());
  single.weights.altup_projections.clear();
  single.weights.altup_unembed_projections.clear();
  Model two = build_model(altup_spec());
  two.weights.altup_projections.pop_back();
  Model two_unembed = build_model(altup_spec());
  two_unembed.weights.altup_unembed_projections.pop_back();
  EXPECT_TRUE(altup_active(full));
  EXPECT_FALSE(altup_active(two));
  EXPECT_FALSE(altup_active(two_unembed));

  auto want = first_logits(single);
  ASSERT_TRUE(want.has_value()) << want.error().text();
  EXPECT_EQ(*first_logits(two), *want);
  EXPECT_EQ(*first_logits(two_unembed), *want);
  EXPECT_NE(*first_logits(full), *want);
}

TEST(AltUp, ZeroCoefficientsKeepTheStreamsAndAddTheInnovation) {
  Model model = build_model(altup_spec());
  LayerWeights& layer = model.weights.layers[0];
  layer.altup->prediction_coefs = plain(std::vector<float>(64, 0.0f));
  layer.altup->correction_coefs = plain(std::vector<float>(16, 0.0f));
  AltUpStreams streams;
  for (std::uint64_t j = 0; j < 4; ++j) streams.push_back(tools::random_matrix(2, 16, 40 + j));
  auto predicted = altup_predict(model, layer, streams, 16);
  ASSERT_TRUE(predicted.has_value()) << predicted.error().text();
  EXPECT_EQ(*predicted, streams);

  const std::vector<float> activated = tools::random_matrix(2, 16, 50);
  auto corrected = altup_correct(model, layer, streams, activated, 16);
  ASSERT_TRUE(corrected.has_value()) << corrected.error().text();
  for (std::size_t j = 0; j < 4; ++j) {
    for (std::size_t e = 0; e < activated.size(); ++e) {
      ASSERT_EQ((*corrected)[j][e], (activated[e] - streams[0][e]) + streams[j][e]) << j << " " << e;
    }
  }
}

TEST(AltUp, MagnitudeMatchScalesEveryPositionOnItsOwn) {
  auto matched = altup_magnitude_match(std::vector<float>{1, 1, 2, 2, 0, 0}, std::vector<float>{3, 3, 1, 1, 5, 5}, 2);
  ASSERT_TRUE(matched.has_value());
  EXPECT_EQ(*matched, (std::vector<float>{3, 3, 1, 1, 0, 0}));  // a zero row stays zero under the floor
  // A mean square below the floor is divided by sqrt(1e-5) instead.
  matched = altup_magnitude_match(std::vector<float>{1e-3f, 0}, std::vector<float>{1, 1}, 2);
  ASSERT_TRUE(matched.has_value());
  EXPECT_FLOAT_EQ((*matched)[0], 1e-3f / std::sqrt(1e-5f));
  // So is a mean square that is not a number: the other values of the position stay finite.
  matched = altup_magnitude_match(std::vector<float>{std::nanf(""), 1e-3f}, std::vector<float>{1, 1}, 2);
  ASSERT_TRUE(matched.has_value());
  EXPECT_TRUE(std::isnan((*matched)[0]));
  EXPECT_FLOAT_EQ((*matched)[1], 1e-3f / std::sqrt(1e-5f));
}

TEST(AltUp, MergingEqualStreamsThroughIdentityProjectionsGivesTheStream) {
  Model model = build_model(altup_spec());
  std::vector<float> identity(16 * 16, 0.0f);
  for (std::size_t k = 0; k < 16; ++k) identity[k * 16 + k] = 1.0f;
  for (LinearWeight& w : model.weights.altup_unembed_projections) w = plain(identity);
  std::vector<float> stream(32);
  for (std::size_t k = 0; k < stream.size(); ++k) stream[k] = (k % 3 == 0) ? 1.0f : (k % 3 == 1 ? 0.5f : -2.0f);
  auto merged = altup_unembed(model, AltUpStreams(4, stream), 16);
  ASSERT_TRUE(merged.has_value()) << merged.error().text();
  EXPECT_EQ(*merged, stream);
}

TEST(AltUp, OutputScaleOfOneValueOrOnePerFeature) {
  LayerWeights layer;
  std::vector<float> values = {1, 2, 3, 4, 5};
  ASSERT_TRUE(altup_scale_output(layer, values, 2).has_value());  // no AltUp: untouched
  EXPECT_EQ(values, (std::vector<float>{1, 2, 3, 4, 5}));

  layer.altup = AltUpWeights{};
  layer.altup->correct_output_scale = {2.0f};
  ASSERT_TRUE(altup_scale_output(layer, values, 2).has_value());
  EXPECT_EQ(values, (std::vector<float>{2, 4, 6, 8, 10}));

  layer.altup->correct_output_scale = {0.5f, 10.0f};
  ASSERT_TRUE(altup_scale_output(layer, values, 2).has_value());
  EXPECT_EQ(values, (std::vector<float>{1, 40, 3, 80, 10}));  // the incomplete last position is left

  layer.altup->correct_output_scale = {1, 2, 3};
  EXPECT_EQ(altup_scale_output(layer, values, 2).error(),
            (EngineError{ErrorKind::ShapeMismatch, "altup.correct_output_scale len 3 != hidden 2"}));
}

// ---- Arithmetic order ----
// The forward-pass reference compares at a tolerance, so the orders of addition that the
// operations fix are checked here exactly, on data where another order rounds differently.

constexpr float TWO_24 = 16777216.0f;  // from here on a float no longer holds every integer

TEST(PerLayerInputs, ScalesAreRoundedWhereTheyAreDefined) {
  // Hidden and ple_dim 3, so that neither square root is exact: the projection is scaled by
  // the rounded reciprocal of sqrt(hidden), the two parts are added before the 1/sqrt(2) scale.
  const std::uint64_t hidden = 3, d = 3, layers = 2, packed = d * layers;
  Model model;
  model.config.hidden_size = hidden;
  model.weights.layers.resize(layers);
  model.weights.ple = PleWeights{std::make_shared<const SharedArray<float>>(tools::random_matrix(2, packed, 61)),
                                 plain(tools::random_matrix(packed, hidden, 62)), tools::random_matrix(1, d, 63), d};
  const std::vector<std::uint32_t> ids = {1, 4};  // 4 wraps to row 0
  const std::vector<float> x = tools::random_matrix(2, hidden, 64);
  auto inputs = ple_inputs(model, ids, x);
  ASSERT_TRUE(inputs.has_value() && inputs->has_value()) << inputs.error().text();

  const SharedArray<float>& table = *model.weights.ple->table;
  auto projected = dispatch_linear(model, model.weights.ple->projection, x, packed, hidden, LinearSlot::Untimed);
  ASSERT_TRUE(projected.has_value());
  auto build = [&](bool reciprocal, bool add_first) {
    const float c = 1.0f / std::sqrt(float(hidden));
    std::vector<float> q = *projected;
    for (float& v : q) v = reciprocal ? v * c : v / std::sqrt(float(hidden));
    q = *rms_norm(q, model.weights.ple->projection_norm, 1e-6f);
    for (std::size_t t = 0; t < ids.size(); ++t) {
      for (std::size_t k = 0; k < packed; ++k) {
        const float e = table[(ids[t] % 2) * packed + k] * std::sqrt(float(d));
        float& v = q[t * packed + k];
        v = add_first ? (v + e) * 0.70710677f : v * 0.70710677f + e * 0.70710677f;
      }
    }
    return q;
  };
  const std::vector<float> want = build(true, true);
  ASSERT_NE(build(false, true), want) << "the data must be able to show the rounding of 1/sqrt(hidden)";
  ASSERT_NE(build(true, false), want) << "the data must be able to show the sum before the scale";
  EXPECT_EQ(**inputs, want);
}

TEST(AltUp, PredictionAddsTheWeightedStreamsToItsOwnInStreamOrder) {
  // One position of hidden 1. A router of 100 on a unit input saturates the first modality to
  // exactly 1 and leaves the others at 0, so the coefficients are the first column of
  // prediction_coefs as they stand.
  const float coefs[4][4] = {{0.5f, 0.5f, 2.0f, 0.5f}, {2.0f, 1.0f, 0.5f, 0.5f}, {1.0f, 0.5f, 0.5f, 0.5f},
                             {1.0f, 1.0f, 1.0f, 1.0f}};
  std::vector<float> weight(16 * 4, 0.0f);
  for (std::size_t j = 0; j < 4; ++j) {
    for (std::size_t k = 0; k < 4; ++k) weight[(j * 4 + k) * 4] = coefs[j][k];
  }
  Model model;
  LayerWeights layer;
  layer.altup = AltUpWeights{plain({100.0f, 0.0f, 0.0f, 0.0f}), {1.0f}, plain(weight),
                             plain(std::vector<float>(16, 0.0f)), {1.0f}};
  const float s[4] = {1.0f, TWO_24, 1.0f, -TWO_24};
  const AltUpStreams streams = {{s[0]}, {s[1]}, {s[2]}, {s[3]}};
  auto m = altup_router(model, *layer.altup, streams[0], 1);
  ASSERT_TRUE(m.has_value()) << m.error().text();
  ASSERT_EQ(*m, (std::vector<float>{1.0f, 0.0f, 0.0f, 0.0f}));

  auto predicted = altup_predict(model, layer, streams, 1);
  ASSERT_TRUE(predicted.has_value()) << predicted.error().text();
  for (std::size_t j = 0; j < 4; ++j) {
    const float* q = coefs[j];
    const float in_order = (((s[j] + q[0] * s[0]) + q[1] * s[1]) + q[2] * s[2]) + q[3] * s[3];
    const float from_last = (((s[j] + q[3] * s[3]) + q[2] * s[2]) + q[1] * s[1]) + q[0] * s[0];
    const float own_last = s[j] + (((q[0] * s[0] + q[1] * s[1]) + q[2] * s[2]) + q[3] * s[3]);
    const float transposed =
        (((s[j] + coefs[0][j] * s[0]) + coefs[1][j] * s[1]) + coefs[2][j] * s[2]) + coefs[3][j] * s[3];
    ASSERT_NE(in_order, from_last) << "prediction " << j << " must be able to show the order";
    ASSERT_NE(in_order, own_last) << j;
    ASSERT_NE(in_order, transposed) << j;
    EXPECT_EQ((*predicted)[j][0], in_order) << j;
  }
}

TEST(AltUp, LayerTailAddsTheAttentionOutputThenTheLaurelOutputBeforeTheScale) {
  // Hidden 1, a feed-forward block of zeros and correction coefficients of zero (K = 1), so
  // every new stream is (u - p0) + pj with u = ((p0 + a) + lo) x 0.70710677. With p0 = 2^24
  // the two ones are lost when added one at a time, kept when added to each other first.
  Model model;
  model.config.hidden_size = 1;
  LayerWeights& layer = model.weights.layers.emplace_back();
  layer.pre_ffn_norm = {1.0f};
  layer.ffn = Dense{plain({0.0f}), plain({0.0f}), plain({0.0f})};
  layer.altup = AltUpWeights{plain(std::vector<float>(4, 0.0f)), {1.0f}, plain(std::vector<float>(64, 0.0f)),
                             plain(std::vector<float>(16, 0.0f)), {1.0f}};
  const AltUpStreams predictions = {{TWO_24}, {3.0f}, {-5.0f}, {0.5f}};
  const float attention = 1.0f, laurel_out = 1.0f;
  AltUpStreams streams(4, std::vector<float>{0.0f});
  Status tail = altup_layer_tail(model, streams, predictions, std::vector<float>{laurel_out},
                                 std::vector<float>{attention}, 0, PerLayerInputs{});
  ASSERT_TRUE(tail.has_value()) << tail.error().text();

  const float p0 = predictions[0][0];
  const float in_order = ((p0 + attention) + laurel_out) * 0.70710677f;
  const float paired = (p0 + (attention + laurel_out)) * 0.70710677f;
  const float scaled_apart = (p0 + attention) * 0.70710677f + laurel_out * 0.70710677f;
  for (std::size_t j = 0; j < 4; ++j) {
    const float pj = predictions[j][0];
    ASSERT_NE((in_order - p0) + pj, (paired - p0) + pj) << "stream " << j << " must be able to show the order";
    ASSERT_NE((in_order - p0) + pj, (scaled_apart - p0) + pj) << j;
    EXPECT_EQ(streams[j][0], (in_order - p0) + pj) << j;
  }
}

TEST(AltUp, MergeAddsTheMatchedStreamsToTheActiveOneInStreamOrder) {
  // Every stream holds the values of s0 permuted or negated, so each has the mean square of
  // s0, every magnitude match scales by exactly 1, and through identity projections the
  // merge adds the streams themselves: 1, then 2^24, -2^24 and 1 in the first feature.
  Model model;
  for (LinearWeight& w : model.weights.altup_unembed_projections = std::vector<LinearWeight>(3)) {
    w = plain({1.0f, 0.0f, 0.0f, 1.0f});
  }
  const AltUpStreams streams = {{1.0f, TWO_24}, {TWO_24, 1.0f}, {-TWO_24, 1.0f}, {1.0f, TWO_24}};
  for (std::size_t i = 1; i < 4; ++i) {
    auto matched = altup_magnitude_match(streams[i], streams[0], 2);
    ASSERT_TRUE(matched.has_value());
    ASSERT_EQ(*matched, streams[i]) << "stream " << i << " must be matched by exactly 1";
  }
  auto merged = altup_unembed(model, streams, 2);
  ASSERT_TRUE(merged.has_value()) << merged.error().text();
  for (std::size_t e = 0; e < 2; ++e) {
    const float in_order = (((streams[0][e] + streams[1][e]) + streams[2][e]) + streams[3][e]) * 0.25f;
    const float from_last = (((streams[0][e] + streams[3][e]) + streams[2][e]) + streams[1][e]) * 0.25f;
    if (e == 0) {
      ASSERT_NE(in_order, from_last) << "the first feature must be able to show the order";
    }
    EXPECT_EQ((*merged)[e], in_order) << e;
  }
}

TEST(AltUp, MagnitudeMatchSumsTheSquaresInFeatureOrder) {
  // 4096 squared is 2^24: ones added after it are lost, ones added before it are kept. The
  // matched row has the big value first, the reference last, so neither sum may run backwards.
  std::vector<float> p(9, 1.0f), reference(9, 1.0f);
  p[0] = 4096.0f;
  reference[8] = 4096.0f;
  auto mean_square = [](const std::vector<float>& row, bool forwards) {
    float sum = 0.0f;
    for (std::size_t i = 0; i < row.size(); ++i) {
      const float v = row[forwards ? i : row.size() - 1 - i];
      sum += v * v;
    }
    return sum / 9.0f;
  };
  const float in_order = std::sqrt(mean_square(reference, true)) / std::sqrt(mean_square(p, true));
  const float backwards = std::sqrt(mean_square(reference, false)) / std::sqrt(mean_square(p, false));
  ASSERT_NE(in_order, backwards) << "the rows must be able to show the order";
  ASSERT_NE(mean_square(p, true), mean_square(p, false));
  ASSERT_NE(mean_square(reference, true), mean_square(reference, false));

  auto matched = altup_magnitude_match(p, reference, 9);
  ASSERT_TRUE(matched.has_value());
  for (std::size_t e = 0; e < p.size(); ++e) EXPECT_EQ((*matched)[e], p[e] * in_order) << e;
}

}  // namespace
}  // namespace vemo
