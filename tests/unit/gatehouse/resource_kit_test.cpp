// The resource kit: the route table's declared roles, the list writer against
// the generic JSON writer, the generic read/revoke/write routes, and answers
// that wait on a silent log store without holding the server.
#include "Gatehouse/resource.h"

#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <future>

#include "Gatehouse/handlers/users.h"
#include "support/gatehouse_fixture.h"
#include "support/process.h"

namespace orvane::gatehouse::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::MatchesRegex;

// Uses the GatehouseServer fixture as it stands.
class RouteTableRoles : public GatehouseServer {};

TEST_F(RouteTableRoles, EverySessionRouteRefusesFromItsDeclaredRoles) { expect_declared_refusals(); }

TEST_F(RouteTableRoles, TableListsTheRoutesInOrder) {
  std::vector<std::string> routes;
  // Built from the fixture's state; ElementsAre fixes both the order and the count of routes.
  const RouteTable table = build_route_table(state_);
  for (const auto& r : table.entries()) routes.push_back(r.method + " " + r.pattern);
  EXPECT_THAT(routes,
              ::testing::ElementsAre(
                  "GET /health_check", "GET /internal/client-cert-trust", "GET /channel-authorization",
                  "POST /channel-authorization", "GET /channel-authorization/{id}", "PUT /channel-authorization/{id}",
                  "DELETE /channel-authorization/{id}", "PATCH /channel-authorization/{id}/unrevoke",
                  "GET /protection-code", "POST /protection-code/regenerate", "GET /end-group", "POST /end-group",
                  "GET /end-group/{id}", "PUT /end-group/{id}", "DELETE /end-group/{id}", "GET /end-to-end-group",
                  "POST /end-to-end-group", "GET /end-to-end-group/{id}", "PUT /end-to-end-group/{id}",
                  "DELETE /end-to-end-group/{id}", "GET /edge", "GET /edge/{id}", "PUT /edge/{id}",
                  "DELETE /edge/{id}", "PATCH /edge/{id}/unrevoke", "POST /registration/edge",
                  "GET /registration/edge/{id}", "PUT /registration/edge/{id}", "GET /account", "GET /user",
                  "POST /user", "GET /user/{id}", "PUT /user/{id}", "DELETE /user/{id}", "PATCH /user/{id}/unrevoke",
                  "GET /user-group", "POST /user-group", "GET /user-group/{id}", "PUT /user-group/{id}",
                  "DELETE /user-group/{id}", "PATCH /user-group/{id}/unrevoke", "GET /user-to-user-group",
                  "POST /user-to-user-group", "GET /user-to-user-group/{id}", "PUT /user-to-user-group/{id}",
                  "DELETE /user-to-user-group/{id}", "GET /role", "POST /role", "GET /role/{id}", "PUT /role/{id}",
                  "DELETE /role/{id}", "GET /user-group-to-role", "POST /user-group-to-role",
                  "GET /user-group-to-role/{id}", "PUT /user-group-to-role/{id}", "DELETE /user-group-to-role/{id}",
                  "GET /oauth2/login", "GET /oauth2/callback"));
}

// list_body must give the same bytes as building an object with total_count and the plural key
// through to_json_array and dump. The rows cover quote and backslash escapes, control bytes,
// multi-byte and invalid UTF-8, fractional seconds at several precisions, second 60, years past
// 9999 and below zero, a negative total and empty lists.
TEST(ListWriter, SameBytesAsTheGenericWriter) {
  std::vector<User> users(4);
  users[0].uuid = "u\"1\\";
  // The length 12 takes in the literal's terminating NUL, so an embedded zero byte goes through
  // both writers.
  users[0].login_id = std::string("ctl\x01\x1f\x7f\b\f\n\r\t", 12);
  users[0].user_name = "\xC3\xA9\xE3\x81\x82\xF0\x9F\x98\x80";
  users[0].password_hash = "never shown";
  users[0].created_at = DateTime::from_civil(2025, 3, 1, 10, 0, 0, 123'000'000);
  users[0].updated_at = DateTime::from_civil(1999, 12, 31, 23, 59, 60, 1);
  users[0].valid_from = DateTime::from_civil(2025, 1, 1, 0, 0, 0, 120'000);
  users[0].valid_to = DateTime::from_civil(12000, 1, 1, 0, 0, 0);
  users[0].revoked = true;
  users[1].user_name = "bad \xFF\xC3 utf-8";
  users[1].revoked = false;
  users[2].description = "";
  std::vector<Edge> edges(2);
  edges[0].edge_port = 65535;
  edges[0].valid_to = DateTime::from_civil(-5, 1, 1, 0, 0, 0);
  std::vector<ChannelAuthorization> channels(1);
  channels[0].protocol = -7;
  channels[0].destination_port = 443;

  auto generic = [](std::string_view plural, std::int64_t total, const auto& rows) {
    nlohmann::json body = nlohmann::json::object();
    body["total_count"] = total;
    body[std::string(plural)] = to_json_array(rows);
    return dump(body);
  };
  EXPECT_EQ(list_body("users", 4, users), generic("users", 4, users));
  EXPECT_EQ(list_body("users", 0, std::vector<User>{}), generic("users", 0, std::vector<User>{}));
  EXPECT_EQ(list_body("edges", -1, edges), generic("edges", -1, edges));
  EXPECT_EQ(list_body("channel_authorizations", 9, channels), generic("channel_authorizations", 9, channels));
  EXPECT_EQ(list_body("user_groups", 1, std::vector<UserGroup>(1)), generic("user_groups", 1, std::vector<UserGroup>(1)));
}

// A user group resource on a table of its own, for the generic routes.
const Resource<UserGroup> GROUPS{
    .path = "/group",
    .table = "user_group",
    .key = "uuid",
    .plural = "user_groups",
    .list_columns = &list_columns::USER_GROUP,
    .roles = {CONSOLE_ACCESS, USER_OPERATION},
    .messages = {.one = "Error fetching User Group: ",
                 .count = "Error fetching User Groups count: ",
                 .rows = "Error fetching User Groups: ",
                 .revoke = "Error revoking User Group: ",
                 .unrevoke = "Error unrevoking User Group: "},
};

// Refuses a name outside 4 to 64 characters with an input error before touching the database.
// Otherwise it runs the update keyed by the path id and echoes the body through changed() with
// status 200.
http::Task<http::Response> rename_group(Call& call, UserGroup body) {
  if (auto error = check_length("user_group_name", body.user_group_name, 4, 64))
    co_return co_await call.reply().input_error(*error);
  auto done = call.state.gatehouse->pool->execute("UPDATE user_group SET user_group_name = ? WHERE uuid = ?",
                                                  {db::bind(body.user_group_name), db::bind(call.id())});
  // The request body need not carry a uuid, so the path id is copied in before the body is echoed.
  body.uuid = call.id();
  co_return co_await call.reply().changed(done, "Error updating User Group: ", 200, to_ordered_json(body));
}

// Runs a separate one-thread server carrying only the generic routes over GROUPS, and seeds one
// group row, g1.
class GenericRoutes : public GatehouseServer {
 protected:
  void SetUp() override {
    GatehouseServer::SetUp();
    RouteTable routes(state_);
    add_list_route(routes, GROUPS);
    add_read_route(routes, GROUPS);
    add_write_route<UserGroup>(routes, GROUPS, "PUT", "/{id}", rename_group);
    add_revoke_routes(routes, GROUPS, /*with_unrevoke=*/true);
    // The routes exist only on kit_server_, not on the fixture's own server.
    kit_server_ = std::make_unique<http::Server>(routes.take_router(), http::ServerOptions{.threads = 1});
    ASSERT_TRUE(kit_server_->start());
    UserGroup g;
    g.uuid = "g1";
    g.user_group_id = "group-one";
    g.user_group_name = "Group One";
    g.revoked = false;
    ASSERT_TRUE(insert(pool(), "user_group", g));
    // Drops the records made during setup, so each test sees only the records of its own requests.
    log_store_.clear();
  }
  void TearDown() override {
    // The kit server is stopped before the base fixture tears down the state it was built from.
    kit_server_->stop();
    GatehouseServer::TearDown();
  }
  // Sends to the kit server with an admin bearer by default. An empty bearer still sends the
  // header, but with no token. Content-Type is added only when there is a body.
  http::ClientResponse kit(const std::string& method, const std::string& target, std::string body = {},
                           const std::string& bearer = admin_token()) {
    http::ClientRequest request{.method = method,
                                .url = "http://127.0.0.1:" + std::to_string(kit_server_->port()) + target,
                                .headers = {{"Authorization", "Bearer " + bearer}},
                                .body = std::move(body)};
    if (!request.body.empty()) request.headers.emplace_back("Content-Type", "application/json");
    auto reply = http::send(request);
    EXPECT_TRUE(reply) << reply.error().message;
    // A failed send is recorded as a test failure and yields an empty response.
    return reply.value_or(http::ClientResponse{});
  }
  // Reads the revoked column as an integer, where nonzero means revoked. The result is empty when
  // the query fails or finds no row.
  std::optional<bool> revoked(const std::string& uuid) {
    auto row = pool().query_optional("SELECT revoked FROM user_group WHERE uuid = ?", {db::bind(uuid)});
    if (!row || !*row) return std::nullopt;
    return std::get<std::int64_t>((**row).values()[0]) != 0;
  }
  std::unique_ptr<http::Server> kit_server_;
};

TEST_F(GenericRoutes, ListReadRevokeAndRestore) {
  // %25 is the encoded '%', so the filter value is "group%", and it yields one row.
  auto list = kit("GET", "/group?user_group_id=group%25");
  EXPECT_EQ(list.status, 200u);
  EXPECT_THAT(list.body, ::testing::StartsWith(R"({"total_count":1,"user_groups":[{"created_at":null,)"));
  auto one = kit("GET", "/group/g1");
  EXPECT_EQ(one.status, 200u);
  EXPECT_THAT(one.body, ::testing::StartsWith(R"({"uuid":"g1","user_group_id":"group-one",)"));
  EXPECT_EQ(kit("GET", "/group/none").status, 404u);

  EXPECT_EQ(kit("DELETE", "/group/g1").status, 204u);
  EXPECT_EQ(revoked("g1"), true);
  EXPECT_EQ(kit("DELETE", "/group/none").status, 204u);  // idempotent: no row is no failure
  EXPECT_EQ(kit("PATCH", "/group/g1/unrevoke").status, 204u);
  EXPECT_EQ(revoked("g1"), false);
  // Access records follow request order. The successful single read of g1 is not among them, while
  // the 404 read is logged with a 28-byte body.
  EXPECT_THAT(record_bodies(),
              ::testing::ElementsAre(MatchesRegex(access_line_pattern("GET", "/group", "user_group_id=group%25", CALLER,
                                                                      "200 OK", list.body.size())),
                                     MatchesRegex(access_line_pattern("GET", "/group/none", "", CALLER,
                                                                      "404 Not Found", 28)),
                                     MatchesRegex(access_line_pattern("DELETE", "/group/g1", "", CALLER,
                                                                      "204 No Content", 0)),
                                     MatchesRegex(access_line_pattern("DELETE", "/group/none", "", CALLER,
                                                                      "204 No Content", 0)),
                                     MatchesRegex(access_line_pattern("PATCH", "/group/g1/unrevoke", "", CALLER,
                                                                      "204 No Content", 0))));
}

TEST_F(GenericRoutes, WriteRouteReadsTheBodyBeforeTheSession) {
  // Not JSON: the reader's 400 comes before the session check, with no record.
  auto unread = kit("PUT", "/group/g1", "{\"user_group_name\": 5}", "");
  EXPECT_EQ(unread.status, 400u);
  EXPECT_THAT(unread.body, ::testing::StartsWith("Json deserialize error: "));
  // A readable body with no session gets 401. Neither request leaves a record.
  EXPECT_EQ(kit("PUT", "/group/g1", R"({"user_group_name":"Renamed"})", "").status, 401u);
  EXPECT_TRUE(log_store_.records().empty());

  // Three characters fall below check_length's minimum of 4.
  auto short_name = kit("PUT", "/group/g1", R"({"user_group_name":"abc"})");
  EXPECT_EQ(short_name.status, 400u);
  auto renamed = kit("PUT", "/group/g1", R"({"user_group_name":"Renamed"})");
  EXPECT_EQ(renamed.status, 200u);
  // user_group_id is null because the echoed body is the request's own body with only the uuid
  // filled in.
  EXPECT_THAT(renamed.body, ::testing::StartsWith(R"({"uuid":"g1","user_group_id":null,"user_group_name":"Renamed")"));
  auto statuses = record_bodies();
  // Only the two requests with a session are recorded: the 400 and the 200 with its response size.
  ASSERT_EQ(statuses.size(), 2u);
  EXPECT_THAT(statuses[0], ::testing::HasSubstr("400 Bad Request"));
  EXPECT_THAT(statuses[1], ::testing::HasSubstr("200 OK, response_size: " + std::to_string(renamed.body.size())));
}

TEST_F(GenericRoutes, FailingStatementTakesTheServerErrorPath) {
  // With the table gone, the revoke statement fails. The client gets the fixed 500 body, and the
  // log gets an ERROR line with the revoke prefix followed by the access line.
  ASSERT_TRUE(pool().execute_script("DROP TABLE user_group"));
  auto gone = kit("DELETE", "/group/g1");
  EXPECT_EQ(gone.status, 500u);
  EXPECT_EQ(gone.body, R"({"error_reason":"A Server Error occurred"})");
  auto records = record_bodies();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_THAT(records[0], ::testing::StartsWith("ERROR Error revoking User Group: "));
  EXPECT_THAT(records[1], ::testing::HasSubstr("500 Server Internal Error"));
}

// The application with a log store that accepts connections and never answers.
TEST(SilentLogStore, WaitingAnswersHoldNoWorker) {
  test::TempDir dir;
  // The fake log store's --silent mode is the one that accepts connections and never answers.
  test::FakeLogStore silent({"--silent"});
  auto state = make_test_state((dir / "register.db").string(), (dir / "orvane-center.yaml").string(),
                               std::make_shared<LogStoreShipper>(silent.url()));
  // With one thread, any worker blocked on the log store would stall every other request.
  http::Server server(build_router(state), http::ServerOptions{.threads = 1});
  ASSERT_TRUE(server.start());
  const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
  const std::string bearer = GatehouseServer::admin_token();
  // Forty concurrent list calls, each allowed 30 seconds, all wait on posts to the silent store.
  constexpr int WAITING = 40;
  std::vector<std::future<Result<http::ClientResponse>>> lists;
  for (int i = 0; i < WAITING; ++i) {
    lists.push_back(std::async(std::launch::async, [&] {
      return http::send({.url = base + "/user?limit=5", .headers = {{"Authorization", "Bearer " + bearer}},
                         .timeout = 30s});
    }));
  }
  // A worker held by a waiting post would answer that list (after the post's
  // time limit) before this health check.
  auto health = http::send({.url = base + "/health_check"});
  ASSERT_TRUE(health) << health.error().message;
  EXPECT_EQ(health->body, "It works!");
  // wait_for(0s) only polls; every list must still be pending when the health check has already
  // answered.
  const bool none_answered = std::all_of(lists.begin(), lists.end(), [](auto& f) {
    return f.wait_for(0s) == std::future_status::timeout;
  });
  EXPECT_TRUE(none_answered) << "the health check waited for the posts";
  ::testing::internal::CaptureStderr();
  for (auto& f : lists) {
    auto res = f.get();  // each post ends at its time limit; the answer follows
    ASSERT_TRUE(res) << res.error().message;
    EXPECT_EQ(res->status, 200u);
  }
  // At least one failed post reports "Log ingestion failed: " on stderr.
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), ::testing::HasSubstr("Log ingestion failed: "));
  server.stop();
}

}  // namespace
}  // namespace orvane::gatehouse::testing
