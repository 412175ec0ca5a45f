#pragma once

#include <cstddef>
#include <string_view>

#include "vemo/subword/common.hpp"

namespace vemo::subword {

// How long the steps of a tokenizer may make a text. A step that grows its input by a fixed
// factor is harmless alone, but a file may chain any number of them: forty Replace steps of "<"
// to "<<" turn a ten-byte text into terabytes. So every step that can grow a text is held to a
// bound relative to the text the whole chain started from, checked before the bytes are
// allocated, and a step that would pass it fails instead.
//
// The bound is 32 bytes per input byte plus 1 KiB. The largest growth of one real step is a
// compatibility decomposition (U+FDFA, 3 bytes, becomes 33: 11 times), then a blank becoming
// "▁" (3 times) and byte-level mapping (2 times); the chains real tokenizers use combine at most
// two or three of these and stay below 16 times. The constant covers prepended texts on short
// inputs. Each step's output stays below the bound, so a chain costs at most its length times
// the bound, whatever the file holds.
class GrowthBound {
 public:
  static constexpr std::size_t kBytesPerInputByte = 32;
  static constexpr std::size_t kSlackBytes = 1024;

  explicit GrowthBound(std::size_t input_size)
      : input_size_(input_size), limit_(input_size * kBytesPerInputByte + kSlackBytes) {}

  std::size_t limit() const { return limit_; }

  // Fails, and remembers that it did, when `step` would make a text of `size` bytes.
  Expected<void> check(std::size_t size, std::string_view step);

  // The same for bytes that a step adds to those added before in the same run: the pieces of a
  // pre-tokenization are made one at a time, and what costs is their sum.
  Expected<void> add(std::size_t grown, std::string_view step);

  // Whether a check has failed: the tokenizer's steps, not the text, are then at fault.
  bool passed() const { return passed_; }

 private:
  std::size_t input_size_;
  std::size_t limit_;
  std::size_t added_ = 0;
  bool passed_ = false;
};

}  // namespace vemo::subword
