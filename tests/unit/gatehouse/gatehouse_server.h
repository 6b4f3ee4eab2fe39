// An in-process authorization server for handler tests: the real route table
// on a real HTTP server bound to port 0, a register database made from
// install/, the session key of tests/fixtures/ and the log-store stand-in.
#pragma once

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Gatehouse/app.h"
#include "common/http_client.h"
#include "common/http_server.h"
#include "support/log_store.h"
#include "support/paths.h"
#include "support/register_db.h"
#include "support/token_minter.h"

namespace orvane::gatehouse::testing {

inline constexpr const char* CALLER = "0b0e2c55-2d7a-4e61-9a0c-3f1e8c9d7b21.user.orvane.local";

class GatehouseServer : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("QUICKWIT_URL", log_store_.url().c_str(), 1);
    const std::string db_path = (dir_ / "register.db").string();
    test::create_register_database(db_path);
    config_path_ = (dir_ / "orvane-center.yaml").string();
    test::write_file(config_path_, "Directory:\n  HomeDirectory: x\n");

    auto key = load_verification_key(test::session_signing_cert_pem());
    ASSERT_TRUE(key) << key.error().message;
    auto cert_pool = db::Pool::open("sqlite:" + db_path);
    ASSERT_TRUE(cert_pool) << cert_pool.error().message;
    auto state = std::make_shared<AppState>();
    state->gatehouse = Gatehouse::create("sqlite:" + db_path);
    state->session_key = *key;
    state->protection_codes = std::make_shared<ProtectionCodeManager>(config_path_);
    state->cert_auth_pool = *cert_pool;
    state->oauth = std::make_shared<OAuthLogin>(OAuthSettings{});
    state_ = state;
    server_ = std::make_unique<http::Server>(build_router(state), http::ServerOptions{.threads = 2, .allow_any_origin = true});
    ASSERT_TRUE(server_->start());
    log_store_.clear();  // the CA creation logs nothing, but start from a clean slate
  }

  void TearDown() override { server_->stop(); }

  db::Pool& pool() { return *state_->gatehouse->pool; }

  static std::string token(const std::vector<std::string>& roles, const std::string& sub = CALLER) {
    nlohmann::json claims = test::valid_claims(std::time(nullptr), roles);
    claims["sub"] = sub;
    return test::mint_rs256(claims);
  }
  static std::string admin_token() { return token({"console-access", "user-operation"}); }

  // One request to the server; `bearer` empty sends no Authorization header.
  http::ClientResponse call(const std::string& method, const std::string& target, const std::string& bearer,
                            http::HeaderList headers = {}) {
    http::ClientRequest request;
    request.method = method;
    request.url = "http://127.0.0.1:" + std::to_string(server_->port()) + target;
    if (!bearer.empty()) headers.emplace_back("Authorization", "Bearer " + bearer);
    request.headers = std::move(headers);
    auto reply = http::send(request);
    EXPECT_TRUE(reply) << reply.error().message;
    return reply ? *reply : http::ClientResponse{};
  }
  http::ClientResponse get(const std::string& target, const std::string& bearer = admin_token()) {
    return call("GET", target, bearer);
  }

  // The body texts of the records that reached the log store.
  std::vector<std::string> record_bodies() const {
    std::vector<std::string> out;
    for (const auto& r : log_store_.records()) out.push_back(r.value("level", "") + " " + r.value("body", ""));
    return out;
  }

  test::TempDir dir_;
  test::FakeLogStore log_store_;
  std::string config_path_;
  std::shared_ptr<AppState> state_;
  std::unique_ptr<http::Server> server_;
};

// "method: GET, path: ..., client: 127.0.0.1:<any port>, ..." as a regular expression.
inline std::string access_line_pattern(const std::string& method, const std::string& path, const std::string& query,
                                       const std::string& user, const std::string& status, std::size_t size) {
  auto quote = [](const std::string& s) {
    std::string out;
    for (char c : s) {
      if (std::string("\\^$.|?*+()[]{}").find(c) != std::string::npos) out += '\\';
      out += c;
    }
    return out;
  };
  return "INFO " + quote("method: " + method + ", path: " + path + ", query: " + query + ", user_id: " + user +
                         ", client: ") +
         "127\\.0\\.0\\.1:[0-9]+" + quote(", status_code: " + status + ", response_size: " + std::to_string(size));
}

}  // namespace orvane::gatehouse::testing
