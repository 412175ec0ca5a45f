/*
 * Builds a small model bundle in memory and writes it out. Setters record the model config, a
 * rotation seed, a default group size and named tensors, and each one drops the cached build.
 * build() turns them into a JSON config and one weight byte buffer. Raw tensors are stored as
 * little-endian f32 or f16. Codebook tensors may be Hadamard-rotated by row tiles, then quantized
 * per row group into fitted f16 codebooks and bit-packed indices, while range tensors only carry
 * offsets the caller supplies. For each encoded tensor build also keeps the stored values (chosen)
 * and those values passed back through the rotation (expected), and the accessors read these from
 * the cache.
 */
#include "vemo/tools/bundle_writer.hpp"

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "quantize.hpp"
#include "vemo/json/writer.hpp"
#include "vemo/kernel/ops/hadamard.hpp"

namespace vemo::tools {

// Which fields matter depends on kind: F32, F16 and Codebook use shape and values, Codebook also
// uses options, and Ranges uses only the prepared description.
struct BundleWriter::Tensor {
  enum class Kind { F32, F16, Codebook, Ranges };
  Kind kind = Kind::F32;
  std::vector<std::uint64_t> shape;  // raw: as given; codebook: [K, N]
  std::vector<float> values;
  CodebookOptions options;
  json::Value ranges_desc{};  // Ranges: the whole description, offsets included
};

// One cached build; the std::less<> comparator lets expected() and chosen() look up a string_view
// without building a std::string.
struct BundleWriter::Built {
  json::Value config;
  std::vector<std::uint8_t> weight;
  std::map<std::string, std::vector<float>, std::less<>> expected;
  std::map<std::string, std::vector<float>, std::less<>> chosen;
};

namespace {

json::Value u64_list(std::span<const std::uint64_t> values) {
  json::Array out;
  for (std::uint64_t v : values) out.emplace_back(v);
  return out;
}

// Byte ranges are written as a [start, length] pair, e.g. start 16 and length 8 become [16, 8].
json::Value byte_range(std::uint64_t start, std::uint64_t len) { return json::Array{json::Value(start), json::Value(len)}; }

// Writes the lowest byte first whatever the host byte order is, so the buffer is always
// little-endian; halves below follow the same rule.
void append_f32(std::vector<std::uint8_t>& out, float v) {
  const std::uint32_t bits = std::bit_cast<std::uint32_t>(v);
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(bits >> (8 * i)));
}

void append_f16(std::vector<std::uint8_t>& out, float v) {
  const std::uint16_t h = f32_to_f16(v);
  out.push_back(static_cast<std::uint8_t>(h & 0xFF));
  out.push_back(static_cast<std::uint8_t>(h >> 8));
}

// Required fields are always written; each optional one appears only when it holds a value, and
// floats go through from_f32.
json::Object model_json(const ModelConfig& m) {
  json::Object o;
  o["hidden_size"] = m.hidden_size;
  o["num_layers"] = m.num_layers;
  o["num_attention_heads"] = m.num_attention_heads;
  o["num_kv_heads"] = m.num_kv_heads;
  o["intermediate_size"] = m.intermediate_size;
  o["vocab_size"] = m.vocab_size;
  o["context_length"] = m.context_length;
  o["rope_theta"] = json::Value::from_f32(m.rope_theta);
  auto put = [&o](const char* key, const auto& v) {
    if (v) o[key] = json::Value(*v);
  };
  put("head_dim", m.head_dim);
  if (m.layer_types) {
    json::Array types;
    for (const std::string& t : *m.layer_types) types.emplace_back(t);
    o["layer_types"] = std::move(types);
  }
  put("num_kv_shared_layers", m.num_kv_shared_layers);
  put("use_double_wide_mlp", m.use_double_wide_mlp);
  put("hidden_act", m.hidden_act);
  put("num_experts", m.num_experts);
  put("num_experts_per_tok", m.num_experts_per_tok);
  put("tie_word_embeddings", m.tie_word_embeddings);
  put("conv_l_cache", m.conv_l_cache);
  put("sliding_window", m.sliding_window);
  if (m.partial_rotary_factor) o["partial_rotary_factor"] = json::Value::from_f32(*m.partial_rotary_factor);
  put("global_head_dim", m.global_head_dim);
  return o;
}

// The tiles the reader will use: the given blocks when they tile the rows, else powers of two.
Result<std::vector<std::uint64_t>> rotation_tiles(const Rotation& rotation, std::uint64_t rows) {
  std::uint64_t total = 0;
  for (std::uint64_t b : rotation.blocks) total += b;
  // The given blocks are kept only when they are non-empty, contain no zero size and sum to rows.
  // For example, {4,4} for 8 rows is kept, but {4,2} for 8 rows falls back to pow2_tile_sizes(8).
  if (!rotation.blocks.empty() && total == rows &&
      std::find(rotation.blocks.begin(), rotation.blocks.end(), 0) == rotation.blocks.end())
    return rotation.blocks;
  return pow2_tile_sizes(rows);
}

// Block starts are running sums of the sizes, e.g. sizes {4,2} become {start 0, size 4} and {start
// 4, size 2}.
json::Value rotation_json(const Rotation& rotation) {
  json::Object h;
  h["applied"] = true;
  if (rotation.seed) h["seed"] = json::Value(*rotation.seed);
  if (!rotation.blocks.empty()) {
    json::Array blocks;
    std::uint64_t start = 0;
    for (std::uint64_t size : rotation.blocks) {
      blocks.emplace_back(json::Object{{"start", json::Value(start)}, {"size", json::Value(size)}});
      start += size;
    }
    h["blocks"] = std::move(blocks);
  }
  return h;
}

// indices and chosen share the row-major r*cols+c layout; codebook gathers one fitted table per
// serve call, in call order.
struct Quantized {
  std::vector<std::uint8_t> indices;  // blocks x group_size x cols, padded rows 0
  std::vector<float> codebook;        // [blocks][B] or [blocks][cols][B]
  std::vector<float> chosen;          // rows x cols
};

// Fits a 2^bits-entry codebook per block of group_size rows (Group) or per block and column
// (Channel). Example: rows 20, group 16, cols 3, 4 bits, Channel gives 2 blocks and 6 tables of
// 16, so 96 floats.
Quantized quantize(std::span<const float> m, std::uint64_t rows, std::uint64_t cols, std::uint64_t group_size,
                   unsigned bits, Share share) {
  const std::uint64_t blocks = (rows + group_size - 1) / group_size;
  const std::uint32_t entries = 1u << bits;
  Quantized q;
  // Indices are sized for whole blocks, so the rows past the last real row stay at index 0 as
  // padding.
  q.indices.assign(blocks * group_size * cols, 0);
  q.chosen.assign(rows * cols, 0.0f);

  auto serve = [&](std::uint64_t l, std::uint64_t col_first, std::uint64_t col_last) {
    // The last block stops at rows, e.g. rows 20 with group 16 gives block 1 the rows 16 to 19.
    const std::uint64_t row_last = std::min(rows, (l + 1) * group_size);
    std::vector<float> values;
    for (std::uint64_t r = l * group_size; r < row_last; ++r)
      for (std::uint64_t c = col_first; c < col_last; ++c) values.push_back(m[r * cols + c]);
    const std::vector<float> entries_of = fit_codebook(std::move(values), entries);
    for (std::uint64_t r = l * group_size; r < row_last; ++r)
      for (std::uint64_t c = col_first; c < col_last; ++c) {
        // nearest_entry relies on fit_codebook returning a sorted table; chosen keeps the entry
        // value that the stored index stands for.
        const std::uint8_t i = nearest_entry(entries_of, m[r * cols + c]);
        q.indices[r * cols + c] = i;
        q.chosen[r * cols + c] = entries_of[i];
      }
    // The codebook order follows the loop below: block by block, and within a block column by
    // column for Channel.
    q.codebook.insert(q.codebook.end(), entries_of.begin(), entries_of.end());
  };
  for (std::uint64_t l = 0; l < blocks; ++l) {
    if (share == Share::Group) {
      serve(l, 0, cols);
    } else {
      for (std::uint64_t c = 0; c < cols; ++c) serve(l, c, c + 1);
    }
  }
  return q;
}

}  // namespace

BundleWriter::BundleWriter() {
  model_.hidden_size = 8;
  model_.num_layers = 1;
  model_.num_attention_heads = 1;
  model_.num_kv_heads = 1;
  model_.intermediate_size = 16;
  model_.vocab_size = 32;
  model_.context_length = 64;
}

// Any setter that changes build input drops the cached build, so the next accessor rebuilds.
BundleWriter& BundleWriter::set_model_config(ModelConfig model) {
  model_ = std::move(model);
  built_.reset();
  return *this;
}

BundleWriter& BundleWriter::hadamard_seed(std::optional<std::uint64_t> seed) {
  hadamard_seed_ = seed;
  built_.reset();
  return *this;
}

BundleWriter& BundleWriter::group_size_default(std::uint64_t rows) {
  group_size_default_ = rows;
  built_.reset();
  return *this;
}

BundleWriter& BundleWriter::quantization(std::string label) {
  quantization_ = std::move(label);
  built_.reset();
  return *this;
}

// A later tensor under the same name replaces the earlier one; the values are copied into the
// tensor.
BundleWriter& BundleWriter::raw_f32(std::string name, std::vector<std::uint64_t> shape, std::span<const float> values) {
  tensors_[std::move(name)] = std::make_shared<const Tensor>(
      Tensor{Tensor::Kind::F32, std::move(shape), {values.begin(), values.end()}, {}});
  built_.reset();
  return *this;
}

BundleWriter& BundleWriter::raw_f16(std::string name, std::vector<std::uint64_t> shape, std::span<const float> values) {
  tensors_[std::move(name)] = std::make_shared<const Tensor>(
      Tensor{Tensor::Kind::F16, std::move(shape), {values.begin(), values.end()}, {}});
  built_.reset();
  return *this;
}

BundleWriter& BundleWriter::codebook(std::string name, std::uint64_t rows, std::uint64_t cols,
                                     std::span<const float> values, const CodebookOptions& options) {
  tensors_[std::move(name)] = std::make_shared<const Tensor>(
      Tensor{Tensor::Kind::Codebook, {rows, cols}, {values.begin(), values.end()}, options});
  built_.reset();
  return *this;
}

// build copies this description as it is and writes no bytes for it, so the offsets refer to bytes
// placed by other means.
BundleWriter& BundleWriter::raw_range(std::string name, std::string dtype, std::vector<std::uint64_t> shape,
                                     Range data) {
  json::Object desc{{"kind", "raw"}, {"dtype", std::move(dtype)}, {"shape", u64_list(shape)},
                    {"offsets", json::Object{{"data", byte_range(data.start, data.len)}}}};
  tensors_[std::move(name)] = std::make_shared<const Tensor>(Tensor{Tensor::Kind::Ranges, {}, {}, {}, std::move(desc)});
  built_.reset();
  return *this;
}

// Only the description is built: group_size and hadamard appear only when set, and no row_pad key
// is written.
BundleWriter& BundleWriter::codebook_range(std::string name, std::uint64_t rows, std::uint64_t cols,
                                          const CodebookOptions& options, Range packed, Range codebook) {
  json::Object desc{{"kind", "codebook"},
                    {"bits", std::uint64_t{options.bits}},
                    {"shape", u64_list(std::vector<std::uint64_t>{rows, cols})},
                    {"codebook_share", options.share == Share::Group ? "group" : "channel"},
                    {"offsets", json::Object{{"packed_indices", byte_range(packed.start, packed.len)},
                                             {"codebook", byte_range(codebook.start, codebook.len)}}}};
  if (options.group_size != 0) desc["group_size"] = options.group_size;
  if (options.rotation) desc["hadamard"] = rotation_json(*options.rotation);
  tensors_[std::move(name)] = std::make_shared<const Tensor>(Tensor{Tensor::Kind::Ranges, {}, {}, {}, std::move(desc)});
  built_.reset();
  return *this;
}

// This affects only write(), so the cached build stays valid.
BundleWriter& BundleWriter::weight_size(std::uint64_t bytes) {
  weight_size_ = bytes;
  return *this;
}

// Builds once and returns the cached result afterwards. Tensors are visited in tensors_ order and
// appended to one buffer, and each description records its own start and length. Any error returns
// before built_ is set, so nothing partial is cached.
Result<const BundleWriter::Built*> BundleWriter::build() const {
  if (built_) return built_.get();
  auto built = std::make_shared<Built>();
  json::Object tensors;

  for (const auto& [name, tensor] : tensors_) {
    const std::uint64_t start = built->weight.size();
    if (tensor->kind == Tensor::Kind::Ranges) {
      tensors[name] = tensor->ranges_desc;
      continue;
    }
    json::Object desc;
    if (tensor->kind != Tensor::Kind::Codebook) {
      const bool halves = tensor->kind == Tensor::Kind::F16;
      std::vector<float> stored;
      for (float v : tensor->values) {
        if (halves) append_f16(built->weight, v);
        else append_f32(built->weight, v);
        // stored holds what the bytes actually encode: for f16 tensors this is the rounded value,
        // not the input.
        stored.push_back(halves ? round_to_f16(v) : v);
      }
      desc["kind"] = "raw";
      desc["dtype"] = halves ? "f16" : "f32";
      desc["shape"] = u64_list(tensor->shape);
      desc["offsets"] = json::Object{{"data", byte_range(start, built->weight.size() - start)}};
      built->chosen[name] = stored;
      built->expected[name] = std::move(stored);
      tensors[name] = std::move(desc);
      continue;
    }

    const CodebookOptions& o = tensor->options;
    const std::uint64_t rows = tensor->shape[0], cols = tensor->shape[1];
    if (tensor->values.size() != rows * cols)
      return fail(ErrorKind::ShapeMismatch, "codebook {}: {} values for shape {}x{}", name, tensor->values.size(),
                  rows, cols);
    if (o.bits != 1 && o.bits != 2 && o.bits != 3 && o.bits != 4 && o.bits != 8)
      return fail(ErrorKind::Quant, "codebook {}: bits {}", name, o.bits);
    // A per-tensor group size takes precedence over the writer default; if both are zero the
    // tensor is rejected.
    const std::uint64_t group_size = o.group_size != 0 ? o.group_size : group_size_default_;
    if (group_size == 0) return fail(ErrorKind::InvalidParam, "codebook {}: no group size", name);

    std::vector<float> rotated = tensor->values;
    std::vector<std::uint64_t> tiles;
    bool use_signs = false;
    std::uint64_t seed = 0;
    // Matrices with fewer than two rows are not rotated, but their description still gets a
    // hadamard entry when a rotation was requested.
    const bool rotate = o.rotation.has_value() && rows >= 2;
    if (rotate) {
      auto t = rotation_tiles(*o.rotation, rows);
      if (!t) return fail(t.error());
      tiles = std::move(*t);
      // Random signs are used when either seed exists, and the writer-wide seed overrides the
      // rotation's own seed.
      use_signs = hadamard_seed_.has_value() || o.rotation->seed.has_value();
      seed = hadamard_seed_ ? *hadamard_seed_ : static_cast<std::uint64_t>(o.rotation->seed.value_or(0));
      if (Status s = hadamard_blocked_rows(rotated, rows, cols, use_signs, seed, false, tiles); !s) return fail(s.error());
    }

    Quantized q = quantize(rotated, rows, cols, group_size, o.bits, o.share);
    // The packed indices come first and the f16 codebook follows, so the codebook offset begins
    // right after the packed bytes.
    const std::vector<std::uint8_t> packed = pack_bits(q.indices, o.bits);
    built->weight.insert(built->weight.end(), packed.begin(), packed.end());
    const std::uint64_t codebook_start = built->weight.size();
    for (float v : q.codebook) append_f16(built->weight, v);

    desc["kind"] = "codebook";
    desc["bits"] = std::uint64_t{o.bits};
    // The default group size is recorded once at config level, so here the key is written only for
    // a per-tensor value.
    if (o.group_size != 0) desc["group_size"] = o.group_size;
    desc["shape"] = u64_list(tensor->shape);
    // row_pad counts the padding rows in the last block: 20 rows with group 16 gives 32 - 20 = 12.
    desc["row_pad"] = (rows + group_size - 1) / group_size * group_size - rows;
    desc["codebook_share"] = o.share == Share::Group ? "group" : "channel";
    desc["offsets"] = json::Object{{"packed_indices", byte_range(start, packed.size())},
                                   {"codebook", byte_range(codebook_start, built->weight.size() - codebook_start)}};
    if (o.rotation) desc["hadamard"] = rotation_json(*o.rotation);
    tensors[name] = std::move(desc);

    // expected runs the same tiles, signs and seed over the chosen values with the last flag set
    // to true. chosen stays in the rotated basis that the indices were fitted in.
    std::vector<float> expected = q.chosen;
    if (rotate)
      if (Status s = hadamard_blocked_rows(expected, rows, cols, use_signs, seed, true, tiles); !s) return fail(s.error());
    built->chosen[name] = std::move(q.chosen);
    built->expected[name] = std::move(expected);
  }

  json::Object config;
  config["format"] = "vemo-quant-bundle";
  config["format_version"] = 2;
  config["quantization"] = quantization_;
  config["group_size_default"] = group_size_default_;
  if (hadamard_seed_) config["hadamard_seed"] = *hadamard_seed_;
  config["model"] = model_json(model_);
  config["tensors"] = std::move(tensors);
  built->config = std::move(config);
  built_ = std::move(built);
  return built_.get();
}

Result<json::Value> BundleWriter::config_json() const {
  auto built = build();
  if (!built) return fail(built.error());
  return (*built)->config;
}

Result<std::vector<std::uint8_t>> BundleWriter::weight_bin() const {
  auto built = build();
  if (!built) return fail(built.error());
  return (*built)->weight;
}

// weight.bin is extended with zeros to weight_size_ only when that is larger than the built
// buffer; otherwise the file stays as written.
Status BundleWriter::write(const std::string& dir) const {
  auto built = build();
  if (!built) return fail(built.error());
  if (Status s = write_bundle_files(dir, json::write((*built)->config), (*built)->weight); !s) return s;
  if (weight_size_ <= (*built)->weight.size()) return {};
  std::error_code ec;
  std::filesystem::resize_file(std::filesystem::path(dir) / "weight.bin", weight_size_, ec);
  if (ec) return fail(EngineError::from_errno(ec.value()));
  return {};
}

// A name with no recorded values gives a Format error; range tensors are never recorded, because
// build encodes no values for them.
Result<std::vector<float>> BundleWriter::expected(std::string_view name) const {
  auto built = build();
  if (!built) return fail(built.error());
  const auto it = (*built)->expected.find(name);
  if (it == (*built)->expected.end()) return fail(ErrorKind::Format, "no tensor {}", name);
  return it->second;
}

Result<std::vector<float>> BundleWriter::chosen(std::string_view name) const {
  auto built = build();
  if (!built) return fail(built.error());
  const auto it = (*built)->chosen.find(name);
  if (it == (*built)->chosen.end()) return fail(ErrorKind::Format, "no tensor {}", name);
  return it->second;
}

// Creates the directory tree first, then writes config.json, and returns before touching
// weight.bin if that write fails.
Status write_bundle_files(const std::string& dir, std::string_view config_text, std::span<const std::uint8_t> weight) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return fail(EngineError::from_errno(ec.value()));
  auto put = [&](const char* file, const void* data, std::size_t size) -> Status {
    const std::string path = (std::filesystem::path(dir) / file).string();
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return fail(EngineError::from_errno(errno));
    // An empty payload skips fwrite. errno is saved before fclose, so a failed write reports its
    // own error and a failed close reports the close's error.
    const bool ok = (size == 0 || std::fwrite(data, 1, size, f) == size);
    const int write_errno = errno;
    if (std::fclose(f) != 0 || !ok) return fail(EngineError::from_errno(ok ? errno : write_errno));
    return {};
  };
  if (Status s = put("config.json", config_text.data(), config_text.size()); !s) return s;
  return put("weight.bin", weight.data(), weight.size());
}

// The output is deterministic for a seed. Each element mixes a counter that advances by a fixed
// step, keeps the top 24 bits as a fraction in [0, 1), and maps that to [-scale, scale).
std::vector<float> random_matrix(std::uint64_t rows, std::uint64_t cols, std::uint64_t seed, float scale) {
  std::vector<float> out(rows * cols);
  std::uint64_t state = seed;
  for (float& v : out) {
    std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    z ^= z >> 31;
    const float unit = static_cast<float>(z >> 40) * 0x1p-24f;  // [0, 1)
    v = (2.0f * unit - 1.0f) * scale;
  }
  return out;
}

// Uses TMPDIR when it is set and non-empty, else /tmp. mkdtemp replaces the X's in place, and a
// failure aborts because no directory exists.
ScratchDir::ScratchDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/vemo-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::perror("mkdtemp");
    std::abort();
  }
  path_ = pattern;
}

// Errors are ignored so that destruction does not throw.
ScratchDir::~ScratchDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

// Creates the subdirectory when it is missing and ignores any creation error.
std::string ScratchDir::sub(std::string_view name) const {
  const std::string path = (std::filesystem::path(path_) / name).string();
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  return path;
}

}  // namespace vemo::tools
