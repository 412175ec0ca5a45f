#pragma once

// Typed record reading: a JSON text read in one pass straight into a C++ struct described as a
// table of fields in declaration order.
//
//   struct Point { std::uint64_t x = 0; float scale = 1.0f; std::optional<std::string> label; };
//   const json::Record<Point>& point_record() {
//     static const json::Record<Point> record("Point", {
//         json::field<&Point::x>("x"),
//         json::field<&Point::scale>("scale", json::Presence::Default),
//         json::field<&Point::label>("label"),
//     });
//     return record;
//   }
//   std::expected<Point, json::ReadError> p = point_record().read(text);
//
// The member's type chooses how its value is read: std::uint32_t, std::uint64_t, float, bool,
// std::string, std::vector<std::string>, json::Object (an object of generic values),
// json::Value (any value), or another record (pass its Record as the second argument).
// std::optional<...> of any of these makes the field optional: absent or null leaves it empty.
// A Presence::Default field may be absent and then keeps the value the struct is built with;
// every other field is required. The record is read from a JSON object (members in any order,
// unknown keys skipped) or from a JSON array holding the fields in declaration order.

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "vemo/json/reader.hpp"
#include "vemo/json/value.hpp"

namespace vemo::json {

enum class Presence { Required, Default };

namespace detail {

enum class FieldKind { U32, U64, F32, Bool, String, StringList, Values, Any, Record };

struct RecordShape;

struct FieldShape {
  std::string key;
  FieldKind kind = FieldKind::Any;
  bool required = true;
  bool optional = false;                 // null reads as absent
  void* (*slot)(void* record) = nullptr;  // where the value goes; an optional is engaged first
  void (*clear)(void* record) = nullptr;  // empties an optional member
  const RecordShape* nested = nullptr;    // FieldKind::Record
};

struct RecordShape {
  std::string name;
  std::vector<FieldShape> fields;
};

bool read_record(std::string_view text, const RecordShape& shape, void* record, ReadError& error);

template <class M>
struct Optional : std::false_type {
  using type = M;
};
template <class M>
struct Optional<std::optional<M>> : std::true_type {
  using type = M;
};

template <class P>
struct MemberOf;
template <class T, class M>
struct MemberOf<M T::*> {
  using Class = T;
  using Type = M;
};

template <class V>
constexpr FieldKind kind_of() {
  if constexpr (std::is_same_v<V, std::uint32_t>) return FieldKind::U32;
  else if constexpr (std::is_same_v<V, std::uint64_t>) return FieldKind::U64;
  else if constexpr (std::is_same_v<V, float>) return FieldKind::F32;
  else if constexpr (std::is_same_v<V, bool>) return FieldKind::Bool;
  else if constexpr (std::is_same_v<V, std::string>) return FieldKind::String;
  else if constexpr (std::is_same_v<V, std::vector<std::string>>) return FieldKind::StringList;
  else if constexpr (std::is_same_v<V, Object>) return FieldKind::Values;
  else if constexpr (std::is_same_v<V, Value>) return FieldKind::Any;
  else static_assert(sizeof(V) == 0, "no JSON reading for this member type; nested records need their Record");
}

template <auto Member>
FieldShape member_shape(std::string_view key, Presence presence) {
  using Info = MemberOf<decltype(Member)>;
  using T = typename Info::Class;
  using Opt = Optional<typename Info::Type>;
  FieldShape shape;
  shape.key = std::string(key);
  shape.optional = Opt::value;
  shape.required = !Opt::value && presence == Presence::Required;
  shape.slot = [](void* record) -> void* {
    auto& member = static_cast<T*>(record)->*Member;
    if constexpr (Opt::value) return &member.emplace();
    else return &member;
  };
  if constexpr (Opt::value) shape.clear = [](void* record) { (static_cast<T*>(record)->*Member).reset(); };
  return shape;
}

}  // namespace detail

// One field of record T: its JSON key and the member it fills. Made by json::field.
template <class T>
struct Field {
  detail::FieldShape shape;
};

// Field whose member type says how it is read.
template <auto Member>
auto field(std::string_view key, Presence presence = Presence::Required) {
  using Info = detail::MemberOf<decltype(Member)>;
  detail::FieldShape shape = detail::member_shape<Member>(key, presence);
  shape.kind = detail::kind_of<typename detail::Optional<typename Info::Type>::type>();
  return Field<typename Info::Class>{std::move(shape)};
}

template <class T>
class Record {
 public:
  // `name` names the struct in messages ("struct ModelConfig").
  Record(std::string_view name, std::initializer_list<Field<T>> fields) : shape_{std::string(name), {}} {
    for (const auto& f : fields) shape_.fields.push_back(f.shape);
  }

  // Reads a whole JSON text (one value, blanks around it) into a fresh T.
  std::expected<T, ReadError> read(std::string_view text) const {
    T record{};
    ReadError error;
    if (!detail::read_record(text, shape_, &record, error)) return std::unexpected(std::move(error));
    return record;
  }

  const detail::RecordShape& shape() const { return shape_; }

 private:
  detail::RecordShape shape_;
};

// Field holding a nested record; `nested` must outlive the enclosing record (a static).
template <auto Member, class U>
auto field(std::string_view key, const Record<U>& nested, Presence presence = Presence::Required) {
  using Info = detail::MemberOf<decltype(Member)>;
  static_assert(std::is_same_v<typename detail::Optional<typename Info::Type>::type, U>,
                "the member's type must be the nested record's type");
  detail::FieldShape shape = detail::member_shape<Member>(key, presence);
  shape.kind = detail::FieldKind::Record;
  shape.nested = &nested.shape();
  return Field<typename Info::Class>{std::move(shape)};
}

}  // namespace vemo::json
