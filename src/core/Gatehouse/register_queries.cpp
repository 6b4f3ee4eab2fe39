/*
 * Binds optional record fields as database values, puts a handler's prefix before an error's text,
 * and reads one count inside a read snapshot. read_count is the count half of fetch_page, so a
 * failing count ends the page with its prefixed message before any rows are read.
 */
#include "Gatehouse/register_queries.h"

namespace orvane::gatehouse {

namespace {
constexpr std::string_view NO_ROWS = "no rows returned by a query that expected to return at least one row";
}  // namespace

db::Value bind_field(const std::optional<std::string>& v) { return db::bind(v); }
db::Value bind_field(const std::optional<bool>& v) { return db::bind(v); }
db::Value bind_field(const std::optional<DateTime>& v) { return v ? db::bind(format_stored(*v)) : db::Value{db::Null{}}; }
db::Value bind_field(const std::optional<std::uint16_t>& v) {
  // Both small integer kinds widen to 64 bits before binding, and an empty optional binds NULL.
  return v ? db::bind(static_cast<std::int64_t>(*v)) : db::Value{db::Null{}};
}
db::Value bind_field(const std::optional<std::int32_t>& v) {
  return v ? db::bind(static_cast<std::int64_t>(*v)) : db::Value{db::Null{}};
}

Error prefixed(std::string_view prefix, const Error& error) {
  return Error{std::string(prefix) + error.message};
}

Result<std::int64_t> read_count(db::Pool::Snapshot& read, std::string_view prefix, std::string_view sql,
                                const std::vector<db::Value>& params) {
  auto row = read.query_optional(sql, params);
  if (!row) return std::unexpected(prefixed(prefix, row.error()));
  // A statement that yields no row fails with NO_ROWS instead of counting as zero.
  if (!*row) return std::unexpected(prefixed(prefix, Error{std::string(NO_ROWS)}));
  auto count = read_row<Count>(**row);
  if (!count) return std::unexpected(prefixed(prefix, count.error()));
  return count->count;
}

}  // namespace orvane::gatehouse
