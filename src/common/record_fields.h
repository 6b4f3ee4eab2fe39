// Declarative descriptions of plain records.
//
// A record type R is described once, beside its definition and in its own
// namespace, by a function that argument-dependent lookup finds:
//
//   struct Role { Text id, role_name; };
//   constexpr auto describe_record(std::type_identity<Role>) {
//     return description("Role", std::make_tuple(field("id", &Role::id), ...));
//   }
//
// Describe<R>::name and Describe<R>::fields give the description to the
// generic code.
//
// The field list (name, member, column presence, form in answers) drives the
// row reader, the JSON writers and the strict request reader, so adding a
// record is a table, not code.
#pragma once

#include <cstddef>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

namespace orvane {

template <class R>
struct Describe;

// A record's name (used in error texts) and its fields in declaration order.
template <class Fields>
struct Description {
  std::string_view name;
  Fields fields;
};

template <class Fields>
constexpr Description<Fields> description(std::string_view name, Fields fields) {
  return Description<Fields>{name, fields};
}

template <class R>
concept has_description = requires { describe_record(std::type_identity<R>{}); };

template <class R>
  requires has_description<R>
struct Describe<R> {
  static constexpr auto whole = describe_record(std::type_identity<R>{});
  static constexpr std::string_view name = whole.name;
  static constexpr auto fields = whole.fields;
};

// Whether the field has a column in the record's table rows.
enum class Column : unsigned char {
  Required,  // the row must have the column
  Optional,  // read when the row has it, else the field stays absent
  None,      // never read from rows
};

// How the field appears in JSON answers.
enum class Answer : unsigned char {
  Value,  // its value (null when absent)
  Null,   // always null, whatever the record holds
  Never,  // not written at all
};

template <class R, class T>
struct Field {
  using Record = R;
  using Type = T;
  std::string_view name;
  T R::*member;
  Column column = Column::Required;
  Answer answer = Answer::Value;
};

template <class R, class T>
constexpr Field<R, T> field(std::string_view name, T R::*member, Column column = Column::Required,
                            Answer answer = Answer::Value) {
  return Field<R, T>{name, member, column, answer};
}

template <class R>
inline constexpr std::size_t field_count = std::tuple_size_v<decltype(Describe<R>::fields)>;

template <class R, class = void>
inline constexpr bool is_described = false;
template <class R>
inline constexpr bool is_described<R, std::void_t<decltype(Describe<R>::fields)>> = true;

// Calls f(field) for every field in declaration order.
template <class R, class F>
constexpr void for_each_field(F&& f) {
  std::apply([&](const auto&... x) { (f(x), ...); }, Describe<R>::fields);
}

// Calls f(field) in declaration order until one call gives false; gives
// whether every call gave true.
template <class R, class F>
constexpr bool all_fields(F&& f) {
  return std::apply([&](const auto&... x) { return (f(x) && ...); }, Describe<R>::fields);
}

// Calls f(field, index) for every field in declaration order.
template <class R, class F>
constexpr void for_each_field_indexed(F&& f) {
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (f(std::get<I>(Describe<R>::fields), I), ...);
  }(std::make_index_sequence<field_count<R>>{});
}

}  // namespace orvane
