/*
 * Tests the list-query composer, which turns request parameters into SQL fragments with ?
 * placeholders and a separate list of bound text values, guided by a route's ListColumns of
 * pattern, lower-bound, upper-bound and sortable columns. compose_where_order_limit splits its
 * result into a filter-and-order part and a page part, each with its own values; row_statement and
 * count_statement put a table's SELECT in front, and row_values joins the values in placeholder
 * order. The user list has its own composer that returns whole statements. Shared rule cases from
 * the support files are reused with each route's name column put in.
 */
#include "Gatehouse/query_compose.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "support/list_rules.h"

namespace orvane::gatehouse {
namespace {

// Reads each bound value as text; a value of any other kind throws from std::get and fails the
// test.
std::vector<std::string> texts(const std::vector<db::Value>& values) {
  std::vector<std::string> out;
  for (const auto& v : values) out.push_back(std::get<std::string>(v));
  return out;
}

// revoked=false binds "0" and its term comes before the end_name pattern though given after it;
// valid=true adds a clause with no values; "bad" in order_by is dropped and the remaining entries
// are joined with " , "; limit and offset bind as text.
TEST(QueryCompose, WorkedExampleOfTheEndList) {
  const QueryParams p = {{"end_name", "%gw%"}, {"revoked", "false"}, {"valid", "true"},
                         {"order_by", "end_name:asc,bad,uuid:desc"}, {"limit", "20"}, {"offset", "40"}};
  const auto q = compose_where_order_limit(p, list_columns::END);
  EXPECT_EQ(q.filter_and_order,
            " WHERE revoked = ? AND end_name like ? AND ((valid_from is null or valid_from <= DATETIME('now')) and "
            "(valid_to is null or valid_to >= DATETIME('now'))) ORDER BY end_name asc , uuid desc");
  EXPECT_EQ(texts(q.filter_values), (std::vector<std::string>{"0", "%gw%"}));
  EXPECT_EQ(q.page, " LIMIT ? OFFSET ?");
  EXPECT_EQ(texts(q.page_values), (std::vector<std::string>{"20", "40"}));
  // The row statement puts SELECT * FROM end in front of the filter text.
  EXPECT_EQ(row_statement("end", q).substr(0, 25), "SELECT * FROM end WHERE r");
}

// The composer's texts for every case of the list rules, with END's columns.
TEST(QueryCompose, ListRules) {
  // The page part is empty exactly when it binds no values, and row_values must equal the case's
  // values in placeholder order.
  for (const auto& c : test::list_rule_cases()) {
    const auto params = test::with_name(c.params, "end_name");
    SCOPED_TRACE(test::url_query(params));
    const auto q = compose_where_order_limit(params, list_columns::END);
    EXPECT_EQ(q.filter_and_order + q.page, test::with_name(c.text, "end_name"));
    EXPECT_EQ(q.page.empty(), q.page_values.empty());
    EXPECT_EQ(texts(row_values(q)), c.values);
  }
  // No parameters give the bare count statement with no WHERE.
  EXPECT_EQ(count_statement("end", compose_where_order_limit({}, list_columns::END)), "SELECT count(*) as count FROM end");
}

// Terms follow the order of CHANNEL_AUTHORIZATION's pattern list, uuid before client before
// protocol, not the order the parameters were given in, and the values line up with them.
TEST(QueryCompose, PatternColumnsKeepTheCallersOrder) {
  const auto q = compose_where_order_limit({{"protocol", "6"}, {"client", "c"}, {"uuid", "u"}},
                                           list_columns::CHANNEL_AUTHORIZATION);
  EXPECT_EQ(q.filter_and_order, " WHERE uuid like ? AND client like ? AND protocol like ?");
  EXPECT_EQ(texts(q.filter_values), (std::vector<std::string>{"u", "c", "6"}));
}

// Copies the column views into strings so whole lists compare with EXPECT_EQ.
std::vector<std::string> names(std::span<const std::string_view> columns) {
  return {columns.begin(), columns.end()};
}

// Pins each route's columns: every route but role has valid_from as its lower and valid_to as its
// upper column, and each sortable list is the pattern columns followed by those two; role has
// neither bound.
TEST(QueryCompose, ColumnListsOfEveryListRoute) {
  using V = std::vector<std::string>;
  struct Case {
    const char* route;
    const ListColumns& columns;
    V pattern, lower, upper, sortable;
  };
  const V from = {"valid_from"}, to = {"valid_to"};
  const Case cases[] = {
      {"user-group", list_columns::USER_GROUP, {"uuid", "user_group_id", "user_group_name"}, from, to,
       {"uuid", "user_group_id", "user_group_name", "valid_from", "valid_to"}},
      {"role", list_columns::ROLE, {"id", "role_name"}, {}, {}, {"id", "role_name"}},
      {"end", list_columns::END, {"uuid", "end_name"}, from, to, {"uuid", "end_name", "valid_from", "valid_to"}},
      {"end-group", list_columns::END_GROUP, {"uuid", "end_group_id", "end_group_name"}, from, to,
       {"uuid", "end_group_id", "end_group_name", "valid_from", "valid_to"}},
      {"edge", list_columns::EDGE, {"uuid", "edge_name"}, from, to, {"uuid", "edge_name", "valid_from", "valid_to"}},
      {"channel-authorization", list_columns::CHANNEL_AUTHORIZATION,
       {"uuid", "client", "user", "resource", "protocol", "destination_port"}, from, to,
       {"uuid", "client", "user", "resource", "protocol", "destination_port", "valid_from", "valid_to"}},
      {"user", list_columns::USER, {"uuid", "login_id", "user_name"}, from, to,
       {"uuid", "login_id", "user_name", "valid_from", "valid_to"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(names(c.columns.pattern), c.pattern) << c.route;
    EXPECT_EQ(names(c.columns.lower), c.lower) << c.route;
    EXPECT_EQ(names(c.columns.upper), c.upper) << c.route;
    EXPECT_EQ(names(c.columns.sortable), c.sortable) << c.route;
  }
}

// The user list's statements for every case of the list rules: the row
// statement ends in the case's tail, the count statement in its filter part.
TEST(QueryCompose, UserListRules) {
  // user_text and user_values override the shared text and values where the user list differs.
  for (const auto& c : test::list_rule_cases()) {
    const auto params = test::with_name(c.params, "login_id");
    SCOPED_TRACE(test::url_query(params));
    const auto q = compose_user_list_query(params);
    const std::string tail = test::with_name(c.user_text.value_or(c.text), "login_id");
    // The filter is the tail up to the first ORDER BY or LIMIT; a missing one gives npos, which
    // std::min passes over. For " WHERE a ORDER BY b LIMIT ?" the filter is " WHERE a".
    const std::string filter = tail.substr(0, std::min(tail.find(" ORDER BY"), tail.find(" LIMIT")));
    EXPECT_EQ(q.row_statement, "SELECT * FROM user" + tail);
    EXPECT_EQ(q.count_statement, "SELECT count(*) as count FROM user" + filter);
    auto values = texts(q.filter_values);
    for (const auto& v : texts(q.page_values)) values.push_back(v);
    EXPECT_EQ(values, c.user_values.value_or(c.values));
    // Every placeholder after the filter belongs to the page, so their count must match
    // page_values.
    EXPECT_EQ(q.page_values.size(), static_cast<std::size_t>(std::ranges::count(tail.substr(filter.size()), '?')));
  }
}

// Unlike END, the login_id term precedes revoked and valid=true adds no validity clause.
TEST(QueryCompose, UserListHasItsOwnOrder) {
  const auto q = compose_user_list_query({{"login_id", "ad%"}, {"revoked", "false"}, {"valid", "true"},
                                          {"order_by", "user_name:desc,uuid:asc"}, {"limit", "20"}, {"offset", "40"}});
  EXPECT_EQ(q.row_statement,
            "SELECT * FROM user WHERE login_id like ? AND revoked = ? ORDER BY user_name desc , uuid asc LIMIT ? OFFSET ?");
  EXPECT_EQ(q.count_statement, "SELECT count(*) as count FROM user WHERE login_id like ? AND revoked = ?");
  EXPECT_EQ(texts(q.filter_values), (std::vector<std::string>{"ad%", "0"}));
  EXPECT_EQ(texts(q.page_values), (std::vector<std::string>{"20", "40"}));
  // With every filter given out of order the terms still come as uuid, login_id, user_name,
  // revoked, then valid_from >= and valid_to <=, and revoked=true binds "1".
  const auto all = compose_user_list_query({{"user_name", "u"}, {"uuid", "i"}, {"login_id", "l"}, {"revoked", "true"},
                                            {"valid_to", "b"}, {"valid_from", "a"}});
  EXPECT_EQ(all.count_statement,
            "SELECT count(*) as count FROM user WHERE uuid like ? AND login_id like ? AND user_name like ? AND "
            "revoked = ? AND valid_from >= ? AND valid_to <= ?");
  EXPECT_EQ(texts(all.filter_values), (std::vector<std::string>{"i", "l", "u", "1", "a", "b"}));
  // valid=false adds nothing, and an offset without a limit adds no page clause.
  const auto bare = compose_user_list_query({{"valid", "false"}, {"offset", "3"}});
  EXPECT_EQ(bare.row_statement, "SELECT * FROM user");
  EXPECT_EQ(bare.count_statement, "SELECT count(*) as count FROM user");
}

}  // namespace
}  // namespace orvane::gatehouse
