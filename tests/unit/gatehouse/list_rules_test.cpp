// The list rules of support/list_rules.h over HTTP, against every list route
// that filters on validity, each with the seed rows in its own table.
#include <gtest/gtest.h>

#include "support/gatehouse_fixture.h"
#include "support/list_rules.h"

namespace orvane::gatehouse::testing {
namespace {

struct ListRoute {
  std::string route, table, name_column, answer_key;
  std::vector<std::string> roles;
  test::ListRules rules = test::ListRules::common;
  std::vector<std::string_view> own_keys = {};
  friend void PrintTo(const ListRoute& r, std::ostream* os) { *os << r.route; }
};

class ListRules : public GatehouseServer, public ::testing::WithParamInterface<ListRoute> {};

TEST_P(ListRules, OfTheRoute) {
  const ListRoute& r = GetParam();
  ASSERT_TRUE(pool().execute("DELETE FROM " + r.table));
  for (const test::ListRow& row : test::list_rows()) {
    ASSERT_TRUE(pool().execute("INSERT INTO " + r.table + " (uuid, " + r.name_column +
                                   ", revoked, valid_from, valid_to) VALUES (?, ?, ?, ?, ?)",
                               {db::bind(row.id), db::bind(row.name), db::bind(row.revoked),
                                db::bind(row.valid_from), db::bind(row.valid_to)}));
  }
  const std::string bearer = token(r.roles);
  test::check_list_rules(
      r.name_column, r.rules,
      [&](const test::ListParams& params) {
        auto reply = get(r.route + test::url_query(params), bearer);
        test::ListOutcome out;
        if (reply.status != 200) {
          EXPECT_EQ(reply.status, 500u) << reply.body;
          out.failed = true;
          return out;
        }
        auto body = nlohmann::json::parse(reply.body);
        for (const auto& row : body.at(r.answer_key)) out.rows.push_back(row.at("uuid"));
        out.total = body.at("total_count");
        return out;
      },
      r.own_keys);
}

INSTANTIATE_TEST_SUITE_P(
    Routes, ListRules,
    ::testing::Values(
        ListRoute{"/user", "user", "login_id", "users", {"console-access", "user-operation"}, test::ListRules::user},
        ListRoute{"/end", "end", "end_name", "ends", {"console-access", "end-operation"}},
        ListRoute{"/user-group", "user_group", "user_group_name", "user_groups", {"console-access", "user-operation"}},
        ListRoute{"/end-group", "end_group", "end_group_name", "end_groups", {"console-access", "end-operation"}},
        ListRoute{"/edge", "edge", "edge_name", "edges", {"console-access", "edge-operation"}},
        ListRoute{"/channel-authorization", "channel_authorization", "client", "channel_authorizations",
                  {"console-access", "channel-operation"}, test::ListRules::common, {"end_uuid", "end_text"}}),
    [](const ::testing::TestParamInfo<ListRoute>& info) { return info.param.table; });

}  // namespace
}  // namespace orvane::gatehouse::testing
