#include <algorithm>
#include <bit>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <string_view>
#include <tuple>
#include <vector>

#include "decode_into.hpp"
#include "fresh.hpp"
#include "vemo/inference/bundle.hpp"
#include "vemo/kernel/pool.hpp"
#include "vemo/sys/path.hpp"

namespace vemo {
namespace {

constexpr std::string_view kFormatTag = "vemo-quant-bundle";

bool is_regular_file(const std::string& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

const std::string* text_member(const json::Value& object, std::string_view key) {
  const json::Value* v = object.find(key);
  return v == nullptr ? nullptr : v->as_string();
}

std::optional<std::uint64_t> u64_member(const json::Value& object, std::string_view key) {
  const json::Value* v = object.find(key);
  return v == nullptr ? std::nullopt : v->as_u64();
}

using SharedMap = std::shared_ptr<const sys::MappedFile>;

// Little-endian f32 bytes on a float boundary already are the values: the table uses them
// where they lie instead of copying them into fresh memory.
bool usable_in_place(std::span<const std::uint8_t> bytes) {
  return std::endian::native == std::endian::little &&
         reinterpret_cast<std::uintptr_t>(bytes.data()) % alignof(float) == 0;
}

// One range of "weight.bin" read as floats: f32 values, or halves (raw data and codebooks
// alike). Everything that can fail is checked while the entries are built; the decoding runs
// for all ranges at once after the whole table has been checked and its memory weighed.
struct Decoding {
  std::span<const std::uint8_t> bytes;
  bool f32 = false;
  bool in_place = false;  // f32 values usable as they lie in the mapping
  WeightArray values;     // made by fill

  // The fresh memory the values will hold.
  std::uint64_t fresh_bytes() const { return in_place ? 0 : bytes.size() / (f32 ? 4 : 2) * sizeof(float); }
};

// The ranges the table decodes. Every entry that names the same bytes read the same way gets
// the same array: a table may name one range any number of times.
class Decodings {
 public:
  // The decoding of bytes whose length has been checked.
  std::size_t of(std::span<const std::uint8_t> bytes, bool f32) {
    const auto [at, added] = index_.try_emplace(Key{bytes.data(), bytes.size(), f32}, all_.size());
    if (added) all_.push_back({bytes, f32, f32 && usable_in_place(bytes), nullptr});
    return at->second;
  }
  // The entry that takes the values of decoding `index`.
  void give(TensorEntry& entry, std::size_t index) { takers_.push_back({&entry, index}); }

  std::uint64_t fresh_bytes() const {
    std::uint64_t total = 0;
    for (const Decoding& d : all_) total += d.fresh_bytes();
    return total;
  }
  void fill_all(const SharedMap& map);

 private:
  using Key = std::tuple<const std::uint8_t*, std::size_t, bool>;
  struct Taker {
    TensorEntry* entry;
    std::size_t index;
  };
  std::vector<Decoding> all_;
  std::map<Key, std::size_t> index_;
  std::vector<Taker> takers_;
};

Result<TensorEntry> build_raw(const json::Value& desc, const json::Value& offsets, const sys::MappedFile& map,
                              Decodings& decodings, std::size_t& decoding) {
  const std::string* dtype_text = text_member(desc, "dtype");
  std::string dtype = dtype_text != nullptr ? *dtype_text : "f16";

  const json::Value* shape_value = desc.find("shape");
  if (shape_value == nullptr || !shape_value->is_array()) return fail(ErrorKind::Format, "raw shape");
  auto shape = parse_shape(*shape_value->as_array());
  if (!shape) return fail(std::move(shape.error()));

  const auto range = read_offset(offsets, "data");
  if (!range) return fail(range.error());
  const auto bytes = weight_slice(map, range->start, range->len);
  if (!bytes) return fail(bytes.error());
  const bool f32 = dtype == "f32";
  if (Status s = check_raw_length(*bytes, f32); !s) return fail(std::move(s.error()));
  decoding = decodings.of(*bytes, f32);
  return TensorEntry{TensorEntry::Raw{std::move(dtype), std::move(*shape), nullptr}};
}

Result<std::vector<std::uint64_t>> codebook_dims(std::uint64_t values, std::uint8_t bits, std::uint64_t cols,
                                                 std::string_view share) {
  const std::uint64_t entries = std::uint64_t{1} << bits;
  if (share == "group") {
    if (values % entries != 0) return fail(ErrorKind::ShapeMismatch, "bad group codebook size");
    return std::vector<std::uint64_t>{values / entries, entries};
  }
  std::uint64_t per_block = 0;
  if (__builtin_mul_overflow(cols, entries, &per_block)) {
    // Only an empty codebook is a multiple of a block larger than 64 bits can count.
    if (values != 0 || cols == 0) return fail(ErrorKind::ShapeMismatch, "bad channel codebook size");
    return std::vector<std::uint64_t>{0, cols, entries};
  }
  if (per_block == 0 || values % per_block != 0) return fail(ErrorKind::ShapeMismatch, "bad channel codebook size");
  return std::vector<std::uint64_t>{values / per_block, cols, entries};
}

Result<TensorEntry> build_codebook(const json::Value& desc, const json::Value& offsets, const SharedMap& map,
                                   std::uint64_t group_size_default, Decodings& decodings, std::size_t& decoding) {
  TensorEntry::Codebook entry;
  const auto bits = u64_member(desc, "bits");
  if (!bits) return fail(ErrorKind::Quant, "bits");
  if (*bits != 1 && *bits != 2 && *bits != 3 && *bits != 4 && *bits != 8)
    return fail(ErrorKind::Quant, "unsupported bits {}", *bits);
  entry.bits = static_cast<std::uint8_t>(*bits);
  entry.group_size = u64_member(desc, "group_size").value_or(group_size_default);

  const json::Value* shape = desc.find("shape");
  if (shape == nullptr || !shape->is_array()) return fail(ErrorKind::Format, "shape");
  const json::Array& dims = *shape->as_array();
  const auto k = dims.size() == 2 ? dims[0].as_u64() : std::nullopt;
  const auto n = dims.size() == 2 ? dims[1].as_u64() : std::nullopt;
  if (!k || !n) return fail(ErrorKind::Format, "codebook shape must be [K,N]");
  entry.shape = {*k, *n};

  entry.row_pad = u64_member(desc, "row_pad").value_or(0);
  const std::string* share = text_member(desc, "codebook_share");
  entry.codebook_share = share != nullptr ? *share : "group";

  const auto packed_range = read_offset(offsets, "packed_indices");
  if (!packed_range) return fail(packed_range.error());
  const auto codebook_range = read_offset(offsets, "codebook");
  if (!codebook_range) return fail(codebook_range.error());

  // The indices are read in place when the tensor is expanded, and let go of then.
  const auto packed = weight_slice(*map, packed_range->start, packed_range->len);
  if (!packed) return fail(packed.error());
  entry.packed_indices = SharedArray<std::uint8_t>(map, *packed);
  const auto codebook_bytes = weight_slice(*map, codebook_range->start, codebook_range->len);
  if (!codebook_bytes) return fail(codebook_bytes.error());
  if (Status s = check_raw_length(*codebook_bytes, false); !s) return fail(std::move(s.error()));

  auto dims_of = codebook_dims(codebook_bytes->size() / 2, entry.bits, entry.shape[1], entry.codebook_share);
  if (!dims_of) return fail(std::move(dims_of.error()));
  entry.codebook_dims = std::move(*dims_of);
  decoding = decodings.of(*codebook_bytes, false);

  const json::Value* hadamard = desc.find("hadamard");
  entry.hadamard = hadamard != nullptr ? *hadamard : json::Value(json::Object{});
  return TensorEntry{std::move(entry)};
}

// One entry of the table, its decoded part still to come: `decoding` says which.
Result<TensorEntry> build_entry(const std::string& name, const json::Value& desc, const SharedMap& map,
                                std::uint64_t group_size_default, Decodings& decodings, std::size_t& decoding) {
  const std::string* kind = text_member(desc, "kind");
  if (kind == nullptr) return fail(ErrorKind::Format, "tensor {} missing kind", name);
  const json::Value* offsets = desc.find("offsets");
  if (offsets == nullptr) return fail(ErrorKind::Format, "tensor {} missing offsets", name);
  if (*kind == "raw") return build_raw(desc, *offsets, *map, decodings, decoding);
  if (*kind == "codebook") return build_codebook(desc, *offsets, map, group_size_default, decodings, decoding);
  return fail(ErrorKind::Format, "unknown tensor kind {}", *kind);
}

// Source bytes per pool task: large tensors are split, so that one of them keeps every thread
// busy.
constexpr std::size_t kPieceBytes = std::size_t{1} << 20;

template <class Piece>
void in_pieces(std::span<const std::uint8_t> bytes, std::size_t unit, Piece piece) {
  const std::size_t per_piece = std::max<std::size_t>(kPieceBytes / unit, 1);
  const std::size_t units = bytes.size() / unit;
  const std::size_t pieces = (units + per_piece - 1) / per_piece;
  pool::parallel_for(pieces, 1, [&](std::size_t begin, std::size_t end) {
    for (std::size_t p = begin; p < end; ++p) {
      const std::size_t first = p * per_piece, count = std::min(per_piece, units - first);
      piece(bytes.subspan(first * unit, count * unit), first, count);
    }
  });
}

// Values used in place are mapped in now, so that the first reply does not wait for them;
// decoded ones are written straight into their array, and their pages of the mapping are let
// go piece by piece.
void fill(const SharedMap& map, Decoding& job) {
  if (job.in_place) {
    in_pieces(job.bytes, 1,
              [&](std::span<const std::uint8_t> piece, std::size_t, std::size_t) { map->populate(piece); });
    const std::span<const float> values(reinterpret_cast<const float*>(job.bytes.data()), job.bytes.size() / 4);
    job.values = std::make_shared<const SharedArray<float>>(map, values);
    return;
  }
  const std::size_t unit = job.f32 ? 4 : 2;
  auto values = fresh::vector_of<float>(job.bytes.size() / unit);
  in_pieces(job.bytes, unit, [&](std::span<const std::uint8_t> piece, std::size_t first, std::size_t count) {
    map->populate(piece);
    const std::span<float> out(values.data() + first, count);
    if (job.f32) {
      decode_f32_into(piece, out);
    } else {
      decode_f16_into(piece, out);
    }
    map->release(piece);
  });
  job.values = std::make_shared<const SharedArray<float>>(std::move(values));
}

// Maps in or decodes every range, the largest first, ranges and pieces of one range side by
// side on the pool; then hands each entry its values.
void Decodings::fill_all(const SharedMap& map) {
  std::vector<Decoding*> order;
  order.reserve(all_.size());
  for (Decoding& d : all_) order.push_back(&d);
  std::ranges::sort(order, std::greater{}, [](const Decoding* d) { return d->bytes.size(); });
  pool::parallel_for(order.size(), 1, [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) fill(map, *order[i]);
  });
  for (const Taker& taker : takers_) {
    const WeightArray& values = all_[taker.index].values;
    if (auto* raw = std::get_if<TensorEntry::Raw>(&taker.entry->value)) {
      raw->data = values;
    } else {
      std::get<TensorEntry::Codebook>(taker.entry->value).codebook = SharedArray<float>(values, values->span());
    }
  }
}

}  // namespace

Result<ByteRange> read_offset(const json::Value& offsets, std::string_view part) {
  const json::Value* pair = offsets.find(part);
  if (pair == nullptr || !pair->is_array()) return fail(ErrorKind::Format, "missing offset {}", part);
  const json::Array& items = *pair->as_array();
  if (items.size() != 2) return fail(ErrorKind::Format, "bad offset {}", part);
  const auto start = items[0].as_u64();
  if (!start) return fail(ErrorKind::Format, "offset start");
  const auto len = items[1].as_u64();
  if (!len) return fail(ErrorKind::Format, "offset len");
  return ByteRange{*start, *len};
}

Result<std::span<const std::uint8_t>> weight_slice(const sys::MappedFile& map, std::uint64_t start,
                                                   std::uint64_t len) {
  std::uint64_t end = 0;
  if (__builtin_add_overflow(start, len, &end)) return fail(ErrorKind::Format, "offset overflow");
  if (end > map.size())
    return fail(ErrorKind::Format, "offset [{},{}] out of range (bin size {})", start, len, map.size());
  return map.bytes().subspan(start, len);
}

Result<std::vector<std::uint64_t>> parse_shape(const json::Array& shape) {
  std::vector<std::uint64_t> dims;
  dims.reserve(shape.size());
  for (const json::Value& v : shape) {
    const auto d = v.as_u64();
    if (!d) return fail(ErrorKind::Format, "raw shape");
    dims.push_back(*d);
  }
  return dims;
}

Result<Bundle> open_bundle(const std::string& dir) {
  const std::string config_path = sys::join_path(dir, "config.json");
  const std::string weight_path = sys::join_path(dir, "weight.bin");
  if (!is_regular_file(config_path)) return fail(ErrorKind::Format, "missing config.json in {}", dir);
  if (!is_regular_file(weight_path)) return fail(ErrorKind::Format, "missing weight.bin in {}", dir);

  const auto config_file = sys::map_file(config_path);
  if (!config_file) return fail(EngineError::from_errno(config_file.error()));
  const auto config_bytes = (*config_file)->bytes();
  auto config = read_bundle_config(
      std::string_view(reinterpret_cast<const char*>(config_bytes.data()), config_bytes.size()));
  if (!config) return fail(ErrorKind::Format, "{}", config.error().text());

  if (config->format != kFormatTag) return fail(ErrorKind::Format, "unsupported format {}", config->format);
  if (config->format_version != 1 && config->format_version != 2)
    return fail(ErrorKind::Format, "unsupported format_version {}", config->format_version);
  if (auto counts = check_model_counts(config->model); !counts) return fail(std::move(counts.error()));

  auto weight_map = sys::map_file(weight_path);
  if (!weight_map) return fail(EngineError::from_errno(weight_map.error()));

  TensorTable tensors;
  Decodings decodings;
  for (const auto& [name, desc] : config->tensors) {
    std::size_t decoding = 0;
    auto entry = build_entry(name, desc, *weight_map, config->group_size_default, decodings, decoding);
    if (!entry) return fail(std::move(entry.error()));
    decodings.give(tensors.emplace(name, std::move(*entry)).first->second, decoding);
  }
  // Nothing is decoded yet: a bundle that cannot fit is refused before any of it is allocated.
  const std::uint64_t fresh_bytes = decodings.fresh_bytes();
  auto reservation = reserve_memory_need("model weights", fresh_bytes);
  if (!reservation) return fail(std::move(reservation.error()));
  decodings.fill_all(*weight_map);

  return Bundle{
      .config = std::move(config->model),
      .hadamard_seed = config->hadamard_seed,
      .dir = dir,
      .quantization = std::move(config->quantization),
      .tensors = std::move(tensors),
      .weight_map = std::move(*weight_map),
      .group_size_default = config->group_size_default,
      .fresh_bytes = fresh_bytes,
      .expanded = {},
  };
}

}  // namespace vemo
