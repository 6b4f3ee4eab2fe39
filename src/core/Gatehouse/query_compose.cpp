/*
 * Builds parameterized SQL fragments for the list routes. Filter collects WHERE/AND conditions
 * with their bound values, order_by admits only whitelisted columns with asc or desc, and page
 * adds LIMIT/OFFSET placeholders. compose_where_order_limit combines these for one ListColumns
 * set, and count_statement, row_statement and row_values assemble the final statements and their
 * values. The user and channel composers are variants: one with a different clause order, one with
 * end conditions placed before the composer's. Request values reach the SQL only as bound
 * parameters.
 */
#include "Gatehouse/query_compose.h"

#include <algorithm>

namespace orvane::gatehouse {
namespace {

// A NULL bound counts as open, and the current time comes from SQLite's DATETIME('now'). The
// leading space is needed because Filter::condition appends the clause directly after " WHERE" or
// " AND".
constexpr std::string_view VALID_NOW =
    " ((valid_from is null or valid_from <= DATETIME('now')) and (valid_to is null or valid_to >= DATETIME('now')))";
// Comparisons with NULL are not true in SQL, so a NULL bound never makes a row invalid here.
constexpr std::string_view INVALID_NOW = " (valid_from > DATETIME('now') or valid_to < DATETIME('now'))";

// Appends conditions joined by " WHERE" (first) and " AND" (later ones).
struct Filter {
  // The clause text so far, starting with " WHERE" once any condition has been added.
  std::string text;
  // One value per "?" in text, in the same order; the two must stay in step.
  std::vector<db::Value> values;
  // Records whether " WHERE" has been written, so every later condition is joined with " AND".
  bool any = false;

  void condition(std::string_view clause) {
    text += any ? " AND" : " WHERE";
    text += clause;
    any = true;
  }
  void compare(std::string_view column, std::string_view op, const std::string& value) {
    // The column name comes from the caller's fixed list, and only the value is bound. For
    // example, compare("uuid", "like", "ab%") appends " uuid like ?" and binds "ab%".
    condition(" " + std::string(column) + " " + std::string(op) + " ?");
    values.emplace_back(value);
  }
  void revoked(const QueryParams& p) {
    if (auto it = p.find("revoked"); it != p.end()) {
      condition(" revoked = ?");
      // Only the exact text "true" binds "1"; any other value, including "TRUE" or an empty text,
      // binds "0".
      values.emplace_back(std::string(it->second == "true" ? "1" : "0"));
    }
  }
  void columns(const QueryParams& p, std::span<const std::string_view> cols, std::string_view op) {
    for (auto col : cols) {
      // Columns are visited in list order, and those absent from the request add nothing; that
      // order fixes the order of the conditions and the values.
      if (auto it = p.find(col); it != p.end()) compare(col, op, it->second);
    }
  }
};

// " ORDER BY a asc , b desc" from the usable items of `order_by`.
std::string order_by(const QueryParams& p, std::span<const std::string_view> sortable) {
  // For USER, "user_name:asc,bogus:desc,uuid:up,login_id:desc" gives " ORDER BY user_name asc ,
  // login_id desc": bogus is not sortable and "up" is not a direction.
  auto it = p.find("order_by");
  if (it == p.end()) return {};
  std::string out;
  std::string_view rest = it->second;
  while (true) {
    const auto comma = rest.find(',');
    const std::string_view item = rest.substr(0, comma);
    const auto colon = item.find(':');
    // An item must contain exactly one colon; "a:b:asc" and "uuid" are skipped, as are the empty
    // items that a trailing comma produces.
    if (colon != std::string_view::npos && item.find(':', colon + 1) == std::string_view::npos) {
      const auto column = item.substr(0, colon);
      const auto direction = item.substr(colon + 1);
      if ((direction == "asc" || direction == "desc") &&
          std::find(sortable.begin(), sortable.end(), column) != sortable.end()) {
        out += out.empty() ? " ORDER BY" : " ,";
        out += " " + std::string(column) + " " + std::string(direction);
      }
    }
    // The last item is the one with no comma after it.
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

void page(const QueryParams& p, std::string& text, std::vector<db::Value>& values) {
  auto limit = p.find("limit");
  // An offset without a limit is ignored; both values are bound as the texts given.
  if (limit == p.end()) return;
  text += " LIMIT ?";
  values.emplace_back(limit->second);
  if (auto offset = p.find("offset"); offset != p.end()) {
    text += " OFFSET ?";
    values.emplace_back(offset->second);
  }
}

}  // namespace

ComposedQuery compose_where_order_limit(const QueryParams& params, const ListColumns& columns) {
  ComposedQuery q;
  // An empty map gives the same all-empty query that the steps below would give.
  if (params.empty()) return q;
  Filter f;
  // The call order sets the clause order: revoked first, then like, >= and <= conditions.
  f.revoked(params);
  f.columns(params, columns.pattern, "like");
  f.columns(params, columns.lower, ">=");
  f.columns(params, columns.upper, "<=");
  // Any value of `valid` other than "true" or "false" adds nothing. These two conditions bind no
  // values.
  if (auto it = params.find("valid"); it != params.end()) {
    if (it->second == "true") f.condition(VALID_NOW);
    if (it->second == "false") f.condition(INVALID_NOW);
  }
  // The ORDER BY follows the filter; filter_values cover only the filter's placeholders.
  q.filter_and_order = std::move(f.text) + order_by(params, columns.sortable);
  q.filter_values = std::move(f.values);
  page(params, q.page, q.page_values);
  return q;
}

std::string count_statement(std::string_view table, const ComposedQuery& q) {
  // The count keeps any ORDER BY but never the paging, so it counts every matching row whatever
  // the limit.
  return "SELECT count(*) as count FROM " + std::string(table) + q.filter_and_order;
}

std::string row_statement(std::string_view table, const ComposedQuery& q) {
  return "SELECT * FROM " + std::string(table) + q.filter_and_order + q.page;
}

std::vector<db::Value> row_values(const ComposedQuery& q) {
  // The filter values come first because the page placeholders follow the filter in the row
  // statement.
  std::vector<db::Value> v = q.filter_values;
  v.insert(v.end(), q.page_values.begin(), q.page_values.end());
  return v;
}

UserListQuery compose_user_list_query(const QueryParams& params) {
  const ListColumns& c = list_columns::USER;
  // Unlike the general composer, the like conditions come before the revoked condition here, and
  // `valid` is ignored.
  Filter f;
  f.columns(params, c.pattern, "like");
  f.revoked(params);
  f.columns(params, c.lower, ">=");
  f.columns(params, c.upper, "<=");
  UserListQuery q;
  // The count statement gets neither ORDER BY nor paging; both are appended only to the row
  // statement, page after ORDER BY.
  q.count_statement = "SELECT count(*) as count FROM user" + f.text;
  q.row_statement = "SELECT * FROM user" + f.text + order_by(params, c.sortable);
  page(params, q.row_statement, q.page_values);
  q.filter_values = std::move(f.values);
  return q;
}

namespace list_columns {
namespace {
// These arrays have static storage, so the spans in the ListColumns below stay valid for the whole
// program.
constexpr std::string_view VALID_FROM[] = {"valid_from"};
constexpr std::string_view VALID_TO[] = {"valid_to"};
constexpr std::string_view USER_GROUP_PATTERN[] = {"uuid", "user_group_id", "user_group_name"};
constexpr std::string_view USER_GROUP_SORT[] = {"uuid", "user_group_id", "user_group_name", "valid_from", "valid_to"};
constexpr std::string_view ROLE_COLUMNS[] = {"id", "role_name"};
constexpr std::string_view END_PATTERN[] = {"uuid", "end_name"};
constexpr std::string_view END_SORT[] = {"uuid", "end_name", "valid_from", "valid_to"};
constexpr std::string_view END_GROUP_PATTERN[] = {"uuid", "end_group_id", "end_group_name"};
constexpr std::string_view END_GROUP_SORT[] = {"uuid", "end_group_id", "end_group_name", "valid_from", "valid_to"};
constexpr std::string_view EDGE_PATTERN[] = {"uuid", "edge_name"};
constexpr std::string_view EDGE_SORT[] = {"uuid", "edge_name", "valid_from", "valid_to"};
constexpr std::string_view CHANNEL_PATTERN[] = {"uuid", "client", "user", "resource", "protocol", "destination_port"};
constexpr std::string_view CHANNEL_SORT[] = {"uuid", "client", "user", "resource", "protocol", "destination_port",
                                             "valid_from", "valid_to"};
constexpr std::string_view USER_PATTERN[] = {"uuid", "login_id", "user_name"};
constexpr std::string_view USER_SORT[] = {"uuid", "login_id", "user_name", "valid_from", "valid_to"};
}  // namespace

const ListColumns USER_GROUP{USER_GROUP_PATTERN, VALID_FROM, VALID_TO, USER_GROUP_SORT};
// Role has no lower or upper bound columns; one list serves as both the pattern list and the
// sortable list.
const ListColumns ROLE{ROLE_COLUMNS, {}, {}, ROLE_COLUMNS};
const ListColumns END{END_PATTERN, VALID_FROM, VALID_TO, END_SORT};
const ListColumns END_GROUP{END_GROUP_PATTERN, VALID_FROM, VALID_TO, END_GROUP_SORT};
const ListColumns EDGE{EDGE_PATTERN, VALID_FROM, VALID_TO, EDGE_SORT};
const ListColumns CHANNEL_AUTHORIZATION{CHANNEL_PATTERN, VALID_FROM, VALID_TO, CHANNEL_SORT};
const ListColumns USER{USER_PATTERN, VALID_FROM, VALID_TO, USER_SORT};
}  // namespace list_columns

namespace {

// All four placeholders are bound to the same end_text value; the subqueries also match ends by
// name.
constexpr std::string_view END_TEXT_CONDITION =
    " (client LIKE ? OR resource LIKE ? OR client IN (SELECT uuid FROM end WHERE end_name LIKE ?) OR resource IN "
    "(SELECT uuid FROM end WHERE end_name LIKE ?))";

// The value of `name`, taken out of `params`.
std::optional<std::string> take(QueryParams& params, std::string_view name) {
  auto it = params.find(name);
  if (it == params.end()) return std::nullopt;
  // The value is moved out and the key erased, so the composer called later never sees end_uuid or
  // end_text.
  std::string value = std::move(it->second);
  params.erase(it);
  return value;
}

}  // namespace

// params is taken by value, so removing keys never changes the caller's map.
ChannelListQuery compose_channel_list_query(QueryParams params) {
  const auto end_uuid = take(params, "end_uuid");
  const auto end_text = take(params, "end_text");
  std::string ends;
  std::vector<db::Value> values;
  if (end_uuid) {
    ends += " WHERE (client = ? OR resource = ?)";
    // Two copies are bound, one for client and one for resource.
    values.insert(values.end(), 2, *end_uuid);
  }
  if (end_text) {
    ends += end_uuid ? " AND" : " WHERE";
    ends += END_TEXT_CONDITION;
    values.insert(values.end(), 4, *end_text);
  }
  const ComposedQuery q = compose_where_order_limit(params, list_columns::CHANNEL_AUTHORIZATION);
  std::string conditions = q.filter_and_order;
  if (!ends.empty()) {
    // The composer's first " WHERE" becomes " AND" so its conditions chain after the end
    // conditions. For example, " WHERE revoked = ?" becomes " AND revoked = ?". A fragment that
    // holds only an ORDER BY stays as it is.
    if (auto at = conditions.find(" WHERE"); at != std::string::npos) conditions.replace(at, 6, " AND");
  }
  ChannelListQuery out;
  out.count_statement = "SELECT count(*) as count FROM channel_authorization" + ends + conditions;
  out.row_statement = "SELECT * FROM channel_authorization" + ends + conditions + q.page;
  values.insert(values.end(), q.filter_values.begin(), q.filter_values.end());
  // The count statement has no paging, so its values stop before page_values; row_values go on to
  // include them.
  out.count_values = values;
  values.insert(values.end(), q.page_values.begin(), q.page_values.end());
  out.row_values = std::move(values);
  return out;
}

}  // namespace orvane::gatehouse
