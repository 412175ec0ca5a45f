#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <string_view>

namespace vemo::test_support {

// A heap copy of exactly the given bytes, so that the sanitizer sees a read past the end.
struct ExactBytes {
  explicit ExactBytes(std::string_view bytes) : data(new char[bytes.size()]), size(bytes.size()) {
    std::copy(bytes.begin(), bytes.end(), data.get());
  }
  std::string_view view() const { return {data.get(), size}; }
  std::unique_ptr<char[]> data;
  std::size_t size;
};

}  // namespace vemo::test_support
