#pragma once

// Builds model bundle folders ("config.json" + "weight.bin") from f32 matrices.
//
//   tools::BundleWriter w;
//   w.model_config().hidden_size = 64;
//   w.raw_f32("model.norm.weight", {64}, norm)
//    .codebook("layers.0.q_proj.weight", 64, 64, q, {.bits = 4, .group_size = 16,
//              .share = tools::Share::Channel, .rotation = tools::Rotation{.seed = 7}});
//   tools::ScratchDir dir;
//   if (auto s = w.write(dir.path()); !s) ...;
//   const std::vector<float>& want = *w.expected("layers.0.q_proj.weight");
//
// Codebook tensors are quantized honestly: each codebook is fitted (1-D k-means) to the
// values it serves and every element takes its nearest entry, so reading a tensor back gives
// something close to the matrix that went in. Rotated tensors are rotated with the forward
// direction before quantizing, with the seed the reader will pick (the bundle's when set).

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vemo/inference/bundle_config.hpp"
#include "vemo/json/value.hpp"
#include "vemo/kernel/error.hpp"

namespace vemo::tools {

enum class Share {
  Group,    // one codebook per block of rows
  Channel,  // one codebook per block of rows and column
};

struct Rotation {
  std::optional<std::int64_t> seed;    // the tensor's "seed"; none and no bundle seed: no signs
  std::vector<std::uint64_t> blocks{};  // written as "blocks" when not empty, else power-of-two tiles
};

struct CodebookOptions {
  std::uint8_t bits = 4;               // 1, 2, 3, 4 or 8
  std::uint64_t group_size = 0;        // 0: no "group_size" key, the bundle default applies
  Share share = Share::Group;
  std::optional<Rotation> rotation{};
};

// Bytes start .. start + len - 1 of "weight.bin".
struct Range {
  std::uint64_t start = 0;
  std::uint64_t len = 0;
};

class BundleWriter {
 public:
  BundleWriter();

  // A small valid model (hidden 8, one layer, vocabulary 32) until changed.
  ModelConfig& model_config() {
    built_.reset();  // the caller may change it through the reference
    return model_;
  }
  BundleWriter& set_model_config(ModelConfig model);
  BundleWriter& hadamard_seed(std::optional<std::uint64_t> seed);
  BundleWriter& group_size_default(std::uint64_t rows);
  BundleWriter& quantization(std::string label);

  // Tensors, in any order; a name given twice replaces the earlier tensor.
  BundleWriter& raw_f32(std::string name, std::vector<std::uint64_t> shape, std::span<const float> values);
  BundleWriter& raw_f16(std::string name, std::vector<std::uint64_t> shape, std::span<const float> values);
  // values: rows x cols row-major.
  BundleWriter& codebook(std::string name, std::uint64_t rows, std::uint64_t cols, std::span<const float> values,
                         const CodebookOptions& options);

  // Tensors whose parts name given ranges of "weight.bin" instead of bytes of their own: bytes
  // that other tensors wrote, or the hole weight_size leaves. Any number of tensors may name
  // the same bytes. The dtype is written as given; nothing is expected of their values.
  BundleWriter& raw_range(std::string name, std::string dtype, std::vector<std::uint64_t> shape, Range data);
  BundleWriter& codebook_range(std::string name, std::uint64_t rows, std::uint64_t cols,
                               const CodebookOptions& options, Range packed, Range codebook);
  // "weight.bin" grows to this many bytes with a hole after what the tensors wrote (a sparse
  // file: a huge one costs no disk). weight_bin() leaves the hole out.
  BundleWriter& weight_size(std::uint64_t bytes);

  // The parsed "config.json" and the "weight.bin" bytes that write() puts on disk, for tests
  // that damage one detail before writing with write_bundle_files.
  Result<json::Value> config_json() const;
  Result<std::vector<std::uint8_t>> weight_bin() const;
  Status write(const std::string& dir) const;

  // What reading the tensor back should give: raw values as stored (f16-rounded for halves),
  // codebook values with any rotation undone by the reader's own arithmetic.
  Result<std::vector<float>> expected(std::string_view name) const;
  // For codebook tensors: the codebook value each stored index selects, before the rotation
  // is undone (K x N). For raw tensors the same as expected().
  Result<std::vector<float>> chosen(std::string_view name) const;

 private:
  struct Tensor;
  struct Built;
  Result<const Built*> build() const;

  ModelConfig model_;
  std::optional<std::uint64_t> hadamard_seed_;
  std::uint64_t group_size_default_ = 0;
  std::string quantization_ = "codebook";
  std::uint64_t weight_size_ = 0;
  std::map<std::string, std::shared_ptr<const Tensor>, std::less<>> tensors_;
  mutable std::shared_ptr<const Built> built_;
};

// Writes the two files of a bundle into dir (created when absent).
Status write_bundle_files(const std::string& dir, std::string_view config_text, std::span<const std::uint8_t> weight);

// Nearest half (ties to even), overflow to infinity, NaN kept quiet.
std::uint16_t f32_to_f16(float value);
float round_to_f16(float value);

// Deterministic values in [-scale, scale).
std::vector<float> random_matrix(std::uint64_t rows, std::uint64_t cols, std::uint64_t seed, float scale = 1.0f);

struct TensorShape {
  std::string name;
  std::uint64_t rows, cols;  // rows 1: a vector
};

// The widths of a model of attention layers and dense blocks.
struct DenseWidths {
  std::uint64_t hidden = 0, layers = 0, heads = 0, kv_heads = 0, head_dim = 0, intermediate = 0, vocab = 0,
                context = 0;
};

// Sets those widths in `config`; its other fields stay as they are.
void set_dense_widths(ModelConfig& config, const DenseWidths& widths);

// The tensors of a Qwen3 model of dense blocks at the sizes of `config`, in the order the demo
// and the benches write them: the embedding, the final norm, then each layer's.
std::vector<TensorShape> dense_qwen3_shapes(const ModelConfig& config);

// A fresh folder under the temporary directory, removed with everything in it on destruction.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::string& path() const { return path_; }
  // path()/name, created.
  std::string sub(std::string_view name) const;

 private:
  std::string path_;
};

}  // namespace vemo::tools
