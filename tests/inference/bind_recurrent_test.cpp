/*
 * Tests that a one-layer bundle binds a ShortConv or GatedDeltaNet mixer and works out its
 * dimensions from tensor lengths alone. Each case builds a BundleWriter with one_layer plus its
 * own mixer tensors, binds it with tiny::bind_written (or tiny::bind_damaged), and compares the
 * bound arrays with the values the writer stored, read back through expected. The binder also has
 * to accept alternative names: GGUF, the self_attn prefix, fp32 parameter copies and split
 * projections. On bad input it must report the exact ShapeMismatch or Format message the tables
 * list.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tiny_model.hpp"
#include "vemo/inference/bind.hpp"
#include "vemo/inference/tensor_names.hpp"

namespace vemo {
namespace {

using tiny::BundleWriter;
using tiny::data;
using tiny::expected;
using tiny::layer_name;
using tiny::matrix;

// One layer of the given type with norms and a dense block; the mixer tensors are the test's.
BundleWriter one_layer(const std::string& type) {
  BundleWriter w;
  // One layer at hidden size 8; the shape messages below read "hidden 8" for an unchanged config.
  tiny::set_dims(w, 1);
  // The binder chooses the mixer from this type string: "ShortConv" and "Gated_Delta" bind as well
  // as "conv" and "linear_attention".
  w.model_config().layer_types = std::vector<std::string>{type};
  tiny::layer_norms(w, 0);
  tiny::dense_ffn(w, 0);
  // The model-level tensors (embedding, final norm) are also required, so every bundle here needs
  // them to bind.
  tiny::model_tensors(w);
  return w;
}

// The default 24 is hidden 8 times kernel 3. in_proj is 24 x 8, which is 3*hidden*hidden, and
// out_proj is 8 x 8, which is hidden*hidden.
BundleWriter short_conv_layer(std::uint64_t conv_len = 24) {
  BundleWriter w = one_layer("conv");
  matrix(w, layer_name(0, "conv.in_proj.weight"), 24, 8);
  matrix(w, layer_name(0, "conv.out_proj.weight"), 8, 8);
  // Stored as a single row, so only the total length matters: the binder divides it by hidden to
  // get the kernel.
  matrix(w, layer_name(0, "conv.conv.weight"), 1, conv_len);
  return w;
}

TEST(BindShortConv, KernelFromTheConvolutionLength) {
  for (std::uint64_t kernel : {1, 3, 4}) {
    // Kernels 1, 3 and 4 give lengths 8, 24 and 32, and each must come back as conv_length / 8.
    BundleWriter w = short_conv_layer(8 * kernel);
    auto bound = tiny::bind_written(w);
    ASSERT_TRUE(bound.has_value()) << bound.error().text();
    // std::get throws if the layer bound to any other mixer, so this line also checks the mixer
    // kind.
    const ShortConv& conv = std::get<ShortConv>(bound->layers[0].mixer);
    EXPECT_EQ(conv.conv_kernel, kernel);
    EXPECT_EQ(conv.conv_weight, expected(w, layer_name(0, "conv.conv.weight")));
    EXPECT_EQ(data(conv.in_proj), expected(w, layer_name(0, "conv.in_proj.weight")));
    EXPECT_EQ(data(conv.out_proj), expected(w, layer_name(0, "conv.out_proj.weight")));
  }

  // GGUF names, and a layer type that only contains "conv".
  BundleWriter gguf = one_layer("ShortConv");
  matrix(gguf, "blk.0.conv_in.weight", 24, 8);
  matrix(gguf, "blk.0.conv_out.weight", 8, 8);
  // Sixteen values over hidden 8 give kernel 2, which the check below expects.
  matrix(gguf, "blk.0.conv_kernel.weight", 8, 2);
  auto bound = tiny::bind_written(gguf);
  ASSERT_TRUE(bound.has_value()) << bound.error().text();
  EXPECT_EQ(std::get<ShortConv>(bound->layers[0].mixer).conv_kernel, 2u);
}

TEST(BindShortConv, ShapeErrors) {
  // Worked cases: 20 % 8 != 0 fails the divisibility check. An empty kernel is compared against
  // hidden * conv_l_cache, with kernel 3 when the cache is unset and 1 when it is 0. Hidden 0 is
  // reported as indivisible rather than divided by.
  const struct {
    std::uint64_t hidden;
    std::uint64_t conv_len, in_len, out_len;
    std::optional<std::uint64_t> conv_l_cache;
    const char* message;
  } cases[] = {
      {8, 20, 192, 64, std::nullopt, "layer 0 conv kernel len 20 not divisible by hidden 8"},
      {8, 0, 192, 64, std::nullopt, "layer 0 conv kernel len 0 != hidden*kernel 8*3"},
      {8, 0, 192, 64, 5, "layer 0 conv kernel len 0 != hidden*kernel 8*5"},
      {8, 0, 192, 64, 0, "layer 0 conv kernel len 0 != hidden*kernel 8*1"},
      {0, 24, 192, 64, std::nullopt, "layer 0 conv kernel len 24 not divisible by hidden 0"},
      {8, 24, 128, 64, std::nullopt, "layer 0 conv in_proj len 128 != 3*hidden*hidden"},
      {8, 24, 192, 56, std::nullopt, "layer 0 conv out_proj len 56 != hidden*hidden"},
  };
  for (const auto& c : cases) {
    BundleWriter w = short_conv_layer(c.conv_len);
    // Set after the tensors are written, so lengths sized for hidden 8 are checked against the
    // case's hidden size.
    w.model_config().hidden_size = c.hidden;
    w.model_config().conv_l_cache = c.conv_l_cache;
    // A second write under the same name is the one bound, as the message naming length 128 shows.
    matrix(w, layer_name(0, "conv.in_proj.weight"), 1, c.in_len);
    matrix(w, layer_name(0, "conv.out_proj.weight"), 1, c.out_len);
    auto bound = tiny::bind_written(w);
    ASSERT_FALSE(bound.has_value()) << c.message;
    EXPECT_EQ(bound.error(), (EngineError{ErrorKind::ShapeMismatch, c.message}));
  }

  // out_proj is left out, so binding must fail at that tensor.
  BundleWriter missing = one_layer("conv");
  matrix(missing, layer_name(0, "conv.in_proj.weight"), 24, 8);
  matrix(missing, layer_name(0, "conv.conv.weight"), 8, 3);
  // The candidates come in order: the GGUF name first, then the model., model.language_model.,
  // language_model.model. and model.model. prefixes.
  EXPECT_EQ(tiny::bind_written(missing).error().message,
            "missing tensor (tried blk.0.conv_out.weight, model.layers.0.conv.out_proj.weight, "
            "model.language_model.layers.0.conv.out_proj.weight, language_model.model.layers.0.conv.out_proj.weight, "
            "model.model.layers.0.conv.out_proj.weight)");
}

// h 8, n 2 heads of width d 2: V 4, qkvz rows 16, conv channels 12.
struct DeltaDims {
  std::uint64_t qkvz_rows = 16;
  // One b row and one a row per value head, so 4 = 2 * 2 heads.
  std::uint64_t ba_rows = 4;
  // 48 over the 12 conv channels gives kernel 4.
  std::uint64_t conv_len = 48;
  // hidden 8 times value dim 4.
  std::uint64_t out_len = 32;
  // Length of A_log; it must equal dt_heads, the length of dt_bias, and must not be zero.
  std::uint64_t heads = 2;
  std::uint64_t dt_heads = 2;
};

std::string linear_attn(const std::string& name) { return layer_name(0, "linear_attn." + name); }

// qkvz and ba are written as rows x hidden 8. The other tensors are single rows, so only their
// lengths reach the binder.
BundleWriter delta_layer(const DeltaDims& d = {}, const std::string& type = "linear_attention") {
  BundleWriter w = one_layer(type);
  matrix(w, linear_attn("in_proj_qkvz.weight"), d.qkvz_rows, 8);
  matrix(w, linear_attn("in_proj_ba.weight"), d.ba_rows, 8);
  matrix(w, linear_attn("conv1d.weight"), 1, d.conv_len);
  matrix(w, linear_attn("out_proj.weight"), 1, d.out_len);
  matrix(w, linear_attn("A_log"), 1, d.heads);
  matrix(w, linear_attn("dt_bias"), 1, d.dt_heads);
  return w;
}

// .at(0) throws on a model with no layers, and std::get throws if layer 0 is not a GatedDeltaNet.
const GatedDeltaNet& delta_of(const ModelWeights& m) { return std::get<GatedDeltaNet>(m.layers.at(0).mixer); }

TEST(BindGatedDeltaNet, DimensionsFromTensorLengths) {
  for (const std::string type : {"linear_attention", "Gated_Delta"}) {
    BundleWriter w = delta_layer({}, type);
    auto bound = tiny::bind_written(w);
    ASSERT_TRUE(bound.has_value()) << bound.error().text();
    const GatedDeltaNet& g = delta_of(*bound);
    EXPECT_EQ(data(g.in_proj), expected(w, linear_attn("in_proj_qkvz.weight")));
    EXPECT_EQ(data(g.in_proj_ba), expected(w, linear_attn("in_proj_ba.weight")));
    EXPECT_EQ(g.conv_weight, expected(w, linear_attn("conv1d.weight")));
    EXPECT_EQ(data(g.out_proj), expected(w, linear_attn("out_proj.weight")));
    EXPECT_EQ(g.A_log, expected(w, linear_attn("A_log")));
    EXPECT_EQ(g.dt_bias, expected(w, linear_attn("dt_bias")));
    EXPECT_EQ(g.norm, (std::vector<float>{1.0f, 1.0f}));  // no norm tensor
    // 48 / 12 conv channels.
    EXPECT_EQ(g.conv_kernel, 4u);
    EXPECT_EQ(g.num_k_heads, 2u);
    EXPECT_EQ(g.num_v_heads, 2u);
    EXPECT_EQ(g.head_k_dim, 2u);
    EXPECT_EQ(g.head_v_dim, 2u);
  }

  // Alternative names: the fp32 parameter copies, the output norm, the self_attn prefix.
  BundleWriter w = one_layer("linear_attention");
  matrix(w, layer_name(0, "self_attn.in_proj_qkvz.weight"), 16, 8);
  matrix(w, "blk.0.linear_attn.in_proj_ba.weight", 4, 8);
  // 24 values over 12 channels: kernel 2, checked below.
  matrix(w, linear_attn("conv1d.weight"), 12, 2);
  matrix(w, linear_attn("out_proj.weight"), 8, 4);
  matrix(w, linear_attn("_fp32_params.A_log"), 1, 2);
  matrix(w, layer_name(0, "self_attn._fp32_params.dt_bias"), 1, 2);
  // Length 2 matches head_v, so out_norm.weight binds as the norm.
  matrix(w, linear_attn("out_norm.weight"), 1, 2);
  auto bound = tiny::bind_written(w);
  ASSERT_TRUE(bound.has_value()) << bound.error().text();
  EXPECT_EQ(delta_of(*bound).A_log, expected(w, linear_attn("_fp32_params.A_log")));
  EXPECT_EQ(delta_of(*bound).norm, expected(w, linear_attn("out_norm.weight")));
  EXPECT_EQ(delta_of(*bound).conv_kernel, 2u);

  // An empty convolution binds with kernel 0; the forward pass refuses it later.
  auto empty = tiny::bind_written(delta_layer({.conv_len = 0}));
  ASSERT_TRUE(empty.has_value()) << empty.error().text();
  EXPECT_EQ(delta_of(*empty).conv_kernel, 0u);
  EXPECT_TRUE(delta_of(*empty).conv_weight.empty());
}

TEST(BindGatedDeltaNet, SplitProjectionsJoinRowsInOrder) {
  BundleWriter fused = delta_layer();
  BundleWriter split = one_layer("linear_attention");
  const std::vector<float> qkvz = expected(fused, linear_attn("in_proj_qkvz.weight"));
  const std::vector<float> ba = expected(fused, linear_attn("in_proj_ba.weight"));
  // The first 96 values are 12 rows of 8: the q, k and v rows. The remaining 4 rows become the z
  // part.
  split.raw_f32(linear_attn("in_proj_qkv.weight"), {12, 8}, std::span(qkvz).first(96));
  split.raw_f32(linear_attn("in_proj_z.weight"), {4, 8}, std::span(qkvz).subspan(96));
  // 16 values are the two b rows; the last two rows are a.
  split.raw_f32(linear_attn("in_proj_b.weight"), {2, 8}, std::span(ba).first(16));
  split.raw_f32(linear_attn("in_proj_a.weight"), {2, 8}, std::span(ba).subspan(16));
  // The remaining tensors are copied as flat vectors of their length, which binds the same as the
  // fused bundle's tensors.
  for (const char* name : {"conv1d.weight", "out_proj.weight", "A_log", "dt_bias"}) {
    const std::vector<float> values = expected(fused, linear_attn(name));
    split.raw_f32(linear_attn(name), {values.size()}, values);
  }
  auto a = tiny::bind_written(fused);
  auto b = tiny::bind_written(split);
  ASSERT_TRUE(a.has_value()) << a.error().text();
  ASSERT_TRUE(b.has_value()) << b.error().text();
  // Joining qkv then z, and b then a, must reproduce the fused arrays exactly.
  EXPECT_EQ(data(delta_of(*b).in_proj), data(delta_of(*a).in_proj));
  EXPECT_EQ(data(delta_of(*b).in_proj_ba), data(delta_of(*a).in_proj_ba));

  BundleWriter only_qkv = one_layer("linear_attention");
  only_qkv.raw_f32(linear_attn("in_proj_qkv.weight"), {12, 8}, std::span(qkvz).first(96));
  auto missing = tiny::bind_written(only_qkv);
  ASSERT_FALSE(missing.has_value());
  std::string names;
  // With qkv present but z absent, the error lists linear_attn_candidates for in_proj_z.weight in
  // their order.
  for (const std::string& name : linear_attn_candidates(0, "in_proj_z.weight")) {
    names += (names.empty() ? "" : ", ") + name;
  }
  EXPECT_EQ(missing.error(), (EngineError{ErrorKind::Format, "missing tensor (tried " + names + ")"}));

  // A fused tensor that is present but unreadable is not replaced by the split pair.
  BundleWriter damaged = split;
  tiny::codebook(damaged, linear_attn("in_proj_qkvz.weight"), 16, 8);
  // The fused tensor is bound as unreadable, so the error is its own decode error rather than the
  // split pair's values.
  auto broken = tiny::bind_damaged(damaged, {linear_attn("in_proj_qkvz.weight")});
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error(), (EngineError{ErrorKind::ShapeMismatch, "packed data length 1 < required 64"}));
}

TEST(BindGatedDeltaNet, ShapeErrors) {
  // Worked cases: zero heads fail even when both lengths agree. Hidden 0 fails the in_proj_ba
  // divisibility test, which has no layer prefix. A ba of 6 with 3 heads passes, but 16 qkvz rows
  // give no head dims for 3 heads. qkvz 0 makes conv_dim 0, so the conv1d check reports it.
  // out_len 24 is not 8 * 4.
  const struct {
    DeltaDims dims;
    std::uint64_t hidden;
    std::optional<std::uint64_t> norm_len;
    const char* message;
  } cases[] = {
      {{.heads = 0, .dt_heads = 0}, 8, std::nullopt, "layer 0 A_log/dt_bias head mismatch"},
      {{.dt_heads = 3}, 8, std::nullopt, "layer 0 A_log/dt_bias head mismatch"},
      {{.ba_rows = 3}, 0, std::nullopt, "linear in_proj_ba not divisible by hidden"},
      {{.ba_rows = 6}, 8, std::nullopt, "layer 0 in_proj_ba out 6 != 2*n_v_heads 4"},
      {{.qkvz_rows = 14}, 8, std::nullopt, "layer 0 qkvz out 14 not divisible by 4"},
      {{.ba_rows = 6, .heads = 3, .dt_heads = 3}, 8, std::nullopt, "layer 0 cannot infer DeltaNet head dims"},
      {{.conv_len = 50}, 8, std::nullopt, "layer 0 conv1d len 50 not divisible by conv_dim 12"},
      {{.qkvz_rows = 0}, 8, std::nullopt, "layer 0 conv1d len 48 not divisible by conv_dim 0"},
      {{.out_len = 24}, 8, std::nullopt, "layer 0 linear out_proj len 24 != hidden*value_dim"},
      {{}, 8, 3, "layer 0 linear_attn.norm len 3 != head_v 2"},
  };
  for (const auto& c : cases) {
    BundleWriter w = delta_layer(c.dims);
    w.model_config().hidden_size = c.hidden;
    // The norm tensor is written only for the norm case; otherwise the default ones apply.
    if (c.norm_len) matrix(w, linear_attn("norm.weight"), 1, *c.norm_len);
    auto bound = tiny::bind_written(w);
    ASSERT_FALSE(bound.has_value()) << c.message;
    EXPECT_EQ(bound.error(), (EngineError{ErrorKind::ShapeMismatch, c.message}));
  }

  // The in_proj length is tested against h before its rows are counted.
  BundleWriter odd = delta_layer();
  // 100 is divisible by 4 but not by hidden 8, so only the hidden test can reject it.
  matrix(odd, linear_attn("in_proj_qkvz.weight"), 1, 100);
  EXPECT_EQ(tiny::bind_written(odd).error().message, "linear in_proj_qkvz not divisible by hidden");
}

}  // namespace
}  // namespace vemo
