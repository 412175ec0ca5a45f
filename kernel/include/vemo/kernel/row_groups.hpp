#pragma once

// The rows of a many-row product cut into groups of whole tiles, for kernels that block rows.

#include <algorithm>
#include <cstddef>

namespace vemo {

// Groups of `size` rows (a whole number of tiles), the last one shorter: every row of
// [0, rows) lies in exactly one group and no group is empty.
struct RowGroups {
  std::size_t rows = 0;
  std::size_t count = 0;
  std::size_t size = 0;

  std::size_t begin(std::size_t g) const { return g * size; }
  std::size_t end(std::size_t g) const { return std::min(rows, begin(g) + size); }
};

// About `limit` rows to a group, spread as evenly as whole tiles allow. A group may pass the
// limit by less than a tile; the count follows from the rounded size, so that a size rounded
// up never leaves a group starting at or past the last row.
constexpr RowGroups row_groups(std::size_t rows, std::size_t limit, std::size_t tile) {
  if (rows == 0) return RowGroups{0, 0, tile};
  const std::size_t even = (rows + limit - 1) / limit;
  const std::size_t size = ((rows + even - 1) / even + tile - 1) / tile * tile;
  return RowGroups{rows, (rows + size - 1) / size, size};
}

}  // namespace vemo
