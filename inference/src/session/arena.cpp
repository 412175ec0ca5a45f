#include "vemo/inference/arena.hpp"

#include <algorithm>
#include <bit>

#include "../bundle/fresh.hpp"

namespace vemo {

RopeAngles RopeTable::at(std::uint64_t pos) const {
  const std::size_t pairs = d / 2;
  const std::size_t row = (pos - first) * pairs;
  return {std::span(cos).subspan(row, pairs), std::span(sin).subspan(row, pairs)};
}

const RopeTable& RopeTables::cover(float theta, std::uint64_t d, std::uint64_t first, std::uint64_t count) {
  // The base is matched by its bits: the angles are a function of exactly these.
  auto same = [&](const RopeTable& t) { return std::bit_cast<std::uint32_t>(t.theta) == std::bit_cast<std::uint32_t>(theta) && t.d == d; };
  auto found = std::find_if(tables.begin(), tables.end(), same);
  if (found == tables.end()) {
    found = tables.insert(tables.end(), RopeTable{theta, d, rope_angle_inverses(d, theta), 0, 0, {}, {}});
  }
  RopeTable& table = *found;
  if (first >= table.first && first + count <= table.first + table.count) return table;
  const std::size_t pairs = d / 2;
  table.first = first;
  table.count = count;
  table.cos.resize(count * pairs);
  table.sin.resize(count * pairs);
  for (std::uint64_t t = 0; t < count; ++t) {
    rope_angles(table.inverses, first + t, std::span(table.cos).subspan(t * pairs, pairs),
                std::span(table.sin).subspan(t * pairs, pairs));
  }
  return table;
}

std::span<float> sized(std::vector<float>& buffer, std::size_t n) {
  // A prompt-sized buffer is made once per handle, its first touch spread over the pool instead
  // of faulting page by page on the thread that first writes it.
  fresh::grow_to(buffer, n);
  return buffer;
}

}  // namespace vemo
