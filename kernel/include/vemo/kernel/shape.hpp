#pragma once

// Shape arithmetic that cannot wrap: an overflowing product matches no real length.

#include <cstdint>
#include <limits>
#include <optional>

namespace vemo::shape {

inline std::optional<std::uint64_t> mul(std::uint64_t a, std::uint64_t b) {
  std::uint64_t p = 0;
  if (__builtin_mul_overflow(a, b, &p)) return std::nullopt;
  return p;
}

inline std::optional<std::uint64_t> mul(std::uint64_t a, std::uint64_t b, std::uint64_t c) {
  const std::optional<std::uint64_t> ab = mul(a, b);
  return ab ? mul(*ab, c) : std::nullopt;
}

// length == a * b, false when the product overflows.
inline bool is_product(std::uint64_t length, std::uint64_t a, std::uint64_t b) { return mul(a, b) == length; }

inline bool is_product(std::uint64_t length, std::uint64_t a, std::uint64_t b, std::uint64_t c) {
  return mul(a, b, c) == length;
}

// The product, or the largest value when it overflows: no list is that long, so a saturated
// size still fails every length check it meets.
inline std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) {
  return mul(a, b).value_or(std::numeric_limits<std::uint64_t>::max());
}

// The sum, or the largest value when it overflows.
inline std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t sum = 0;
  return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<std::uint64_t>::max() : sum;
}

}  // namespace vemo::shape
