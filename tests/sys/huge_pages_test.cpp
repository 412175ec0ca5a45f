#include <gtest/gtest.h>
#include <sys/resource.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <numeric>

#include "vemo/sys/memory_status.hpp"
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

std::uint64_t mapped() { return static_cast<std::uint64_t>(process_status_bytes("VmSize").value_or(0.0)); }

// Blocks allocated, written and freed over and over, either way of placing them, leave the
// process with as much mapped as before: no piece of a block outlives it.
TEST(HugeBlocks, FreedBlocksLeaveNothingMapped) {
  constexpr std::size_t kBytes = 3 << 20;
  constexpr int kBlocks = 2000;
  for (void* (*allocate)(std::size_t) : {&allocate_huge_block, &allocate_huge_block_with_spare}) {
    const std::uint64_t before = mapped();
    for (int i = 0; i < kBlocks; ++i) {
      void* block = allocate(kBytes);
      ASSERT_NE(block, nullptr);
      ASSERT_TRUE(on_huge_boundary(block)) << block;
      static_cast<volatile char*>(block)[kBytes - 1] = 1;
      free_huge_block(block, kBytes);
    }
    EXPECT_LE(mapped(), before + kHugePage) << "mapped before: " << before;
  }
}

// Bounded at what the process has mapped plus one block's pages, 200 blocks one after the
// other; the exit code tells whether each was given.
[[noreturn]] void blocks_under_a_bound(std::size_t bytes) {
  rlimit bound{};
  bound.rlim_cur = bound.rlim_max = mapped() + bytes;
  if (setrlimit(RLIMIT_AS, &bound) != 0) std::_Exit(2);
  for (int i = 0; i < 200; ++i) {
    void* block = allocate_huge_block(bytes);
    if (block == nullptr || !on_huge_boundary(block)) std::_Exit(1);
    std::memset(block, 1, bytes);
    free_huge_block(block, bytes);
  }
  std::_Exit(0);
}

// A process bounded at what it has mapped plus one block's pages still gets the block, again
// and again: placing it on a huge-page boundary takes no more address space than the block.
TEST(HugeBlocks, ABlockMapsNoMoreThanItsOwnPages) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "the sanitizer's own mappings do not fit under a limit of one block";
#endif
  EXPECT_EXIT(blocks_under_a_bound((3 << 20) + 4096), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace vemo::sys
