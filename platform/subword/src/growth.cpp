/*
 * Keeps tokenizing within budgets fixed from the input size. WorkBudget counts work units down,
 * and GrowthBound counts bytes made and ids beyond one per byte. A passed limit empties the budget
 * or sets passed_, so the failure stays visible.
 */
#include "vemo/subword/growth.hpp"

#include <fmt/format.h>

#include <string>

namespace vemo::subword {

Expected<void> WorkBudget::spend(std::uint64_t units, std::string_view step) {
  if (units <= left_) {
    left_ -= units;
    return {};
  }
  left_ = 0;
  return error(fmt::format("{} passed the work bound of {} units for a {}-byte text", step, limit_, input_size_));
}

Expected<void> GrowthBound::check(std::size_t size, std::string_view step) {
  // Subtracting rather than adding keeps this test from overflowing. spend adds only after the
  // test passes, so spent_ never exceeds limit_.
  if (size <= limit_ - spent_) return {};
  passed_ = true;
  return error(std::string(step) + " would grow a " + std::to_string(input_size_) + "-byte text past the bound of " +
               std::to_string(limit_) + " bytes");
}

Expected<void> GrowthBound::spend(std::size_t size, std::string_view step) {
  if (auto fits = check(size, step); !fits) return fits;
  spent_ += size;
  return {};
}

// The per-piece limit is checked first, then the whole text's total; both must hold before add
// counts the extra ids.
Expected<void> GrowthBound::add_extra_ids(std::size_t extra, std::size_t piece_size, std::string_view step) {
  if (extra > piece_size * kExtraIdsPerByte) {
    passed_ = true;
    return error(fmt::format("{} would make {} ids beyond one a byte of a {}-byte piece, past the bound of {}", step,
                             extra, piece_size, piece_size * kExtraIdsPerByte));
  }
  if (extra > extra_ids_limit_ - extra_ids_) {
    passed_ = true;
    return error(fmt::format("{} would make more than {} ids beyond one a byte for a {}-byte text", step,
                             extra_ids_limit_, input_size_));
  }
  extra_ids_ += extra;
  return add(extra, step);
}

}  // namespace vemo::subword
