#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "vemo/subword/common.hpp"

namespace vemo::subword {

// The work allowed for one text, shared by every step that handles it: the normalizers, the
// pre-tokenizers, the model, the added tokens and the decoders, each charging what it does in
// units (a regex backtrack or a byte the regex engine reads, a trie or table probe, a lattice
// edge, an id made). The room is fixed by the text the caller gave, so a chain of many steps, or
// a text cut into many pieces, gets no more than the text alone: a file may chain a costly step
// sixty-four times, and each must not bring room of its own.
class WorkBudget {
 public:
  static constexpr std::uint64_t kUnitsPerInputByte = 128;
  static constexpr std::uint64_t kSlackUnits = std::uint64_t{1} << 16;

  explicit WorkBudget(std::size_t input_size)
      : input_size_(input_size), limit_(kUnitsPerInputByte * input_size + kSlackUnits), left_(limit_) {}

  // Charges `units` of work done (or about to be done) by `step`; fails once the room is spent,
  // and every later charge fails too.
  Expected<void> spend(std::uint64_t units, std::string_view step);

  std::uint64_t left() const { return left_; }
  std::uint64_t limit() const { return limit_; }
  std::size_t input_size() const { return input_size_; }

 private:
  std::size_t input_size_;
  std::uint64_t limit_;
  std::uint64_t left_;
};

// How long the steps of a tokenizer may make a text. A step that grows its input by a fixed
// factor is harmless alone, but a file may chain any number of them: forty Replace steps of "<"
// to "<<" turn a ten-byte text into terabytes, and fifty thousand steps that keep a grown text's
// size cost fifty thousand times its length. So what the steps make for one text is summed, over
// the whole chain and over every stretch of the text, and held to a bound relative to the text
// the caller gave. Normalizer and pre-tokenizer steps, and a decoder whose growth the file
// chooses (a replacement), check the bound before they build past it; the other decoders grow a
// text by a blank per token at most and are checked once they are done.
//
// The bound is 64 bytes per input byte plus 1 KiB. The largest growth of one real step is a
// compatibility decomposition (U+FDFA, 3 bytes, becomes 33: 11 times), then a blank becoming
// "▁" (3 times) and byte-level mapping (2 times); a real chain of a decomposition and two
// steps after it, on a text of nothing but U+FDFA, makes 37 times its input. The constant
// covers prepended texts on short inputs.
class GrowthBound {
 public:
  static constexpr std::size_t kBytesPerInputByte = 64;
  static constexpr std::size_t kSlackBytes = 1024;

  // A model makes at most one id a byte of its piece, save a BPE model that spells a character in
  // byte tokens with the continuing prefix or end-of-word suffix around it. A real prefix or suffix
  // ("##", "</w>") adds at most 6 ids to a character, and at most 4 a byte to a piece. These ids
  // cost more than bytes (each is made, copied and kept, then run through the network), so they
  // have bounds of their own: 8 a byte of the piece, so that one piece cannot make a burst of
  // them, and 8 per input byte plus 256 for short texts, for pieces that normalizers grew.
  static constexpr std::size_t kExtraIdsPerByte = 8;
  static constexpr std::size_t kSlackExtraIds = 256;

  explicit GrowthBound(std::size_t input_size)
      : input_size_(input_size),
        limit_(input_size * kBytesPerInputByte + kSlackBytes),
        extra_ids_limit_(input_size * kExtraIdsPerByte + kSlackExtraIds),
        work_(input_size) {}

  std::size_t limit() const { return limit_; }

  // Fails, and remembers that it did, when `step` would make a text of `size` bytes on top of
  // what the steps before it made.
  Expected<void> check(std::size_t size, std::string_view step);

  // Counts a text of `size` bytes that `step` has made, failing as check does.
  Expected<void> spend(std::size_t size, std::string_view step);

  // The same for bytes that a step adds to a text it hands on: the pieces of a pre-tokenization
  // are made one at a time, and what costs is their growth.
  Expected<void> add(std::size_t grown, std::string_view step) { return spend(grown, step); }

  // Counts `extra` ids beyond one a byte of a piece of `piece_size` bytes that a model is about to
  // make (or to repeat from the cache of pieces), against their own bounds and as growth of the
  // text, failing as check does past either.
  Expected<void> add_extra_ids(std::size_t extra, std::size_t piece_size, std::string_view step);

  // The work allowed for the same text, which its steps share as they share the bound.
  WorkBudget& work() { return work_; }
  Expected<void> spend_work(std::uint64_t units, std::string_view step) { return work_.spend(units, step); }

  // Whether a check has failed: the tokenizer's steps, not the text, are then at fault.
  bool passed() const { return passed_; }

 private:
  std::size_t input_size_;
  std::size_t limit_;
  std::size_t spent_ = 0;
  std::size_t extra_ids_limit_;
  std::size_t extra_ids_ = 0;
  bool passed_ = false;
  WorkBudget work_;
};

// Asked before a text grows to a size; its failure stops the step that builds the text.
using SizeCheck = FunctionRef<Expected<void>(std::size_t)>;

// Asks a SizeCheck only when a text would grow past the largest size it allowed so far, so that
// a step may ask before every character it adds.
class SizeGate {
 public:
  explicit SizeGate(SizeCheck check) : check_(check) {}

  Expected<void> allow(std::size_t size) {
    if (size <= allowed_) return {};
    if (auto fits = check_(size); !fits) return fits;
    allowed_ = size;
    return {};
  }

 private:
  SizeCheck check_;
  std::size_t allowed_ = 0;
};

}  // namespace vemo::subword
