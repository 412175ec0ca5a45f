/*
 * Splits unpacking into check_unpack, which validates width and length, and unpack_bits_into,
 * which extracts out.size() indices starting at index `first` with no bounds checks of its own.
 * unpack_bits runs the check and then extracts the whole stream from index 0. Callers of
 * unpack_bits_into must ensure `packed` holds every bit of the indices they ask for. Byte-aligned
 * 1, 2 and 4-bit runs go through unpack_whole; 3-bit and unaligned runs are decoded from each
 * index's bit position.
 */
#include "vemo/inference/unpack_bits.hpp"

#include <algorithm>

namespace vemo {
namespace {

// 1, 2 or 4 bits from the start of a byte: whole indices per byte, taken byte by byte.
template <unsigned Bits>
void unpack_whole(const std::uint8_t* __restrict in, std::uint64_t count, std::uint8_t* __restrict out) {
  // Bits 2: four indices per byte, mask 3; count 10 gives two whole bytes, then indices 8 and 9
  // from byte 2 in the tail loop.
  constexpr unsigned per_byte = 8 / Bits;
  constexpr unsigned mask = (1u << Bits) - 1;
  const std::uint64_t whole = count / per_byte;
  for (std::uint64_t b = 0; b < whole; ++b)
    for (unsigned i = 0; i < per_byte; ++i) out[b * per_byte + i] = (in[b] >> (i * Bits)) & mask;
  for (std::uint64_t k = whole * per_byte; k < count; ++k) out[k] = (in[k / per_byte] >> ((k % per_byte) * Bits)) & mask;
}

}  // namespace

// Returns an empty Status on success; needed is the byte count of count indices, rounded up.
Status check_unpack(std::span<const std::uint8_t> packed, std::uint64_t count, std::uint8_t bits) {
  if (bits != 1 && bits != 2 && bits != 3 && bits != 4 && bits != 8)
    return fail(ErrorKind::Quant, "bits must be 1-4 or 8, got {}", bits);
  // ceil(count * bits / 8) without forming count * bits, which may not fit 64 bits.
  const std::uint64_t needed = (count / 8) * bits + ((count % 8) * bits + 7) / 8;
  if (packed.size() < needed)
    return fail(ErrorKind::ShapeMismatch, "packed data length {} < required {}", packed.size(), needed);
  return {};
}

void unpack_bits_into(std::span<const std::uint8_t> packed, std::uint64_t first, std::span<std::uint8_t> out,
                      std::uint8_t bits) {
  const std::uint64_t count = out.size();
  // Bit offset of index `first`; for 8 bits the copy starts `first` bytes in.
  const std::uint64_t bit0 = first * bits;
  if (bits == 8) {
    std::copy_n(packed.data() + first, count, out.data());
  } else if (bits == 3) {
    // An index may straddle two bytes.
    for (std::uint64_t k = 0; k < count; ++k) {
      const std::uint64_t p = bit0 + k * 3;
      unsigned window = packed[p / 8];
      if (p / 8 + 1 < packed.size()) window |= unsigned{packed[p / 8 + 1]} << 8;
      out[k] = (window >> (p % 8)) & 0x7;
    }
  } else if (bit0 % 8 == 0) {
    // Aligned start: bits 4 with first 6 gives bit0 24, so unpacking begins at byte 3.
    const std::uint8_t* in = packed.data() + bit0 / 8;
    if (bits == 4) {
      unpack_whole<4>(in, count, out.data());
    } else if (bits == 2) {
      unpack_whole<2>(in, count, out.data());
    } else {
      unpack_whole<1>(in, count, out.data());
    }
  } else {
    // 1, 2 or 4 bits: an index never crosses a byte.
    const unsigned mask = (1u << bits) - 1;
    // Bits 4 with first 1: bit0 is 4, so out[0] is the high nibble of byte 0.
    for (std::uint64_t k = 0; k < count; ++k) {
      const std::uint64_t p = bit0 + k * bits;
      out[k] = (packed[p / 8] >> (p % 8)) & mask;
    }
  }
}

Result<std::vector<std::uint8_t>> unpack_bits(std::span<const std::uint8_t> packed, std::uint64_t count,
                                              std::uint8_t bits) {
  // The check's error is moved into the returned failure, so nothing is written on invalid input.
  if (auto checked = check_unpack(packed, count, bits); !checked) return fail(std::move(checked.error()));
  std::vector<std::uint8_t> out(count);
  unpack_bits_into(packed, 0, out, bits);
  return out;
}

}  // namespace vemo
