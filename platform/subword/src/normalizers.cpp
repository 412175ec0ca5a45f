#include "vemo/subword/normalizers.hpp"

#include <cstring>
#include <optional>

#include "vemo/subword/unicode.hpp"
#include "vemo/sys/utf8.hpp"

namespace vemo::subword {

namespace {

using sys::decode_utf8;

// The text rebuilt character by character: emit(out, c, bytes) appends what stands for c.
template <class Emit>
std::string map_chars(std::string_view text, Emit&& emit) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t length = 0;
    const char32_t c = decode_utf8(text, pos, length);
    emit(out, c, text.substr(pos, length));
    pos += length;
  }
  return out;
}

template <class Keep>
std::string filter_chars(std::string_view text, Keep&& keep) {
  return map_chars(text, [&](std::string& out, char32_t c, std::string_view bytes) {
    if (keep(c)) out.append(bytes);
  });
}

std::string strip(std::string_view text, bool left, bool right) {
  if (left) text = sys::trim_leading_unicode_space(text);
  if (right) text = sys::trim_trailing_unicode_space(text);
  return std::string(text);
}

bool is_chinese_char(char32_t c) {
  return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x20000 && c <= 0x2A6DF) ||
         (c >= 0x2A700 && c <= 0x2B73F) || (c >= 0x2B740 && c <= 0x2B81F) || (c >= 0x2B920 && c <= 0x2CEAF) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x2F800 && c <= 0x2FA1F);
}

Expected<std::string> bert_normalize(const BertNormalizer& b, std::string text) {
  if (b.clean_text) {
    text = map_chars(text, [](std::string& out, char32_t c, std::string_view bytes) {
      bool control = c != '\t' && c != '\n' && c != '\r' && unicode::is_other(c);
      if (c == 0 || c == 0xFFFD || control) {
        // dropped
      } else if (sys::is_unicode_space(c)) {
        out.push_back(' ');
      } else {
        out.append(bytes);
      }
    });
  }
  if (b.handle_chinese_chars) {
    text = map_chars(text, [](std::string& out, char32_t c, std::string_view bytes) {
      if (is_chinese_char(c)) {
        out.push_back(' ');
        out.append(bytes);
        out.push_back(' ');
      } else {
        out.append(bytes);
      }
    });
  }
  if (b.strip_accents) {
    auto decomposed = unicode::normalize(text, unicode::NormalForm::Nfd);
    if (!decomposed) return decomposed;
    text = filter_chars(*decomposed, [](char32_t c) { return !unicode::is_mark_nonspacing(c); });
  }
  if (b.lowercase) text = unicode::to_lowercase(text);
  return text;
}

// The double-array walk: the replacement of the shortest key that is a prefix of `chunk`.
std::optional<std::string_view> precompiled_lookup(const PrecompiledNormalizer& p, std::string_view chunk) {
  const auto& units = p.trie;
  if (units.empty()) return std::nullopt;
  auto has_leaf = [](std::uint32_t unit) { return ((unit >> 8) & 1) == 1; };
  auto value = [](std::uint32_t unit) { return unit & ((1u << 31) - 1); };
  auto label = [](std::uint32_t unit) { return unit & ((1u << 31) | 0xFF); };
  auto offset = [](std::uint32_t unit) { return (unit >> 10) << ((unit & (1u << 9)) >> 6); };
  std::size_t node = offset(units[0]);
  for (char ch : chunk) {
    auto c = static_cast<unsigned char>(ch);
    if (c == 0) break;
    node ^= c;
    if (node >= units.size()) return std::nullopt;
    std::uint32_t unit = units[node];
    if (label(unit) != c) return std::nullopt;
    node ^= offset(unit);
    if (node >= units.size()) return std::nullopt;
    if (has_leaf(unit)) {
      std::size_t begin = value(units[node]);
      if (begin >= p.replacements.size()) return std::string_view();
      std::size_t end = p.replacements.find('\0', begin);
      if (end == std::string::npos) end = p.replacements.size();
      return std::string_view(p.replacements).substr(begin, end - begin);
    }
  }
  return std::nullopt;
}

// Whole grapheme clusters are looked up when short; otherwise, or when the cluster has no
// entry, each character on its own.
std::string precompiled_normalize(const PrecompiledNormalizer& p, std::string_view text) {
  std::string out;
  out.reserve(text.size());
  auto bounds = unicode::grapheme_boundaries(text);
  for (std::size_t g = 0; g + 1 < bounds.size(); ++g) {
    std::string_view grapheme = text.substr(bounds[g], bounds[g + 1] - bounds[g]);
    if (grapheme.size() < 6) {
      if (auto replacement = precompiled_lookup(p, grapheme)) {
        out.append(*replacement);
        continue;
      }
    }
    std::size_t pos = 0;
    while (pos < grapheme.size()) {
      std::size_t length = unicode::char_length(static_cast<unsigned char>(grapheme[pos]));
      std::string_view part = grapheme.substr(pos, length);
      if (auto replacement = precompiled_lookup(p, part)) {
        out.append(*replacement);
      } else {
        out.append(part);
      }
      pos += length;
    }
  }
  return out;
}

std::optional<std::vector<unsigned char>> base64_decode(std::string_view text) {
  auto digit = [](char ch) -> int {
    if (ch >= 'A' && ch <= 'Z') return ch - 'A';
    if (ch >= 'a' && ch <= 'z') return ch - 'a' + 26;
    if (ch >= '0' && ch <= '9') return ch - '0' + 52;
    if (ch == '+') return 62;
    if (ch == '/') return 63;
    return -1;
  };
  std::vector<unsigned char> out;
  out.reserve(text.size() / 4 * 3);
  std::uint32_t bits = 0;
  int count = 0;
  for (char ch : text) {
    if (ch == '=') break;
    int d = digit(ch);
    if (d < 0) return std::nullopt;
    bits = (bits << 6) | static_cast<std::uint32_t>(d);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<unsigned char>((bits >> count) & 0xFF));
    }
  }
  return out;
}

struct Apply {
  std::string& text;

  Expected<void> set(Expected<std::string> result) {
    if (!result) return std::unexpected(result.error());
    text = std::move(*result);
    return {};
  }
  Expected<void> operator()(const NfcNormalizer&) { return set(unicode::normalize(text, unicode::NormalForm::Nfc)); }
  Expected<void> operator()(const NfdNormalizer&) { return set(unicode::normalize(text, unicode::NormalForm::Nfd)); }
  Expected<void> operator()(const NfkcNormalizer&) {
    return set(unicode::normalize(text, unicode::NormalForm::Nfkc));
  }
  Expected<void> operator()(const NfkdNormalizer&) {
    return set(unicode::normalize(text, unicode::NormalForm::Nfkd));
  }
  Expected<void> operator()(const LowercaseNormalizer&) { return set(unicode::to_lowercase(text)); }
  Expected<void> operator()(const StripNormalizer& s) { return set(strip(text, s.left, s.right)); }
  Expected<void> operator()(const StripAccentsNormalizer&) {
    return set(filter_chars(text, [](char32_t c) { return !unicode::is_mark(c); }));
  }
  Expected<void> operator()(const ReplaceNormalizer& r) { return set(replace_matches(r.pattern, text, r.content)); }
  Expected<void> operator()(const PrependNormalizer& p) {
    if (!text.empty()) text.insert(0, p.prepend);
    return {};
  }
  Expected<void> operator()(const BertNormalizer& b) { return set(bert_normalize(b, std::move(text))); }
  Expected<void> operator()(const PrecompiledNormalizer& p) { return set(precompiled_normalize(p, text)); }
};

}  // namespace

Expected<PrecompiledNormalizer> PrecompiledNormalizer::from_base64(std::string_view text) {
  PrecompiledNormalizer result;
  if (text.empty()) return result;
  auto bytes = base64_decode(text);
  if (!bytes) return error("Precompiled normalizer: precompiled_charsmap is not valid base64");
  if (bytes->size() < 4) return error("Precompiled normalizer: precompiled_charsmap is too short");
  std::uint32_t trie_size = std::uint32_t((*bytes)[0]) | (std::uint32_t((*bytes)[1]) << 8) |
                            (std::uint32_t((*bytes)[2]) << 16) | (std::uint32_t((*bytes)[3]) << 24);
  if (trie_size % 4 != 0 || trie_size > bytes->size() - 4) {
    return error("Precompiled normalizer: precompiled_charsmap has a bad trie size");
  }
  result.trie.resize(trie_size / 4);
  for (std::size_t i = 0; i < result.trie.size(); ++i) {
    const unsigned char* u = bytes->data() + 4 + 4 * i;
    result.trie[i] = std::uint32_t(u[0]) | (std::uint32_t(u[1]) << 8) | (std::uint32_t(u[2]) << 16) |
                     (std::uint32_t(u[3]) << 24);
  }
  result.replacements.assign(reinterpret_cast<const char*>(bytes->data()) + 4 + trie_size,
                             bytes->size() - 4 - trie_size);
  return result;
}

Expected<std::string> normalize(const std::vector<Normalizer>& steps, std::string text) {
  for (const Normalizer& step : steps) {
    auto done = std::visit(Apply{text}, step);
    if (!done) return std::unexpected(done.error());
  }
  return text;
}

}  // namespace vemo::subword
