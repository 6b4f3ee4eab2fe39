#include "Gatehouse/register_queries.h"

namespace orvane::gatehouse {

Error prefixed(std::string_view prefix, const Error& error) {
  return Error{std::string(prefix) + error.message};
}

Result<std::int64_t> fetch_count(db::Pool& pool, std::string_view prefix, std::string_view sql,
                                 const std::vector<db::Value>& params) {
  auto row = fetch_optional<Count>(pool, prefix, sql, params);
  if (!row) return std::unexpected(row.error());
  if (!*row) {
    return std::unexpected(
        prefixed(prefix, Error{"no rows returned by a query that expected to return at least one row"}));
  }
  return (*row)->count;
}

}  // namespace orvane::gatehouse
