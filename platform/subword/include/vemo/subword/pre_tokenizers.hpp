#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vemo/subword/common.hpp"
#include "vemo/subword/growth.hpp"
#include "vemo/subword/pattern.hpp"

namespace vemo::subword {

// One piece of normalized text on its way to the model. Its text lives only as long as the
// call it is handed to.
struct Piece {
  std::string_view text;
  bool at_origin = false;  // the piece starts where the whole input starts
};
using PieceSink = FunctionRef<Expected<void>(Piece)>;

// Maps every byte to a printable character and, optionally, splits with its own regex first.
struct ByteLevelPreTokenizer {
  bool add_prefix_space = true;
  std::shared_ptr<const Regex> regex;  // null: no splitting

  static Expected<ByteLevelPreTokenizer> make(bool add_prefix_space, bool use_regex);
};

struct SplitPreTokenizer {
  Pattern pattern;
  SplitBehavior behavior = SplitBehavior::Isolated;
  bool invert = false;
};

enum class PrependScheme { Always, First, Never };

struct MetaspacePreTokenizer {
  char32_t replacement = U'\u2581';
  PrependScheme prepend_scheme = PrependScheme::Always;
  bool split = true;
};

// Runs of word characters and runs of other non-blank characters; blanks are dropped.
struct WhitespacePreTokenizer {};

struct WhitespaceSplitPreTokenizer {};

struct PunctuationPreTokenizer {
  SplitBehavior behavior = SplitBehavior::Isolated;
};

struct DigitsPreTokenizer {
  bool individual_digits = false;
};

struct BertPreTokenizer {};

struct CharDelimiterSplitPreTokenizer {
  char32_t delimiter = U' ';
};

using PreTokenizer =
    std::variant<ByteLevelPreTokenizer, SplitPreTokenizer, MetaspacePreTokenizer, WhitespacePreTokenizer,
                 WhitespaceSplitPreTokenizer, PunctuationPreTokenizer, DigitsPreTokenizer, BertPreTokenizer,
                 CharDelimiterSplitPreTokenizer>;

// Runs the steps in order over one piece (a sequence in the file is flattened into its steps)
// and hands each piece that comes out to `sink`, in order; the first failure stops the run. A
// piece goes through every step before the next one is cut, so that a long text costs no list of
// its pieces. Empty pieces are dropped. The bytes that steps add to pieces (byte-level mapping,
// a metaspace), summed over the run, are held to `bound`.
Expected<void> pre_tokenize(const std::vector<PreTokenizer>& steps, Piece piece, PieceSink sink, GrowthBound& bound);

// The same, bounded relative to the piece.
Expected<void> pre_tokenize(const std::vector<PreTokenizer>& steps, Piece piece, PieceSink sink);

// The printable character that stands for each byte in byte-level vocabularies, and back.
const std::string& byte_level_char(unsigned char byte);
int byte_level_byte(char32_t c);  // -1 for characters that stand for no byte

}  // namespace vemo::subword
