// The mapping views of memberships and role mappings: which rows they list,
// which link they show, the owner they fall back to, and their failures.
#include "Gatehouse/handlers/memberships.h"

#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <map>

#include "account_fixture.h"

namespace orvane::gatehouse::testing {
namespace {

using ::testing::MatchesRegex;
using Json = nlohmann::ordered_json;

class MappingViews : public AccountRoutes {
 protected:
  // listed identifier -> mapping ("null" when none), and the total.
  std::pair<std::map<std::string, std::string>, std::int64_t> view(const std::string& target,
                                                                   const std::string& plural,
                                                                   const std::string& id_key) {
    auto reply = get(target);
    EXPECT_EQ(reply.status, 200u) << reply.body;
    auto body = Json::parse(reply.body);
    std::map<std::string, std::string> out;
    for (const auto& row : body.at(plural)) {
      out[row.at(id_key)] = row.at("mapping_uuid").is_null() ? "null" : row.at("mapping_uuid").get<std::string>();
    }
    return {out, body.at("total_count").get<std::int64_t>()};
  }
};

const std::string ADMIN_GROUP = "console-admin.user-group.orvane.local";

TEST_F(MappingViews, UserGroupsOfAUser) {
  // g3 is revoked (hidden although u1's m3 is active); u1's m2 in g2 is revoked.
  EXPECT_EQ(get("/user-to-user-group?user_uuid=u1").body,
            R"({"total_count":3,"user_groups":[)"
            R"({"mapping_uuid":null,"user_group_id":"console-admin","user_group_name":"Console administrators",)"
            R"("uuid":"console-admin.user-group.orvane.local"},)"
            R"({"mapping_uuid":"m1","user_group_id":"ops1","user_group_name":"Operators","uuid":"g1"},)"
            R"({"mapping_uuid":null,"user_group_id":"aud1","user_group_name":"Auditors","uuid":"g2"}]})");
  const std::map<std::string, std::string> none = {{ADMIN_GROUP, "null"}, {"g1", "null"}, {"g2", "null"}};
  for (const std::string query : {"", "?user_uuid=nobody", "?user_uuid=", "?User_uuid=u1&user_group_uuid=g1"}) {
    SCOPED_TRACE(query);
    EXPECT_EQ(view("/user-to-user-group" + query, "user_groups", "uuid"), std::pair(none, std::int64_t{3}));
  }
  // A new membership for the revoked pair shows its own identifier.
  auto created = send_json("POST", "/user-to-user-group", {{"user_uuid", "u1"}, {"user_group_uuid", "g2"}});
  ASSERT_EQ(created.status, 201u);
  const std::string id = Json::parse(created.body).at("uuid");
  EXPECT_EQ(view("/user-to-user-group?user_uuid=u1", "user_groups", "uuid").first.at("g2"), id);
  // Without user_uuid the view binds the text "N/A".
  ASSERT_TRUE(pool().execute("INSERT INTO user_to_user_group (uuid, user_uuid, user_group_uuid, revoked) "
                             "VALUES ('m-na', 'N/A', 'g1', 0)"));
  EXPECT_EQ(view("/user-to-user-group", "user_groups", "uuid").first.at("g1"), "m-na");
  // Only the creation wrote an access line.
  EXPECT_THAT(record_bodies(), ::testing::ElementsAre(MatchesRegex(access_line_pattern(
                                   "POST", "/user-to-user-group", "", CALLER, "201 Created", created.body.size()))));
}

TEST_F(MappingViews, RolesOfAUserGroup) {
  auto reply = get("/user-group-to-role?user_group_uuid=g1", console_only());
  EXPECT_THAT(reply.body, ::testing::StartsWith(R"({"roles":[{"id":"console-access","mapping_uuid":null,)"
                                                R"("role_name":"Console access"},)"));
  EXPECT_THAT(reply.body, ::testing::EndsWith(R"({"id":"r-read","mapping_uuid":"gr1","role_name":"Reader"}],)"
                                              R"("total_count":8})"));
  auto [g1, total] = view("/user-group-to-role?user_group_uuid=g1", "roles", "id");
  EXPECT_EQ(total, 8);                   // seven installation roles and r-read; r-gone is revoked
  EXPECT_EQ(g1.count("r-gone"), 0u);     // hidden although gr3 is active
  EXPECT_EQ(g1.at("console-access"), "null");  // gr2 is revoked
  auto [admins, admin_total] = view("/user-group-to-role?user_group_uuid=" + ADMIN_GROUP, "roles", "id");
  int mapped = 0;
  for (const auto& [role, mapping] : admins) mapped += mapping != "null";
  EXPECT_EQ(mapped, 5);
  for (const auto& [role, mapping] : view("/user-group-to-role", "roles", "id").first) {
    EXPECT_EQ(mapping, "null") << role;
  }
  EXPECT_TRUE(log_store_.records().empty());
}

TEST_F(MappingViews, RowStatementFailure) {
  // The count reads the group table only; the rows need the link table too.
  ASSERT_TRUE(pool().execute_script("DROP TABLE user_to_user_group; DROP TABLE user_group_to_role;"));
  struct Case {
    std::string target, message;
  };
  const Case cases[] = {
      {"/user-to-user-group", "Error fetching User Groups for Mapping: no such table: user_to_user_group"},
      {"/user-group-to-role", "Error fetching Roles for Mapping: no such table: user_group_to_role"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    log_store_.clear();
    expect_server_error(get(c.target), "", ::testing::Eq(c.message),
                        access_line_pattern("GET", c.target, "", CALLER, "500 Server Internal Error",
                                            SERVER_ERROR_BODY.size()));
  }
}

TEST_F(MappingViews, LinksAreStoredAsSent) {
  // Nothing checks the sides: absent ones are NULL, unknown ones kept, pairs repeat.
  const Json bodies[] = {Json::object(), {{"user_uuid", "ghost"}, {"user_group_uuid", "nowhere"}},
                         {{"user_uuid", "u1"}, {"user_group_uuid", "g1"}}};
  for (const auto& body : bodies) {
    SCOPED_TRACE(body.dump());
    auto reply = send_json("POST", "/user-to-user-group", body);
    ASSERT_EQ(reply.status, 201u);
    const std::string id = Json::parse(reply.body).at("uuid");
    EXPECT_EQ(stored("user_to_user_group", "uuid", id, "user_uuid"),
              body.contains("user_uuid") ? body.at("user_uuid").get<std::string>() : "NULL");
  }
  auto [groups, total] = view("/user-to-user-group?user_uuid=u1", "user_groups", "uuid");
  EXPECT_NE(groups.at("g1"), "null");  // one of the two active memberships
}

}  // namespace
}  // namespace orvane::gatehouse::testing
