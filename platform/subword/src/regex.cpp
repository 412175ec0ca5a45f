#include "vemo/subword/regex.hpp"

#include <fmt/format.h>
#include <oniguruma.h>

#include <algorithm>
#include <limits>
#include <map>
#include <mutex>

#include "vemo/subword/growth.hpp"
#include "vemo/sys/utf8.hpp"

namespace vemo::subword {

namespace {

// Oniguruma's compiler keeps global tables; compiling is serialized, searching is not.
std::mutex& compile_mutex() {
  static std::mutex mutex;
  return mutex;
}

// Compiled patterns by text, held only while some tokenizer holds them: tokenizers that share
// a pattern share one compiled object, and the last holder frees it. Never destroyed itself: a
// tokenizer in static storage may let go of its patterns after every other static is gone.
std::map<std::string, std::weak_ptr<const Regex>, std::less<>>& cache() {
  static auto* compiled = new std::map<std::string, std::weak_ptr<const Regex>, std::less<>>;
  return *compiled;
}

void initialize_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    OnigEncoding encodings[] = {ONIG_ENCODING_UTF8};
    onig_initialize(encodings, 1);
  });
}

std::string onig_message(int code, OnigErrorInfo* info) {
  OnigUChar buffer[ONIG_MAX_ERROR_MESSAGE_LEN];
  int length = info ? onig_error_code_to_str(buffer, code, info) : onig_error_code_to_str(buffer, code);
  return std::string(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(length < 0 ? 0 : length));
}

}  // namespace

Regex::~Regex() { onig_free(static_cast<OnigRegex>(handle_)); }

void Regex::release(const Regex* regex) {
  std::lock_guard lock(compile_mutex());
  auto& compiled = cache();
  // A compile that found this one expired may already have put a new one in its place.
  if (auto it = compiled.find(regex->pattern_); it != compiled.end() && it->second.expired()) compiled.erase(it);
  delete regex;
}

Expected<std::shared_ptr<const Regex>> Regex::compile(std::string_view pattern) {
  initialize_once();
  std::lock_guard lock(compile_mutex());
  auto& compiled = cache();
  if (auto it = compiled.find(pattern); it != compiled.end()) {
    if (auto live = it->second.lock()) return live;
  }
  OnigRegex handle = nullptr;
  OnigErrorInfo info;
  const auto* begin = reinterpret_cast<const OnigUChar*>(pattern.data());
  int code = onig_new(&handle, begin, begin + pattern.size(), ONIG_OPTION_NONE, ONIG_ENCODING_UTF8,
                      ONIG_SYNTAX_DEFAULT, &info);
  if (code != ONIG_NORMAL) {
    return error("invalid regex pattern \"" + std::string(pattern) + "\": " + onig_message(code, &info));
  }
  std::shared_ptr<const Regex> regex(new Regex(handle, std::string(pattern)), &Regex::release);
  compiled.insert_or_assign(std::string(pattern), regex);
  return regex;
}

namespace {

// A search looks at a window of the text after where it starts, never at the whole rest: the
// engine reads nothing past the end it is given, so no attempt reads more than the window, and a
// pattern that rereads the rest of the text at every start ("a*+b", "a(?=.*z)") costs the window
// per start instead of the text. The window's end is the end of the text as far as the engine
// knows, so a match that needs more text runs into it. A match that ends more than kMargin bytes
// before it is the match the whole text gives for a pattern that looks at most kMargin bytes past
// its matches (tokenizer patterns look one character ahead). One that ends within kMargin is
// matched again at its start in a window four times as long; if it goes there, that start is
// settled and the search goes on from the next. A window without a match is doubled up to
// kSlideWindow, then moved on by half its length, the starts before that settled: a pattern that
// must read further than that from a start before it can match there (a run of blanks longer
// than the half window, before the newline it waits for) is looked for again from later starts,
// which may cut the run where the whole text would not.
//
// The engine does not say how many retries a search took, so each window is granted retries in
// proportion to its length (a run of blanks takes one a character; a word, none) and is charged,
// before it runs, for the grant and for its bytes. A window that spends its grant runs again with
// twice the grant and is charged again, so no search does more than twice what it is charged. A
// long match (a megabyte of blanks) is found over windows that grow fourfold with their grants
// and cost about a third more than the last one, where restarting on the whole text for every
// larger grant cost a pass each. A search that keeps needing more is charged each time, and the
// text's work budget stops it.
constexpr std::size_t kFirstWindow = 32;
constexpr std::size_t kSlideWindow = 128;
constexpr std::size_t kMargin = 8;  // two characters past a match
constexpr std::uint64_t kRetrySlack = 16;
constexpr std::uint64_t kUnitsPerRetry = 3;  // a retry costs the engine about what three bytes read do

// The largest end of a window of `width` bytes from `from` that falls on a character boundary.
std::size_t window_end(std::string_view text, std::size_t from, std::size_t width) {
  if (width >= text.size() - from) return text.size();
  std::size_t end = from + width;
  while (end > from + 1 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return end;
}

// Stack entries of the engine within the growth bound of the text: an entry is 32 bytes.
unsigned int stack_entries(std::size_t input_size) {
  constexpr std::size_t kEntryBytes = 32;
  const std::size_t bytes = GrowthBound::kBytesPerInputByte * input_size + GrowthBound::kSlackBytes;
  return static_cast<unsigned int>(std::min<std::size_t>(bytes / kEntryBytes, std::numeric_limits<unsigned int>::max()));
}

}  // namespace

Regex::Matches::Matches(const Regex& regex, std::string_view text, WorkBudget& work)
    : regex_(regex),
      text_(text),
      region_(onig_region_new(), [](void* r) { onig_region_free(static_cast<OnigRegion*>(r), 1); }),
      param_(onig_new_match_param(), [](void* p) { onig_free_match_param(static_cast<OnigMatchParam*>(p)); }),
      work_(work) {
  auto* param = static_cast<OnigMatchParam*>(param_.get());
  onig_initialize_match_param(param);
  onig_set_match_stack_limit_size_of_match_param(param, stack_entries(work.input_size()));
}

Expected<int> Regex::Matches::search() {
  auto* regex = static_cast<OnigRegex>(regex_.handle_);
  auto* region = static_cast<OnigRegion*>(region_.get());
  auto* param = static_cast<OnigMatchParam*>(param_.get());
  const auto* begin = reinterpret_cast<const OnigUChar*>(text_.data());
  std::size_t width = kFirstWindow;
  // Where the match of the window before began, when it reached that window's end: a larger
  // window is matched at that start only, so that the starts before it, which failed once, cost
  // no more than the first window allowed them.
  std::optional<std::size_t> reached_from;
  std::uint64_t grant = 0;
  std::uint64_t grant_before_growth = 0;
  while (true) {
    const std::size_t end = window_end(text_, from_, width);
    grant = std::max<std::uint64_t>(grant, width / 2 + kRetrySlack);
    if (auto spent = work_.spend(kUnitsPerRetry * grant + (end - from_), "regex search"); !spent) {
      return std::unexpected(spent.error());
    }
    onig_set_retry_limit_in_search_of_match_param(param, static_cast<unsigned long>(grant));
    onig_set_retry_limit_in_match_of_match_param(param, static_cast<unsigned long>(grant));
    const int found =
        reached_from
            ? onig_match_with_param(regex, begin, begin + end, begin + *reached_from, region, ONIG_OPTION_NONE, param)
            : onig_search_with_param(regex, begin, begin + end, begin + from_, begin + end, region, ONIG_OPTION_NONE,
                                     param);
    if (found == ONIGERR_RETRY_LIMIT_IN_SEARCH_OVER || found == ONIGERR_RETRY_LIMIT_IN_MATCH_OVER) {
      grant *= 2;
      continue;
    }
    if (found < 0 && found != ONIG_MISMATCH) return found;
    // A match that goes when its window grows ("\\s+$" on blanks that a word ends) settles its
    // start too: the search goes on from the next one, each charged anew, as the engine would
    // try them on the whole text.
    if (reached_from && found == ONIG_MISMATCH) {
      from_ = *reached_from + sys::utf8_length_at(text_, *reached_from);
      if (from_ > text_.size()) return ONIG_MISMATCH;
      reached_from.reset();
      width = std::min(width, kSlideWindow);
      grant = grant_before_growth;  // the retries the lost match took are not the next window's
      continue;
    }
    const bool whole = end == text_.size();
    if (found == ONIG_MISMATCH) {
      if (whole) return found;
      if (width < kSlideWindow) {
        width *= 2;
      } else {
        from_ = window_end(text_, from_, end - from_ - width / 2);
        width = kSlideWindow;
      }
      continue;
    }
    if (whole || static_cast<std::size_t>(region->end[0]) + kMargin <= end) return found;
    if (!reached_from) grant_before_growth = grant;
    reached_from = static_cast<std::size_t>(region->beg[0]);
    // The match is likely to go on as it went: four times the window and the retries it took.
    width *= 4;
    grant *= 4;
  }
}

Expected<std::optional<std::pair<std::size_t, std::size_t>>> Regex::Matches::next() {
  auto* region = static_cast<OnigRegion*>(region_.get());
  while (from_ <= text_.size()) {
    auto searched = search();
    if (!searched) return std::unexpected(searched.error());
    const int found = *searched;
    if (found == ONIG_MISMATCH) break;
    if (found == ONIGERR_MATCH_STACK_LIMIT_OVER) {
      return error(fmt::format("regex search passed its stack bound of {} entries on a {}-byte text",
                               stack_entries(work_.input_size()), work_.input_size()));
    }
    if (found < 0) return error("regex search failed: " + onig_message(found, nullptr));
    auto match_begin = static_cast<std::size_t>(region->beg[0]);
    auto match_end = static_cast<std::size_t>(region->end[0]);
    if (match_begin == match_end && have_last_ && last_end_ == match_end) {
      if (from_ >= text_.size()) break;
      from_ += sys::utf8_length_at(text_, from_);
      continue;
    }
    from_ = match_end;
    have_last_ = true;
    last_end_ = match_end;
    return std::pair{match_begin, match_end};
  }
  from_ = text_.size() + 1;  // no further search
  return std::nullopt;
}

}  // namespace vemo::subword
