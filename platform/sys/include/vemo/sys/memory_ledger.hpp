#pragma once

// One ledger of the memory that calls in flight have weighed and not yet given back, so that
// calls on different threads never both pass a check that cannot hold both.

#include <cstdint>
#include <functional>
#include <optional>

#include "vemo/sys/memory_status.hpp"

namespace vemo::sys {

// Bytes a call holds in the ledger until it returns; given back when destroyed or released.
// Move-only: a moved-from reservation holds nothing.
class MemoryReservation {
 public:
  MemoryReservation() = default;
  MemoryReservation(MemoryReservation&& other) noexcept;
  MemoryReservation& operator=(MemoryReservation&& other) noexcept;
  MemoryReservation(const MemoryReservation&) = delete;
  MemoryReservation& operator=(const MemoryReservation&) = delete;
  ~MemoryReservation();

  std::uint64_t bytes() const { return bytes_; }
  // Takes over what `other` holds, so that both are given back together.
  void absorb(MemoryReservation&& other) noexcept;
  void release() noexcept;

 private:
  friend std::optional<MemoryReservation> reserve_memory(std::uint64_t, HeldMemory, MemoryLimit*,
                                                          const MemoryReservation*);
  std::uint64_t bytes_ = 0;
};

// Under one process-wide lock: the limit (`memory_limit(held)`) less every reservation in
// flight, compared with `bytes`. Records `bytes` less `held.written` (what the process does not
// hold yet) and returns it; or, refused, stores the figure it was compared with in `refused`.
// `own` is a reservation of the same call whose memory is made already, so the figures count
// it: it is not taken off again. With no limit known, everything is granted and recorded.
std::optional<MemoryReservation> reserve_memory(std::uint64_t bytes, HeldMemory held = {},
                                                MemoryLimit* refused = nullptr,
                                                const MemoryReservation* own = nullptr);

// Everything reserved in flight, process-wide.
std::uint64_t reserved_memory();

// Runs after every reservation that is granted, outside the lock; returns the hook it replaces.
// Tests hold calls there, between their check and their first allocation.
std::function<void()> set_reservation_hook(std::function<void()> hook);

}  // namespace vemo::sys
