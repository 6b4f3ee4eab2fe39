#include "Gatehouse/query_compose.h"

#include <gtest/gtest.h>

namespace orvane::gatehouse {
namespace {

std::vector<std::string> texts(const std::vector<db::Value>& values) {
  std::vector<std::string> out;
  for (const auto& v : values) out.push_back(std::get<std::string>(v));
  return out;
}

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
  EXPECT_EQ(row_statement("end", q).substr(0, 25), "SELECT * FROM end WHERE r");
}

TEST(QueryCompose, Cases) {
  struct Case {
    QueryParams params;
    std::string text;
    std::vector<std::string> values;
    std::string page;
  };
  const Case cases[] = {
      {{}, "", {}, ""},
      {{{"revoked", "TRUE"}}, " WHERE revoked = ?", {"0"}, ""},
      {{{"revoked", "1"}}, " WHERE revoked = ?", {"0"}, ""},
      {{{"revoked", "true"}}, " WHERE revoked = ?", {"1"}, ""},
      {{{"order_by", "end_name"}}, "", {}, ""},
      {{{"order_by", "end_name:ASC"}}, "", {}, ""},
      {{{"order_by", "end_name:asc:x"}}, "", {}, ""},
      {{{"order_by", "created_at:asc"}}, "", {}, ""},
      {{{"order_by", ""}}, "", {}, ""},
      {{{"order_by", ",uuid:desc"}}, " ORDER BY uuid desc", {}, ""},
      {{{"order_by", "uuid:asc,uuid:desc"}}, " ORDER BY uuid asc , uuid desc", {}, ""},
      {{{"offset", "10"}}, "", {}, ""},
      {{{"limit", "5"}, {"offset", "10"}}, "", {}, " LIMIT ? OFFSET ?"},
      {{{"limit", "abc"}}, "", {}, " LIMIT ?"},
      {{{"valid", "yes"}}, "", {}, ""},
      {{{"valid", "false"}, {"revoked", "x"}},
       " WHERE revoked = ? AND (valid_from > DATETIME('now') or valid_to < DATETIME('now'))", {"0"}, ""},
      {{{"valid_from", "2025-01-01"}, {"valid_to", "2025-12-31"}, {"uuid", "a'; DROP TABLE end; --"}},
       " WHERE uuid like ? AND valid_from >= ? AND valid_to <= ?", {"a'; DROP TABLE end; --", "2025-01-01", "2025-12-31"}, ""},
      {{{"unknown", "x"}, {"end_uuid", "y"}}, "", {}, ""},
  };
  for (const auto& c : cases) {
    const auto q = compose_where_order_limit(c.params, list_columns::END);
    EXPECT_EQ(q.filter_and_order, c.text);
    EXPECT_EQ(texts(q.filter_values), c.values) << c.text;
    EXPECT_EQ(q.page, c.page);
  }
  EXPECT_EQ(count_statement("end", compose_where_order_limit({}, list_columns::END)), "SELECT count(*) as count FROM end");
}

TEST(QueryCompose, PatternColumnsKeepTheCallersOrder) {
  const auto q = compose_where_order_limit({{"protocol", "6"}, {"client", "c"}, {"uuid", "u"}},
                                           list_columns::CHANNEL_AUTHORIZATION);
  EXPECT_EQ(q.filter_and_order, " WHERE uuid like ? AND client like ? AND protocol like ?");
  EXPECT_EQ(texts(q.filter_values), (std::vector<std::string>{"u", "c", "6"}));
}

std::vector<std::string> names(std::span<const std::string_view> columns) {
  return {columns.begin(), columns.end()};
}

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

TEST(QueryCompose, UserListCases) {
  struct Case {
    QueryParams params;
    std::string count;  // after "SELECT count(*) as count FROM user"
    std::string rows;   // after "SELECT * FROM user"
    std::vector<std::string> filter_values, page_values;
  };
  const Case cases[] = {
      {{}, "", "", {}, {}},
      {{{"revoked", "true"}}, " WHERE revoked = ?", " WHERE revoked = ?", {"1"}, {}},
      {{{"revoked", "TRUE"}}, " WHERE revoked = ?", " WHERE revoked = ?", {"0"}, {}},
      {{{"revoked", ""}}, " WHERE revoked = ?", " WHERE revoked = ?", {"0"}, {}},
      {{{"user_name", "u"}, {"uuid", "i"}, {"login_id", "l"}, {"revoked", "true"}, {"valid_to", "b"},
        {"valid_from", "a"}},
       " WHERE uuid like ? AND login_id like ? AND user_name like ? AND revoked = ? AND valid_from >= ? AND "
       "valid_to <= ?",
       " WHERE uuid like ? AND login_id like ? AND user_name like ? AND revoked = ? AND valid_from >= ? AND "
       "valid_to <= ?",
       {"i", "l", "u", "1", "a", "b"},
       {}},
      {{{"order_by", "login_id"}}, "", "", {}, {}},
      {{{"order_by", "login_id:ASC"}}, "", "", {}, {}},
      {{{"order_by", "created_at:asc"}}, "", "", {}, {}},
      {{{"order_by", "login_id:asc:x"}}, "", "", {}, {}},
      {{{"order_by", "bad,uuid:desc"}}, "", " ORDER BY uuid desc", {}, {}},
      {{{"offset", "10"}}, "", "", {}, {}},
      {{{"limit", "5"}, {"offset", "10"}, {"order_by", "login_id:asc"}}, "", " ORDER BY login_id asc LIMIT ? OFFSET ?",
       {}, {"5", "10"}},
      {{{"valid", "true"}, {"end_name", "x"}}, "", "", {}, {}},
  };
  for (const auto& c : cases) {
    const auto q = compose_user_list_query(c.params);
    EXPECT_EQ(q.count_statement, "SELECT count(*) as count FROM user" + c.count);
    EXPECT_EQ(q.row_statement, "SELECT * FROM user" + c.rows);
    EXPECT_EQ(texts(q.filter_values), c.filter_values) << c.rows;
    EXPECT_EQ(texts(q.page_values), c.page_values) << c.rows;
  }
}

TEST(QueryCompose, UserListHasItsOwnOrder) {
  const auto q = compose_user_list_query({{"login_id", "ad%"}, {"revoked", "false"}, {"valid", "true"},
                                          {"order_by", "user_name:desc,uuid:asc"}, {"limit", "20"}, {"offset", "40"}});
  EXPECT_EQ(q.row_statement,
            "SELECT * FROM user WHERE login_id like ? AND revoked = ? ORDER BY user_name desc , uuid asc LIMIT ? OFFSET ?");
  EXPECT_EQ(q.count_statement, "SELECT count(*) as count FROM user WHERE login_id like ? AND revoked = ?");
  EXPECT_EQ(texts(q.filter_values), (std::vector<std::string>{"ad%", "0"}));
  EXPECT_EQ(texts(q.page_values), (std::vector<std::string>{"20", "40"}));
  const auto bare = compose_user_list_query({{"valid", "false"}, {"offset", "3"}});
  EXPECT_EQ(bare.row_statement, "SELECT * FROM user");
  EXPECT_EQ(bare.count_statement, "SELECT count(*) as count FROM user");
}

}  // namespace
}  // namespace orvane::gatehouse
