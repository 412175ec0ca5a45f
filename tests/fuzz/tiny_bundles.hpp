#pragma once

// The small bundles the harnesses start from: a two-layer Qwen3-style attention model
// (hidden 8, two query heads and one key/value head of width 4, feed-forward 16, vocabulary 32,
// context 128) whose tensors use every storage form the bundle format has, and a word-level
// tokenizer with the chat markers for it.

#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "vemo/tools/bundle_writer.hpp"

namespace vemo::fuzz {

inline std::string tiny_layer_name(int layer, const char* suffix) { return fmt::format("model.layers.{}.{}", layer, suffix); }

// Every kind of tensor: raw halves and floats, group and channel codebooks of each width,
// rotations with and without seeds and with explicit tiles.
inline tools::BundleWriter tiny_model() {
  using tools::Rotation;
  using tools::Share;
  tools::BundleWriter w;
  ModelConfig& c = w.model_config();
  c.hidden_size = 8;
  c.num_layers = 2;
  c.num_attention_heads = 2;
  c.num_kv_heads = 1;
  c.head_dim = 4;
  c.intermediate_size = 16;
  c.vocab_size = 32;
  c.context_length = 128;
  w.group_size_default(4);

  std::uint64_t seed = 1;
  auto values = [&seed](std::uint64_t rows, std::uint64_t cols) { return tools::random_matrix(rows, cols, seed++); };
  w.codebook("model.embed_tokens.weight", 32, 8, values(32, 8),
             {.bits = 4, .group_size = 8, .share = Share::Group, .rotation = Rotation{.seed = -5}});
  w.raw_f32("model.norm.weight", {8}, values(1, 8));
  for (int i = 0; i < 2; ++i) {
    const auto name = [i](const char* suffix) { return tiny_layer_name(i, suffix); };
    w.raw_f16(name("input_layernorm.weight"), {8}, values(1, 8));
    w.raw_f32(name("post_attention_layernorm.weight"), {8}, values(1, 8));
    if (i == 0) {
      w.codebook(name("self_attn.q_proj.weight"), 8, 8, values(8, 8), {.bits = 3, .share = Share::Channel});
      w.codebook(name("self_attn.k_proj.weight"), 4, 8, values(4, 8),
                 {.bits = 2, .group_size = 2, .rotation = Rotation{.seed = 7, .blocks = {2, 2}}});
      w.codebook(name("self_attn.v_proj.weight"), 4, 8, values(4, 8), {.bits = 1, .group_size = 2});
      w.codebook(name("self_attn.o_proj.weight"), 8, 8, values(8, 8), {.bits = 8, .group_size = 8});
      w.raw_f16(name("mlp.gate_proj.weight"), {16, 8}, values(16, 8));
      w.codebook(name("mlp.up_proj.weight"), 16, 8, values(16, 8),
                 {.bits = 2, .group_size = 16, .share = Share::Channel, .rotation = Rotation{}});
      w.raw_f32(name("mlp.down_proj.weight"), {8, 16}, values(8, 16));
    } else {
      w.raw_f16(name("self_attn.q_proj.weight"), {8, 8}, values(8, 8));
      w.raw_f16(name("self_attn.k_proj.weight"), {4, 8}, values(4, 8));
      w.raw_f16(name("self_attn.v_proj.weight"), {4, 8}, values(4, 8));
      w.raw_f16(name("self_attn.o_proj.weight"), {8, 8}, values(8, 8));
      w.raw_f16(name("mlp.gate_proj.weight"), {16, 8}, values(16, 8));
      w.raw_f16(name("mlp.up_proj.weight"), {16, 8}, values(16, 8));
      w.raw_f16(name("mlp.down_proj.weight"), {8, 16}, values(8, 16));
    }
  }
  return w;
}

// The tiny model with a hostile table beside it: many tensors that all name one range of
// bytes, as raw halves and as codebook halves (the format allows overlap). "weight.bin" is as
// long as the harnesses' fixed one.
inline tools::BundleWriter tiny_model_with_overlaps() {
  tools::BundleWriter w = tiny_model();
  for (int i = 0; i < 64; ++i) w.raw_range(fmt::format("overlap.raw.{:02}", i), "f16", {32, 32}, {0, 2048});
  for (int i = 0; i < 4; ++i)
    w.codebook_range(fmt::format("overlap.codebook.{}", i), 4, 4, {.bits = 1, .group_size = 4}, {0, 2}, {0, 2048});
  return w.weight_size(8192);
}

// Words for ids 0 to 27, then the chat markers (ids 28 to 31), which end the vocabulary of 32.
inline std::string tiny_tokenizer_json() {
  static const char* const words[] = {"[UNK]", "user", "assistant", "system", "hello", "there", "the",
                                      "a",     "model", "runs",     "local",  "fast",  "small", "words",
                                      "and",   "of",    "to",       "is",     "it",    "on",    "cpu",
                                      "yes",   "no",    "good",     "day",    "!",     "hi",    "?"};
  static const char* const markers[] = {"<|im_start|>", "<|im_end|>", "<think>", "</think>"};
  std::string vocab, added;
  int id = 0;
  for (const char* word : words) vocab += fmt::format("{}\"{}\":{}", id ? "," : "", word, id), ++id;
  for (const char* marker : markers) {
    vocab += fmt::format(",\"{}\":{}", marker, id);
    added += fmt::format(
        "{}{{\"id\":{},\"content\":\"{}\",\"single_word\":false,\"lstrip\":false,\"rstrip\":false,"
        "\"normalized\":false,\"special\":true}}",
        id == 28 ? "" : ",", id, marker);
    ++id;
  }
  return fmt::format(
      "{{\"version\":\"1.0\",\"added_tokens\":[{}],\"normalizer\":{{\"type\":\"Lowercase\"}},"
      "\"pre_tokenizer\":{{\"type\":\"WhitespaceSplit\"}},\"decoder\":null,"
      "\"model\":{{\"type\":\"WordLevel\",\"vocab\":{{{}}},\"unk_token\":\"[UNK]\"}}}}",
      added, vocab);
}

}  // namespace vemo::fuzz
