/*
 * Finds columns of a row by name and turns single database values into typed fields, giving the
 * error texts that the row reader's templates return. Each read_column overload first lets
 * nullable turn NULL into an absent field, then checks which alternative the value holds and fails
 * with a text naming the column and the class it found. Integer reads also check the target type's
 * range, and date-times accept three stored classes. The overload taking an rvalue moves text out
 * of the value instead of copying it.
 */
#include "Gatehouse/row_reader.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

namespace orvane::gatehouse::detail {
namespace {

// Names the class from the value's position among db::Value's alternatives; any position past the
// fourth reads as BLOB.
std::string_view class_name(const db::Value& v) {
  switch (v.index()) {
    case 0: return "NULL";
    case 1: return "INTEGER";
    case 2: return "REAL";
    case 3: return "TEXT";
    default: return "BLOB";
  }
}

// A TEXT value in column "port" read as an integer gives "error decoding column \"port\":
// mismatched types; expected INTEGER, found TEXT".
Status mismatch(const db::Value& v, std::string_view column, std::string_view expected) {
  return fail(fmt::format("error decoding column \"{}\": mismatched types; expected {}, found {}", column,
                          expected, class_name(v)));
}

// NULL reads as an absent field; any other value goes to `read`.
template <class T, class F>
Status nullable(const db::Value& v, std::optional<T>& out, F&& read) {
  // Resetting `out` makes sure an earlier value in it never survives a NULL read.
  if (std::holds_alternative<db::Null>(v)) {
    out.reset();
    return {};
  }
  return read();
}

template <class Int>
Status read_integer(const db::Value& v, std::string_view column, std::optional<Int>& out) {
  return nullable(v, out, [&]() -> Status {
    const auto* i = std::get_if<std::int64_t>(&v);
    if (i == nullptr) return mismatch(v, column, "INTEGER");
    // The range is checked before narrowing: 70000 fails for std::uint16_t (at most 65535), and so
    // does -1 (at least 0).
    if (*i < std::numeric_limits<Int>::min() || *i > std::numeric_limits<Int>::max()) {
      return fail(fmt::format("error decoding column \"{}\": integer {} out of range", column, *i));
    }
    out = static_cast<Int>(*i);
    return {};
  });
}

}  // namespace

std::size_t column_index(const db::Row& row, std::string_view column) {
  const auto& names = row.columns();
  // Bounded by the shorter of names and values, so an index it returns always addresses an
  // existing value.
  const std::size_t n = std::min(names.size(), row.values().size());
  for (std::size_t i = 0; i < n; ++i) {
    // The first column of a name wins; later columns of the same name are never found.
    if (names[i] == column) return i;
  }
  return NO_COLUMN;
}

const db::Value* find_column(const db::Row& row, std::string_view column) {
  const std::size_t i = column_index(row, column);
  return i == NO_COLUMN ? nullptr : &row.values()[i];
}

std::string column_not_found(std::string_view column) {
  return fmt::format("no column found for name: {}", column);
}

std::string unexpected_null(std::string_view column) {
  return fmt::format("error decoding column \"{}\": unexpected null", column);
}

Status read_column(const db::Value& v, std::string_view column, std::optional<std::string>& out) {
  return nullable(v, out, [&]() -> Status {
    const auto* s = std::get_if<std::string>(&v);
    if (s == nullptr) return mismatch(v, column, "TEXT");
    out = *s;
    return {};
  });
}

// Moves only when the value holds text; NULL and wrong classes go to the copying overload (picked
// by the const cast, not this one), which treats them the same way.
Status read_column(db::Value&& v, std::string_view column, std::optional<std::string>& out) {
  if (auto* s = std::get_if<std::string>(&v)) {
    out = std::move(*s);
    return {};
  }
  return read_column(static_cast<const db::Value&>(v), column, out);
}

Status read_column(const db::Value& v, std::string_view column, std::optional<bool>& out) {
  return nullable(v, out, [&]() -> Status {
    const auto* i = std::get_if<std::int64_t>(&v);
    if (i == nullptr) return mismatch(v, column, "BOOLEAN");
    // Any nonzero integer reads as true (2 gives true), while text such as "true" fails as a
    // mismatch.
    out = *i != 0;
    return {};
  });
}

Status read_column(const db::Value& v, std::string_view column, std::optional<std::uint16_t>& out) {
  return read_integer(v, column, out);
}

Status read_column(const db::Value& v, std::string_view column, std::optional<std::int32_t>& out) {
  return read_integer(v, column, out);
}

Status read_column(const db::Value& v, std::string_view column, std::optional<DateTime>& out) {
  if (std::holds_alternative<db::Null>(v)) {  // the three accepted classes follow
    out.reset();
    return {};
  }
  // An integer is taken as Unix seconds; an unrepresentable result is cleared so `out` is left
  // empty on failure.
  if (const auto* i = std::get_if<std::int64_t>(&v)) {
    out = DateTime::from_unix_seconds(*i);
    if (!out->representable()) {
      out.reset();
      return fail(fmt::format("error decoding column \"{}\": Unix time {} out of range", column, *i));
    }
    return {};
  }
  // A REAL is taken as a Julian day; an empty result from the conversion is the out-of-range case.
  if (const auto* d = std::get_if<double>(&v)) {
    out = DateTime::from_julian_day(*d);
    if (!out) return fail(fmt::format("error decoding column \"{}\": Julian day {} out of range", column, *d));
    return {};
  }
  // TEXT must parse with parse_stored; text that does not parse fails and quotes the text.
  if (const auto* s = std::get_if<std::string>(&v)) {
    out = parse_stored(*s);
    if (!out) {
      return fail(fmt::format("error decoding column \"{}\": invalid date-time text \"{}\"", column, *s));
    }
    return {};
  }
  return mismatch(v, column, "DATETIME");
}

// Unlike the generic required-member template, NULL here gives 0 instead of an "unexpected null"
// failure.
Status read_column(const db::Value& v, std::string_view column, std::int64_t& out) {
  if (std::holds_alternative<db::Null>(v)) {
    out = 0;
    return {};
  }
  const auto* i = std::get_if<std::int64_t>(&v);
  if (i == nullptr) return mismatch(v, column, "INTEGER");
  out = *i;
  return {};
}

}  // namespace orvane::gatehouse::detail
