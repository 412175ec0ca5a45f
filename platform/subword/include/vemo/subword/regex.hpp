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

// The regex work allowed for one text, shared by every search over its pieces and stretches. A
// pattern that backtracks without end (such as "(a+)+b") is stopped by the engine's retry limit of
// one match only after it has tried every place of the text, which costs minutes on a few pages;
// and a text cut into many pieces must get no more room than the text. So each text searched
// adds room in proportion to its length, and the slack for short texts is given once.
class RetryBudget {
 public:
  static constexpr std::uint64_t kRetriesPerByte = 256;
  static constexpr std::uint64_t kRetrySlack = std::uint64_t{1} << 20;

  // Room for a search over a text of `size` bytes.
  void add_text(std::size_t size) {
    searched_ += size;
    bound_ += kRetriesPerByte * size;
    left_ += kRetriesPerByte * size;
  }
  // Takes up to `wanted` retries; gives how many were taken, none once the room is spent.
  std::uint64_t take(std::uint64_t wanted) {
    const std::uint64_t taken = wanted < left_ ? wanted : left_;
    left_ -= taken;
    return taken;
  }
  std::uint64_t bound() const { return bound_; }
  std::uint64_t searched() const { return searched_; }  // bytes

 private:
  std::uint64_t bound_ = kRetrySlack;
  std::uint64_t left_ = kRetrySlack;
  std::uint64_t searched_ = 0;
};

// A compiled Oniguruma pattern (the regex dialect of the format). Compiled objects are shared
// by pattern text while any holder keeps one, and freed with the last holder; searching is safe
// from several threads at once.
class Regex {
 public:
  static Expected<std::shared_ptr<const Regex>> compile(std::string_view pattern);

  // Successive matches of one text as (begin, end) byte offsets, found one at a time. An empty
  // match right where the previous match ended is skipped by stepping one character forward.
  // The searches are charged to `retries`, which must outlive the object; a search past it fails.
  class Matches {
   public:
    Matches(const Regex& regex, std::string_view text, RetryBudget& retries);
    // The next match, or nothing once there is none left.
    Expected<std::optional<std::pair<std::size_t, std::size_t>>> next();

   private:
    // One search from from_, or the code of its failure.
    int search();

    const Regex& regex_;
    std::string_view text_;
    std::unique_ptr<void, void (*)(void*)> region_;  // OnigRegion
    std::unique_ptr<void, void (*)(void*)> param_;   // OnigMatchParam
    RetryBudget& retries_;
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
