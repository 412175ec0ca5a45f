#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "vemo/subword/added_tokens.hpp"
#include "vemo/subword/common.hpp"
#include "vemo/subword/decoders.hpp"
#include "vemo/subword/models.hpp"
#include "vemo/subword/normalizers.hpp"
#include "vemo/subword/pre_tokenizers.hpp"

namespace vemo::subword {

// The parts of a tokenizer, each step list already flattened.
struct TokenizerParts {
  std::vector<Normalizer> normalizers;
  std::vector<PreTokenizer> pre_tokenizers;
  Model model;
  std::optional<std::vector<Decoder>> decoders;  // absent: tokens are joined with blanks
  std::vector<AddedToken> added_tokens;
};

// Why an encode failed. Past the growth bound, a step of the tokenizer would have made the text
// longer than any real tokenizer does (see GrowthBound): the file, not the text, is at fault.
struct EncodeError {
  std::string message;
  bool past_growth_bound = false;
};

// A tokenizer read from the published "tokenizer.json" format. Read-only after loading; every
// operation may run from several threads at once.
class Tokenizer {
 public:
  // Reads and builds a tokenizer.json file; the message says what could not be read, parsed
  // or built.
  static Expected<Tokenizer> from_file(const std::filesystem::path& path);
  static Expected<Tokenizer> from_json(std::string_view json_text);
  static Expected<Tokenizer> from_parts(TokenizerParts parts);

  // The id of the token whose text is exactly `token`: added tokens first, then the model's
  // vocabulary.
  std::optional<std::uint32_t> token_to_id(std::string_view token) const;

  // The ids of a text, never with special tokens added around it. Fails on text that is not
  // valid UTF-8, where the model cannot represent a character, and where a step would grow the
  // text past its bound.
  std::expected<std::vector<std::uint32_t>, EncodeError> encode(std::string_view text) const;

  // The text of one id, as decoding takes it (before the decoders): added tokens first, then the
  // model's vocabulary; null for an id that names nothing.
  const std::string* id_to_token(std::uint32_t id) const;

  // The text of a list of ids; unknown ids are left out, special tokens too when asked.
  Expected<std::string> decode(std::span<const std::uint32_t> ids, bool skip_special_tokens) const;

  // The same, failing before the decoders build a text of more than `most_bytes`.
  std::expected<std::string, DecodeError> decode(std::span<const std::uint32_t> ids, bool skip_special_tokens,
                                                 std::size_t most_bytes) const;

  // The most bytes of a text that one id of its encoding can stand for, when the text's byte
  // count bounds its ids from below: no step may shrink or drop text, and no unknown token may
  // stand for a run of any length. Nothing when either can happen. Walks the vocabulary.
  std::optional<std::size_t> most_bytes_per_id() const;

  // Every added token, special or not, in the order of the file.
  const std::vector<AddedToken>& added_tokens() const { return added_.tokens(); }

 private:
  // Ids of pieces already seen during one encode call: text repeats words far more often than
  // it repeats anything else, and a piece always gives the same ids.
  using PieceCache = std::unordered_map<std::string, std::vector<std::uint32_t>, StringHash, std::equal_to<>>;

  Tokenizer() = default;
  Expected<void> encode_segment(std::string_view text, bool at_origin, PieceCache& cache,
                                std::vector<std::uint32_t>& ids, GrowthBound& bound) const;
  Expected<void> encode_piece(std::string_view piece, PieceCache& cache, std::vector<std::uint32_t>& ids,
                              GrowthBound& bound) const;

  std::vector<Normalizer> normalizers_;
  std::vector<PreTokenizer> pre_tokenizers_;
  Model model_;
  std::optional<std::vector<Decoder>> decoders_;
  AddedVocabulary added_;
};

}  // namespace vemo::subword
