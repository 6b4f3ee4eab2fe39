// Reading register rows through a pool: one row, all rows, a count, a page.
// Failures carry the database layer's text (or the row reader's) behind the
// handler's own prefix, e.g. "Error fetching user: <text>". Every read is
// awaited (db::Pool's awaited API); the arguments must stay alive until the
// await completes (name them in the awaiting coroutine).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "Gatehouse/records.h"
#include "common/datetime.h"
#include "common/sqlite_pool.h"

namespace orvane::gatehouse {

// The bound value of a record field: absent as NULL, a date-time as its
// stored text, a small integer as a 64-bit one.
db::Value bind_field(const std::optional<std::string>& v);
db::Value bind_field(const std::optional<bool>& v);
db::Value bind_field(const std::optional<DateTime>& v);
db::Value bind_field(const std::optional<std::uint16_t>& v);
db::Value bind_field(const std::optional<std::int32_t>& v);

// `prefix` followed by the error's text.
Error prefixed(std::string_view prefix, const Error& error);

// The first row of the statement, or nullopt when it gives none.
template <class R>
db::Task<Result<std::optional<R>>> fetch_optional(db::Pool& pool, std::string_view prefix, std::string_view sql,
                                                  const std::vector<db::Value>& params) {
  auto row = co_await pool.co_query_optional(sql, params);
  if (!row) co_return std::unexpected(prefixed(prefix, row.error()));
  if (!*row) co_return std::optional<R>{};
  auto record = read_row<R>(**row);
  if (!record) co_return std::unexpected(prefixed(prefix, record.error()));
  co_return std::optional<R>(std::move(*record));
}

template <class R>
db::Task<Result<std::vector<R>>> fetch_all(db::Pool& pool, std::string_view prefix, std::string_view sql,
                                           const std::vector<db::Value>& params) {
  auto rows = co_await pool.co_query(sql, params);
  if (!rows) co_return std::unexpected(prefixed(prefix, rows.error()));
  auto records = read_rows<R>(std::move(*rows));
  if (!records) co_return std::unexpected(prefixed(prefix, records.error()));
  co_return std::move(*records);
}

// The same two reads within one read transaction (db::Pool::co_read_snapshot):
// every row as R, and the column "count" of the statement's first row (a
// statement that gives no row fails as well).
template <class R>
Result<std::vector<R>> read_all(db::Pool::Snapshot& read, std::string_view prefix, std::string_view sql,
                                const std::vector<db::Value>& params) {
  auto rows = read.query(sql, params);
  if (!rows) return std::unexpected(prefixed(prefix, rows.error()));
  auto records = read_rows<R>(std::move(*rows));
  if (!records) return std::unexpected(prefixed(prefix, records.error()));
  return std::move(*records);
}
Result<std::int64_t> read_count(db::Pool::Snapshot& read, std::string_view prefix, std::string_view sql,
                                const std::vector<db::Value>& params);

// One page of a list and the number of rows that match its filters.
template <class R>
struct Page {
  std::int64_t total_count = 0;
  std::vector<R> rows;
};

// The two statements of a list, count first; the rows are not read when the
// count fails. Both run in one read transaction, so they see the same rows.
struct PageStatements {
  std::string_view count_sql;
  const std::vector<db::Value>& count_values;
  std::string_view count_error;  // e.g. "Error fetching Users count: "
  std::string_view row_sql;
  const std::vector<db::Value>& row_values;
  std::string_view row_error;    // e.g. "Error fetching Users: "
};

// Nothing more to read with a page.
struct NoFollowUp {
  template <class R>
  void operator()(db::Pool::Snapshot&, const Page<R>&) const {}
};

// The page; then, in the same read transaction, `follow_up(snapshot, page)`
// for what the answer needs besides (its failures are its own to handle).
// `follow_up` may be called more than once (db::Pool::co_read_snapshot) and
// must start from nothing each time.
template <class R, class FollowUp = NoFollowUp>
db::Task<Result<Page<R>>> fetch_page(db::Pool& pool, const PageStatements& s, FollowUp follow_up = {}) {
  co_return co_await pool.co_read_snapshot([&s, &follow_up](db::Pool::Snapshot& read) -> Result<Page<R>> {
    auto total = read_count(read, s.count_error, s.count_sql, s.count_values);
    if (!total) return std::unexpected(total.error());
    auto rows = read_all<R>(read, s.row_error, s.row_sql, s.row_values);
    if (!rows) return std::unexpected(rows.error());
    Page<R> page{*total, std::move(*rows)};
    follow_up(read, page);
    return page;
  });
}

}  // namespace orvane::gatehouse
