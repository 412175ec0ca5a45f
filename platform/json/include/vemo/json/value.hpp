#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vemo::json {

class Value;
using Array = std::vector<Value>;
// Names compare as unsigned bytes, so iteration order is the order the writer needs.
using Object = std::map<std::string, Value, std::less<>>;

// A generic JSON value. Integers keep the reader's distinction: a non-negative integer that
// fits is unsigned, a negative one that fits is signed, anything else is a double.
class Value {
 public:
  using Storage =
      std::variant<std::nullptr_t, bool, std::uint64_t, std::int64_t, double, std::string, Array, Object>;

  Value() : data_(nullptr) {}
  Value(std::nullptr_t) : data_(nullptr) {}
  Value(bool b) : data_(b) {}
  Value(std::uint64_t u) : data_(u) {}
  Value(std::int64_t i) : data_(i) {}
  Value(unsigned u) : data_(std::uint64_t{u}) {}
  Value(int i) : data_(std::int64_t{i}) {}
  Value(double d) : data_(d) {}
  Value(std::string s) : data_(std::move(s)) {}
  Value(std::string_view s) : data_(std::string(s)) {}
  Value(const char* s) : data_(std::string(s)) {}
  Value(Array a) : data_(std::move(a)) {}
  Value(Object o) : data_(std::move(o)) {}

  // A 32-bit float is widened exactly; a non-finite value becomes null.
  static Value from_f32(float f);

  bool is_null() const { return std::holds_alternative<std::nullptr_t>(data_); }
  bool is_bool() const { return std::holds_alternative<bool>(data_); }
  bool is_number() const {
    return std::holds_alternative<std::uint64_t>(data_) || std::holds_alternative<std::int64_t>(data_) ||
           std::holds_alternative<double>(data_);
  }
  bool is_string() const { return std::holds_alternative<std::string>(data_); }
  bool is_array() const { return std::holds_alternative<Array>(data_); }
  bool is_object() const { return std::holds_alternative<Object>(data_); }

  std::optional<bool> as_bool() const;
  std::optional<std::uint64_t> as_u64() const;  // unsigned integers, and signed ones >= 0
  std::optional<std::int64_t> as_i64() const;   // integers that fit a signed 64-bit value
  std::optional<double> as_f64() const;         // any number
  const std::string* as_string() const { return std::get_if<std::string>(&data_); }
  const Array* as_array() const { return std::get_if<Array>(&data_); }
  const Object* as_object() const { return std::get_if<Object>(&data_); }
  Array* as_array() { return std::get_if<Array>(&data_); }
  Object* as_object() { return std::get_if<Object>(&data_); }

  // Member lookup; a value that is not an object has no members.
  const Value* find(std::string_view name) const;

  const Storage& storage() const { return data_; }
  bool operator==(const Value&) const = default;

 private:
  Storage data_;
};

}  // namespace vemo::json
