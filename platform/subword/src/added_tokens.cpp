#include "vemo/subword/added_tokens.hpp"

#include <algorithm>

#include "vemo/subword/unicode.hpp"
#include "vemo/sys/utf8.hpp"

namespace vemo::subword {

namespace {

bool is_word_character(char32_t c) { return unicode::is_alphanumeric(c) || c == U'_'; }

bool ends_with_word(std::string_view text) {
  if (text.empty()) return false;
  std::size_t length = 0;
  return is_word_character(sys::decode_utf8(text, unicode::previous_char_start(text, text.size()), length));
}

bool starts_with_word(std::string_view text) {
  if (text.empty()) return false;
  std::size_t length = 0;
  return is_word_character(sys::decode_utf8(text, 0, length));
}

// Where the blanks at the end of text begin.
std::size_t trailing_space_start(std::string_view text) { return sys::trim_trailing_unicode_space(text).size(); }

// How many bytes of blanks text starts with.
std::size_t leading_space_length(std::string_view text) {
  return text.size() - sys::trim_leading_unicode_space(text).size();
}

}  // namespace

Expected<AddedVocabulary> AddedVocabulary::make(std::vector<AddedToken> tokens,
                                                const std::vector<Normalizer>& normalizers) {
  AddedVocabulary v;
  v.tokens_ = std::move(tokens);
  for (std::size_t i = 0; i < v.tokens_.size(); ++i) {
    const AddedToken& token = v.tokens_[i];
    auto index = static_cast<std::uint32_t>(i);
    v.by_content_.insert(token.content, index);
    v.by_id_.insert_or_assign(token.id, index);
    if (token.content.empty()) continue;
    if (!token.normalized) {
      v.raw_.insert(token.content, index);
      continue;
    }
    auto pattern = normalize(normalizers, token.content);
    if (!pattern) return std::unexpected(pattern.error());
    if (!pattern->empty()) v.normalized_.insert(*pattern, index);
  }
  v.raw_.freeze();
  v.normalized_.freeze();
  return v;
}

const AddedToken* AddedVocabulary::find_by_content(std::string_view content) const {
  auto index = by_content_.find(content);
  return index ? &tokens_[*index] : nullptr;
}

const AddedToken* AddedVocabulary::find_by_id(std::uint32_t id) const {
  auto it = by_id_.find(id);
  return it == by_id_.end() ? nullptr : &tokens_[it->second];
}

Expected<void> AddedVocabulary::split(std::string_view text, bool normalized,
                                      FunctionRef<Expected<void>(Segment)> visit) const {
  const ByteTrie& trie = normalized ? normalized_ : raw_;
  std::size_t done = 0;  // end of the last segment
  std::size_t pos = 0;
  if (!trie.empty()) {
    while (pos < text.size()) {
      std::size_t best_length = 0;
      std::uint32_t best = 0;
      trie.for_each_prefix(text, pos, [&](std::size_t length, std::uint32_t index) {
        best_length = length;
        best = index;
      });
      if (best_length == 0) {
        ++pos;
        continue;
      }
      const AddedToken& token = tokens_[best];
      std::size_t start = pos;
      std::size_t stop = pos + best_length;
      pos = stop;
      if (token.single_word && (ends_with_word(text.substr(0, start)) || starts_with_word(text.substr(stop)))) {
        continue;
      }
      if (token.lstrip) start = std::max(trailing_space_start(text.substr(0, start)), done);
      if (token.rstrip) stop += leading_space_length(text.substr(stop));
      if (done < start) {
        if (auto handed = visit(Segment{done, start, std::nullopt}); !handed) return handed;
      }
      if (auto handed = visit(Segment{start, stop, token.id}); !handed) return handed;
      done = stop;
    }
  }
  if (done < text.size()) return visit(Segment{done, text.size(), std::nullopt});
  return {};
}

}  // namespace vemo::subword
