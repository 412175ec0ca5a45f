#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>

#include "vemo/sys/mmap.hpp"

namespace vemo::sys {
namespace {

constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;

bool on_huge_boundary(const void* p) { return reinterpret_cast<std::uintptr_t>(p) % kHugePage == 0; }

// A long array starts on a huge-page boundary, so that every page of it can be a huge one, and
// keeps its values when it grows into a new block; a short one comes from the ordinary heap.
TEST(HugePageAllocator, LongArraysStartOnAHugePageAndKeepTheirValuesAsTheyGrow) {
  HugeVector<float> values(kHugeBlockBytes / sizeof(float) + 7);
  EXPECT_TRUE(on_huge_boundary(values.data()));
  std::iota(values.begin(), values.end(), 0.0f);
  values.reserve(3 * kHugeBlockBytes / sizeof(float) + 1);
  EXPECT_TRUE(on_huge_boundary(values.data()));
  for (std::size_t i = 0; i < values.size(); ++i) ASSERT_EQ(values[i], static_cast<float>(i)) << i;
  values.resize(values.capacity(), 1.0f);
  EXPECT_EQ(values.back(), 1.0f);

  HugeVector<float> small(1000, 2.0f);
  small.shrink_to_fit();
  EXPECT_EQ(std::accumulate(small.begin(), small.end(), 0.0f), 2000.0f);
  HugeVector<float> copy = values;
  EXPECT_TRUE(on_huge_boundary(copy.data()));
  EXPECT_EQ(copy, values);
}

// A count whose bytes wrap around is refused before anything is allocated.
TEST(HugePageAllocator, RefusesACountWhoseBytesWrapAround) {
  HugePageAllocator<float> allocator;
  EXPECT_THROW((void)allocator.allocate(std::size_t(-1) / 2), std::bad_array_new_length);
}

}  // namespace
}  // namespace vemo::sys
