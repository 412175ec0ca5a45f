#include "vemo/subword/regex.hpp"

#include <fmt/format.h>
#include <oniguruma.h>

#include <algorithm>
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

Regex::Matches::Matches(const Regex& regex, std::string_view text, WorkBudget& work)
    : regex_(regex),
      text_(text),
      region_(onig_region_new(), [](void* r) { onig_region_free(static_cast<OnigRegion*>(r), 1); }),
      param_(onig_new_match_param(), [](void* p) { onig_free_match_param(static_cast<OnigMatchParam*>(p)); }),
      work_(work) {
  onig_initialize_match_param(static_cast<OnigMatchParam*>(param_.get()));
}

// The engine does not say how many retries a search took, so each search is granted a small
// number first and twice as many each time it runs out, and every grant is charged. A search
// that takes u retries is charged less than 4u + kFirstGrant: sound patterns stay far inside the
// bound, and no text costs more than twice it.
Expected<int> Regex::Matches::search() {
  constexpr std::uint64_t kFirstGrant = 16;
  auto* regex = static_cast<OnigRegex>(regex_.handle_);
  auto* region = static_cast<OnigRegion*>(region_.get());
  auto* param = static_cast<OnigMatchParam*>(param_.get());
  const auto* begin = reinterpret_cast<const OnigUChar*>(text_.data());
  const auto* end = begin + text_.size();
  for (std::uint64_t grant = kFirstGrant;; grant *= 2) {
    grant = std::min(grant, work_.left());
    if (auto spent = work_.spend(grant == 0 ? 1 : grant, "regex search"); !spent) return std::unexpected(spent.error());
    onig_set_retry_limit_in_search_of_match_param(param, static_cast<unsigned long>(grant));
    int found = onig_search_with_param(regex, begin, end, begin + from_, end, region, ONIG_OPTION_NONE, param);
    if (found != ONIGERR_RETRY_LIMIT_IN_SEARCH_OVER) return found;
  }
}

Expected<std::optional<std::pair<std::size_t, std::size_t>>> Regex::Matches::next() {
  auto* region = static_cast<OnigRegion*>(region_.get());
  while (from_ <= text_.size()) {
    auto searched = search();
    if (!searched) return std::unexpected(searched.error());
    const int found = *searched;
    if (found == ONIG_MISMATCH) break;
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
