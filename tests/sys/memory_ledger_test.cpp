// The ledger of memory reserved by calls in flight: each reservation is taken off the limit the
// next one is weighed against, and given back when it is released, destroyed or moved over.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "injected_memory.hpp"
#include "vemo/sys/memory_ledger.hpp"

namespace vemo::sys {
namespace {

using test_support::InjectedMemory;
using test_support::MemoryFigures;

constexpr std::uint64_t MiB = std::uint64_t{1} << 20;
constexpr std::string_view PHYSICAL = "physical memory and swap the system has available";

MemoryReservation reserve(std::uint64_t bytes, HeldMemory held = {}) {
  std::optional<MemoryReservation> granted = reserve_memory(bytes, held);
  EXPECT_TRUE(granted) << bytes;
  return granted ? std::move(*granted) : MemoryReservation{};
}

// What is left to reserve: the largest amount granted, found by the figure a refusal names.
std::uint64_t room() {
  MemoryLimit refused;
  EXPECT_FALSE(reserve_memory(~std::uint64_t{0}, {}, &refused));
  EXPECT_EQ(refused.what, PHYSICAL);
  return refused.bytes;
}

TEST(MemoryLedger, ReservationsAreTakenOffTheLimitUntilGivenBack) {
  const InjectedMemory injected(100 * MiB);
  ASSERT_EQ(reserved_memory(), 0u);
  MemoryReservation first = reserve(60 * MiB);
  EXPECT_EQ(first.bytes(), 60 * MiB);
  EXPECT_EQ(room(), 40 * MiB);

  MemoryLimit refused;
  EXPECT_FALSE(reserve_memory(40 * MiB + 1, {}, &refused));
  EXPECT_EQ(refused.bytes, 40 * MiB);
  MemoryReservation second = reserve(40 * MiB);
  EXPECT_EQ(room(), 0u);
  EXPECT_EQ(reserved_memory(), 100 * MiB);

  second.release();
  EXPECT_EQ(second.bytes(), 0u);
  EXPECT_EQ(room(), 40 * MiB);
  second.release();  // nothing more is given back
  EXPECT_EQ(room(), 40 * MiB);
  { MemoryReservation scoped = std::move(first); }
  EXPECT_EQ(room(), 100 * MiB);
  EXPECT_EQ(reserved_memory(), 0u);
}

TEST(MemoryLedger, AbsorbedAndMovedReservationsAreGivenBackOnce) {
  const InjectedMemory injected(100 * MiB);
  {
    MemoryReservation call = reserve(10 * MiB);
    MemoryReservation growth = reserve(20 * MiB);
    call.absorb(std::move(growth));
    EXPECT_EQ(growth.bytes(), 0u);
    EXPECT_EQ(call.bytes(), 30 * MiB);
    growth.release();
    EXPECT_EQ(room(), 70 * MiB);

    MemoryReservation moved(std::move(call));
    EXPECT_EQ(call.bytes(), 0u);
    EXPECT_EQ(room(), 70 * MiB);
    MemoryReservation other = reserve(5 * MiB);
    other = std::move(moved);  // what `other` held is given back as it takes the 30
    EXPECT_EQ(other.bytes(), 30 * MiB);
    EXPECT_EQ(room(), 70 * MiB);
    other.absorb(std::move(other));
    EXPECT_EQ(other.bytes(), 30 * MiB);
  }
  EXPECT_EQ(reserved_memory(), 0u);
}

// Memory the process holds already and will use again counts in the check, as memory_limit
// gives it back, but is not reserved again: the figures count it already.
TEST(MemoryLedger, WhatTheProcessHoldsIsCheckedButNotReserved) {
  // 100 MiB in all, 30 of them held by this process: the system has 70 available.
  const InjectedMemory injected(70 * MiB);
  MemoryLimit refused;
  EXPECT_FALSE(reserve_memory(90 * MiB, {}, &refused));
  EXPECT_EQ(refused.bytes, 70 * MiB);
  MemoryReservation reused = reserve(90 * MiB, {.written = 30 * MiB});
  EXPECT_EQ(reused.bytes(), 60 * MiB);
  EXPECT_EQ(room(), 10 * MiB);
}

// A call growing what it holds is weighed against the others' reservations, not its own: its
// own memory is made already and the figures count it.
TEST(MemoryLedger, ACallsOwnReservationIsNotTakenOffAgain) {
  const InjectedMemory injected(100 * MiB);
  MemoryReservation own = reserve(50 * MiB);
  MemoryReservation other = reserve(20 * MiB);
  MemoryLimit refused;
  EXPECT_FALSE(reserve_memory(81 * MiB, {}, &refused, &own));
  EXPECT_EQ(refused.bytes, 80 * MiB);
  std::optional<MemoryReservation> grown = reserve_memory(80 * MiB, {}, nullptr, &own);
  ASSERT_TRUE(grown);
  own.absorb(std::move(*grown));
  EXPECT_EQ(reserved_memory(), 150 * MiB);
  EXPECT_EQ(room(), 0u);
}

}  // namespace
}  // namespace vemo::sys
