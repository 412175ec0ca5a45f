#include "vemo/subword/hash.hpp"

#include "vemo/sys/random.hpp"

namespace vemo::subword {

namespace {

template <class Next>
HashSeed seed_from(Next&& next) {
  HashSeed seed;
  seed.k0 = next();
  seed.k1 = next() | 1;  // a factor of the product: an even one would lose low bits
  seed.k2 = next();
  return seed;
}

thread_local const HashSeed* t_override = nullptr;

}  // namespace

const HashSeed& current_hash_seed() {
  static const HashSeed process_seed = seed_from(&sys::random_u64);
  return t_override != nullptr ? *t_override : process_seed;
}

ScopedHashSeed::ScopedHashSeed(std::uint64_t value) : previous_(t_override) {
  // A fixed sequence of well-mixed words from the one value.
  seed_ = seed_from([state = value]() mutable {
    state += 0x9E3779B97F4A7C15ull;
    std::uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  });
  t_override = &seed_;
}

ScopedHashSeed::~ScopedHashSeed() { t_override = previous_; }

}  // namespace vemo::subword
