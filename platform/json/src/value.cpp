/*
 * Implements Value's checked accessors. Each one looks at which alternative the variant holds and
 * returns the content only when it fits the asked type, otherwise nullopt. Integers cross between
 * signed and unsigned only when the value fits, and integers widen to double on request. A
 * non-finite float is stored as null.
 */
#include "vemo/json/value.hpp"

#include <cmath>
#include <limits>

namespace vemo::json {

Value Value::from_f32(float f) {
  // NaN and the infinities have no JSON form, so they become null.
  if (!std::isfinite(f)) return Value(nullptr);
  return Value(static_cast<double>(f));
}

std::optional<bool> Value::as_bool() const {
  if (const bool* b = std::get_if<bool>(&data_)) return *b;
  return std::nullopt;
}

std::optional<std::uint64_t> Value::as_u64() const {
  if (const auto* u = std::get_if<std::uint64_t>(&data_)) return *u;
  // A signed value is given as unsigned only when it is not negative, so -1 yields nullopt.
  if (const auto* i = std::get_if<std::int64_t>(&data_); i && *i >= 0) return static_cast<std::uint64_t>(*i);
  return std::nullopt;
}

std::optional<std::int64_t> Value::as_i64() const {
  if (const auto* i = std::get_if<std::int64_t>(&data_)) return *i;
  // An unsigned value above INT64_MAX, such as 2^63, yields nullopt.
  if (const auto* u = std::get_if<std::uint64_t>(&data_);
      u && *u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return static_cast<std::int64_t>(*u);
  return std::nullopt;
}

std::optional<double> Value::as_f64() const {
  if (const auto* d = std::get_if<double>(&data_)) return *d;
  // Integers above 2^53 may round when widened to double.
  if (const auto* u = std::get_if<std::uint64_t>(&data_)) return static_cast<double>(*u);
  if (const auto* i = std::get_if<std::int64_t>(&data_)) return static_cast<double>(*i);
  return std::nullopt;
}

const Value* Value::find(std::string_view name) const {
  const Object* object = as_object();
  // A value that is not an object yields null, and so does a missing name.
  if (object == nullptr) return nullptr;
  auto it = object->find(name);
  return it == object->end() ? nullptr : &it->second;
}

}  // namespace vemo::json
