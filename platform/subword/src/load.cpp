// Reading the tokenizer.json format into the library's parts.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "vemo/json/reader.hpp"
#include "vemo/subword/tokenizer.hpp"
#include "vemo/subword/unicode.hpp"
#include "vemo/sys/utf8.hpp"

namespace vemo::subword {

namespace {

using json::Value;

// Limits on the structure of a file, far above every real tokenizer (the largest known have a
// vocabulary of 262,144 tokens, tokens of 256 bytes, 6,415 added tokens of 77 KB in all and
// chains of 7 steps).
// A file past them was made to cost time or memory, not to tokenize, and is refused whole.
// A chain may be as long as the growth bound lets it run over plain text, since every step's
// text counts against that bound.
constexpr std::size_t kMaxChainSteps = GrowthBound::kBytesPerInputByte;
// check_token applies this byte limit to each vocabulary text, added token, unknown token, prefix
// and suffix.
constexpr std::size_t kMaxTokenBytes = 65536;
// Limits the number of added_tokens entries; it is checked before any entry is read.
constexpr std::size_t kMaxAddedTokens = 65536;
// The added tokens' texts are matched through tries of some twenty bytes per byte of text, so
// their sum is held apart from the count: 500 tokens of 64 KiB each took 658 MB.
constexpr std::size_t kMaxAddedTokenBytes = std::size_t{4} << 20;

// Takes the number of steps after sequences are flattened, so nested sequences count every leaf. A
// chain of exactly kMaxChainSteps passes.
Expected<void> check_chain(std::size_t steps, std::string_view where) {
  if (steps <= kMaxChainSteps) return {};
  return error(fmt::format("{}: a chain of {} steps is past the limit of {} steps", where, steps, kMaxChainSteps));
}

Expected<void> check_token(std::string_view token, std::string_view where) {
  if (token.size() <= kMaxTokenBytes) return {};
  return error(
      fmt::format("{}: a token of {} bytes is past the limit of {} bytes", where, token.size(), kMaxTokenBytes));
}

// Gives messages such as: BPE model: field "vocab" must be an object.
std::string field_error(std::string_view where, std::string_view name, std::string_view what) {
  return std::string(where) + ": field \"" + std::string(name) + "\" " + std::string(what);
}

// A member that is absent or null counts as missing.
const Value* member(const Value& object, std::string_view name) {
  // Because null counts as absent, "x": null takes the fallback in the readers ending in _or, and
  // read_string reports it as missing.
  const Value* v = object.find(name);
  return (v == nullptr || v->is_null()) ? nullptr : v;
}

Expected<std::string> read_string(const Value& object, std::string_view name, std::string_view where) {
  const Value* v = member(object, name);
  if (v == nullptr) return error(field_error(where, name, "is missing"));
  if (!v->is_string()) return error(field_error(where, name, "must be a string"));
  return *v->as_string();
}

// The fallback stands in only for an absent or null member; a member that is present with another
// type is still an error.
Expected<std::string> read_string_or(const Value& object, std::string_view name, std::string_view where,
                                     std::string fallback) {
  if (member(object, name) == nullptr) return fallback;
  return read_string(object, name, where);
}

Expected<bool> read_bool_or(const Value& object, std::string_view name, std::string_view where, bool fallback) {
  const Value* v = member(object, name);
  if (v == nullptr) return fallback;
  if (!v->is_bool()) return error(field_error(where, name, "must be true or false"));
  return *v->as_bool();
}

// Anything as_u64 does not yield is refused, so negative numbers and text fail rather than wrap.
// The value is then narrowed to size_t.
Expected<std::size_t> read_count_or(const Value& object, std::string_view name, std::string_view where,
                                    std::size_t fallback) {
  const Value* v = member(object, name);
  if (v == nullptr) return fallback;
  auto u = v->as_u64();
  if (!u) return error(field_error(where, name, "must be a non-negative integer"));
  return static_cast<std::size_t>(*u);
}

// Requires exactly one well-formed UTF-8 character. An empty text or malformed bytes are refused
// first. Then a text whose first character does not cover all of it is refused, such as "ab",
// where length 1 is not 2.
Expected<char32_t> read_char(const Value& object, std::string_view name, std::string_view where, char32_t fallback) {
  if (member(object, name) == nullptr) return fallback;
  auto text = read_string(object, name, where);
  if (!text) return std::unexpected(text.error());
  if (text->empty() || sys::first_utf8_fault(*text)) return error(field_error(where, name, "must be one character"));
  std::size_t length = 0;
  char32_t c = sys::decode_utf8(*text, 0, length);
  if (length != text->size()) return error(field_error(where, name, "must be one character"));
  return c;
}

// Anything that is not an object fails before a type is read, so each reader below can assume an
// object.
Expected<std::string> type_of(const Value& object, std::string_view where) {
  if (!object.is_object()) return error(std::string(where) + " must be an object");
  return read_string(object, "type", where);
}

// "String" is tried first, so a pattern object holding both keys is read as a literal. A regex
// that does not compile fails with where put before from_regex's message. An object holding
// neither key fails at the end.
Expected<Pattern> read_pattern(const Value& object, std::string_view where) {
  const Value* p = member(object, "pattern");
  if (p == nullptr || !p->is_object()) return error(field_error(where, "pattern", "must be an object"));
  if (const Value* s = member(*p, "String")) {
    if (!s->is_string()) return error(field_error(where, "pattern", "String must be a string"));
    return Pattern::from_literal(*s->as_string());
  }
  if (const Value* r = member(*p, "Regex")) {
    if (!r->is_string()) return error(field_error(where, "pattern", "Regex must be a string"));
    auto pattern = Pattern::from_regex(*r->as_string());
    if (!pattern) return error(std::string(where) + ": " + pattern.error());
    return pattern;
  }
  return error(field_error(where, "pattern", "must hold \"String\" or \"Regex\""));
}

// Matches names exactly and case-sensitively. An absent or null behavior takes the caller's
// fallback.
Expected<SplitBehavior> read_behavior(const Value& object, std::string_view where, SplitBehavior fallback) {
  if (member(object, "behavior") == nullptr) return fallback;
  auto name = read_string(object, "behavior", where);
  if (!name) return std::unexpected(name.error());
  static constexpr std::pair<std::string_view, SplitBehavior> kNames[] = {
      {"Removed", SplitBehavior::Removed},
      {"Isolated", SplitBehavior::Isolated},
      {"MergedWithPrevious", SplitBehavior::MergedWithPrevious},
      {"MergedWithNext", SplitBehavior::MergedWithNext},
      {"Contiguous", SplitBehavior::Contiguous},
  };
  for (auto [text, behavior] : kNames) {
    if (*name == text) return behavior;
  }
  return error(std::string(where) + ": unknown split behavior \"" + *name + "\"");
}

// prepend_scheme, or the older add_prefix_space flag it replaced.
Expected<PrependScheme> read_prepend_scheme(const Value& object, std::string_view where) {
  // prepend_scheme wins whenever it is present. The older flag defaults to true, giving Always,
  // and can only give Always or Never, never First.
  if (member(object, "prepend_scheme") != nullptr) {
    auto name = read_string(object, "prepend_scheme", where);
    if (!name) return std::unexpected(name.error());
    if (*name == "always") return PrependScheme::Always;
    if (*name == "first") return PrependScheme::First;
    if (*name == "never") return PrependScheme::Never;
    return error(std::string(where) + ": unknown prepend_scheme \"" + *name + "\"");
  }
  auto add = read_bool_or(object, "add_prefix_space", where, true);
  if (!add) return std::unexpected(add.error());
  return *add ? PrependScheme::Always : PrependScheme::Never;
}

// A component of one kind, given its type; a "Sequence" holds more of the same kind under
// `list`, read in turn, so nested sequences come out flat.
template <class ReadKind>
Expected<void> read_component(const Value& v, std::string_view where, std::string_view list,
                              const ReadKind& read_kind) {
  // A Sequence reads each item with the same list name and the same read_kind, so a Sequence
  // inside a Sequence appends its leaves to the one output, in order. The output holds only leaf
  // steps. An error stops reading, with the earlier leaves already appended.
  auto type = type_of(v, where);
  if (!type) return std::unexpected(type.error());
  if (*type != "Sequence") return read_kind(v, *type);
  const Value* items = member(v, list);
  if (items == nullptr || !items->is_array()) return error(field_error(where, list, "must be an array"));
  for (const Value& item : *items->as_array()) {
    if (auto done = read_component(item, where, list, read_kind); !done) return done;
  }
  return {};
}

// ---- normalizers

Expected<void> read_normalizer_kind(const Value& v, const std::string& type, std::vector<Normalizer>& out) {
  constexpr std::string_view where = "normalizer";
  // The comma expression appends the step and then yields an empty Expected, so each kind without
  // settings fits on one line.
  if (type == "NFC") return out.emplace_back(NfcNormalizer{}), Expected<void>{};
  if (type == "NFD") return out.emplace_back(NfdNormalizer{}), Expected<void>{};
  if (type == "NFKC") return out.emplace_back(NfkcNormalizer{}), Expected<void>{};
  if (type == "NFKD") return out.emplace_back(NfkdNormalizer{}), Expected<void>{};
  if (type == "Lowercase") return out.emplace_back(LowercaseNormalizer{}), Expected<void>{};
  if (type == "StripAccents") return out.emplace_back(StripAccentsNormalizer{}), Expected<void>{};
  if (type == "Strip") {
    auto left = read_bool_or(v, "strip_left", where, true);
    if (!left) return std::unexpected(left.error());
    auto right = read_bool_or(v, "strip_right", where, true);
    if (!right) return std::unexpected(right.error());
    out.emplace_back(StripNormalizer{*left, *right});
    return {};
  }
  if (type == "Replace") {
    auto pattern = read_pattern(v, "Replace normalizer");
    if (!pattern) return std::unexpected(pattern.error());
    auto content = read_string(v, "content", "Replace normalizer");
    if (!content) return std::unexpected(content.error());
    out.emplace_back(ReplaceNormalizer{std::move(*pattern), std::move(*content)});
    return {};
  }
  if (type == "Prepend") {
    auto prepend = read_string(v, "prepend", "Prepend normalizer");
    if (!prepend) return std::unexpected(prepend.error());
    out.emplace_back(PrependNormalizer{std::move(*prepend)});
    return {};
  }
  if (type == "BertNormalizer") {
    constexpr std::string_view w = "BertNormalizer";
    auto clean = read_bool_or(v, "clean_text", w, true);
    auto chinese = read_bool_or(v, "handle_chinese_chars", w, true);
    auto lowercase = read_bool_or(v, "lowercase", w, true);
    // All three flags are read before any is checked, and the first failing one, in this order, is
    // reported.
    if (!clean || !chinese || !lowercase) {
      return error(!clean ? clean.error() : !chinese ? chinese.error() : lowercase.error());
    }
    // Accents follow the lowercase flag unless set on their own.
    auto accents = read_bool_or(v, "strip_accents", w, *lowercase);
    if (!accents) return std::unexpected(accents.error());
    out.emplace_back(BertNormalizer{*clean, *chinese, *accents, *lowercase});
    return {};
  }
  if (type == "Precompiled") {
    // An absent or null charsmap is passed on as an empty text, and from_base64 accepts or refuses
    // it.
    auto map = read_string_or(v, "precompiled_charsmap", "Precompiled normalizer", "");
    if (!map) return std::unexpected(map.error());
    auto precompiled = PrecompiledNormalizer::from_base64(*map);
    if (!precompiled) return std::unexpected(precompiled.error());
    out.emplace_back(std::move(*precompiled));
    return {};
  }
  return error("unsupported normalizer type \"" + type + "\"");
}

Expected<void> read_normalizer(const Value& v, std::vector<Normalizer>& out) {
  auto done = read_component(v, "normalizer", "normalizers",
                             [&](const Value& c, const std::string& type) { return read_normalizer_kind(c, type, out); });
  if (!done) return done;
  // The chain limit is checked on the flattened count, once every leaf has been read.
  return check_chain(out.size(), "normalizer");
}

// ---- pre-tokenizers

Expected<void> read_pre_tokenizer_kind(const Value& v, const std::string& type, std::vector<PreTokenizer>& out) {
  if (type == "ByteLevel") {
    // Both ByteLevel flags default to true. make returns an Expected, so it can still refuse the
    // pair.
    auto prefix = read_bool_or(v, "add_prefix_space", "ByteLevel pre_tokenizer", true);
    if (!prefix) return std::unexpected(prefix.error());
    auto use_regex = read_bool_or(v, "use_regex", "ByteLevel pre_tokenizer", true);
    if (!use_regex) return std::unexpected(use_regex.error());
    auto b = ByteLevelPreTokenizer::make(*prefix, *use_regex);
    if (!b) return std::unexpected(b.error());
    out.emplace_back(std::move(*b));
    return {};
  }
  if (type == "Split") {
    constexpr std::string_view w = "Split pre_tokenizer";
    auto pattern = read_pattern(v, w);
    if (!pattern) return std::unexpected(pattern.error());
    // Isolated is the default when no behavior is given, as for Punctuation below.
    auto behavior = read_behavior(v, w, SplitBehavior::Isolated);
    if (!behavior) return std::unexpected(behavior.error());
    auto invert = read_bool_or(v, "invert", w, false);
    if (!invert) return std::unexpected(invert.error());
    out.emplace_back(SplitPreTokenizer{std::move(*pattern), *behavior, *invert});
    return {};
  }
  if (type == "Metaspace") {
    constexpr std::string_view w = "Metaspace pre_tokenizer";
    // The default replacement matches the Metaspace decoder's default below.
    auto replacement = read_char(v, "replacement", w, U'\u2581');
    if (!replacement) return std::unexpected(replacement.error());
    auto scheme = read_prepend_scheme(v, w);
    if (!scheme) return std::unexpected(scheme.error());
    auto split = read_bool_or(v, "split", w, true);
    if (!split) return std::unexpected(split.error());
    out.emplace_back(MetaspacePreTokenizer{*replacement, *scheme, *split});
    return {};
  }
  if (type == "Whitespace") return out.emplace_back(WhitespacePreTokenizer{}), Expected<void>{};
  if (type == "WhitespaceSplit") return out.emplace_back(WhitespaceSplitPreTokenizer{}), Expected<void>{};
  if (type == "BertPreTokenizer") return out.emplace_back(BertPreTokenizer{}), Expected<void>{};
  if (type == "Punctuation") {
    auto behavior = read_behavior(v, "Punctuation pre_tokenizer", SplitBehavior::Isolated);
    if (!behavior) return std::unexpected(behavior.error());
    out.emplace_back(PunctuationPreTokenizer{*behavior});
    return {};
  }
  if (type == "Digits") {
    auto individual = read_bool_or(v, "individual_digits", "Digits pre_tokenizer", false);
    if (!individual) return std::unexpected(individual.error());
    out.emplace_back(DigitsPreTokenizer{*individual});
    return {};
  }
  if (type == "CharDelimiterSplit") {
    // The delimiter defaults to a blank.
    auto delimiter = read_char(v, "delimiter", "CharDelimiterSplit pre_tokenizer", U' ');
    if (!delimiter) return std::unexpected(delimiter.error());
    out.emplace_back(CharDelimiterSplitPreTokenizer{*delimiter});
    return {};
  }
  return error("unsupported pre_tokenizer type \"" + type + "\"");
}

Expected<void> read_pre_tokenizer(const Value& v, std::vector<PreTokenizer>& out) {
  // Pre-tokenizer sequences list their items under "pretokenizers", spelt without an underscore.
  auto done = read_component(v, "pre_tokenizer", "pretokenizers", [&](const Value& c, const std::string& type) {
    return read_pre_tokenizer_kind(c, type, out);
  });
  if (!done) return done;
  return check_chain(out.size(), "pre_tokenizer");
}

// ---- decoders

Expected<void> read_decoder_kind(const Value& v, const std::string& type, std::vector<Decoder>& out) {
  // These three decoders take no settings, so any other fields they carry are not read.
  if (type == "ByteLevel") return out.emplace_back(ByteLevelDecoder{}), Expected<void>{};
  if (type == "ByteFallback") return out.emplace_back(ByteFallbackDecoder{}), Expected<void>{};
  if (type == "Fuse") return out.emplace_back(FuseDecoder{}), Expected<void>{};
  if (type == "Metaspace") {
    constexpr std::string_view w = "Metaspace decoder";
    auto replacement = read_char(v, "replacement", w, U'\u2581');
    if (!replacement) return std::unexpected(replacement.error());
    auto scheme = read_prepend_scheme(v, w);
    if (!scheme) return std::unexpected(scheme.error());
    out.emplace_back(MetaspaceDecoder{*replacement, *scheme});
    return {};
  }
  if (type == "WordPiece") {
    // The prefix defaults to "##" and cleanup defaults to on.
    auto prefix = read_string_or(v, "prefix", "WordPiece decoder", "##");
    if (!prefix) return std::unexpected(prefix.error());
    auto cleanup = read_bool_or(v, "cleanup", "WordPiece decoder", true);
    if (!cleanup) return std::unexpected(cleanup.error());
    out.emplace_back(WordPieceDecoder{std::move(*prefix), *cleanup});
    return {};
  }
  if (type == "BPEDecoder") {
    // The suffix defaults to "</w>".
    auto suffix = read_string_or(v, "suffix", "BPEDecoder", "</w>");
    if (!suffix) return std::unexpected(suffix.error());
    out.emplace_back(BpeDecoder{std::move(*suffix)});
    return {};
  }
  if (type == "Strip") {
    constexpr std::string_view w = "Strip decoder";
    auto content = read_char(v, "content", w, U' ');
    if (!content) return std::unexpected(content.error());
    // start and stop default to 0, and with those values the Strip decoder cuts nothing.
    auto start = read_count_or(v, "start", w, 0);
    if (!start) return std::unexpected(start.error());
    auto stop = read_count_or(v, "stop", w, 0);
    if (!stop) return std::unexpected(stop.error());
    out.emplace_back(StripDecoder{*content, *start, *stop});
    return {};
  }
  if (type == "Replace") {
    auto pattern = read_pattern(v, "Replace decoder");
    if (!pattern) return std::unexpected(pattern.error());
    auto content = read_string(v, "content", "Replace decoder");
    if (!content) return std::unexpected(content.error());
    out.emplace_back(ReplaceDecoder{std::move(*pattern), std::move(*content)});
    return {};
  }
  if (type == "CTC") {
    constexpr std::string_view w = "CTC decoder";
    // The defaults are pad "<pad>", delimiter "|" and cleanup on. Without cleanup, the CTC decoder
    // leaves the delimiter in the text.
    auto pad = read_string_or(v, "pad_token", w, "<pad>");
    if (!pad) return std::unexpected(pad.error());
    auto delimiter = read_string_or(v, "word_delimiter_token", w, "|");
    if (!delimiter) return std::unexpected(delimiter.error());
    auto cleanup = read_bool_or(v, "cleanup", w, true);
    if (!cleanup) return std::unexpected(cleanup.error());
    out.emplace_back(CtcDecoder{std::move(*pad), std::move(*delimiter), *cleanup});
    return {};
  }
  return error("unsupported decoder type \"" + type + "\"");
}

Expected<void> read_decoder(const Value& v, std::vector<Decoder>& out) {
  auto done = read_component(v, "decoder", "decoders",
                             [&](const Value& c, const std::string& type) { return read_decoder_kind(c, type, out); });
  if (!done) return done;
  return check_chain(out.size(), "decoder");
}

// Post-processors only add special tokens, which encoding here never does: known kinds are
// accepted and otherwise ignored.
Expected<void> check_post_processor(const Value& v) {
  // Nothing is stored and no chain limit applies. Every leaf of a Sequence is still type-checked,
  // so one unknown kind refuses the whole file.
  return read_component(v, "post_processor", "processors", [](const Value&, const std::string& type) -> Expected<void> {
    if (type == "TemplateProcessing" || type == "BertProcessing" || type == "RobertaProcessing" ||
        type == "ByteLevel") {
      return {};
    }
    return error("unsupported post_processor type \"" + type + "\"");
  });
}

// ---- models

// Ids index flat tables, so they are kept to a size no real vocabulary comes near.
constexpr std::uint64_t kMaxId = (std::uint64_t{1} << 26) - 1;

// Refuses anything as_u64 does not give, and anything above kMaxId, which is 2^26 - 1 =
// 67,108,863. So every accepted id fits the uint32_t it is cast to.
Expected<std::uint32_t> read_id(const Value& v, std::string_view where, std::string_view what) {
  auto u = v.as_u64();
  if (!u || *u > kMaxId) {
    return error(std::string(where) + ": " + std::string(what) + " must be an integer from 0 to " +
                 std::to_string(kMaxId));
  }
  return static_cast<std::uint32_t>(*u);
}

// Reserves room for the object's size, then checks each text's length before its id and inserts in
// the object's order. Vocab::insert decides what happens to a text given twice. One bad entry
// refuses the whole vocabulary.
Expected<Vocab> read_vocab_object(const Value& v, std::string_view where) {
  const Value* vocab = member(v, "vocab");
  if (vocab == nullptr || !vocab->is_object()) return error(field_error(where, "vocab", "must be an object"));
  Vocab out;
  out.reserve(vocab->as_object()->size());
  for (const auto& [token, id_value] : *vocab->as_object()) {
    if (auto fits = check_token(token, where); !fits) return std::unexpected(fits.error());
    auto id = read_id(id_value, where, "the id of \"" + token + "\"");
    if (!id) return std::unexpected(id.error());
    out.insert(token, *id);
  }
  return out;
}

// The merges are string views into texts held by v, which lives until BpeModel::make returns. The
// vocabulary is read before the merges and every flag is read before any is checked, so the error
// reported is the first in this order.
Expected<Model> read_bpe(const Value& v) {
  constexpr std::string_view where = "BPE model";
  auto vocab = read_vocab_object(v, where);
  if (!vocab) return std::unexpected(vocab.error());
  std::vector<std::pair<std::string_view, std::string_view>> merges;
  if (const Value* list = member(v, "merges")) {
    if (!list->is_array()) return error(field_error(where, "merges", "must be an array"));
    merges.reserve(list->as_array()->size());
    for (const Value& merge : *list->as_array()) {
      if (const std::string* text = merge.as_string()) {
        std::size_t space = text->find(' ');
        // Exactly one blank is required, so "a b c" and "ab" are refused. " b" passes with an
        // empty left token, since the blank at 0 is the only one.
        if (space == std::string::npos || text->find(' ', space + 1) != std::string::npos) {
          return error(std::string(where) + ": merge \"" + *text + "\" is not two tokens separated by a blank");
        }
        std::string_view view = *text;
        merges.emplace_back(view.substr(0, space), view.substr(space + 1));
      } else if (const json::Array* pair = merge.as_array(); pair && pair->size() == 2 && (*pair)[0].is_string() &&
                                                             (*pair)[1].is_string()) {
        // A merge given as an array must hold exactly two texts; any other shape falls through to
        // the error below.
        merges.emplace_back(*(*pair)[0].as_string(), *(*pair)[1].as_string());
      } else {
        return error(std::string(where) + ": a merge must be a text or a pair of texts");
      }
    }
  }
  // BPE has no default unknown token. An absent or null field leaves unk empty, and the
  // check_token loop below skips it.
  std::optional<std::string> unk;
  if (member(v, "unk_token") != nullptr) {
    auto text = read_string(v, "unk_token", where);
    if (!text) return std::unexpected(text.error());
    unk = std::move(*text);
  }
  auto prefix = read_string_or(v, "continuing_subword_prefix", where, "");
  auto suffix = read_string_or(v, "end_of_word_suffix", where, "");
  auto fuse = read_bool_or(v, "fuse_unk", where, false);
  auto byte_fallback = read_bool_or(v, "byte_fallback", where, false);
  auto ignore = read_bool_or(v, "ignore_merges", where, false);
  // Errors are checked only after all five reads, so the first failure in this order is the one
  // reported.
  if (!prefix) return std::unexpected(prefix.error());
  if (!suffix) return std::unexpected(suffix.error());
  if (!fuse) return std::unexpected(fuse.error());
  if (!byte_fallback) return std::unexpected(byte_fallback.error());
  if (!ignore) return std::unexpected(ignore.error());
  // The null pointer stands for a missing unknown token and is skipped.
  for (const std::string* text : {&*prefix, &*suffix, unk ? &*unk : nullptr}) {
    if (text == nullptr) continue;
    if (auto fits = check_token(*text, where); !fits) return std::unexpected(fits.error());
  }
  auto model = BpeModel::make(std::move(*vocab), merges, std::move(unk), std::move(*prefix), std::move(*suffix),
                              *fuse, *byte_fallback, *ignore);
  if (!model) return std::unexpected(model.error());
  return Model(std::move(*model));
}

Expected<Model> read_wordpiece(const Value& v) {
  constexpr std::string_view where = "WordPiece model";
  auto vocab = read_vocab_object(v, where);
  if (!vocab) return std::unexpected(vocab.error());
  // Unlike BPE, WordPiece always has an unknown token text, "[UNK]" by default. Words may be up to
  // 100 characters by default.
  auto unk = read_string_or(v, "unk_token", where, "[UNK]");
  auto prefix = read_string_or(v, "continuing_subword_prefix", where, "##");
  auto max_chars = read_count_or(v, "max_input_chars_per_word", where, 100);
  if (!unk) return std::unexpected(unk.error());
  if (!prefix) return std::unexpected(prefix.error());
  if (!max_chars) return std::unexpected(max_chars.error());
  for (const std::string* text : {&*unk, &*prefix}) {
    if (auto fits = check_token(*text, where); !fits) return std::unexpected(fits.error());
  }
  // WordPieceModel::make returns the model itself, so nothing can fail past the checks above.
  return Model(WordPieceModel::make(std::move(*vocab), std::move(*unk), std::move(*prefix), *max_chars));
}

Expected<Model> read_wordlevel(const Value& v) {
  constexpr std::string_view where = "WordLevel model";
  auto vocab = read_vocab_object(v, where);
  if (!vocab) return std::unexpected(vocab.error());
  // The unknown token defaults to "<unk>".
  auto unk = read_string_or(v, "unk_token", where, "<unk>");
  if (!unk) return std::unexpected(unk.error());
  if (auto fits = check_token(*unk, where); !fits) return std::unexpected(fits.error());
  WordLevelModel m;
  m.vocab = std::move(*vocab);
  m.unk_token = std::move(*unk);
  // unk_id stays empty when the unknown token's text is not in the vocabulary. most_bytes_per_id
  // treats such a WordLevel model as one that fails on unknown words.
  m.unk_id = m.vocab.find(m.unk_token);
  return Model(std::move(m));
}

// The vocabulary is an array of [text, score] pairs, kept in file order. The views in pieces point
// into v's strings, and each score is read as a double. unk_id, when present, is read and bounded
// like any other id.
Expected<Model> read_unigram(const Value& v) {
  constexpr std::string_view where = "Unigram model";
  const Value* vocab = member(v, "vocab");
  if (vocab == nullptr || !vocab->is_array()) return error(field_error(where, "vocab", "must be an array"));
  std::vector<std::pair<std::string_view, double>> pieces;
  pieces.reserve(vocab->as_array()->size());
  for (const Value& entry : *vocab->as_array()) {
    const json::Array* pair = entry.as_array();
    if (pair == nullptr || pair->size() != 2 || !(*pair)[0].is_string() || !(*pair)[1].is_number()) {
      return error(std::string(where) + ": a vocab entry must be a pair of a text and a score");
    }
    if (auto fits = check_token(*(*pair)[0].as_string(), where); !fits) return std::unexpected(fits.error());
    pieces.emplace_back(*(*pair)[0].as_string(), *(*pair)[1].as_f64());
  }
  std::optional<std::uint32_t> unk_id;
  if (const Value* id = member(v, "unk_id")) {
    auto u = read_id(*id, where, "unk_id");
    if (!u) return std::unexpected(u.error());
    unk_id = *u;
  }
  auto byte_fallback = read_bool_or(v, "byte_fallback", where, false);
  if (!byte_fallback) return std::unexpected(byte_fallback.error());
  auto model = UnigramModel::make(std::move(pieces), unk_id, *byte_fallback);
  if (!model) return std::unexpected(model.error());
  return Model(std::move(*model));
}

// When type is missing, it is guessed from the fields in this order: merges means BPE, an array
// vocab means Unigram, max_input_chars_per_word means WordPiece, and anything else WordLevel. So a
// file with both merges and an array vocab is read as BPE and then refused, since BPE needs an
// object vocab.
Expected<Model> read_model(const Value& v) {
  if (!v.is_object()) return error("model must be an object");
  std::string type;
  if (member(v, "type") != nullptr) {
    auto text = read_string(v, "type", "model");
    if (!text) return std::unexpected(text.error());
    type = std::move(*text);
  } else if (member(v, "merges") != nullptr) {
    type = "BPE";
  } else if (const Value* vocab = member(v, "vocab"); vocab && vocab->is_array()) {
    type = "Unigram";
  } else if (member(v, "max_input_chars_per_word") != nullptr) {
    type = "WordPiece";
  } else {
    type = "WordLevel";
  }
  if (type == "BPE") return read_bpe(v);
  if (type == "WordPiece") return read_wordpiece(v);
  if (type == "WordLevel") return read_wordlevel(v);
  if (type == "Unigram") return read_unigram(v);
  return error("unsupported model type \"" + type + "\"");
}

// Works in two passes. The first adds up the lengths of all string contents before any token is
// built, so a list past kMaxAddedTokenBytes is refused before its tries are made. The second reads
// and checks each entry. The count limit comes before both passes, so an overlong list is never
// scanned.
Expected<std::vector<AddedToken>> read_added_tokens(const Value& root) {
  std::vector<AddedToken> tokens;
  const Value* list = member(root, "added_tokens");
  if (list == nullptr) return tokens;
  if (!list->is_array()) return error("added_tokens must be an array");
  if (list->as_array()->size() > kMaxAddedTokens) {
    return error(fmt::format("added_tokens: {} tokens are past the limit of {} tokens", list->as_array()->size(),
                             kMaxAddedTokens));
  }
  std::size_t total_bytes = 0;
  for (const Value& item : *list->as_array()) {
    const Value* content = item.is_object() ? member(item, "content") : nullptr;
    // Entries that are not objects, or lack a string content, add nothing here; the second pass
    // refuses them.
    if (content != nullptr && content->is_string()) total_bytes += content->as_string()->size();
  }
  if (total_bytes > kMaxAddedTokenBytes) {
    return error(fmt::format("added_tokens: {} bytes of tokens are past the limit of {} bytes", total_bytes,
                             kMaxAddedTokenBytes));
  }
  constexpr std::string_view where = "added token";
  for (const Value& item : *list->as_array()) {
    if (!item.is_object()) return error("an added token must be an object");
    AddedToken token;
    // Unlike the flags, id has no default. A present id is then bounded by read_id.
    if (member(item, "id") == nullptr) return error(field_error(where, "id", "is missing"));
    auto id = read_id(*member(item, "id"), where, "id");
    if (!id) return std::unexpected(id.error());
    token.id = *id;
    auto content = read_string(item, "content", where);
    if (!content) return std::unexpected(content.error());
    if (auto fits = check_token(*content, where); !fits) return std::unexpected(fits.error());
    token.content = std::move(*content);
    auto special = read_bool_or(item, "special", where, false);
    auto single_word = read_bool_or(item, "single_word", where, false);
    auto lstrip = read_bool_or(item, "lstrip", where, false);
    auto rstrip = read_bool_or(item, "rstrip", where, false);
    // normalized defaults to true; the other four flags default to false.
    auto normalized = read_bool_or(item, "normalized", where, true);
    // All five flags are read first, and the first failure in this order is reported.
    for (const auto* flag : {&special, &single_word, &lstrip, &rstrip, &normalized}) {
      if (!*flag) return std::unexpected(flag->error());
    }
    token.special = *special;
    token.single_word = *single_word;
    token.lstrip = *lstrip;
    token.rstrip = *rstrip;
    token.normalized = *normalized;
    tokens.push_back(std::move(token));
  }
  return tokens;
}

}  // namespace

// Reads the parts in a fixed order: normalizer, pre_tokenizer, post_processor, decoder, model,
// then added tokens. It stops at the first error, so a file with several faults reports the
// earliest in this order. Every part but the model may be absent.
Expected<Tokenizer> Tokenizer::from_json(std::string_view json_text) {
  auto root = json::parse(json_text);
  if (!root) return error("invalid JSON: " + root.error().text());
  if (!root->is_object()) return error("the file does not hold a JSON object");
  TokenizerParts parts;
  if (const Value* n = member(*root, "normalizer")) {
    if (auto done = read_normalizer(*n, parts.normalizers); !done) return std::unexpected(done.error());
  }
  if (const Value* p = member(*root, "pre_tokenizer")) {
    if (auto done = read_pre_tokenizer(*p, parts.pre_tokenizers); !done) return std::unexpected(done.error());
  }
  if (const Value* p = member(*root, "post_processor")) {
    if (auto done = check_post_processor(*p); !done) return std::unexpected(done.error());
  }
  if (const Value* d = member(*root, "decoder")) {
    // The decoder list is created only when the field is present, so a file without a decoder
    // stays distinct from one whose sequence is empty.
    parts.decoders.emplace();
    if (auto done = read_decoder(*d, *parts.decoders); !done) return std::unexpected(done.error());
  }
  const Value* model = member(*root, "model");
  if (model == nullptr) return error("the file has no model");
  auto built = read_model(*model);
  if (!built) return std::unexpected(built.error());
  parts.model = std::move(*built);
  auto added = read_added_tokens(*root);
  if (!added) return std::unexpected(added.error());
  parts.added_tokens = std::move(*added);
  return from_parts(std::move(parts));
}

Expected<Tokenizer> Tokenizer::from_file(const std::filesystem::path& path) {
  // The unique_ptr closes the file on every return path. The file is read whole in 64 KiB chunks
  // until a read returns nothing, and ferror then tells the end of the file apart from a failed
  // read.
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"), std::fclose);
  if (!file) return error("cannot open " + path.string() + ": " + std::strerror(errno));
  std::string contents;
  char buffer[1 << 16];
  std::size_t got = 0;
  while ((got = std::fread(buffer, 1, sizeof buffer, file.get())) > 0) contents.append(buffer, got);
  if (std::ferror(file.get())) return error("cannot read " + path.string() + ": " + std::strerror(errno));
  return from_json(contents);
}

}  // namespace vemo::subword
