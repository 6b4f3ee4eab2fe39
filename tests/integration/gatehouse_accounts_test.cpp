// The account routes of the authorization server program end to end: one
// walk per resource over HTTP against a seeded register, with the log-store
// stand-in receiving the access lines.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/http_client.h"
#include "common/sqlite_pool.h"
#include "support/gatehouse_installation.h"
#include "support/log_store.h"
#include "support/process.h"
#include "support/token_minter.h"

namespace orvane {
namespace {

using namespace std::chrono_literals;
using ::testing::MatchesRegex;

// The subject claim put into every bearer token, and the user that each expected access line must
// name.
const std::string SUB = "c1a2b3c4-0000-4000-8000-000000000001.user.orvane.local";

// One request of a walk; "{id}" in the target stands for the identifier that
// the walk's first request (a creation) answered.
struct Step {
  std::string method, target;
  std::optional<nlohmann::json> body;
  // The exact status the reply must have; the walk stops at the first mismatch.
  unsigned status;
  bool logged;  // whether the answer writes an access line
};

// Only the four statuses the walks expect are spelled out; the text forms the status part of the
// expected access line, e.g. 201 becomes "201 Created".
std::string status_text(unsigned status) {
  switch (status) {
    case 200: return "200 OK";
    case 201: return "201 Created";
    case 204: return "204 No Content";
    case 404: return "404 Not Found";
    default: return "?";
  }
}

class AccountWalk : public ::testing::Test {
 protected:
  void SetUp() override {
    // The rows are seeded before the server starts, through the same database file the
    // installation hands to it; the link walks refer to 'u1', 'g1' and 'r-read'.
    auto pool = db::Pool::open("sqlite:" + inst_.database.string());
    ASSERT_TRUE(pool) << pool.error().message;
    ASSERT_TRUE((*pool)->execute_script(R"(
      INSERT INTO user (uuid, login_id, user_name, revoked) VALUES ('u1', 'alice', 'Alice', 0);
      INSERT INTO user_group (uuid, user_group_id, user_group_name, revoked) VALUES ('g1', 'ops1', 'Operators', 0);
      INSERT INTO role (id, role_name, revoked) VALUES ('r-read', 'Reader', 0);
    )"));
    process_ = inst_.start();
    // The wait ends as soon as the start line shows up or the process has ended, so a server that
    // fails at start-up does not cost the full 20 s; the next assertion tells the two apart.
    ASSERT_TRUE(test::wait_until(
        [&] { return process_->stdout_text().find("Running Gatehouse on") != std::string::npos || !process_->running(); },
        20s));
    ASSERT_TRUE(process_->running()) << process_->stderr_text();
    ASSERT_TRUE(store_.wait_records(1));  // "API started"
    // Clearing after the start record leaves only the walk's own access lines for the count at the
    // end.
    store_.clear();
  }
  void TearDown() override {
    if (process_) process_->stop();
  }

  // Runs the steps in order and checks every answer's status and the access
  // lines that reached the log store.
  void walk(const std::string& id_key, const std::vector<Step>& steps) {
    // One token serves the whole walk; it carries the "console-access" and "user-operation" roles
    // and the fixed subject.
    const std::string bearer =
        test::mint_rs256([] {
          auto claims = test::valid_claims(std::time(nullptr), {"console-access", "user-operation"});
          claims["sub"] = SUB;
          return claims;
        }());
    std::string id;
    std::vector<std::string> expected;
    for (const auto& step : steps) {
      std::string target = step.target;
      // Only the first "{id}" is replaced, and id stays empty until the first reply, so the first
      // step must not contain the placeholder.
      if (auto at = target.find("{id}"); at != std::string::npos) target.replace(at, 4, id);
      SCOPED_TRACE(step.method + " " + target);
      http::ClientRequest request{.method = step.method, .url = inst_.url(target),
                                  .headers = {{"Authorization", "Bearer " + bearer}}, .timeout = 10s};
      if (step.body) {
        request.headers.emplace_back("Content-Type", "application/json");
        request.body = step.body->dump();
      }
      auto reply = http::send(request);
      ASSERT_TRUE(reply) << reply.error().message;
      ASSERT_EQ(reply->status, step.status) << reply->body;
      // The identifier is taken from the first reply alone, which must be a JSON object holding
      // id_key; later replies are not parsed because id is no longer empty.
      if (id.empty()) id = nlohmann::json::parse(reply->body).at(id_key);
      if (!step.logged) continue;
      // Path and query are matched separately: "/user?login_id=carol" gives path "/user" and query
      // "login_id=carol"; the query goes in as sent, so "dev%25" stays encoded.
      const auto q = target.find('?');
      expected.push_back(test::access_line_regex(step.method, target.substr(0, q),
                                                 q == std::string::npos ? "" : target.substr(q + 1), SUB,
                                                 status_text(step.status), reply->body.size()));
    }
    // Waiting for as many records as logged steps and then comparing the size catches any extra
    // access line already present, such as one for an unlogged GET.
    ASSERT_TRUE(store_.wait_records(expected.size()));
    auto records = store_.records();
    ASSERT_EQ(records.size(), expected.size());
    for (std::size_t i = 0; i < records.size(); ++i) {
      EXPECT_EQ(records[i].at("level"), "INFO");
      // The record's user field stays empty; the subject appears only inside the body the pattern
      // checks.
      EXPECT_EQ(records[i].at("user"), "");
      EXPECT_THAT(records[i].at("body").get<std::string>(), MatchesRegex(expected[i]));
    }
  }

  // Declared before inst_ because members are built in declaration order and inst_ needs the log
  // store's port when it is built.
  test::FakeLogStore store_;
  test::GatehouseInstallation inst_{store_.port()};
  std::unique_ptr<test::Process> process_;
};

// The user walk: the GET by identifier writes no access line, while the update, the filtered list,
// the delete, the unrevoke and the unknown identifier's 404 each write one.
TEST_F(AccountWalk, Users) {
  walk("uuid", {{"POST", "/user", nlohmann::json{{"login_id", "carol"}, {"user_name", "Carol"}, {"password", "pw"}}, 201, true},
                {"GET", "/user/{id}", std::nullopt, 200, false},
                {"PUT", "/user/{id}", nlohmann::json{{"login_id", "carol"}, {"user_name", "Carol C"}}, 200, true},
                {"GET", "/user?login_id=carol", std::nullopt, 200, true},
                {"DELETE", "/user/{id}", std::nullopt, 204, true},
                {"PATCH", "/user/{id}/unrevoke", std::nullopt, 204, true},
                {"GET", "/user/nobody", std::nullopt, 404, true}});
}

// In the list query "%25" is an encoded percent sign, sent together with a limit of 5.
TEST_F(AccountWalk, UserGroups) {
  walk("uuid", {{"POST", "/user-group", nlohmann::json{{"user_group_id", "dev1"}, {"user_group_name", "Developers"}}, 201, true},
                {"GET", "/user-group/{id}", std::nullopt, 200, false},
                {"PUT", "/user-group/{id}", nlohmann::json{{"user_group_id", "dev1"}, {"user_group_name", "Devs"}}, 200, true},
                {"GET", "/user-group?user_group_id=dev%25&limit=5", std::nullopt, 200, true},
                {"DELETE", "/user-group/{id}", std::nullopt, 204, true},
                {"PATCH", "/user-group/{id}/unrevoke", std::nullopt, 204, true},
                {"GET", "/user-group/nobody", std::nullopt, 404, true}});
}

// Roles are keyed by the caller-chosen "id" rather than a generated uuid, and their walk has no
// unrevoke step.
TEST_F(AccountWalk, Roles) {
  walk("id", {{"POST", "/role", nlohmann::json{{"id", "r-audit"}, {"role_name", "Audit"}}, 201, true},
              {"GET", "/role/{id}", std::nullopt, 200, false},
              {"PUT", "/role/{id}", nlohmann::json{{"role_name", "Auditing"}}, 200, true},
              {"GET", "/role?order_by=id:asc", std::nullopt, 200, true},
              {"DELETE", "/role/{id}", std::nullopt, 204, true},
              {"GET", "/role/nobody", std::nullopt, 404, true}});
}

// Link records take an empty object on PUT; listing by user_uuid, like reading by identifier,
// writes no access line.
TEST_F(AccountWalk, UserToUserGroup) {
  walk("uuid", {{"POST", "/user-to-user-group", nlohmann::json{{"user_uuid", "u1"}, {"user_group_uuid", "g1"}}, 201, true},
                {"GET", "/user-to-user-group?user_uuid=u1", std::nullopt, 200, false},
                {"GET", "/user-to-user-group/{id}", std::nullopt, 200, false},
                {"PUT", "/user-to-user-group/{id}", nlohmann::json::object(), 200, true},
                {"DELETE", "/user-to-user-group/{id}", std::nullopt, 204, true},
                {"GET", "/user-to-user-group/nobody", std::nullopt, 404, true}});
}

TEST_F(AccountWalk, UserGroupToRole) {
  walk("uuid", {{"POST", "/user-group-to-role", nlohmann::json{{"user_group_uuid", "g1"}, {"role_id", "r-read"}}, 201, true},
                {"GET", "/user-group-to-role?user_group_uuid=g1", std::nullopt, 200, false},
                {"GET", "/user-group-to-role/{id}", std::nullopt, 200, false},
                {"PUT", "/user-group-to-role/{id}", nlohmann::json::object(), 200, true},
                {"DELETE", "/user-group-to-role/{id}", std::nullopt, 204, true},
                {"GET", "/user-group-to-role/nobody", std::nullopt, 404, true}});
}

}  // namespace
}  // namespace orvane
