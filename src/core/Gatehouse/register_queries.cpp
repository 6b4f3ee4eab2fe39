#include "Gatehouse/register_queries.h"

namespace orvane::gatehouse {

db::Value bind_field(const std::optional<std::string>& v) { return db::bind(v); }
db::Value bind_field(const std::optional<bool>& v) { return db::bind(v); }
db::Value bind_field(const std::optional<DateTime>& v) { return v ? db::bind(format_stored(*v)) : db::Value{db::Null{}}; }
db::Value bind_field(const std::optional<std::uint16_t>& v) {
  return v ? db::bind(static_cast<std::int64_t>(*v)) : db::Value{db::Null{}};
}
db::Value bind_field(const std::optional<std::int32_t>& v) {
  return v ? db::bind(static_cast<std::int64_t>(*v)) : db::Value{db::Null{}};
}

Error prefixed(std::string_view prefix, const Error& error) {
  return Error{std::string(prefix) + error.message};
}

db::Task<Result<std::int64_t>> fetch_count(db::Pool& pool, std::string_view prefix, std::string_view sql,
                                           const std::vector<db::Value>& params) {
  auto row = co_await fetch_optional<Count>(pool, prefix, sql, params);
  if (!row) co_return std::unexpected(row.error());
  if (!*row) {
    co_return std::unexpected(
        prefixed(prefix, Error{"no rows returned by a query that expected to return at least one row"}));
  }
  co_return (*row)->count;
}

}  // namespace orvane::gatehouse
