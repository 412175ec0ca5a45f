/*
 * Expands a packed stream of 1, 2, 3, 4 or 8-bit indices into one byte per index, filling each
 * byte from its low bits up. Width and length are checked before anything is read.
 */
#include "vemo/inference/pack.hpp"

#include <algorithm>

namespace vemo {

Result<std::vector<std::uint8_t>> unpack_bits(std::span<const std::uint8_t> packed, std::uint64_t count,
                                              std::uint8_t bits) {
  if (bits != 1 && bits != 2 && bits != 3 && bits != 4 && bits != 8)
    return fail(ErrorKind::Quant, "bits must be 1-4 or 8, got {}", bits);
  // ceil(count * bits / 8) without forming count * bits, which may not fit 64 bits.
  const std::uint64_t needed = (count / 8) * bits + ((count % 8) * bits + 7) / 8;
  // With the length checked, every index read below lies within the first `needed` bytes.
  if (packed.size() < needed)
    return fail(ErrorKind::ShapeMismatch, "packed data length {} < required {}", packed.size(), needed);

  std::vector<std::uint8_t> out(count);
  switch (bits) {
    case 8:
      std::copy_n(packed.data(), count, out.data());
      break;
    case 4:
      // Index k is in byte k/2, even k in the low nibble; k = 3 takes bits 4..7 of byte 1.
      for (std::uint64_t k = 0; k < count; ++k) out[k] = (packed[k / 2] >> (4 * (k % 2))) & 0xF;
      break;
    case 2:
      for (std::uint64_t k = 0; k < count; ++k) out[k] = (packed[k / 4] >> (2 * (k % 4))) & 0x3;
      break;
    case 1:
      for (std::uint64_t k = 0; k < count; ++k) out[k] = (packed[k / 8] >> (k % 8)) & 0x1;
      break;
    default: {
      // Three bits: an index may straddle two bytes.
      for (std::uint64_t k = 0; k < count; ++k) {
        // p is the index's first bit: k = 2 gives p = 6, bits 6..8, spanning bytes 0 and 1; k = 3
        // gives p = 9, byte 1 at shift 1.
        const std::uint64_t p = k * 3;
        unsigned window = packed[p / 8];
        // The next byte joins the window only when it exists; when it does not, the index's bits
        // all lie in the current byte by the length check.
        if (p / 8 + 1 < packed.size()) window |= unsigned{packed[p / 8 + 1]} << 8;
        out[k] = (window >> (p % 8)) & 0x7;
      }
      break;
    }
  }
  return out;
}

}  // namespace vemo
