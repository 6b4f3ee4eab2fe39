// Composition of list queries from a list route's query parameters.
//
// Parameter values are only ever bound; the only request texts that reach
// the statement text are a column name and a sort direction, and only when
// they equal an entry of the caller's sortable list and "asc" or "desc".
#pragma once

#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/sqlite_pool.h"

namespace orvane::gatehouse {

// The request's query string as name -> value.
using QueryParams = std::map<std::string, std::string, std::less<>>;

// The column lists that a list route fixes.
struct ListColumns {
  std::span<const std::string_view> pattern;   // "<col> like ?"
  std::span<const std::string_view> lower;     // "<col> >= ?"
  std::span<const std::string_view> upper;     // "<col> <= ?"
  std::span<const std::string_view> sortable;  // what order_by may name
};

struct ComposedQuery {
  std::string filter_and_order;            // " WHERE ... ORDER BY ..." or empty
  std::vector<db::Value> filter_values;    // one text per "?" of filter_and_order
  std::string page;                        // "", " LIMIT ?" or " LIMIT ? OFFSET ?"
  std::vector<db::Value> page_values;      // one text per "?" of page
};

// Reads `revoked`, the listed columns, `valid`, `order_by`, `limit` and
// `offset`; ignores every other key. Never fails.
ComposedQuery compose_where_order_limit(const QueryParams& params, const ListColumns& columns);

// "SELECT count(*) as count FROM <table>" + filter_and_order.
std::string count_statement(std::string_view table, const ComposedQuery& q);
// "SELECT * FROM <table>" + filter_and_order + page.
std::string row_statement(std::string_view table, const ComposedQuery& q);
// filter_values followed by page_values.
std::vector<db::Value> row_values(const ComposedQuery& q);

// The user list's two statements: pattern clauses before the revoked clause,
// no `valid`, ORDER BY only in the row statement.
struct UserListQuery {
  std::string count_statement;
  std::string row_statement;
  std::vector<db::Value> filter_values;  // bound in both statements
  std::vector<db::Value> page_values;    // bound after them in the row statement
};
UserListQuery compose_user_list_query(const QueryParams& params);

// The fixed lists of the list routes.
namespace list_columns {
extern const ListColumns USER_GROUP;
extern const ListColumns ROLE;
extern const ListColumns END;
extern const ListColumns END_GROUP;
extern const ListColumns EDGE;
extern const ListColumns CHANNEL_AUTHORIZATION;
extern const ListColumns USER;
}  // namespace list_columns

// The list's two statements. `end_uuid` keeps the rows whose client or
// resource equals it; `end_text` those whose client or resource, or the name
// of either end, matches it as a LIKE pattern; both come first, then the
// composer's conditions joined to them by " AND", its ORDER BY (in both
// statements) and its paging (in the row statement). Values are only bound.
struct ChannelListQuery {
  std::string count_statement;
  std::string row_statement;
  std::vector<db::Value> count_values;
  std::vector<db::Value> row_values;
};
ChannelListQuery compose_channel_list_query(QueryParams params);

}  // namespace orvane::gatehouse
