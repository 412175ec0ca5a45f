#include "vemo/subword/added_tokens.hpp"

#include <algorithm>
#include <string>
#include <vector>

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
  // Tokens are spelt backwards in the tries (see split); the spellings live until they are built.
  std::vector<std::string> spellings;
  spellings.reserve(v.tokens_.size());
  auto backwards = [&](std::string_view text) -> std::string_view {
    return spellings.emplace_back(text.rbegin(), text.rend());
  };
  for (std::size_t i = 0; i < v.tokens_.size(); ++i) {
    const AddedToken& token = v.tokens_[i];
    auto index = static_cast<std::uint32_t>(i);
    v.by_content_.insert(token.content, index);
    v.by_id_.insert_or_assign(token.id, index);
    if (token.content.empty()) continue;
    if (!token.normalized) {
      v.raw_.insert(backwards(token.content), index);
      continue;
    }
    auto pattern = normalize(normalizers, token.content);
    if (!pattern) return std::unexpected(pattern.error());
    if (!pattern->empty()) v.normalized_.insert(backwards(*pattern), index);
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
  const ByteTrie& reversed = normalized ? normalized_ : raw_;
  std::size_t done = 0;  // end of the last segment
  if (!reversed.empty()) {
    // A run of blanks already measured, so that tokens that swallow blanks do not measure it
    // again from each place inside it: text[run_begin, run_end) is blank up to a non-blank.
    std::size_t run_begin = 0, run_end = 0;
    bool have_run = false;
    std::size_t pos = 0;  // where the next match may start
    // The longest token that starts at each place, read off a pass backwards over the tokens
    // spelt backwards. A token starting in a window ends before the window's end plus the
    // longest token, so each window is read from there: windows at least that long keep the
    // work below twice the text, and the places found below a window's length.
    const std::size_t longest = reversed.longest_key();
    const std::size_t window = std::max(std::size_t{1} << 16, longest);
    struct Found {
      std::size_t at;
      std::uint32_t length;
      std::uint32_t index;
    };
    std::vector<Found> found;  // last place first
    for (std::size_t window_begin = 0; window_begin < text.size(); window_begin += window) {
      const std::size_t window_end = std::min(text.size(), window_begin + window);
      found.clear();
      ByteTrie::State state = ByteTrie::kRoot;
      for (std::size_t i = std::min(text.size(), window_end + longest); i-- > window_begin;) {
        state = reversed.next(state, static_cast<unsigned char>(text[i]));
        if (state == ByteTrie::kRoot || i >= window_end) continue;  // most bytes end no token
        if (auto [length, index] = reversed.longest_match(state); length != 0) {
          found.push_back(Found{i, static_cast<std::uint32_t>(length), index});
        }
      }
      for (auto it = found.rbegin(); it != found.rend(); ++it) {
        if (it->at < pos) continue;
        const AddedToken& token = tokens_[it->index];
        std::size_t start = it->at;
        std::size_t stop = start + it->length;
        pos = stop;
        if (token.single_word && (ends_with_word(text.substr(0, start)) || starts_with_word(text.substr(stop)))) {
          continue;
        }
        // Blanks before it, back to the end of the last segment at most.
        if (token.lstrip) start = done < start ? done + trailing_space_start(text.substr(done, start - done)) : done;
        if (token.rstrip) {
          if (!have_run || stop < run_begin || stop > run_end) {
            run_begin = stop;
            run_end = stop + leading_space_length(text.substr(stop));
            have_run = true;
          }
          stop = run_end;
        }
        if (done < start) {
          if (auto handed = visit(Segment{done, start, std::nullopt}); !handed) return handed;
        }
        if (auto handed = visit(Segment{start, stop, token.id}); !handed) return handed;
        done = stop;
      }
    }
  }
  if (done < text.size()) return visit(Segment{done, text.size(), std::nullopt});
  return {};
}

}  // namespace vemo::subword
