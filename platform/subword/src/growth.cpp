#include "vemo/subword/growth.hpp"

#include <string>

namespace vemo::subword {

Expected<void> GrowthBound::check(std::size_t size, std::string_view step) {
  if (size <= limit_) return {};
  passed_ = true;
  return error(std::string(step) + " would grow a " + std::to_string(input_size_) + "-byte text past the bound of " +
               std::to_string(limit_) + " bytes");
}

Expected<void> GrowthBound::add(std::size_t grown, std::string_view step) {
  added_ += grown;
  return check(input_size_ + added_, step);
}

}  // namespace vemo::subword
