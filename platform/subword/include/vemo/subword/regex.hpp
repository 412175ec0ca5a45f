#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vemo/subword/common.hpp"

namespace vemo::subword {

// A compiled Oniguruma pattern (the regex dialect of the format). Compiled objects are shared
// and cached by pattern text; searching is safe from several threads at once.
class Regex {
 public:
  static Expected<std::shared_ptr<const Regex>> compile(std::string_view pattern);

  // Successive matches as (begin, end) byte offsets. An empty match right where the previous
  // match ended is skipped by stepping one character forward.
  Expected<std::vector<std::pair<std::size_t, std::size_t>>> find_all(std::string_view text) const;

  const std::string& pattern() const { return pattern_; }

  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;
  ~Regex();

 private:
  Regex(void* handle, std::string pattern) : handle_(handle), pattern_(std::move(pattern)) {}
  void* handle_;  // OnigRegex
  std::string pattern_;
};

}  // namespace vemo::subword
