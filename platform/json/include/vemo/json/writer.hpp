#pragma once

#include <string>

#include "vemo/json/value.hpp"

namespace vemo::json {

// Compact JSON: no blanks, members in ascending byte order, shortest round-trip floats.
std::string write(const Value& value);

// The text of one 64-bit float by the library's number rule ("0.0", "1e+16" style exponent
// outside -5..15); non-finite values write as "null".
std::string format_double(double value);

}  // namespace vemo::json
