#include <algorithm>
#include <chrono>
#include <limits>

#include <fmt/format.h>

#include "vemo/inference/pack.hpp"
#include "vemo/inference/profile.hpp"
#include "vemo/inference/weights_read.hpp"
#include "vemo/kernel/ops/dequant.hpp"
#include "vemo/kernel/ops/hadamard.hpp"

namespace vemo {
namespace {

// A product too large for 64 bits can match no list length. The packed-length error then
// names the saturated count as required rather than the real product; only sizes no bundle
// can hold get there, and they still fail.
std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out = 0;
  return __builtin_mul_overflow(a, b, &out) ? std::numeric_limits<std::uint64_t>::max() : out;
}

Result<std::vector<float>> dequantize_group(const TensorEntry::Codebook& entry, std::uint64_t entries) {
  if (entry.codebook_dims.size() != 2) return fail(ErrorKind::ShapeMismatch, "group codebook must be 2D");
  const std::uint64_t groups = entry.codebook_dims[0];
  const std::uint64_t cols = entry.shape[1];
  const auto codes =
      unpack_bits(entry.packed_indices, saturating_mul(saturating_mul(groups, entry.group_size), cols), entry.bits);
  if (!codes) return fail(codes.error());
  return dequant_codebook(*codes, entry.codebook, groups, entry.group_size, cols, entries, entry.shape[0]);
}

Result<std::vector<float>> dequantize_channel(const TensorEntry::Codebook& entry, std::uint64_t entries) {
  if (entry.codebook_dims.size() != 3) return fail(ErrorKind::ShapeMismatch, "channel codebook must be 3D");
  const std::uint64_t blocks = entry.codebook_dims[0];
  const std::uint64_t cols = entry.shape[1];
  const std::uint64_t count = saturating_mul(saturating_mul(blocks, entry.group_size), cols);
  const auto codes = unpack_bits(entry.packed_indices, count, entry.bits);
  if (!codes) return fail(codes.error());
  // Holds for every entry the bundle reader builds; checked because a hand-made entry
  // would otherwise read past the codebook.
  if (entry.codebook.size() != saturating_mul(saturating_mul(blocks, cols), entries))
    return fail(ErrorKind::Quant, "dequant codebook length mismatch");

  std::vector<float> out(count);
  std::uint64_t j = 0;
  for (std::uint64_t l = 0; l < blocks; ++l) {
    const float* block_codebook = entry.codebook.data() + l * cols * entries;
    for (std::uint64_t r = 0; r < entry.group_size; ++r)
      for (std::uint64_t col = 0; col < cols; ++col, ++j) out[j] = block_codebook[col * entries + (*codes)[j]];
  }
  out.resize(std::min(saturating_mul(entry.shape[0], cols), count));
  return out;
}

}  // namespace

Result<std::vector<float>> dequantize(const TensorEntry::Codebook& entry) {
  // Widths other than 1-4 and 8 are refused by unpack_bits; the shift must merely stay defined.
  const std::uint64_t entries = entry.bits < 64 ? std::uint64_t{1} << entry.bits : 0;
  if (entry.codebook_share == "group") return dequantize_group(entry, entries);
  return dequantize_channel(entry, entries);
}

HadamardSeed hadamard_seed_for(std::optional<std::uint64_t> bundle_seed, const json::Value& hadamard) {
  if (bundle_seed) return {true, *bundle_seed};
  if (const json::Value* seed = hadamard.find("seed"))
    if (const auto s = seed->as_i64()) return {true, static_cast<std::uint64_t>(*s)};
  return {false, 0};
}

Result<std::vector<std::uint64_t>> read_hadamard_blocks(const json::Value& hadamard, std::uint64_t rows) {
  const json::Value* blocks = hadamard.find("blocks");
  if (blocks != nullptr && blocks->is_array() && !blocks->as_array()->empty()) {
    std::vector<std::uint64_t> sizes;
    std::uint64_t total = 0;
    bool valid = true;
    for (const json::Value& block : *blocks->as_array()) {
      const json::Value* start = block.find("start");
      const json::Value* size = block.find("size");
      const auto s = start != nullptr ? start->as_u64() : std::nullopt;
      const auto n = size != nullptr ? size->as_u64() : std::nullopt;
      if (!s || *s != total || !n || *n == 0) {
        valid = false;
        break;
      }
      sizes.push_back(*n);
      if (__builtin_add_overflow(total, *n, &total)) total = std::numeric_limits<std::uint64_t>::max();
    }
    if (valid && total == rows) return sizes;
  }
  return pow2_tile_sizes(rows);
}

Result<std::vector<float>> tensor_f32(const Bundle& bundle, std::string_view name) {
  const auto it = bundle.tensors.find(name);
  if (it == bundle.tensors.end()) return fail(ErrorKind::Format, "missing tensor {}", name);
  if (const auto* raw = std::get_if<TensorEntry::Raw>(&it->second.value)) return raw->data;
  const auto& entry = std::get<TensorEntry::Codebook>(it->second.value);

  auto started = std::chrono::steady_clock::now();
  auto values = dequantize(entry);
  if (!values) return values;
  if (profile_enabled()) profile_state().dequantize_ms += elapsed_ms(started);

  const json::Value* applied = entry.hadamard.find("applied");
  if (applied == nullptr || applied->as_bool() != true) return values;

  const auto [rows, cols] = entry.shape;
  if (values->size() != saturating_mul(rows, cols))
    return fail(ErrorKind::ShapeMismatch, "dequant {} len {} != shape {}*{}", name, values->size(), rows, cols);
  const HadamardSeed signs = hadamard_seed_for(bundle.hadamard_seed, entry.hadamard);
  if (rows >= 2) {
    started = std::chrono::steady_clock::now();
    const auto tiles = read_hadamard_blocks(entry.hadamard, rows);
    if (!tiles) return fail(tiles.error());
    const Status rotated = hadamard_blocked_rows(*values, rows, cols, signs.use_signs, signs.seed, true, *tiles);
    if (!rotated) return fail(rotated.error());
    add_hadamard_ms(elapsed_ms(started));
  }
  return values;
}

Result<std::vector<float>> first_tensor_f32(const Bundle& bundle, std::span<const std::string> candidates) {
  std::vector<std::string_view> tried;
  for (const std::string& name : candidates) {
    auto values = tensor_f32(bundle, name);
    if (values) return values;
    if (values.error().kind != ErrorKind::Format) return values;
    tried.push_back(name);
  }
  return fail(ErrorKind::Format, "missing tensor (tried {})", fmt::join(tried, ", "));
}

}  // namespace vemo
