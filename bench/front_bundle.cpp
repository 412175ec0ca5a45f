// Writes a tiny model (two layers over hidden 16, f32) with a given tokenizer, for the calls
// whose cost is in their text rather than their layers:
//
//   front_bundle OUT VOCAB CONTEXT [TOKENIZER_JSON]
//
// writes OUT/qwen3-0.6b with VOCAB rows (at least the tokenizer's ids) and "context_length"
// CONTEXT (0: undeclared). Without a tokenizer every byte of a prompt is one token.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "vemo/tools/bundle_writer.hpp"

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s OUT VOCAB CONTEXT [TOKENIZER_JSON]\n", argv[0]);
    return 2;
  }
  vemo::tools::BundleWriter w;
  vemo::ModelConfig& c = w.model_config();
  vemo::tools::set_dense_widths(c, {.hidden = 16, .layers = 2, .heads = 2, .kv_heads = 1, .head_dim = 8,
                                    .intermediate = 32, .vocab = std::strtoull(argv[2], nullptr, 10),
                                    .context = std::strtoull(argv[3], nullptr, 10)});
  c.rope_theta = 1000000.0f;
  std::uint64_t seed = 1;
  auto matrix = [&](const std::string& name, std::uint64_t rows, std::uint64_t cols) {
    const auto values = vemo::tools::random_matrix(rows, cols, seed++, 0.5f);
    if (rows == 1) {
      w.raw_f32(name, {cols}, values);
    } else {
      w.raw_f32(name, {rows, cols}, values);
    }
  };
  for (const vemo::tools::TensorShape& s : vemo::tools::dense_qwen3_shapes(c)) matrix(s.name, s.rows, s.cols);
  const std::filesystem::path dir = std::filesystem::path(argv[1]) / "qwen3-0.6b";
  if (auto written = w.write(dir.string()); !written) {
    std::fprintf(stderr, "%s\n", written.error().text().c_str());
    return 1;
  }
  if (argc > 4) {
    std::filesystem::copy_file(argv[4], dir / "tokenizer.json", std::filesystem::copy_options::overwrite_existing);
  }
  std::printf("%s\n", dir.c_str());
  return 0;
}
