#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace vemo::subword {

// The keys of the tokenizer's tables come from the file and the text: with a hash anyone can
// compute, a file may choose 100,000 tokens that all fall on a few slots, and every lookup then
// walks all of them. Each table therefore hashes with random bits drawn once per process, which
// a file cannot know. Nothing depends on where a key falls (tables are walked in the order
// their entries were given), so ids are the same whatever the seed.
struct HashSeed {
  std::uint64_t k0 = 0;
  std::uint64_t k1 = 0;
  std::uint64_t k2 = 0;
};

// The seed that tables made now on this thread take: the process's own, or a test's.
const HashSeed& current_hash_seed();

// Tests only: tables made on this thread while it lives take a seed made from `value`.
class ScopedHashSeed {
 public:
  explicit ScopedHashSeed(std::uint64_t value);
  ~ScopedHashSeed();
  ScopedHashSeed(const ScopedHashSeed&) = delete;
  ScopedHashSeed& operator=(const ScopedHashSeed&) = delete;

 private:
  HashSeed seed_;
  const HashSeed* previous_;
};

namespace detail {

__extension__ using Wide = unsigned __int128;

// The 128-bit product's halves, xored: every bit of either factor reaches the result.
inline std::uint64_t fold_product(std::uint64_t a, std::uint64_t b) {
  const Wide p = static_cast<Wide>(a) * b;
  return static_cast<std::uint64_t>(p) ^ static_cast<std::uint64_t>(p >> 64);
}

inline std::uint64_t load8(const char* p) {
  std::uint64_t word;
  std::memcpy(&word, p, sizeof word);
  return word;
}

inline std::uint64_t load4(const char* p) {
  std::uint32_t word;
  std::memcpy(&word, p, sizeof word);
  return word;
}

// Up to 8 bytes in one word, every byte of them in it (the length is hashed separately).
inline std::uint64_t load_short(const char* p, std::size_t n) {
  if (n >= 4) return (load4(p + n - 4) << 32) | load4(p);
  if (n == 0) return 0;
  return (std::uint64_t{static_cast<unsigned char>(p[0])} << 16) |
         (std::uint64_t{static_cast<unsigned char>(p[n / 2])} << 8) | static_cast<unsigned char>(p[n - 1]);
}

}  // namespace detail

// A keyed hash of a text: one product per 16 bytes, so that a token costs about one product.
inline std::uint64_t hash_text(std::string_view text, const HashSeed& seed) {
  const char* p = text.data();
  std::size_t n = text.size();
  std::uint64_t h = seed.k0 ^ (n * 0x9E3779B97F4A7C15ull);
  std::uint64_t a = 0, b = 0;
  if (n <= 8) {
    a = detail::load_short(p, n);
  } else if (n <= 16) {
    a = detail::load8(p);
    b = detail::load8(p + n - 8);
  } else {
    for (; n > 16; p += 16, n -= 16) h = detail::fold_product(detail::load8(p) ^ seed.k1, detail::load8(p + 8) ^ h);
    a = detail::load8(p + n - 16);
    b = detail::load8(p + n - 8);
  }
  return detail::fold_product(a ^ seed.k1, b ^ seed.k2 ^ h) ^ h;
}

// Hashes for the standard containers, seeded when the container is made.
struct StringHash {
  using is_transparent = void;
  HashSeed seed = current_hash_seed();
  std::size_t operator()(std::string_view s) const { return hash_text(s, seed); }
};

struct IdHash {
  std::uint64_t multiplier = current_hash_seed().k2 | 1;
  std::size_t operator()(std::uint32_t id) const { return (id * multiplier) >> 32; }
};

}  // namespace vemo::subword
