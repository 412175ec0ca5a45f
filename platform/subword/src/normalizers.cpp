/*
 * Runs a list of normalizer steps over a text, each step making a new string from the one before,
 * and loads the precompiled character map that one step kind walks. normalize visits each step
 * twice: StepName gives the name its failures carry, and Apply runs it with a size check under
 * that name, after which the result's size is spent against the GrowthBound.
 * Character-by-character passes go through map_chars, which asks a SizeGate as the output grows.
 * The precompiled step walks a double-array trie that from_base64 decodes and checks, so that
 * every reachable replacement starts at a character of valid UTF-8.
 */
#include "vemo/subword/normalizers.hpp"

#include <cstring>
#include <optional>

#include "vemo/subword/unicode.hpp"
#include "vemo/sys/utf8.hpp"

namespace vemo::subword {

namespace {

using sys::decode_utf8;

// The text rebuilt character by character: emit(out, c, bytes) appends what stands for c. The
// gate is asked as the text grows, a character at a time.
template <class Emit>
Expected<std::string> map_chars(std::string_view text, SizeGate& gate, Emit&& emit) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t length = 0;
    // decode_utf8 sets length to the byte count of the character at pos, and emit receives those
    // original bytes so that it can copy them untouched.
    const char32_t c = decode_utf8(text, pos, length);
    emit(out, c, text.substr(pos, length));
    // The gate is asked after every character with the output size so far, so a text that outgrows
    // its room stops within one character's output.
    if (auto fits = gate.allow(out.size()); !fits) return std::unexpected(fits.error());
    pos += length;
  }
  return out;
}

template <class Keep>
Expected<std::string> filter_chars(std::string_view text, SizeGate& gate, Keep&& keep) {
  return map_chars(text, gate, [&](std::string& out, char32_t c, std::string_view bytes) {
    if (keep(c)) out.append(bytes);
  });
}

Expected<std::string> strip(std::string_view text, bool left, bool right, SizeGate& gate) {
  if (left) text = sys::trim_leading_unicode_space(text);
  if (right) text = sys::trim_trailing_unicode_space(text);
  if (auto fits = gate.allow(text.size()); !fits) return std::unexpected(fits.error());
  return std::string(text);
}

bool is_chinese_char(char32_t c) {
  return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x20000 && c <= 0x2A6DF) ||
         (c >= 0x2A700 && c <= 0x2B73F) || (c >= 0x2B740 && c <= 0x2B81F) || (c >= 0x2B920 && c <= 0x2CEAF) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x2F800 && c <= 0x2FA1F);
}

// Each pass is held to the room the step has, though only its last text is kept.
Expected<std::string> bert_normalize(const BertNormalizer& b, std::string_view input, SizeCheck check_size) {
  std::string text;
  if (!b.clean_text) {
    SizeGate gate(check_size);
    if (auto fits = gate.allow(input.size()); !fits) return std::unexpected(fits.error());
    text = input;
  } else {
    SizeGate gate(check_size);
    auto cleaned = map_chars(input, gate, [](std::string& out, char32_t c, std::string_view bytes) {
      // Tab, newline and carriage return escape the control test, so they reach the space test
      // below instead of being dropped.
      bool control = c != '\t' && c != '\n' && c != '\r' && unicode::is_other(c);
      // NUL, U+FFFD and other control characters vanish: a NUL between a and b leaves ab.
      if (c == 0 || c == 0xFFFD || control) {
        // dropped
      } else if (sys::is_unicode_space(c)) {
        out.push_back(' ');
      } else {
        out.append(bytes);
      }
    });
    if (!cleaned) return cleaned;
    text = std::move(*cleaned);
  }
  if (b.handle_chinese_chars) {
    SizeGate gate(check_size);
    auto spaced = map_chars(text, gate, [](std::string& out, char32_t c, std::string_view bytes) {
      // Each ideograph gets a space on both sides, so three ideographs add six bytes.
      if (is_chinese_char(c)) {
        out.push_back(' ');
        out.append(bytes);
        out.push_back(' ');
      } else {
        out.append(bytes);
      }
    });
    if (!spaced) return spaced;
    text = std::move(*spaced);
  }
  if (b.strip_accents) {
    // Decomposing first splits an accented letter into its base letter and combining marks, so
    // dropping nonspacing marks afterwards turns é into e.
    auto decomposed = unicode::normalize(text, unicode::NormalForm::Nfd, check_size);
    if (!decomposed) return decomposed;
    SizeGate gate(check_size);
    auto stripped = filter_chars(*decomposed, gate, [](char32_t c) { return !unicode::is_mark_nonspacing(c); });
    if (!stripped) return stripped;
    text = std::move(*stripped);
  }
  if (b.lowercase) return unicode::to_lowercase(text, check_size);
  return text;
}

// The fields of one unit of the double array.
bool has_leaf(std::uint32_t unit) { return ((unit >> 8) & 1) == 1; }
// The low 31 bits; read from the unit a leaf leads to, they give where its replacement starts in
// the replacement text.
std::uint32_t value(std::uint32_t unit) { return unit & ((1u << 31) - 1); }
// Keeps bit 31 together with the low byte, so a unit with bit 31 set never equals a byte label and
// never matches.
std::uint32_t label(std::uint32_t unit) { return unit & ((1u << 31) | 0xFF); }
// Bits 10 and up, shifted left by 8 more when bit 9 is set: an upper field of 3 gives 3 with bit 9
// clear and 768 with it set.
std::uint32_t offset(std::uint32_t unit) { return (unit >> 10) << ((unit & (1u << 9)) >> 6); }

// The double-array walk: the replacement of the shortest key that is a prefix of `chunk`.
std::optional<std::string_view> precompiled_lookup(const PrecompiledNormalizer& p, std::string_view chunk) {
  const auto& units = p.trie;
  if (units.empty()) return std::nullopt;
  // The walk starts at the root unit's offset; each byte is XORed in to reach a child, whose label
  // must equal that byte.
  std::size_t node = offset(units[0]);
  for (char ch : chunk) {
    auto c = static_cast<unsigned char>(ch);
    // A zero byte ends the walk with no match.
    if (c == 0) break;
    node ^= c;
    if (node >= units.size()) return std::nullopt;
    std::uint32_t unit = units[node];
    if (label(unit) != c) return std::nullopt;
    // The child's own offset leads on to the next node; each XOR is bounds-checked because the
    // units come from a loaded map.
    node ^= offset(unit);
    if (node >= units.size()) return std::nullopt;
    // Returning at the first leaf gives the shortest key that prefixes the chunk, even when a
    // longer key also matches.
    if (has_leaf(unit)) {
      std::size_t begin = value(units[node]);
      // An offset past the replacement text yields an empty replacement, so the matched chunk is
      // removed.
      if (begin >= p.replacements.size()) return std::string_view();
      // A replacement runs up to the next NUL byte, or to the end when none follows.
      std::size_t end = p.replacements.find('\0', begin);
      if (end == std::string::npos) end = p.replacements.size();
      return std::string_view(p.replacements).substr(begin, end - begin);
    }
  }
  return std::nullopt;
}

// Whole grapheme clusters are looked up when short; otherwise, or when the cluster has no
// entry, each character on its own. A file's replacements may be of any length, so the text is
// held to the bound as it is built.
Expected<std::string> precompiled_normalize(const PrecompiledNormalizer& p, std::string_view text, GrowthBound& bound,
                                            std::string_view name) {
  std::string out;
  out.reserve(text.size());
  auto check_size = [&](std::size_t size) { return bound.check(size, name); };
  SizeGate gate(check_size);
  auto append = [&](std::string_view part) -> Expected<void> {
    if (auto fits = gate.allow(out.size() + part.size()); !fits) return fits;
    out.append(part);
    return {};
  };
  unicode::Graphemes graphemes(text);
  for (std::string_view grapheme = graphemes.next(); !grapheme.empty(); grapheme = graphemes.next()) {
    // Only clusters under six bytes are tried whole; longer ones, and short ones with no entry,
    // fall through to a lookup per character.
    if (grapheme.size() < 6) {
      if (auto replacement = precompiled_lookup(p, grapheme)) {
        if (auto done = append(*replacement); !done) return std::unexpected(done.error());
        continue;
      }
    }
    std::size_t pos = 0;
    while (pos < grapheme.size()) {
      std::size_t length = sys::utf8_length_at(grapheme, pos);
      std::string_view part = grapheme.substr(pos, length);
      if (auto done = append(precompiled_lookup(p, part).value_or(part)); !done) return std::unexpected(done.error());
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
    // Decoding stops at the first padding sign, and whatever follows it is ignored.
    if (ch == '=') break;
    int d = digit(ch);
    // Any byte outside the alphabet, including whitespace and line breaks, rejects the whole text.
    if (d < 0) return std::nullopt;
    bits = (bits << 6) | static_cast<std::uint32_t>(d);
    count += 6;
    // Once eight bits are waiting, the top eight are emitted: TWE= gives digits 19, 22 and 4,
    // which decode to the bytes 77 and 97, and fewer than eight leftover bits are dropped.
    if (count >= 8) {
      count -= 8;
      out.push_back(static_cast<unsigned char>((bits >> count) & 0xFF));
    }
  }
  return out;
}

// The name a step's failures give.
struct StepName {
  // One name per normalizer kind; std::visit needs an overload here for every alternative of
  // Normalizer.
  std::string_view operator()(const NfcNormalizer&) const { return "NFC normalizer"; }
  std::string_view operator()(const NfdNormalizer&) const { return "NFD normalizer"; }
  std::string_view operator()(const NfkcNormalizer&) const { return "NFKC normalizer"; }
  std::string_view operator()(const NfkdNormalizer&) const { return "NFKD normalizer"; }
  std::string_view operator()(const LowercaseNormalizer&) const { return "Lowercase normalizer"; }
  std::string_view operator()(const StripNormalizer&) const { return "Strip normalizer"; }
  std::string_view operator()(const StripAccentsNormalizer&) const { return "StripAccents normalizer"; }
  std::string_view operator()(const ReplaceNormalizer&) const { return "Replace normalizer"; }
  std::string_view operator()(const PrependNormalizer&) const { return "Prepend normalizer"; }
  std::string_view operator()(const BertNormalizer&) const { return "BertNormalizer"; }
  std::string_view operator()(const PrecompiledNormalizer&) const { return "Precompiled normalizer"; }
};

// Each step reads the text before it and makes a new one, asking the bound before the new text
// grows past the room the steps before it left.
struct Apply {
  std::string_view text;
  GrowthBound& bound;
  std::string_view name;

  Expected<void> check(std::size_t size) const { return bound.check(size, name); }

  Expected<std::string> form(unicode::NormalForm form) {
    return unicode::normalize(text, form, [&](std::size_t size) { return check(size); });
  }
  template <class Keep>
  Expected<std::string> filter(Keep&& keep) {
    auto check_size = [&](std::size_t size) { return check(size); };
    SizeGate gate(check_size);
    return filter_chars(text, gate, keep);
  }

  Expected<std::string> operator()(const NfcNormalizer&) { return form(unicode::NormalForm::Nfc); }
  Expected<std::string> operator()(const NfdNormalizer&) { return form(unicode::NormalForm::Nfd); }
  Expected<std::string> operator()(const NfkcNormalizer&) { return form(unicode::NormalForm::Nfkc); }
  Expected<std::string> operator()(const NfkdNormalizer&) { return form(unicode::NormalForm::Nfkd); }
  Expected<std::string> operator()(const LowercaseNormalizer&) {
    return unicode::to_lowercase(text, [&](std::size_t size) { return check(size); });
  }
  Expected<std::string> operator()(const StripNormalizer& s) {
    auto check_size = [&](std::size_t size) { return check(size); };
    SizeGate gate(check_size);
    return strip(text, s.left, s.right, gate);
  }
  Expected<std::string> operator()(const StripAccentsNormalizer&) {
    // Drops every mark character without decomposing first, so a precomposed letter such as é is
    // kept unless an earlier step decomposed it.
    return filter([](char32_t c) { return !unicode::is_mark(c); });
  }
  Expected<std::string> operator()(const ReplaceNormalizer& r) {
    return replace_matches(r.pattern, text, r.content, [&](std::size_t size) { return check(size); },
                          bound.work());
  }
  Expected<std::string> operator()(const PrependNormalizer& p) {
    // An empty text stays empty rather than becoming the prefix alone.
    if (text.empty()) return std::string();
    // The combined size is checked before anything is allocated; a three-byte prefix on a ten-byte
    // text asks for 13.
    if (auto fits = check(p.prepend.size() + text.size()); !fits) return std::unexpected(fits.error());
    std::string out;
    out.reserve(p.prepend.size() + text.size());
    return out.append(p.prepend).append(text);
  }
  Expected<std::string> operator()(const BertNormalizer& b) {
    return bert_normalize(b, text, [&](std::size_t size) { return check(size); });
  }
  Expected<std::string> operator()(const PrecompiledNormalizer& p) { return precompiled_normalize(p, text, bound, name); }
};

// Whether every replacement that a lookup can reach starts at a character of the replacement
// text (which is valid UTF-8), so that normalizing never makes a text invalid. Walks the double
// array as precompiled_lookup does, each node once, down to the first leaf of every path.
bool replacements_start_at_characters(const PrecompiledNormalizer& p) {
  const auto& units = p.trie;
  if (units.empty()) return true;
  std::vector<bool> seen(units.size(), false);
  // A depth-first walk from the root: labels 1 to 255 are tried at each node, with zero left out
  // just as the lookup stops at a zero byte.
  std::vector<std::size_t> pending{offset(units[0])};
  while (!pending.empty()) {
    const std::size_t node = pending.back();
    pending.pop_back();
    for (std::uint32_t c = 1; c < 256; ++c) {
      const std::size_t child = node ^ c;
      if (child >= units.size() || label(units[child]) != c) continue;
      const std::size_t next = child ^ offset(units[child]);
      if (next >= units.size()) continue;
      // A leaf ends its path here, because the lookup returns at the first leaf and never walks
      // past it.
      if (has_leaf(units[child])) {
        const std::size_t begin = value(units[next]);
        // A first byte of the form 10xxxxxx is a continuation byte, so the replacement would start
        // inside a character.
        if (begin < p.replacements.size() && (static_cast<unsigned char>(p.replacements[begin]) & 0xC0) == 0x80) {
          return false;
        }
      } else if (!seen[next]) {
        seen[next] = true;
        pending.push_back(next);
      }
    }
  }
  return true;
}

}  // namespace

Expected<PrecompiledNormalizer> PrecompiledNormalizer::from_base64(std::string_view text) {
  PrecompiledNormalizer result;
  // An empty map gives an empty trie, so every lookup misses and the step leaves text unchanged.
  if (text.empty()) return result;
  auto bytes = base64_decode(text);
  if (!bytes) return error("Precompiled normalizer: precompiled_charsmap is not valid base64");
  if (bytes->size() < 4) return error("Precompiled normalizer: precompiled_charsmap is too short");
  // The first four bytes, little-endian, give the trie's size in bytes: 08 00 00 00 means eight
  // bytes, which is two units.
  std::uint32_t trie_size = std::uint32_t((*bytes)[0]) | (std::uint32_t((*bytes)[1]) << 8) |
                            (std::uint32_t((*bytes)[2]) << 16) | (std::uint32_t((*bytes)[3]) << 24);
  // The size must be a whole number of units and fit after the header; subtracting 4 cannot
  // underflow because four bytes were checked above.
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
  // Valid UTF-8 overall plus character-aligned starts keep every slice valid, since each slice
  // ends at a NUL or at the end.
  if (sys::first_utf8_fault(result.replacements)) {
    return error("Precompiled normalizer: precompiled_charsmap replacements are not valid UTF-8");
  }
  if (!replacements_start_at_characters(result)) {
    return error("Precompiled normalizer: precompiled_charsmap has a replacement that starts inside a character");
  }
  return result;
}

Expected<std::string> normalize(const std::vector<Normalizer>& steps, std::string_view text, GrowthBound& bound) {
  if (steps.empty()) return std::string(text);
  std::string out;
  for (const Normalizer& step : steps) {
    // The text before a step is let go as soon as the step has made the next one, which counts
    // against the bound with all that the steps before it made.
    const std::string_view name = std::visit(StepName{}, step);
    // The first step reads the caller's text directly; later steps read out, which lives until
    // this step's result replaces it.
    auto next = std::visit(Apply{&step == &steps.front() ? text : std::string_view(out), bound, name}, step);
    if (!next) return std::unexpected(next.error());
    if (auto fits = bound.spend(next->size(), name); !fits) return std::unexpected(fits.error());
    out = std::move(*next);
  }
  return out;
}

Expected<std::string> normalize(const std::vector<Normalizer>& steps, std::string_view text) {
  GrowthBound bound(text.size());
  return normalize(steps, text, bound);
}

}  // namespace vemo::subword
