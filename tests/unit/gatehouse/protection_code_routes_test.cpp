// The console's enrollment-code routes over HTTP.
#include "Gatehouse/handlers/protection_code_routes.h"

#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include "support/gatehouse_fixture.h"

namespace orvane::gatehouse::testing {
namespace {

using ::testing::HasSubstr;

// Each test runs against the server fixture, which supplies the token() and call() helpers and the
// state_, config_path_ and log_store_ members used below.
class ProtectionCodeRoutes : public GatehouseServer {};

// A GET returns exactly two keys; the ordered parse keeps reply order, so "code" must come first.
// A second GET returns the same code, so reading never rotates it.
TEST_F(ProtectionCodeRoutes, ReadAndRegenerate) {
  const std::string console = token({"console-access"});
  auto first = call("GET", "/protection-code", console);
  ASSERT_EQ(first.status, 200u);
  auto body = nlohmann::ordered_json::parse(first.body);
  ASSERT_EQ(body.size(), 2u);
  EXPECT_EQ(body.begin().key(), "code");
  const std::string code = body.at("code");
  EXPECT_EQ(code, state_->protection_codes->current_code().value());
  EXPECT_EQ(body.at("generated_at"), format_rfc3339(state_->protection_codes->generated_at()));
  EXPECT_THAT(body.at("generated_at").get<std::string>(), ::testing::EndsWith("+00:00"));
  EXPECT_EQ(nlohmann::json::parse(call("GET", "/protection-code", console).body).at("code"), code);

  // Regenerating retires the old code at once and writes the new one into the config file while
  // other keys such as HomeDirectory survive.
  auto renewed = call("POST", "/protection-code/regenerate", console);
  ASSERT_EQ(renewed.status, 200u);
  const std::string new_code = nlohmann::json::parse(renewed.body).at("code");
  EXPECT_NE(new_code, code);
  EXPECT_EQ(new_code.size(), ENROLLMENT_CODE_LENGTH);
  EXPECT_FALSE(state_->protection_codes->verify(code));
  const std::string file = test::read_file(config_path_);
  EXPECT_THAT(file, HasSubstr(new_code));
  EXPECT_THAT(file, HasSubstr("HomeDirectory: x"));
  EXPECT_EQ(log_store_.raw(), "");
}

// No token gives 401, a token lacking console-access gives 403, and GET on the POST-only path
// gives 404 with an empty body.
TEST_F(ProtectionCodeRoutes, RefusalsChangeNothing) {
  const std::string code = state_->protection_codes->current_code().value();
  struct Case {
    std::string method, target, bearer;
    unsigned status;
    std::string body;
  };
  const Case cases[] = {
      {"GET", "/protection-code", "", 401, R"({"error_reason":"No session token provided"})"},
      {"POST", "/protection-code/regenerate", "", 401, R"({"error_reason":"No session token provided"})"},
      {"POST", "/protection-code/regenerate", token({"user-operation"}), 403,
       R"({"error_reason":"Insufficient permissions: 'console-access' role required"})"},
      {"GET", "/protection-code/regenerate", token({"console-access"}), 404, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto reply = call(c.method, c.target, c.bearer);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.body);
  }
  // Checked once after all cases: none of the refusals changed the code or wrote to the log.
  EXPECT_EQ(state_->protection_codes->current_code().value(), code);
  EXPECT_EQ(log_store_.raw(), "");
}

}  // namespace
}  // namespace orvane::gatehouse::testing
