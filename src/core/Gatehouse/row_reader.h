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

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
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

template <class R>
Result<R> read_row(const db::Row& row) {
  R out{};
  Status status;
  all_fields<R>([&](const auto& f) {
    if (f.column == Column::None) return true;
    const db::Value* v = detail::find_column(row, f.name);
    if (v == nullptr) {
      if (f.column == Column::Optional) return true;
      status = fail(detail::column_not_found(f.name));
      return false;
    }
    status = detail::read_column(*v, f.name, out.*(f.member));
    return status.has_value();
  });
  if (!status) return std::unexpected(status.error());
  return out;
}

template <class R>
Result<std::vector<R>> read_rows(const std::vector<db::Row>& rows) {
  std::vector<R> out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    auto r = read_row<R>(row);
    if (!r) return std::unexpected(r.error());
    out.push_back(std::move(*r));
  }
  return out;
}

}  // namespace orvane::gatehouse
