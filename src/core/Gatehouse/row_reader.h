// Reading described records (common/record_fields.h) from database rows.
//
// Columns are found by name (the first of that name); further columns are
// ignored. Fields are read in declaration order and the first failure ends
// the read with a text naming the column:
//   - a field with Column::Required needs its column ("no column found for
//     name: <column>"); one with Column::Optional is read when the row has
//     it; Column::None is never read;
//   - a std::optional member reads NULL as absent; any other member is
//     required and a NULL fails ("error decoding column \"<column>\":
//     unexpected null"), except std::int64_t, which reads NULL as 0 (counts);
//   - a value of the wrong class fails ("... mismatched types; expected X,
//     found Y"), and so does an integer out of the member's range.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"
#include "common/datetime.h"
#include "common/record_fields.h"
#include "common/sqlite_pool.h"

namespace orvane::gatehouse {

namespace detail {
const db::Value* find_column(const db::Row& row, std::string_view column);
Status read_column(const db::Value& v, std::string_view column, std::optional<std::string>& out);
Status read_column(const db::Value& v, std::string_view column, std::optional<bool>& out);
Status read_column(const db::Value& v, std::string_view column, std::optional<std::uint16_t>& out);
Status read_column(const db::Value& v, std::string_view column, std::optional<std::int32_t>& out);
Status read_column(const db::Value& v, std::string_view column, std::optional<DateTime>& out);
Status read_column(const db::Value& v, std::string_view column, std::int64_t& out);
std::string column_not_found(std::string_view column);
std::string unexpected_null(std::string_view column);

// A required (non-optional) member: NULL fails.
template <class T>
Status read_column(const db::Value& v, std::string_view column, T& out) {
  std::optional<T> value;
  if (auto s = read_column(v, column, value); !s) return s;
  if (!value) return fail(unexpected_null(column));
  out = std::move(*value);
  return {};
}

// A text value moved into a text field; every other case reads as a copy would.
Status read_column(db::Value&& v, std::string_view column, std::optional<std::string>& out);
template <class T>
Status read_column(db::Value&& v, std::string_view column, T& out) {
  if constexpr (std::is_same_v<T, std::string>) {
    std::optional<std::string> value;
    if (auto s = read_column(std::move(v), column, value); !s) return s;
    if (!value) return fail(unexpected_null(column));
    out = std::move(*value);
    return {};
  } else {
    return read_column(static_cast<const db::Value&>(v), column, out);
  }
}

// One column of a row read field by field: the column must exist; a NULL
// fails for a required member and reads as absent for an optional one.
template <class T>
Status read_required(const db::Row& row, std::string_view column, T& out) {
  const db::Value* v = find_column(row, column);
  if (v == nullptr) return fail(column_not_found(column));
  return read_column(*v, column, out);
}
template <class T>
Status read_optional(const db::Row& row, std::string_view column, std::optional<T>& out) {
  return read_required(row, column, out);
}
}  // namespace detail

namespace detail {
inline constexpr std::size_t NO_COLUMN = static_cast<std::size_t>(-1);

// The place of `column` among the row's columns (the first of that name), or NO_COLUMN.
std::size_t column_index(const db::Row& row, std::string_view column);

// Where each field of R stands among a row's columns; rows of one statement
// share their column names, so one look-up serves them all.
template <class R>
using ColumnPlaces = std::array<std::size_t, field_count<R>>;

template <class R>
ColumnPlaces<R> column_places(const db::Row& row) {
  ColumnPlaces<R> places{};
  for_each_field_indexed<R>([&](const auto& f, std::size_t i) {
    places[i] = f.column == Column::None ? NO_COLUMN : column_index(row, f.name);
  });
  return places;
}

// Reads the fields of R from `values` at `places`; with Take, text values are
// moved out of the row instead of copied.
template <class R, bool Take, class Values>
Result<R> read_placed(Values& values, const ColumnPlaces<R>& places) {
  R out{};
  Status status;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    auto one = [&](const auto& f, std::size_t place) {
      if (f.column == Column::None) return true;
      if (place == NO_COLUMN) {
        if (f.column == Column::Optional) return true;
        status = fail(column_not_found(f.name));
        return false;
      }
      if constexpr (Take)
        status = read_column(std::move(values[place]), f.name, out.*(f.member));
      else
        status = read_column(values[place], f.name, out.*(f.member));
      return status.has_value();
    };
    (one(std::get<I>(Describe<R>::fields), places[I]) && ...);
  }(std::make_index_sequence<field_count<R>>{});
  if (!status) return std::unexpected(status.error());
  return out;
}

template <class R, bool Take, class Rows>
Result<std::vector<R>> read_all(Rows& rows) {
  std::vector<R> out;
  out.reserve(rows.size());
  const std::vector<std::string>* names = nullptr;
  ColumnPlaces<R> places{};
  for (auto& row : rows) {
    if (names != &row.columns()) {
      names = &row.columns();
      places = column_places<R>(row);
    }
    auto r = read_placed<R, Take>(row.values(), places);
    if (!r) return std::unexpected(r.error());
    out.push_back(std::move(*r));
  }
  return out;
}
}  // namespace detail

template <class R>
Result<R> read_row(const db::Row& row) {
  return detail::read_placed<R, false>(row.values(), detail::column_places<R>(row));
}

template <class R>
Result<std::vector<R>> read_rows(const std::vector<db::Row>& rows) {
  return detail::read_all<R, false>(rows);
}

// The same, moving the texts out of `rows` (left with empty texts).
template <class R>
Result<std::vector<R>> read_rows(std::vector<db::Row>&& rows) {
  return detail::read_all<R, true>(rows);
}

}  // namespace orvane::gatehouse
