#pragma once

// Tiny model bundles for binder and loader tests: hierarchical names ("model.layers.{i}...")
// with deterministic values per tensor name.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "vemo/inference/bind.hpp"
#include "vemo/inference/bundle.hpp"
#include "vemo/inference/model.hpp"
#include "vemo/json/value.hpp"
#include "vemo/json/writer.hpp"
#include "vemo/tools/bundle_writer.hpp"

namespace vemo::tiny {

using tools::BundleWriter;
using tools::ScratchDir;

struct Dims {
  std::uint64_t h = 8;
  std::uint64_t q_dim = 8;   // 2 heads of 4
  std::uint64_t kv_dim = 4;  // 1 key/value head
  std::uint64_t inter = 16;
  std::uint64_t vocab = 32;
};

inline std::string layer_name(std::uint64_t i, std::string_view suffix) {
  return fmt::format("model.layers.{}.{}", i, suffix);
}

// A raw f32 tensor of rows x cols values that depend on its name only.
inline void matrix(BundleWriter& w, const std::string& name, std::uint64_t rows, std::uint64_t cols) {
  const std::vector<float> values = tools::random_matrix(rows, cols, std::hash<std::string>{}(name));
  w.raw_f32(name, {rows, cols}, values);
}

inline void vector(BundleWriter& w, const std::string& name, std::vector<float> values) {
  w.raw_f32(name, {values.size()}, values);
}

inline void dense_ffn(BundleWriter& w, std::uint64_t i, const Dims& d = {}) {
  matrix(w, layer_name(i, "mlp.gate_proj.weight"), d.inter, d.h);
  matrix(w, layer_name(i, "mlp.up_proj.weight"), d.inter, d.h);
  matrix(w, layer_name(i, "mlp.down_proj.weight"), d.h, d.inter);
}

inline void layer_norms(BundleWriter& w, std::uint64_t i, const Dims& d = {}) {
  matrix(w, layer_name(i, "input_layernorm.weight"), 1, d.h);
  matrix(w, layer_name(i, "post_attention_layernorm.weight"), 1, d.h);
}

inline void attention(BundleWriter& w, std::uint64_t i, const Dims& d = {}, bool with_kv = true) {
  matrix(w, layer_name(i, "self_attn.q_proj.weight"), d.q_dim, d.h);
  if (with_kv) {
    matrix(w, layer_name(i, "self_attn.k_proj.weight"), d.kv_dim, d.h);
    matrix(w, layer_name(i, "self_attn.v_proj.weight"), d.kv_dim, d.h);
  }
  matrix(w, layer_name(i, "self_attn.o_proj.weight"), d.h, d.q_dim);
}

inline void attention_layer(BundleWriter& w, std::uint64_t i, const Dims& d = {}, bool with_kv = true) {
  layer_norms(w, i, d);
  attention(w, i, d, with_kv);
  dense_ffn(w, i, d);
}

// A Gated DeltaNet mixer of 2 heads of width 2 over h = 8, kernel 4.
inline void delta_mixer(BundleWriter& w, std::uint64_t i) {
  matrix(w, layer_name(i, "linear_attn.in_proj_qkvz.weight"), 16, 8);
  matrix(w, layer_name(i, "linear_attn.in_proj_ba.weight"), 4, 8);
  matrix(w, layer_name(i, "linear_attn.conv1d.weight"), 12, 4);
  matrix(w, layer_name(i, "linear_attn.out_proj.weight"), 8, 4);
  matrix(w, layer_name(i, "linear_attn.A_log"), 1, 2);
  matrix(w, layer_name(i, "linear_attn.dt_bias"), 1, 2);
}

// A short-convolution mixer over h = 8, kernel 3.
inline void short_conv_mixer(BundleWriter& w, std::uint64_t i) {
  matrix(w, layer_name(i, "conv.in_proj.weight"), 24, 8);
  matrix(w, layer_name(i, "conv.out_proj.weight"), 8, 8);
  matrix(w, layer_name(i, "conv.conv.weight"), 8, 3);
}

inline void model_tensors(BundleWriter& w, const Dims& d = {}) {
  matrix(w, "model.embed_tokens.weight", d.vocab, d.h);
  matrix(w, "model.norm.weight", 1, d.h);
}

inline void set_dims(BundleWriter& w, std::uint64_t layers, const Dims& d = {}) {
  ModelConfig& c = w.model_config();
  c.hidden_size = d.h;
  c.num_layers = layers;
  c.num_attention_heads = 2;
  c.num_kv_heads = 1;
  c.intermediate_size = d.inter;
  c.vocab_size = d.vocab;
}

// A complete model of attention layers with dense blocks.
inline BundleWriter attention_model(std::uint64_t layers, const Dims& d = {}) {
  BundleWriter w;
  set_dims(w, layers, d);
  for (std::uint64_t i = 0; i < layers; ++i) attention_layer(w, i, d);
  model_tensors(w, d);
  return w;
}

// One attention layer and an f16 table of `halves` values (decoded to twice their bytes), read
// from past the first MiB of a sparse weight file.
inline BundleWriter attention_model_with_table(std::uint64_t halves) {
  constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
  BundleWriter w = attention_model(1);
  w.raw_range("extra.table", "f16", {halves}, {kMiB, 2 * halves}).weight_size(kMiB + 2 * halves);
  return w;
}

// A load of the bundle folder at dir on the CPU.
inline LoadRequest cpu_request(const std::string& dir, bool profile = false) {
  LoadRequest request = default_load_request();
  request.path = dir;
  request.compute = ComputeMode::Cpu;
  request.profile = profile;
  return request;
}

// Writes the bundle into scratch/folder and loads it on the CPU (the folder name can pick the
// family, as a host's folder does).
inline Result<Model> load_written(const BundleWriter& w, const ScratchDir& scratch, const std::string& folder,
                                  bool profile = false) {
  const std::string dir = scratch.sub(folder);
  auto written = w.write(dir);
  EXPECT_TRUE(written.has_value()) << written.error().text();
  return load_model(cpu_request(dir, profile));
}

inline std::vector<float> expected(const BundleWriter& w, std::string_view name) {
  auto values = w.expected(name);
  EXPECT_TRUE(values.has_value()) << name;
  return values.value_or(std::vector<float>{});
}

inline Bundle open_written(const BundleWriter& w, const ScratchDir& scratch, std::string_view folder = "bundle") {
  const std::string dir = scratch.sub(folder);
  auto written = w.write(dir);
  EXPECT_TRUE(written.has_value()) << written.error().text();
  auto bundle = open_bundle(dir);
  EXPECT_TRUE(bundle.has_value()) << bundle.error().text();
  return bundle ? std::move(*bundle) : Bundle{};
}

// A small codebook tensor (open_damaged can make it unreadable).
inline void codebook(BundleWriter& w, const std::string& name, std::uint64_t rows, std::uint64_t cols) {
  const std::vector<float> values = tools::random_matrix(rows, cols, std::hash<std::string>{}(name));
  w.codebook(name, rows, cols, values, {.bits = 4, .group_size = 2});
}

// Writes the bundle with the packed indices of each `broken` codebook tensor cut to one byte,
// so that reading it fails with "packed data length 1 < required ...".
inline Bundle open_damaged(const BundleWriter& w, const ScratchDir& scratch, const std::vector<std::string>& broken,
                           std::string_view folder = "damaged") {
  json::Value config = w.config_json().value();
  json::Object& tensors = *(*config.as_object())["tensors"].as_object();
  for (const std::string& name : broken) {
    json::Object& offsets = *(*tensors[name].as_object())["offsets"].as_object();
    offsets["packed_indices"] = json::Array{json::Value(0), json::Value(1)};
  }
  const std::string dir = scratch.sub(folder);
  EXPECT_TRUE(tools::write_bundle_files(dir, json::write(config), w.weight_bin().value()));
  auto bundle = open_bundle(dir);
  EXPECT_TRUE(bundle.has_value()) << bundle.error().text();
  return bundle ? std::move(*bundle) : Bundle{};
}

inline Result<ModelWeights> bind_damaged(const BundleWriter& w, const std::vector<std::string>& broken,
                                         std::string_view family = "lfm/lfm2-350m") {
  ScratchDir scratch;
  const Bundle bundle = open_damaged(w, scratch, broken);
  return bind_weights(bundle, family, bundle.config);
}

// Binds with the configuration as written (no family fills).
inline Result<ModelWeights> bind_written(const BundleWriter& w, std::string_view family = "lfm/lfm2-350m") {
  ScratchDir scratch;
  const Bundle bundle = open_written(w, scratch);
  return bind_weights(bundle, family, bundle.config);
}

inline const SharedArray<float>& data(const LinearWeight& w) {
  static const SharedArray<float> none;
  return w.data ? *w.data : none;
}

}  // namespace vemo::tiny
