// Handler tests of the authorization server: an in-process server with the
// real route table on a real HTTP server bound to port 0, a register database
// made from install/, the session key of tests/fixtures/ and the log-store
// stand-in receiving the records; helpers to call it, to seed rows from the
// record descriptions, and to check every route's refusals from its declared
// roles. Header-only: only the authorization server's tests include it.
#pragma once

#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Gatehouse/app.h"
#include "Gatehouse/register_queries.h"
#include "Gatehouse/route_table.h"
#include "common/http_client.h"
#include "common/http_server.h"
#include "support/log_store.h"
#include "support/paths.h"
#include "support/register_db.h"
#include "support/token_minter.h"

namespace orvane::gatehouse::testing {

inline constexpr const char* CALLER = "0b0e2c55-2d7a-4e61-9a0c-3f1e8c9d7b21.user.orvane.local";
inline const std::string SERVER_ERROR_BODY = R"({"error_reason":"A Server Error occurred"})";

// An access log that keeps its records in memory, in arrival order.
class MemoryLog final : public AccessLog {
 public:
  http::Task<void> log(std::string level, std::string user, std::string body) override {
    std::lock_guard lock(mutex_);
    records_.push_back(create_log_record(level, user, body));
    co_return;
  }
  std::vector<nlohmann::json> records() const {
    std::lock_guard lock(mutex_);
    return records_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<nlohmann::json> records_;
};

// The application state over a fresh register at `db_path` (made from install/).
inline std::shared_ptr<AppState> make_test_state(const std::string& db_path, const std::string& config_path,
                                                 std::shared_ptr<AccessLog> log) {
  test::create_register_database(db_path);
  test::write_file(config_path, "Directory:\n  HomeDirectory: x\n");
  auto key = load_verification_key(test::session_signing_cert_pem());
  EXPECT_TRUE(key) << key.error().message;
  auto cert_pool = db::Pool::open("sqlite:" + db_path);
  EXPECT_TRUE(cert_pool) << cert_pool.error().message;
  auto state = make_app_state({.database_address = "sqlite:" + db_path,
                               .config_path = config_path,
                               .session_key = key ? *key : VerificationKey{},
                               .cert_auth_pool = cert_pool ? *cert_pool : nullptr,
                               .access_log = std::move(log),
                               .oauth = OAuthSettings{}});
  EXPECT_TRUE(state) << state.error().message;
  return state ? *state : nullptr;
}

// INSERT of every column the record has, bound from its fields (absent fields as NULL).
template <class R>
Status insert(db::Pool& pool, std::string_view table, const R& record) {
  std::string columns, marks;
  std::vector<db::Value> values;
  for_each_field<R>([&](const auto& f) {
    if (f.column == Column::None) return;
    columns += (columns.empty() ? "" : ", ") + std::string(f.name);
    marks += marks.empty() ? "?" : ", ?";
    values.push_back(bind_field(record.*(f.member)));
  });
  auto done = pool.execute("INSERT INTO " + std::string(table) + " (" + columns + ") VALUES (" + marks + ")", values);
  if (!done) return std::unexpected(done.error());
  return {};
}

class GatehouseServer : public ::testing::Test {
 public:
  static std::string token(const std::vector<std::string>& roles, const std::string& sub = CALLER) {
    nlohmann::json claims = test::valid_claims(std::time(nullptr), roles);
    claims["sub"] = sub;
    return test::mint_rs256(claims);
  }
  static std::string admin_token() { return token({"console-access", "user-operation"}); }

 protected:
  void SetUp() override {
    config_path_ = (dir_ / "orvane-center.yaml").string();
    state_ = make_test_state((dir_ / "register.db").string(), config_path_,
                             std::make_shared<LogStoreShipper>(log_store_.url()));
    server_ = std::make_unique<http::Server>(build_router(state_),
                                             http::ServerOptions{.threads = 2, .allow_any_origin = true});
    ASSERT_TRUE(server_->start());
    log_store_.clear();  // the CA creation logs nothing, but start from a clean slate
  }

  void TearDown() override { server_->stop(); }

  db::Pool& pool() { return *state_->gatehouse->pool; }

  // One request to the server; `bearer` empty sends no Authorization header.
  http::ClientResponse call(const std::string& method, const std::string& target, const std::string& bearer,
                            http::HeaderList headers = {}, std::string body = {}) {
    http::ClientRequest request;
    request.method = method;
    request.url = "http://127.0.0.1:" + std::to_string(server_->port()) + target;
    if (!bearer.empty()) headers.emplace_back("Authorization", "Bearer " + bearer);
    request.headers = std::move(headers);
    request.body = std::move(body);
    auto reply = http::send(request);
    EXPECT_TRUE(reply) << reply.error().message;
    return reply ? *reply : http::ClientResponse{};
  }
  http::ClientResponse get(const std::string& target, const std::string& bearer = admin_token()) {
    return call("GET", target, bearer);
  }
  // A request with a JSON body.
  http::ClientResponse send_json(const std::string& method, const std::string& target, const nlohmann::json& body,
                                 const std::string& bearer = admin_token()) {
    return call(method, target, bearer, {{"Content-Type", "application/json"}}, body.dump());
  }

  // The body texts of the records that reached the log store.
  std::vector<std::string> record_bodies() const {
    std::vector<std::string> out;
    for (const auto& r : log_store_.records()) out.push_back(r.value("level", "") + " " + r.value("body", ""));
    return out;
  }

  // The 500 answer, preceded at the log store by the ERROR record (with
  // `record_user` as user and a body matching `body`) and then the access line.
  template <class BodyMatcher>
  void expect_server_error(const http::ClientResponse& reply, const std::string& record_user, BodyMatcher body,
                           const std::string& line_pattern) {
    EXPECT_EQ(reply.status, 500u);
    EXPECT_EQ(reply.body, SERVER_ERROR_BODY);
    auto records = log_store_.records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].at("level"), "ERROR");
    EXPECT_EQ(records[0].at("user"), record_user);
    EXPECT_THAT(records[0].at("body").get<std::string>(), body);
    EXPECT_THAT(record_bodies()[1], ::testing::MatchesRegex(line_pattern));
  }

  // Every session route of the table: 401 without a token, and for each
  // declared role a 403 naming it from a token that holds the roles before
  // it; none of these writes a record.
  void expect_declared_refusals() {
    const RouteTable table = build_route_table(state_);
    for (const RouteEntry& route : table.entries()) {
      if (route.access != Access::session) continue;
      std::string target = route.pattern;
      if (auto at = target.find("{id}"); at != std::string::npos) target.replace(at, 4, "x");
      SCOPED_TRACE(route.method + " " + target);
      const http::HeaderList json = {{"Content-Type", "application/json"}};
      auto anonymous = call(route.method, target, "", json, "{}");
      EXPECT_EQ(anonymous.status, 401u) << anonymous.body;
      std::vector<std::string> held;
      for (std::string_view role : route.roles) {
        auto refused = call(route.method, target, token(held), json, "{}");
        EXPECT_EQ(refused.status, 403u) << refused.body;
        EXPECT_EQ(refused.body, R"({"error_reason":"Insufficient permissions: ')" + std::string(role) +
                                    R"(' role required"})");
        held.emplace_back(role);
      }
    }
    EXPECT_TRUE(log_store_.records().empty());
  }

  test::TempDir dir_;
  test::FakeLogStore log_store_;
  std::string config_path_;
  std::shared_ptr<AppState> state_;
  std::unique_ptr<http::Server> server_;
};

// The INFO record of an access line, as record_bodies() gives it, as a regular expression.
inline std::string access_line_pattern(const std::string& method, const std::string& path, const std::string& query,
                                       const std::string& user, const std::string& status, std::size_t size) {
  return "INFO " + test::access_line_regex(method, path, query, user, status, size);
}

}  // namespace orvane::gatehouse::testing
