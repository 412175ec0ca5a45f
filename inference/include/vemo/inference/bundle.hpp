#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vemo/inference/bundle_config.hpp"
#include "vemo/inference/shared_array.hpp"
#include "vemo/json/value.hpp"
#include "vemo/kernel/error.hpp"
#include "vemo/sys/memory_ledger.hpp"
#include "vemo/sys/mmap.hpp"

namespace vemo {

// One tensor of the table. Its arrays may be views of the weight file's mapping, which they
// keep alive.
struct TensorEntry {
  struct Raw {
    std::string dtype;                // "f32", or whatever else the description said ("f16" when absent)
    std::vector<std::uint64_t> shape;
    // The decoded "data" part, never null in a built table. Shared: the bound weights hold
    // the same immutable array instead of a copy, and so does every other entry whose "data"
    // is the same bytes decoded the same way.
    WeightArray data;

    // Equal values, wherever they are held.
    bool operator==(const Raw& other) const {
      const auto values = [](const Raw& r) { return r.data ? r.data->span() : std::span<const float>(); };
      return dtype == other.dtype && shape == other.shape && std::ranges::equal(values(*this), values(other));
    }
  };
  struct Codebook {
    std::uint8_t bits = 0;            // 1, 2, 3, 4 or 8
    std::uint64_t group_size = 0;     // rows per codebook block
    std::array<std::uint64_t, 2> shape{};  // [K, N]: rows x columns of the reconstructed matrix
    std::uint64_t row_pad = 0;        // recorded, not used
    std::string codebook_share;       // "group", or anything else for one codebook per column
    SharedArray<std::uint8_t> packed_indices;
    // Decoded halves; shared with every other entry whose halves are the same bytes.
    SharedArray<float> codebook;
    std::vector<std::uint64_t> codebook_dims;  // [G, 2^bits] or [R, N, 2^bits]
    json::Value hadamard;             // rotation record, {} when absent

    bool operator==(const Codebook&) const = default;
  };

  std::variant<Raw, Codebook> value;

  bool operator==(const TensorEntry&) const = default;
};

using TensorTable = std::map<std::string, TensorEntry, std::less<>>;

// A codebook matrix expanded before binding asks for it, with the fetches still to take it.
struct AheadExpansion {
  WeightArray values;
  std::uint64_t fetches = 0;
};

// An opened bundle folder; read-only once built.
struct Bundle {
  ModelConfig config;
  std::optional<std::uint64_t> hadamard_seed;
  std::string dir;  // as passed to open_bundle
  std::string quantization;
  TensorTable tensors;
  std::shared_ptr<const sys::MappedFile> weight_map;  // the whole "weight.bin"
  std::uint64_t group_size_default = 0;
  // Fresh memory, in bytes, that the table's decoded arrays hold (views of the mapping hold none).
  std::uint64_t fresh_bytes = 0;
  // Codebook matrices expanded ahead of binding (see expand_ahead), by name; empty otherwise.
  // Each fetch takes its array from here, and the last fetch planned for it drops it: binding
  // then holds the only copy. The one part a fetch changes, on the loading thread.
  mutable std::map<std::string, AheadExpansion, std::less<>> expanded;
};

struct ByteRange {
  std::uint64_t start = 0;
  std::uint64_t len = 0;

  bool operator==(const ByteRange&) const = default;
};

Result<Bundle> open_bundle(const std::string& dir);

// Fails, before anything more is allocated, when `subject` ("model weights") needs more fresh
// memory than the process can still be given, less what other calls in flight have reserved:
// `bytes` in all, of which it holds `held` already, written, and `reserved` more as address
// space it has not written. Otherwise reserves what it does not hold yet until the reservation
// is dropped. `own` is a reservation of the same call whose memory is made already.
Result<sys::MemoryReservation> reserve_memory_need(std::string_view subject, std::uint64_t bytes,
                                                   std::uint64_t held = 0, std::uint64_t reserved = 0,
                                                   const sys::MemoryReservation* own = nullptr);

// The [start, len] pair of one part of a tensor's "offsets".
Result<ByteRange> read_offset(const json::Value& offsets, std::string_view part);

// Bytes start .. start+len-1 of "weight.bin".
Result<std::span<const std::uint8_t>> weight_slice(const sys::MappedFile& map, std::uint64_t start, std::uint64_t len);

// Every element as an unsigned 64-bit integer.
Result<std::vector<std::uint64_t>> parse_shape(const json::Array& shape);

// Little-endian 32-bit floats, bits copied unchanged.
Result<std::vector<float>> decode_f32(std::span<const std::uint8_t> bytes);

// Little-endian IEEE halves, converted exactly (F16C when the processor has it).
Result<std::vector<float>> decode_f16(std::span<const std::uint8_t> bytes);

float f16_to_f32(std::uint16_t h);

}  // namespace vemo
