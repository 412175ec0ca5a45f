/*
 * Checks Value's accessors. as_u64, as_i64 and as_f64 return a number only when the stored one
 * fits the requested type, and integers widen to double. find looks up members only in objects and
 * returns null otherwise. from_f32 turns NaN and infinities into null.
 */
#include <limits>

#include <gtest/gtest.h>

#include "vemo/json/value.hpp"

namespace vemo::json {
namespace {

TEST(JsonValue, NumbersConvertOnlyWhenTheyFit) {
  EXPECT_EQ(Value(std::int64_t{-1}).as_u64(), std::nullopt);
  EXPECT_EQ(Value(std::int64_t{7}).as_u64(), 7u);
  // 2^63 is one above the largest int64, so it stays unsigned-only.
  EXPECT_EQ(Value(std::uint64_t{1} << 63).as_i64(), std::nullopt);
  EXPECT_EQ(Value(2.5).as_u64(), std::nullopt);
  EXPECT_EQ(Value(std::uint64_t{3}).as_f64(), 3.0);
  EXPECT_EQ(Value("x").as_f64(), std::nullopt);
}

TEST(JsonValue, MembersAreFoundOnlyInObjects) {
  Object o;
  o["b"] = Value(1);
  const Value obj(std::move(o));
  ASSERT_NE(obj.find("b"), nullptr);
  EXPECT_EQ(obj.find("a"), nullptr);
  EXPECT_EQ(Value(Array{Value(1)}).find("b"), nullptr);
}

TEST(JsonValue, NonFiniteFloatsBecomeNull) {
  EXPECT_TRUE(Value::from_f32(std::numeric_limits<float>::quiet_NaN()).is_null());
  EXPECT_TRUE(Value::from_f32(-std::numeric_limits<float>::infinity()).is_null());
  EXPECT_EQ(Value::from_f32(0.1f).as_f64(), static_cast<double>(0.1f));
}

}  // namespace
}  // namespace vemo::json
