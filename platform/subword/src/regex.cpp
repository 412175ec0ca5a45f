#include "vemo/subword/regex.hpp"

#include <oniguruma.h>

#include <map>
#include <mutex>

#include "vemo/subword/unicode.hpp"

namespace vemo::subword {

namespace {

// Oniguruma's compiler keeps global tables; compiling is serialized, searching is not.
std::mutex& compile_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::map<std::string, std::shared_ptr<const Regex>, std::less<>>& cache() {
  static std::map<std::string, std::shared_ptr<const Regex>, std::less<>> compiled;
  return compiled;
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

Expected<std::shared_ptr<const Regex>> Regex::compile(std::string_view pattern) {
  initialize_once();
  std::lock_guard lock(compile_mutex());
  auto& compiled = cache();
  if (auto it = compiled.find(pattern); it != compiled.end()) return it->second;
  OnigRegex handle = nullptr;
  OnigErrorInfo info;
  const auto* begin = reinterpret_cast<const OnigUChar*>(pattern.data());
  int code = onig_new(&handle, begin, begin + pattern.size(), ONIG_OPTION_NONE, ONIG_ENCODING_UTF8,
                      ONIG_SYNTAX_DEFAULT, &info);
  if (code != ONIG_NORMAL) {
    return error("invalid regex pattern \"" + std::string(pattern) + "\": " + onig_message(code, &info));
  }
  std::shared_ptr<const Regex> regex(new Regex(handle, std::string(pattern)));
  compiled.emplace(std::string(pattern), regex);
  return regex;
}

Expected<std::vector<std::pair<std::size_t, std::size_t>>> Regex::find_all(std::string_view text) const {
  std::vector<std::pair<std::size_t, std::size_t>> matches;
  auto* regex = static_cast<OnigRegex>(handle_);
  std::unique_ptr<OnigRegion, void (*)(OnigRegion*)> region(onig_region_new(),
                                                            [](OnigRegion* r) { onig_region_free(r, 1); });
  const auto* begin = reinterpret_cast<const OnigUChar*>(text.data());
  const auto* end = begin + text.size();
  std::size_t from = 0;
  bool have_last = false;
  std::size_t last_end = 0;
  while (from <= text.size()) {
    int found = onig_search(regex, begin, end, begin + from, end, region.get(), ONIG_OPTION_NONE);
    if (found == ONIG_MISMATCH) break;
    if (found < 0) return error("regex search failed: " + onig_message(found, nullptr));
    auto match_begin = static_cast<std::size_t>(region->beg[0]);
    auto match_end = static_cast<std::size_t>(region->end[0]);
    if (match_begin == match_end && have_last && last_end == match_end) {
      if (from >= text.size()) break;
      from += unicode::char_length(static_cast<unsigned char>(text[from]));
      continue;
    }
    matches.emplace_back(match_begin, match_end);
    from = match_end;
    have_last = true;
    last_end = match_end;
  }
  return matches;
}

}  // namespace vemo::subword
