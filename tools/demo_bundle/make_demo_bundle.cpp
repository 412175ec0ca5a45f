// make_demo_bundle DIR: writes DIR/qwen3-0.6b, a two-layer model of random 4-bit rotated
// weights with a word-level tokenizer, small enough to load in a blink. Its replies are
// random words: the library ships no trained weights.

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "vemo/tools/bundle_writer.hpp"

namespace {

using vemo::tools::BundleWriter;

// These ids follow the kWords ids, and main sizes the vocab as the sum of both lists.
const std::vector<std::string> kSpecial = {"<|im_start|>", "<|im_end|>", "<think>", "</think>"};
// A word's position is its token id; [UNK] is id 0 and is also the tokenizer's unknown token.
const std::vector<std::string> kWords = {
    "[UNK]", "user",  "assistant", "system", "hello", "there", "the", "a",    "model", "runs",
    "local", "fast",  "small",     "words",  "and",   "of",    "to",  "is",   "it",    "on",
    "cpu",   "bundle", "weights",  "reply",  "token", "yes",   "no",  "good", "day",   "!"};

// Assembles the tokenizer JSON by hand: a word-level vocab of both lists, the special tokens also
// listed as added tokens, lowercasing, and whitespace splitting.
std::string tokenizer_json() {
  std::string vocab, added;
  // The separating comma is left out only before the first entry.
  for (std::size_t i = 0; i < kWords.size(); ++i) vocab += fmt::format("{}\"{}\":{}", i ? "," : "", kWords[i], i);
  for (std::size_t i = 0; i < kSpecial.size(); ++i) {
    const std::size_t id = kWords.size() + i;
    vocab += fmt::format(",\"{}\":{}", kSpecial[i], id);
    added += fmt::format(
        "{}{{\"id\":{},\"content\":\"{}\",\"single_word\":false,\"lstrip\":false,\"rstrip\":false,"
        "\"normalized\":false,\"special\":true}}",
        i ? "," : "", id, kSpecial[i]);
  }
  return fmt::format(
      "{{\"version\":\"1.0\",\"truncation\":null,\"padding\":null,\"added_tokens\":[{}],\"normalizer\":"
      "{{\"type\":\"Lowercase\"}},\"pre_tokenizer\":{{\"type\":\"WhitespaceSplit\"}},\"post_processor\":null,"
      "\"decoder\":null,\"model\":{{\"type\":\"WordLevel\",\"vocab\":{{{}}},\"unk_token\":\"[UNK]\"}}}}",
      added, vocab);
}

// One-row tensors (the norms) are stored as raw f32 vectors. Everything else becomes a 4-bit
// per-channel codebook over 16-row groups, rotated with default blocks, which means power-of-two
// tiles.
void matrix(BundleWriter& w, const std::string& name, std::uint64_t rows, std::uint64_t cols, std::uint64_t seed) {
  const auto values = vemo::tools::random_matrix(rows, cols, seed, 0.5f);
  if (rows == 1) {
    w.raw_f32(name, {cols}, values);
  } else {
    w.codebook(name, rows, cols, values,
               {.bits = 4, .group_size = 16, .share = vemo::tools::Share::Channel, .rotation = vemo::tools::Rotation{}});
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
    return 2;
  }
  BundleWriter w;
  // A writer-wide seed turns on random signs for every rotated tensor.
  w.hadamard_seed(20261214);
  // Changes made through this reference go into the writer's own config.
  vemo::ModelConfig& c = w.model_config();
  vemo::tools::set_dense_widths(c, {.hidden = 64, .layers = 2, .heads = 4, .kv_heads = 2, .head_dim = 16,
                                    .intermediate = 128, .vocab = kWords.size() + kSpecial.size(), .context = 512});
  c.rope_theta = 1000000.0f;

  // Each tensor gets its own seed in shape order, so the bundle is the same on every run.
  std::uint64_t seed = 1;
  for (const vemo::tools::TensorShape& s : vemo::tools::dense_qwen3_shapes(c)) matrix(w, s.name, s.rows, s.cols, seed++);

  const std::string dir = (std::filesystem::path(argv[1]) / "qwen3-0.6b").string();
  if (auto written = w.write(dir); !written) {
    std::fprintf(stderr, "%s\n", written.error().text().c_str());
    return 1;
  }
  // The tokenizer is written next to the bundle files only after write succeeded.
  std::ofstream(std::filesystem::path(dir) / "tokenizer.json") << tokenizer_json();
  std::printf("%s\n", dir.c_str());
  return 0;
}
