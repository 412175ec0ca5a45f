#pragma once

// Large arrays that are written once, in parallel, right after they are made. Their first
// touch costs more than the writing itself (a page fault per page), so it is spread over the
// pool, on huge pages where the system gives them, before the vector takes its size.

#include <cstddef>
#include <type_traits>
#include <vector>

#include "vemo/kernel/pool.hpp"
#include "vemo/sys/mmap.hpp"

namespace vemo::fresh {

// Below this many bytes an array is made the plain way.
inline constexpr std::size_t kBulkBytes = std::size_t{1} << 20;
// Pages touched per pool task when faulting a large array in.
inline constexpr std::size_t kTouchGrain = 256;

// Faults in, over the pool, the storage of values[0 .. n) that lies past its size, where n is
// at most its capacity. The storage holds no objects yet: touching its bytes faults it in, and a
// resize then only writes zeros over resident pages. Pages already resident cost one write.
template <class T, class A>
void touch_reserved(std::vector<T, A>& values, std::size_t n) {
  static_assert(std::is_trivially_copyable_v<T>);
  if (n <= values.size() || n > values.capacity()) return;
  auto* storage = reinterpret_cast<volatile unsigned char*>(values.data() + values.size());
  const std::size_t bytes = (n - values.size()) * sizeof(T);
  if (bytes < kBulkBytes) return;
  constexpr std::size_t kPage = 4096;
  const std::size_t pages = (bytes + kPage - 1) / kPage;
  pool::parallel_for(pages, kTouchGrain, [&](std::size_t begin, std::size_t end) {
    for (std::size_t p = begin; p < end; ++p) storage[p * kPage] = 0;
  });
}

// values resized to n, keeping what it holds. Storage it must grow to is asked for on huge pages
// and faulted in over the pool, so the resize writes zeros over resident pages only.
template <class T>
void grow_to(std::vector<T>& values, std::size_t n) {
  static_assert(std::is_trivially_copyable_v<T>);
  if (n > values.capacity() && n * sizeof(T) >= kBulkBytes) {
    values.reserve(n);
    sys::advise_huge_pages(values.data(), values.capacity() * sizeof(T));
    touch_reserved(values, n);
  }
  values.resize(n);
}

// n value-initialised elements on pages already faulted in.
template <class T>
std::vector<T> vector_of(std::size_t n) {
  std::vector<T> values;
  grow_to(values, n);
  return values;
}

}  // namespace vemo::fresh
