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
