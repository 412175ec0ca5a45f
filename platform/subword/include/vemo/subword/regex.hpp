#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "vemo/subword/common.hpp"

namespace vemo::subword {

class WorkBudget;  // growth.hpp

// A compiled Oniguruma pattern (the regex dialect of the format). Compiled objects are shared
// by pattern text while any holder keeps one, and freed with the last holder; searching is safe
// from several threads at once.
class Regex {
 public:
  static Expected<std::shared_ptr<const Regex>> compile(std::string_view pattern);

  // Successive matches of one text as (begin, end) byte offsets, found one at a time. An empty
  // match right where the previous match ended is skipped by stepping one character forward.
  // The searches are charged to `work`, which must outlive the object; a search past it fails.
  class Matches {
   public:
    Matches(const Regex& regex, std::string_view text, WorkBudget& work);
    // The next match, or nothing once there is none left.
    Expected<std::optional<std::pair<std::size_t, std::size_t>>> next();

   private:
    // One search from from_: the engine's code, or the failure of the work it was charged.
    Expected<int> search();

    const Regex& regex_;
    std::string_view text_;
    std::unique_ptr<void, void (*)(void*)> region_;  // OnigRegion
    std::unique_ptr<void, void (*)(void*)> param_;   // OnigMatchParam
    WorkBudget& work_;
    std::size_t from_ = 0;
    bool have_last_ = false;
    std::size_t last_end_ = 0;
  };

  const std::string& pattern() const { return pattern_; }

  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;
  ~Regex();

 private:
  Regex(void* handle, std::string pattern) : handle_(handle), pattern_(std::move(pattern)) {}
  static void release(const Regex* regex);  // the deleter of every compiled object
  void* handle_;  // OnigRegex
  std::string pattern_;
};

}  // namespace vemo::subword
