/*
 * Keeps one process-wide count of bytes reserved and not yet given back, guarded by a mutex.
 * reserve_memory weighs a request against memory_limit less what other reservations hold, adds the
 * granted bytes to the count, then runs the hook. A MemoryReservation returns its bytes when it is
 * released, destroyed or overwritten, and a move carries them to the new owner.
 */
#include "vemo/sys/memory_ledger.hpp"

#include <algorithm>
#include <mutex>
#include <utility>

namespace vemo::sys {
namespace {

struct Ledger {
  std::mutex mutex;
  std::uint64_t in_flight = 0;
  std::function<void()> hook;
};

Ledger& ledger() {
  static Ledger instance;
  return instance;
}

void give_back(std::uint64_t bytes) {
  if (bytes == 0) return;
  Ledger& l = ledger();
  std::lock_guard lock(l.mutex);
  l.in_flight -= bytes;
}

// Subtraction that stops at zero: less(5, 8) is 0.
std::uint64_t less(std::uint64_t cap, std::uint64_t used) { return cap > used ? cap - used : 0; }

}  // namespace

MemoryReservation::MemoryReservation(MemoryReservation&& other) noexcept
    : bytes_(std::exchange(other.bytes_, 0)) {}

MemoryReservation& MemoryReservation::operator=(MemoryReservation&& other) noexcept {
  if (this != &other) {
    release();
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

MemoryReservation::~MemoryReservation() { release(); }

// Takes over the other reservation's bytes, so that one release returns both.
void MemoryReservation::absorb(MemoryReservation&& other) noexcept {
  if (this != &other) bytes_ += std::exchange(other.bytes_, 0);
}

void MemoryReservation::release() noexcept { give_back(std::exchange(bytes_, 0)); }

std::optional<MemoryReservation> reserve_memory(std::uint64_t bytes, HeldMemory held, MemoryLimit* refused,
                                                const MemoryReservation* own) {
  Ledger& l = ledger();
  std::function<void()> hook;
  MemoryReservation granted;
  {
    std::lock_guard lock(l.mutex);
    // What other calls have reserved and already allocated is counted twice, by the figures
    // and here: the safe side, until they return.
    const std::uint64_t others = less(l.in_flight, own ? own->bytes() : 0);
    if (const std::optional<MemoryLimit> limit = memory_limit(held)) {
      const std::uint64_t room = less(limit->bytes, others);
      // Example: a limit of 100 with 40 held by others leaves room 60, so a request of 61 is
      // refused and refused receives 60.
      if (bytes > room) {
        if (refused) *refused = MemoryLimit{room, limit->what};
        return std::nullopt;
      }
    }
    // Kept below 2^64 in all, so that what is given back is exactly what was taken.
    granted.bytes_ = std::min(less(bytes, held.written), ~std::uint64_t{0} - l.in_flight);
    l.in_flight += granted.bytes_;
    hook = l.hook;
  }
  // Runs on a copy, after the lock is dropped, so the hook can call reserved_memory without
  // deadlocking on the mutex.
  if (hook) hook();
  return granted;
}

std::uint64_t reserved_memory() {
  Ledger& l = ledger();
  std::lock_guard lock(l.mutex);
  return l.in_flight;
}

std::function<void()> set_reservation_hook(std::function<void()> hook) {
  Ledger& l = ledger();
  std::lock_guard lock(l.mutex);
  return std::exchange(l.hook, std::move(hook));
}

}  // namespace vemo::sys
