#include "vemo/inference/reconstruct.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <limits>
#include <map>

#include <fmt/format.h>

#include "fresh.hpp"
#include "vemo/inference/profile.hpp"
#include "vemo/inference/unpack_bits.hpp"
#include "vemo/kernel/ops/dequant.hpp"
#include "vemo/kernel/ops/hadamard.hpp"
#include "vemo/kernel/pool.hpp"
#include "vemo/kernel/shape.hpp"

namespace vemo {
namespace {

using shape::saturating_mul;

// A codebook entry's expansion, checked: everything dequantize can refuse is refused here,
// before any value is written.
struct CodebookLayout {
  std::uint64_t entries = 0;  // per codebook: 2^bits
  std::uint64_t cols = 0;     // N
  std::uint64_t values = 0;   // expanded and kept: min(K x N, blocks x group_size x N), whole rows
  bool per_column = false;    // one codebook per block of rows and column
};

// Sizes too large for 64 bits saturate: they can match no list length, and the packed-length
// error then names the saturated count as required.
Result<CodebookLayout> codebook_layout(const TensorEntry::Codebook& entry) {
  CodebookLayout layout;
  // Widths other than 1-4 and 8 are refused by check_unpack; the shift must merely stay defined.
  layout.entries = entry.bits < 64 ? std::uint64_t{1} << entry.bits : 0;
  layout.cols = entry.shape[1];
  layout.per_column = entry.codebook_share != "group";
  if (!layout.per_column && entry.codebook_dims.size() != 2)
    return fail(ErrorKind::ShapeMismatch, "group codebook must be 2D");
  if (layout.per_column && entry.codebook_dims.size() != 3)
    return fail(ErrorKind::ShapeMismatch, "channel codebook must be 3D");
  const std::uint64_t blocks = entry.codebook_dims[0];
  const std::uint64_t count = saturating_mul(saturating_mul(blocks, entry.group_size), layout.cols);
  if (auto checked = check_unpack(entry.packed_indices, count, entry.bits); !checked)
    return fail(std::move(checked.error()));
  // Holds for every entry the bundle reader builds; checked because a hand-made entry would
  // otherwise read past the codebook.
  const std::uint64_t per_block = layout.per_column ? saturating_mul(layout.cols, layout.entries) : layout.entries;
  if (entry.codebook.size() != saturating_mul(blocks, per_block))
    return fail(ErrorKind::Quant, "dequant codebook length mismatch");
  layout.values = std::min(saturating_mul(entry.shape[0], layout.cols), count);
  return layout;
}

// Rows row0 .. row0+rows-1 of the expanded matrix, columns col0 .. col0+width-1, into out
// (consecutive rows `stride` floats apart). Indices of `bits` bits are below 2^bits, so every
// lookup stays inside its codebook.
void expand_rows(const TensorEntry::Codebook& entry, const CodebookLayout& layout, std::uint64_t row0,
                 std::uint64_t rows, std::uint64_t col0, std::uint64_t width, float* out, std::uint64_t stride) {
  constexpr std::uint64_t kRun = 256;
  std::array<std::uint8_t, kRun> codes;
  const std::uint64_t col_stride = layout.per_column ? layout.entries : 0;
  for (std::uint64_t r = 0; r < rows; ++r) {
    const std::uint64_t row = row0 + r, block = row / entry.group_size;
    const float* table = entry.codebook.data() + block * (layout.per_column ? layout.cols : 1) * layout.entries;
    for (std::uint64_t c = col0; c < col0 + width; c += kRun) {
      const std::uint64_t n = std::min(kRun, col0 + width - c);
      unpack_bits_into(entry.packed_indices, row * layout.cols + c, std::span(codes.data(), n), entry.bits);
      codebook_lookup(std::span(codes.data(), n), table + c * col_stride, col_stride, out + r * stride + (c - col0));
    }
  }
}

// Rows per pool task when expanding without rotation: about 64 KiB of floats.
std::uint64_t rows_per_task(std::uint64_t cols) { return std::max<std::uint64_t>((std::uint64_t{1} << 14) / cols, 1); }

std::vector<float> expand_plain(const TensorEntry::Codebook& entry, const CodebookLayout& layout) {
  std::vector<float> out = fresh::vector_of<float>(layout.values);
  if (layout.values == 0) return out;
  const std::uint64_t rows = layout.values / layout.cols, grain = rows_per_task(layout.cols);
  pool::parallel_for((rows + grain - 1) / grain, 1, [&](std::size_t begin, std::size_t end) {
    for (std::size_t task = begin; task < end; ++task) {
      const std::uint64_t r0 = task * grain, n = std::min(grain, rows - r0);
      expand_rows(entry, layout, r0, n, 0, layout.cols, out.data() + r0 * layout.cols, layout.cols);
    }
  });
  return out;
}

bool is_rotated(const TensorEntry::Codebook& entry) {
  const json::Value* applied = entry.hadamard.find("applied");
  return applied != nullptr && applied->as_bool() == true;
}

// A rotated tensor is transformed whole: its expansion must hold exactly K x N values.
Status check_rotated_len(std::string_view name, const TensorEntry::Codebook& entry, std::uint64_t values) {
  const auto [rows, cols] = entry.shape;
  if (values != saturating_mul(rows, cols))
    return fail(ErrorKind::ShapeMismatch, "dequant {} len {} != shape {}*{}", name, values, rows, cols);
  return {};
}

// The rotation check and undo of tensor_f32 on values already expanded, timed for the profile.
Status unrotate(const Bundle& bundle, std::string_view name, const TensorEntry::Codebook& entry,
                std::vector<float>& values) {
  const auto [rows, cols] = entry.shape;
  if (Status s = check_rotated_len(name, entry, values.size()); !s) return s;
  const HadamardSeed signs = hadamard_seed_for(bundle.hadamard_seed, entry.hadamard);
  if (rows < 2) return {};
  const auto started = std::chrono::steady_clock::now();
  const auto tiles = read_hadamard_blocks(entry.hadamard, rows);
  if (!tiles) return fail(tiles.error());
  if (auto rotated = hadamard_blocked_rows(values, rows, cols, signs.use_signs, signs.seed, true, *tiles); !rotated)
    return rotated;
  add_hadamard_ms(elapsed_ms(started));
  return {};
}

// The same values as dequantize followed by unrotate, with each tile's strips expanded
// straight into the transform's buffers: the output is written once, in cache-sized pieces.
Result<std::vector<float>> expand_rotated(const Bundle& bundle, std::string_view name,
                                          const TensorEntry::Codebook& entry) {
  const auto layout = codebook_layout(entry);
  if (!layout) return fail(layout.error());
  const auto [rows, cols] = entry.shape;
  if (Status s = check_rotated_len(name, entry, layout->values); !s) return fail(std::move(s.error()));
  if (rows < 2) return expand_plain(entry, *layout);
  const HadamardSeed signs = hadamard_seed_for(bundle.hadamard_seed, entry.hadamard);
  const auto tiles = read_hadamard_blocks(entry.hadamard, rows);
  if (!tiles) return fail(tiles.error());
  std::vector<float> out = fresh::vector_of<float>(layout->values);
  const auto read = [&](std::uint64_t row0, std::uint64_t n, std::uint64_t col0, std::uint64_t width, float* strip) {
    expand_rows(entry, *layout, row0, n, col0, width, strip, width);
  };
  if (auto rotated = hadamard_blocked_rows_from(read, out, rows, cols, signs.use_signs, signs.seed, true, *tiles);
      !rotated)
    return fail(std::move(rotated.error()));
  return out;
}

// `profiled` is the calling thread's profiling flag, passed along because the expansion may run
// on a pool thread whose own flag belongs to another load.
Result<std::vector<float>> expand_values(const Bundle& bundle, std::string_view name,
                                         const TensorEntry::Codebook& entry, bool profiled) {
  // Profiling times the lookup and the rotation apart, so it takes them one after the other.
  if (is_rotated(entry) && !profiled) return expand_rotated(bundle, name, entry);
  const auto started = std::chrono::steady_clock::now();
  auto values = dequantize(entry);
  if (!values) return values;
  if (profiled) profile_state().dequantize_ms += elapsed_ms(started);
  if (!is_rotated(entry)) return values;
  if (auto undone = unrotate(bundle, name, entry, *values); !undone) return fail(std::move(undone.error()));
  return values;
}

// The indices are read in place, once per expansion: their pages of the mapping go right after.
Result<std::vector<float>> expand(const Bundle& bundle, std::string_view name, const TensorEntry::Codebook& entry,
                                  bool profiled) {
  auto values = expand_values(bundle, name, entry, profiled);
  if (bundle.weight_map) bundle.weight_map->release(entry.packed_indices);
  return values;
}

const TensorEntry* find_tensor(const Bundle& bundle, std::string_view name) {
  const auto it = bundle.tensors.find(name);
  return it == bundle.tensors.end() ? nullptr : &it->second;
}

// What expanding the entry would fail with, found without expanding it: the checks of the
// layout, of a rotated tensor's length and of the rotation's tiles.
Status expansion_fault(std::string_view name, const TensorEntry::Codebook& entry) {
  const auto layout = codebook_layout(entry);
  if (!layout) return fail(layout.error());
  if (!is_rotated(entry)) return {};
  if (Status s = check_rotated_len(name, entry, layout->values); !s) return s;
  const auto [rows, cols] = entry.shape;
  if (rows < 2) return {};
  const auto tiles = read_hadamard_blocks(entry.hadamard, rows);
  if (!tiles) return fail(tiles.error());
  return check_blocked_rows(rows, cols, layout->values, *tiles);
}

// The entry tensor_f32 would read and succeed on, or its failure.
Result<const TensorEntry*> probe_tensor(const Bundle& bundle, std::string_view name) {
  const TensorEntry* entry = find_tensor(bundle, name);
  if (entry == nullptr) return fail(ErrorKind::Format, "missing tensor {}", name);
  if (const auto* codebook = std::get_if<TensorEntry::Codebook>(&entry->value))
    if (Status fault = expansion_fault(name, *codebook); !fault) return fail(std::move(fault.error()));
  return entry;
}

template <class Fetch>
auto first_of(std::span<const std::string> candidates, Fetch fetch) -> decltype(fetch(std::string_view())) {
  std::vector<std::string_view> tried;
  for (const std::string& name : candidates) {
    auto values = fetch(name);
    if (values) return values;
    if (values.error().kind != ErrorKind::Format) return values;
    tried.push_back(name);
  }
  return fail(ErrorKind::Format, "missing tensor (tried {})", fmt::join(tried, ", "));
}

}  // namespace

Result<std::vector<float>> dequantize(const TensorEntry::Codebook& entry) {
  const auto layout = codebook_layout(entry);
  if (!layout) return fail(layout.error());
  return expand_plain(entry, *layout);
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
  const TensorEntry* entry = find_tensor(bundle, name);
  if (entry == nullptr) return fail(ErrorKind::Format, "missing tensor {}", name);
  if (const auto* raw = std::get_if<TensorEntry::Raw>(&entry->value))
    return std::vector<float>(raw->data->begin(), raw->data->end());
  return expand(bundle, name, std::get<TensorEntry::Codebook>(entry->value), profile_enabled());
}

Result<WeightArray> tensor_shared(const Bundle& bundle, std::string_view name) {
  const TensorEntry* entry = find_tensor(bundle, name);
  if (entry == nullptr) return fail(ErrorKind::Format, "missing tensor {}", name);
  if (const auto* raw = std::get_if<TensorEntry::Raw>(&entry->value)) return raw->data;
  if (const auto ahead = bundle.expanded.find(name); ahead != bundle.expanded.end()) {
    // The last fetch planned for it leaves binding the only holder.
    WeightArray values = ahead->second.values;
    if (--ahead->second.fetches == 0) bundle.expanded.erase(ahead);
    return values;
  }
  auto values = expand(bundle, name, std::get<TensorEntry::Codebook>(entry->value), profile_enabled());
  if (!values) return fail(std::move(values.error()));
  return std::make_shared<const SharedArray<float>>(std::move(*values));
}

std::uint64_t fetched_values(const Bundle& bundle, std::string_view name) {
  const TensorEntry* entry = find_tensor(bundle, name);
  if (entry == nullptr) return 0;
  if (const auto* raw = std::get_if<TensorEntry::Raw>(&entry->value)) return raw->data ? raw->data->size() : 0;
  // What the expansion makes, which the packed indices bound: a shape of more rows than the
  // codebooks cover expands to fewer. One that cannot be expanded makes nothing.
  const auto layout = codebook_layout(std::get<TensorEntry::Codebook>(entry->value));
  return layout ? layout->values : 0;
}

std::uint64_t expansion_bytes(const Bundle& bundle, std::span<const PlannedExpansion> plan) {
  std::uint64_t total = 0;
  for (const PlannedExpansion& planned : plan) {
    const TensorEntry* entry = find_tensor(bundle, planned.name);
    if (entry == nullptr || !std::holds_alternative<TensorEntry::Codebook>(entry->value)) continue;
    const std::uint64_t bytes = saturating_mul(fetched_values(bundle, planned.name), sizeof(float));
    if (__builtin_add_overflow(total, bytes, &total)) return std::numeric_limits<std::uint64_t>::max();
  }
  return total;
}

void expand_ahead(Bundle& bundle, std::span<const PlannedExpansion> plan) {
  struct Job {
    const std::string* name;
    const TensorEntry::Codebook* entry;
    std::uint64_t fetches;
    WeightArray values;
  };
  std::map<std::string_view, Job> by_name;
  for (const PlannedExpansion& planned : plan) {
    if (!planned.shared) continue;  // copied out as a list: expanded by its fetch, never held here
    const auto it = bundle.tensors.find(planned.name);
    if (it == bundle.tensors.end()) continue;
    const auto* codebook = std::get_if<TensorEntry::Codebook>(&it->second.value);
    if (codebook == nullptr) continue;
    ++by_name.try_emplace(it->first, Job{&it->first, codebook, 0, nullptr}).first->second.fetches;
  }
  std::vector<Job> jobs;
  jobs.reserve(by_name.size());
  for (auto& [name, job] : by_name) jobs.push_back(std::move(job));
  // Largest first, so that the last to start are the shortest.
  std::ranges::stable_sort(jobs, std::greater{},
                           [](const Job& job) { return saturating_mul(job.entry->shape[0], job.entry->shape[1]); });
  pool::parallel_for(jobs.size(), 1, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      auto values = expand(bundle, *jobs[i].name, *jobs[i].entry, /*profiled=*/false);
      if (values) jobs[i].values = std::make_shared<const SharedArray<float>>(std::move(*values));
    }
  });
  for (Job& job : jobs) {
    if (job.values) bundle.expanded.insert_or_assign(*job.name, AheadExpansion{std::move(job.values), job.fetches});
  }
}

Result<std::string_view> resolve_candidates(const Bundle& bundle, std::span<const std::string> candidates) {
  return first_of(candidates, [&](std::string_view name) -> Result<std::string_view> {
    if (auto entry = probe_tensor(bundle, name); !entry) return fail(std::move(entry.error()));
    return name;
  });
}

Result<std::vector<float>> first_tensor_f32(const Bundle& bundle, std::span<const std::string> candidates) {
  return first_of(candidates, [&](std::string_view name) { return tensor_f32(bundle, name); });
}

Result<WeightArray> first_tensor_shared(const Bundle& bundle, std::span<const std::string> candidates) {
  return first_of(candidates, [&](std::string_view name) { return tensor_shared(bundle, name); });
}

}  // namespace vemo
