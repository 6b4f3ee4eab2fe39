// End groups and end-to-end-group memberships over HTTP: the input rules,
// the list, create/read/change/revoke, and the mapping view of one end's
// active memberships.
#include "Gatehouse/handlers/end_groups.h"
#include "Gatehouse/handlers/end_to_end_groups.h"

#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include "support/gatehouse_fixture.h"

namespace orvane::gatehouse::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

std::string end_operator() { return GatehouseServer::token({"console-access", "end-operation"}); }

class EndGroupRoutes : public GatehouseServer {
 protected:
  nlohmann::json create(const std::string& id, const std::string& name) {
    auto reply = send_json("POST", "/end-group", {{"end_group_id", id}, {"end_group_name", name}}, end_operator());
    EXPECT_EQ(reply.status, 201u) << reply.body;
    return reply.status == 201 ? nlohmann::json::parse(reply.body) : nlohmann::json();
  }
};

TEST_F(EndGroupRoutes, InputRulesOfCreateAndChange) {
  const std::string two_three_byte = "\xE3\x81\x82\xE3\x81\x84";  // 6 bytes
  auto length_error = [](const std::string& field, const std::string& rule) {
    return R"({"field":")" + field + R"(","error_reason":")" + field + " is " + rule +
           R"(","minimum_length":4,"maximum_length":64})";
  };
  struct Case {
    std::string name;
    nlohmann::json body;
    std::string error;  // empty: accepted
  };
  const nlohmann::json ok = {{"end_group_id", "grp1"}, {"end_group_name", "Group"}};
  auto with = [&](nlohmann::json changes) {
    nlohmann::json body = ok;
    body.update(changes);
    return body;
  };
  const Case cases[] = {
      {"valid", ok, ""},
      {"id absent, name too short", {{"end_group_name", "abc"}}, length_error("end_group_id", "required")},
      {"id null", with({{"end_group_id", nullptr}}), length_error("end_group_id", "required")},
      {"id empty", with({{"end_group_id", ""}}), length_error("end_group_id", "required")},
      {"id 3 bytes", with({{"end_group_id", "abc"}}), length_error("end_group_id", "too short")},
      {"id 4 bytes", with({{"end_group_id", "abcd"}}), ""},
      {"id 64 bytes", with({{"end_group_id", std::string(64, 'i')}}), ""},
      {"id 65 bytes", with({{"end_group_id", std::string(65, 'i')}}), length_error("end_group_id", "too long")},
      {"name absent", {{"end_group_id", "grp1"}}, length_error("end_group_name", "required")},
      {"name 3 bytes", with({{"end_group_name", "abc"}}), length_error("end_group_name", "too short")},
      {"name of two three-byte characters", with({{"end_group_name", two_three_byte}}), ""},
      {"name 65 bytes", with({{"end_group_name", std::string(65, 'n')}}), length_error("end_group_name", "too long")},
      {"name too long and bad validity",
       with({{"end_group_name", std::string(65, 'n')}, {"valid_from", "2025-02-01T00:00:00"},
             {"valid_to", "2025-01-01T00:00:00"}}),
       length_error("end_group_name", "too long")},
      {"from after to", with({{"valid_from", "2025-01-01T00:00:01"}, {"valid_to", "2025-01-01T00:00:00"}}),
       R"({"field":"valid_from","error_reason":"valid_from is later than valid_to","minimum_length":null,)"
       R"("maximum_length":null})"},
      {"from equal to", with({{"valid_from", "2025-01-01T00:00:00"}, {"valid_to", "2025-01-01T00:00:00"}}), ""},
      {"only to", with({{"valid_to", "2000-01-01T00:00:00"}}), ""},
  };
  const std::string existing = create("grp0", "Group zero").at("uuid");
  for (const auto& c : cases) {
    for (const auto& [method, target] : {std::pair<std::string, std::string>{"POST", "/end-group"},
                                         {"PUT", "/end-group/" + existing}}) {
      SCOPED_TRACE(c.name + " " + method);
      log_store_.clear();
      auto reply = send_json(method, target, c.body, end_operator());
      if (c.error.empty()) {
        EXPECT_EQ(reply.status, method == "POST" ? 201u : 200u) << reply.body;
        continue;
      }
      EXPECT_EQ(reply.status, 400u);
      EXPECT_EQ(reply.body, c.error);
      EXPECT_THAT(record_bodies(), ElementsAre(MatchesRegex(access_line_pattern(
                                       method, target, "", CALLER, "400 Bad Request", c.error.size()))));
    }
  }
}

TEST_F(EndGroupRoutes, CreateReadChangeListRevoke) {
  log_store_.clear();
  auto created = send_json("POST", "/end-group",
                           {{"uuid", "mine"}, {"end_group_id", "grp1"}, {"end_group_name", "First"},
                            {"description", "d"}, {"revoked", true}, {"updated_at", "2025-01-01T00:00:00"}},
                           end_operator());
  ASSERT_EQ(created.status, 201u) << created.body;
  EXPECT_THAT(record_bodies(), ElementsAre(MatchesRegex(access_line_pattern("POST", "/end-group", "", CALLER,
                                                                            "201 Created", created.body.size()))));
  auto group = nlohmann::ordered_json::parse(created.body);
  const std::string id = group.at("uuid");
  EXPECT_THAT(id, ::testing::EndsWith(".end-group.orvane.local"));
  EXPECT_EQ(group.at("revoked"), false);
  EXPECT_EQ(group.at("updated_at"), "2025-01-01T00:00:00");  // echoed, not stored
  EXPECT_EQ(group.begin().key(), "uuid");
  auto read = get("/end-group/" + id, end_operator());
  ASSERT_EQ(read.status, 200u);
  EXPECT_TRUE(nlohmann::json::parse(read.body).at("updated_at").is_null());
  create("grp2", "Second");

  auto changed = send_json("PUT", "/end-group/" + id, {{"end_group_id", "grp1b"}, {"end_group_name", "First b"}},
                           end_operator());
  ASSERT_EQ(changed.status, 200u);
  auto stored = nlohmann::json::parse(get("/end-group/" + id, end_operator()).body);
  EXPECT_EQ(stored.at("end_group_id"), "grp1b");
  EXPECT_TRUE(stored.at("description").is_null());  // replaced as a whole
  EXPECT_EQ(stored.at("updated_at"), nlohmann::json::parse(changed.body).at("updated_at"));
  EXPECT_EQ(send_json("PUT", "/end-group/none", {{"end_group_id", "none"}, {"end_group_name", "none"}},
                      end_operator())
                .status,
            200u);

  EXPECT_EQ(call("DELETE", "/end-group/" + id, end_operator()).status, 204u);
  EXPECT_EQ(call("DELETE", "/end-group/none", end_operator()).status, 204u);
  EXPECT_EQ(call("PATCH", "/end-group/" + id + "/unrevoke", end_operator()).status, 404u);
  auto revoked = get("/end-group/" + id, end_operator());
  EXPECT_EQ(nlohmann::json::parse(revoked.body).at("revoked"), true);

  auto list = get("/end-group?order_by=end_group_id:asc", end_operator());
  EXPECT_EQ(list.status, 200u);
  auto body = nlohmann::json::parse(list.body);
  EXPECT_EQ(body.at("total_count"), 2);
  EXPECT_EQ(body.at("end_groups").at(0).at("end_group_id"), "grp1b");
  EXPECT_THAT(list.body, StartsWith(R"({"end_groups":[{"created_at":)"));
  auto active = nlohmann::json::parse(get("/end-group?revoked=false&end_group_name=Sec%25", end_operator()).body);
  EXPECT_EQ(active.at("total_count"), 1);
  auto ignored = nlohmann::json::parse(get("/end-group?order_by=created_at:desc&description=x", end_operator()).body);
  EXPECT_EQ(ignored.at("total_count"), 2);

  auto missing = get("/end-group/none", end_operator());
  EXPECT_EQ(missing.status, 404u);
  EXPECT_EQ(missing.body, R"({"error_reason":"Not found"})");
}

TEST_F(EndGroupRoutes, MappingViewShowsTheEndsActiveMemberships) {
  const std::string g1 = create("grp1", "First").at("uuid");
  const std::string g2 = create("grp2", "Second").at("uuid");
  const std::string g3 = create("grp3", "Third").at("uuid");
  auto join = [&](const std::string& end, const std::string& group) -> std::string {
    auto reply = send_json("POST", "/end-to-end-group", {{"end_uuid", end}, {"end_group_uuid", group}},
                           end_operator());
    EXPECT_EQ(reply.status, 201u) << reply.body;
    return nlohmann::json::parse(reply.body).at("uuid");
  };
  const std::string m1 = join("e1", g1);
  const std::string m2 = join("e1", g2);
  join("e1", g3);
  join("e2", g1);
  EXPECT_EQ(call("DELETE", "/end-to-end-group/" + m2, end_operator()).status, 204u);
  EXPECT_EQ(call("DELETE", "/end-group/" + g3, end_operator()).status, 204u);

  auto view = [&](const std::string& query) {
    log_store_.clear();
    auto reply = get("/end-to-end-group" + query, end_operator());
    EXPECT_EQ(reply.status, 200u) << reply.body;
    EXPECT_THAT(record_bodies(), ElementsAre(MatchesRegex(access_line_pattern(
                                     "GET", "/end-to-end-group", query.empty() ? "" : query.substr(1), CALLER,
                                     "200 OK", reply.body.size()))));
    std::map<std::string, nlohmann::json> by_group;
    auto body = nlohmann::json::parse(reply.body);
    for (const auto& row : body.at("end_groups")) by_group[row.at("uuid")] = row.at("mapping_uuid");
    EXPECT_EQ(body.at("total_count"), 2);  // active end groups
    return by_group;
  };
  // Revoked membership (g2) and revoked group (g3) are not shown.
  EXPECT_EQ(view("?end_uuid=e1"), (std::map<std::string, nlohmann::json>{{g1, m1}, {g2, nullptr}}));
  EXPECT_EQ(view(""), (std::map<std::string, nlohmann::json>{{g1, nullptr}, {g2, nullptr}}));
  EXPECT_EQ(view("?end_uuid=nobody&limit=1"), (std::map<std::string, nlohmann::json>{{g1, nullptr}, {g2, nullptr}}));
  const std::string again = join("e1", g2);
  EXPECT_EQ(view("?end_uuid=e1"), (std::map<std::string, nlohmann::json>{{g1, m1}, {g2, again}}));

  auto raw = get("/end-to-end-group?end_uuid=e1", end_operator());
  EXPECT_THAT(raw.body, StartsWith(R"({"end_groups":[{"end_group_id":"grp1","end_group_name":"First",)"
                                   R"("mapping_uuid":")" + m1 + R"(","uuid":")" + g1 + R"("})"));
}

TEST_F(EndGroupRoutes, MembershipCreateReadChangeRevoke) {
  log_store_.clear();
  auto created = send_json("POST", "/end-to-end-group",
                           {{"uuid", "mine"}, {"end_uuid", "e1"}, {"revoked", true},
                            {"created_at", "2000-01-01T00:00:00"}, {"updated_at", "2025-01-01T00:00:00"}},
                           end_operator());
  ASSERT_EQ(created.status, 201u) << created.body;
  auto membership = nlohmann::ordered_json::parse(created.body);
  const std::string id = membership.at("uuid");
  EXPECT_THAT(id, ::testing::EndsWith(".end-to-end-group.orvane.local"));
  EXPECT_EQ(membership.at("revoked"), false);
  EXPECT_TRUE(membership.at("end_group_uuid").is_null());
  EXPECT_EQ(membership.at("updated_at"), "2025-01-01T00:00:00");
  std::vector<std::string> keys;
  for (const auto& [key, value] : membership.items()) keys.push_back(key);
  EXPECT_THAT(keys, ElementsAre("uuid", "end_uuid", "end_group_uuid", "created_at", "updated_at", "revoked"));

  auto read = get("/end-to-end-group/" + id, end_operator());
  ASSERT_EQ(read.status, 200u);
  EXPECT_TRUE(nlohmann::json::parse(read.body).at("updated_at").is_null());
  EXPECT_EQ(record_bodies().size(), 1u);  // the read has no access line

  auto changed = send_json("PUT", "/end-to-end-group/" + id, nlohmann::json::object(), end_operator());
  ASSERT_EQ(changed.status, 200u);
  auto answer = nlohmann::json::parse(changed.body);
  EXPECT_TRUE(answer.at("uuid").is_null());
  EXPECT_TRUE(answer.at("end_uuid").is_null());
  EXPECT_FALSE(answer.at("updated_at").is_null());
  auto stored = nlohmann::json::parse(get("/end-to-end-group/" + id, end_operator()).body);
  EXPECT_EQ(stored.at("end_uuid"), "e1");
  EXPECT_EQ(stored.at("updated_at"), answer.at("updated_at"));
  EXPECT_EQ(send_json("PUT", "/end-to-end-group/none", nlohmann::json::object(), end_operator()).status, 200u);

  EXPECT_EQ(call("DELETE", "/end-to-end-group/" + id, end_operator()).status, 204u);
  EXPECT_EQ(call("DELETE", "/end-to-end-group/" + id, end_operator()).status, 204u);
  EXPECT_EQ(nlohmann::json::parse(get("/end-to-end-group/" + id, end_operator()).body).at("revoked"), true);
  EXPECT_EQ(get("/end-to-end-group/none", end_operator()).status, 404u);
}

TEST_F(EndGroupRoutes, DatabaseFailures) {
  ASSERT_TRUE(pool().execute("ALTER TABLE end_group RENAME TO away"));
  ASSERT_TRUE(pool().execute("ALTER TABLE end_to_end_group RENAME TO away2"));
  struct Case {
    std::string method, target, prefix;
  };
  const Case cases[] = {
      {"GET", "/end-group", "Error fetching End Groups count: "},
      {"POST", "/end-group", "Error storing End Group in database: "},
      {"GET", "/end-group/x", "Error fetching an End Group: "},
      {"PUT", "/end-group/x", "Error storing End Group in database: "},
      {"DELETE", "/end-group/x", "Error revoking End Group: "},
      {"GET", "/end-to-end-group", "Error fetching End to End Groups count: "},
      {"POST", "/end-to-end-group", "Error storing End to End Group in database: "},
      {"GET", "/end-to-end-group/x", "Error fetching an End to End Group: "},
      {"PUT", "/end-to-end-group/x", "Error storing End to End Group in database: "},
      {"DELETE", "/end-to-end-group/x", "Error revoking End to End Group: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    log_store_.clear();
    auto reply = call(c.method, c.target, end_operator(), {{"Content-Type", "application/json"}},
                      R"({"end_group_id":"grp1","end_group_name":"Group"})");
    EXPECT_EQ(reply.status, 500u);
    EXPECT_EQ(reply.body, R"({"error_reason":"A Server Error occurred"})");
    auto records = log_store_.records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].at("user"), "");
    EXPECT_THAT(records[0].at("body").get<std::string>(), StartsWith(c.prefix));
  }
  // The view's rows fail on their own when only the memberships are missing.
  ASSERT_TRUE(pool().execute("ALTER TABLE away RENAME TO end_group"));
  log_store_.clear();
  get("/end-to-end-group", end_operator());
  EXPECT_THAT(log_store_.records().at(0).at("body").get<std::string>(),
              StartsWith("Error fetching End Groups for Mapping: "));
}

}  // namespace
}  // namespace orvane::gatehouse::testing
