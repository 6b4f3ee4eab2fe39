/*
 * Tests the session-token checks: where a token is taken from (cookie or Authorization header),
 * what a token must hold to be accepted, how verified tokens are remembered across calls, which
 * keys load, how roles match, and the edge check that falls back to a client certificate. Every
 * fixture test verifies against one key loaded from the test signing certificate, on a fixed
 * clock, NOW, so all expiries are relative to one instant. Most tests are tables of cases run
 * through one loop, so a new rule is usually a new row.
 */
#include "Gatehouse/session.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "common/base64.h"
#include "support/paths.h"
#include "support/token_minter.h"

// A namespace of its own: the fixture's name is the register's `Session` as well.
namespace orvane::gatehouse::session_tests {
namespace {

// Fixed clock for every validation call; test::valid_claims(NOW) builds claims around it, and
// ClaimsAreRead shows their exp comes out as NOW + 3600.
constexpr std::int64_t NOW = 1'750'000'000;

class Session : public ::testing::Test {
 protected:
  // Loaded again for each test from the session signing certificate; every TEST_F here verifies
  // against this key unless it loads another one itself.
  VerificationKey key_ = *load_verification_key(test::session_signing_cert_pem());

  // Packs the cookie headers and the optional Authorization value into a SessionRequest and
  // validates at NOW, so table rows only need to name those two inputs.
  AuthResult<JwtClaims> check(std::vector<std::string_view> cookies, std::optional<std::string_view> auth) {
    return validate_session_token(SessionRequest{std::move(cookies), auth}, key_, NOW);
  }
};

// Starts from the valid claim set, lets the caller edit the JSON, then signs it with RS256; for
// example, setting exp to NOW - 3600 gives a correctly signed token that is one hour past its
// expiry.
std::string with_claims(std::function<void(nlohmann::json&)> change) {
  nlohmann::json c = test::valid_claims(NOW);
  change(c);
  return test::mint_rs256(c);
}

// Checks which source supplies the token: a session cookie, once present, is the token that is
// judged, even when a good Bearer header comes with it.
TEST_F(Session, TokenPlacement) {
  const std::string good = test::mint_rs256(test::valid_claims(NOW));
  const std::string expired = with_claims([](auto& c) { c["exp"] = NOW - 3600; });
  const std::string cookie_good = "a=b; orvane_session=" + good;
  const std::string cookie_expired = "orvane_session=" + expired;
  const std::string bearer_good = "Bearer " + good;
  // A trailing lone '%' makes the cookie value undecodable; the table expects it still to be taken
  // as the token and refused, not skipped in favour of the header.
  const std::string cookie_bad_escape = "orvane_session=" + good + "%";
  struct Case {
    std::vector<std::string_view> cookies;
    std::optional<std::string> auth;  // owned: some values are built in the table
    std::string error;  // empty: accepted; else prefix of the refusal text
  };
  // Header rows: the scheme must be "Bearer" in exactly that case; "Bearer" with no space is no
  // token, "Bearer " with nothing after it is an empty token that is refused as invalid, and a
  // control byte right after the space counts as no token.
  const Case cases[] = {
      {{cookie_good}, std::nullopt, ""},
      {{}, bearer_good, ""},
      {{"other=1", cookie_good}, std::nullopt, ""},
      {{cookie_expired}, bearer_good, "Invalid session token: "},  // the cookie decides
      {{"orvane_session="}, bearer_good, "Invalid session token: "},
      {{"orvane_session=%zz"}, bearer_good, "Invalid session token: "},  // not decodable: still the token
      {{cookie_bad_escape}, bearer_good, "Invalid session token: "},
      {{}, "bearer " + good, "No session token provided"},
      {{}, "Basic abc", "No session token provided"},
      {{}, "Bearer", "No session token provided"},
      {{}, "Bearer ", "Invalid session token: "},
      {{}, "Bearer \x01" + good, "No session token provided"},
      {{}, std::nullopt, "No session token provided"},
  };
  for (const auto& c : cases) {
    // The view points into the table's own string, which outlives the call, so it stays valid for
    // the whole check.
    auto got = check(c.cookies, c.auth ? std::optional<std::string_view>(*c.auth) : std::nullopt);
    if (c.error.empty()) {
      // On an unexpected refusal the streamed reason shows why the token was turned down.
      EXPECT_TRUE(got) << (got ? "" : got.error().error_reason);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().status, 401);
      // rfind(prefix, 0) == 0 is a starts-with test: the refusal text must begin with the row's
      // prefix, and every refusal in this table carries status 401.
      EXPECT_EQ(got.error().error_reason.rfind(c.error, 0), 0u) << got.error().error_reason;
    }
  }
}

// Calls verify_session_token directly on the token string, so only its contents are judged, not
// where it came from.
TEST_F(Session, TokenContents) {
  const std::string b64_claims = base64url_encode(test::valid_claims(NOW).dump());
  const std::string good = test::mint_rs256(test::valid_claims(NOW));
  std::string tampered = good;
  // Flips one character among the last five, which lie inside the long RS256 signature segment:
  // 'A' becomes 'B' and anything else becomes 'A', so the token keeps its shape but the signature
  // no longer matches.
  tampered[tampered.size() - 5] = tampered[tampered.size() - 5] == 'A' ? 'B' : 'A';
  struct Case {
    const char* name;
    std::string token;
    bool ok;
  };
  // Claim rules: exp is accepted up to 60 s in the past and refused at 61 s; aud must be an array
  // of strings but may be empty or hold any strings; sub, roles and iat must be present with the
  // right types; exp must be a whole non-negative number; unknown claims such as nbf are ignored.
  // Duplicate JSON names are refused, and the header must name RS256 once and carry no crit
  // member, even an empty one.
  const Case cases[] = {
      {"valid", good, true},
      {"expired 60 s ago", with_claims([](auto& c) { c["exp"] = NOW - 60; }), true},
      {"expired 61 s ago", with_claims([](auto& c) { c["exp"] = NOW - 61; }), false},
      {"aud as a string", with_claims([](auto& c) { c["aud"] = "orvane"; }), false},
      {"aud empty list", with_claims([](auto& c) { c["aud"] = nlohmann::json::array(); }), true},
      {"aud any strings", with_claims([](auto& c) { c["aud"] = {"someone-else", ""}; }), true},
      {"aud holding a number", with_claims([](auto& c) { c["aud"] = {1}; }), false},
      {"missing roles", with_claims([](auto& c) { c.erase("roles"); }), false},
      {"missing sub", with_claims([](auto& c) { c.erase("sub"); }), false},
      {"roles as a string", with_claims([](auto& c) { c["roles"] = "console-access"; }), false},
      {"exp as text", with_claims([](auto& c) { c["exp"] = std::to_string(NOW + 60); }), false},
      {"missing iat", with_claims([](auto& c) { c.erase("iat"); }), false},
      {"fractional exp", with_claims([](auto& c) { c["exp"] = NOW + 0.5; }), false},
      {"negative exp", with_claims([](auto& c) { c["exp"] = -1; }), false},
      {"extra claims ignored", with_claims([](auto& c) { c["nbf"] = NOW + 9999; c["iss"] = "x"; }), true},
      {"duplicate sub", test::mint_rs256(R"({"alg":"RS256"})",
                                         R"({"sub":"a","sub":"b","aud":[],"roles":[],"exp":9999999999,"iat":1})"), false},
      {"payload is an array", test::mint_rs256(R"({"alg":"RS256"})", R"(["a",[],[],9999999999,1])"), false},
      {"HS256", test::mint_hs256(test::valid_claims(NOW), "secret"), false},
      {"alg none", base64url_encode(R"({"alg":"none"})") + "." + b64_claims + ".", false},
      {"other header members ignored",
       test::mint_rs256(R"({"alg":"RS256","typ":"JWT","kid":"k1","x5t":"abc"})", test::valid_claims(NOW).dump()), true},
      {"critical extension", test::mint_rs256(R"({"alg":"RS256","crit":["urn:x"],"urn:x":1})",
                                              test::valid_claims(NOW).dump()), false},
      {"critical registered name", test::mint_rs256(R"({"alg":"RS256","crit":["exp"],"exp":9999999999})",
                                                    test::valid_claims(NOW).dump()), false},
      {"empty critical list", test::mint_rs256(R"({"alg":"RS256","crit":[]})", test::valid_claims(NOW).dump()), false},
      {"alg duplicated", test::mint_rs256(R"({"alg":"RS256","alg":"RS256"})", test::valid_claims(NOW).dump()), false},
      {"bad signature", tampered, false},
      {"two parts", good.substr(0, good.rfind('.')), false},
      {"garbage", "not-a-token", false},
  };
  for (const auto& c : cases) {
    auto got = verify_session_token(c.token, key_.get(), NOW);
    EXPECT_EQ(got.has_value(), c.ok) << c.name << ": " << (got ? "" : got.error().message);
    if (!got) {
      // Whatever the cause, each refusal message must begin with the same prefix.
      EXPECT_EQ(got.error().message.rfind("Invalid session token: ", 0), 0u) << c.name;
    }
  }
}

// A payload that is valid JSON but not an object (here a string, a number and null) must be
// refused with a message naming the JwtClaims record type.
TEST_F(Session, PayloadThatIsNoObjectNamesTheRecord) {
  for (const char* payload : {R"("text")", "42", "null"}) {
    auto got = verify_session_token(test::mint_rs256(R"({"alg":"RS256"})", payload), key_.get(), NOW);
    ASSERT_FALSE(got) << payload;
    EXPECT_NE(got.error().message.find("struct JwtClaims"), std::string::npos) << got.error().message;
  }
}

// Every '.' of a valid token becomes "%2E", so the cookie only verifies if its value is
// percent-decoded before it is checked.
TEST_F(Session, CookieValueIsPercentDecoded) {
  std::string encoded;
  for (char c : test::mint_rs256(test::valid_claims(NOW))) {
    encoded += c == '.' ? std::string("%2E") : std::string(1, c);
  }
  const std::string cookie = "orvane_session=" + encoded;
  EXPECT_TRUE(check({cookie}, std::nullopt));
  // The first cookie of the name counts, even when a later one holds a good token.
  const std::string two = "orvane_session=bad; orvane_session=" + encoded;
  auto got = check({two}, std::nullopt);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().error_reason.rfind("Invalid session token: ", 0), 0u);
}

// A token checked before is remembered, but only for the key that verified
// it, and its expiry still counts on every use.
TEST_F(Session, RememberedTokensStillExpireAndNeedTheirKey) {
  const std::string bearer = "Bearer " + test::mint_rs256(test::valid_claims(NOW));  // exp = NOW + 3600
  const SessionRequest request{{}, bearer};
  ASSERT_TRUE(validate_session_token(request, key_, NOW));
  // At NOW + 3660 the 60 s allowance still covers the remembered token; one second later it is
  // refused, so the remembered entry is still checked against the clock.
  EXPECT_TRUE(validate_session_token(request, key_, NOW + 3600 + 60));
  auto late = validate_session_token(request, key_, NOW + 3600 + 61);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().error_reason, "Invalid session token: the token has expired");

  auto other = load_verification_key(test::read_file(test::source_dir() / "tests/fixtures/other_rsa_cert.pem"));
  ASSERT_TRUE(other);
  // The same token under a different certificate's key is refused, so a remembered success does
  // not carry over to another key.
  EXPECT_FALSE(validate_session_token(request, *other, NOW));
  // A new key object for the same certificate verifies the token itself.
  auto same = load_verification_key(test::session_signing_cert_pem());
  ASSERT_TRUE(same);
  EXPECT_TRUE(validate_session_token(request, *same, NOW));
  // A refused token stays refused however often it comes.
  std::string tampered = bearer;
  tampered[tampered.size() - 5] = tampered[tampered.size() - 5] == 'A' ? 'B' : 'A';
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(validate_session_token(SessionRequest{{}, tampered}, key_, NOW));
}

// Many workers at once with more distinct tokens than are remembered: every
// check gives the claims of its own token.
TEST_F(Session, RememberedTokensUnderConcurrentUse) {
  std::vector<std::string> bearers;
  // Mints 64 more tokens than VERIFIED_TOKEN_CACHE_SIZE, each with sub "user-i", so claims
  // returned for the wrong token show up as a sub mismatch.
  for (std::size_t i = 0; i < VERIFIED_TOKEN_CACHE_SIZE + 64; ++i) {
    nlohmann::json claims = test::valid_claims(NOW);
    claims["sub"] = "user-" + std::to_string(i);
    bearers.push_back("Bearer " + test::mint_rs256(claims));
  }
  std::atomic<int> wrong{0};
  std::vector<std::thread> workers;
  for (std::size_t w = 0; w < 8; ++w) {
    workers.emplace_back([&, w] {
      for (int round = 0; round < 2; ++round) {
        // Worker w starts at index w and steps by 3 while there are 8 workers, so index sets
        // overlap (workers 0 and 3 both visit 3, 6, 9 and on), and each token is checked from
        // several threads; the second round revisits tokens after many others have been checked.
        for (std::size_t i = w; i < bearers.size(); i += 3) {
          auto got = validate_session_token(SessionRequest{{}, bearers[i]}, key_, NOW);
          // Refusals and mismatched claims go into one atomic counter; the main thread checks it
          // is zero only after every worker has joined.
          if (!got || got->sub != "user-" + std::to_string(i)) ++wrong;
        }
      }
    });
  }
  for (auto& worker : workers) worker.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST_F(Session, ClaimsAreRead) {
  // The second argument of valid_claims is the role list; the claims read back keep the roles in
  // order and give exp as NOW + 3600 converted to unsigned.
  auto got = verify_session_token(test::mint_rs256(test::valid_claims(NOW, {"console-access", "x"})), key_.get(), NOW);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->sub, "0b0e2c55-2d7a-4e61-9a0c-3f1e8c9d7b21.user.orvane.local");
  EXPECT_EQ(got->roles, (std::vector<std::string>{"console-access", "x"}));
  EXPECT_EQ(got->exp, static_cast<std::uint64_t>(NOW + 3600));
}

// A token signed for the fixture's certificate does not verify under another certificate's key.
TEST_F(Session, AnotherKeyDoesNotVerify) {
  auto other = load_verification_key(test::read_file(test::source_dir() / "tests/fixtures/other_rsa_cert.pem"));
  ASSERT_TRUE(other);
  EXPECT_FALSE(verify_session_token(test::mint_rs256(test::valid_claims(NOW)), other->get(), NOW));
}

// An EC certificate is refused with the message prefix of the RSA key parse, text that is not PEM
// is refused, and the session signing certificate loads.
TEST(SessionKey, OnlyRsaKeysLoad) {
  const auto ec = load_verification_key(test::read_file(test::source_dir() / "tests/fixtures/ec_server_cert.pem"));
  ASSERT_FALSE(ec);
  EXPECT_EQ(ec.error().message.rfind("Failed to parse RSA public key for JWT: ", 0), 0u);
  EXPECT_FALSE(load_verification_key("not pem"));
  EXPECT_TRUE(load_verification_key(test::session_signing_cert_pem()));
}

// Role matching is exact and case-sensitive: "Console-Access" does not satisfy "console-access", a
// trailing blank does not match, and a role listed twice still matches. A refusal is 403 with the
// role name quoted in the JSON body.
TEST(Roles, ExactMatchOnly) {
  JwtClaims c;
  c.roles = {"Console-Access", "user-operation", "user-operation"};
  EXPECT_TRUE(check_role(c, "user-operation"));
  auto refused = check_role(c, "console-access");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().status, 403);
  EXPECT_EQ(refused.error().body().dump(), R"({"error_reason":"Insufficient permissions: 'console-access' role required"})");
  EXPECT_FALSE(check_role(c, "user-operation "));
}

// validate_edge_auth gives the token's sub when the token holds both roles, 403 when a valid token
// lacks one, and otherwise falls back to the client-certificate check, whose string becomes the
// result.
TEST_F(Session, EdgeAuth) {
  const std::string both = "Bearer " + test::mint_rs256(test::valid_claims(NOW, {"console-access", "edge-operation"}));
  const std::string console_only = "Bearer " + test::mint_rs256(test::valid_claims(NOW, {"console-access"}));
  const std::string expired = "Bearer " + with_claims([](auto& c) { c["exp"] = NOW - 100; });
  auto cert_ok = [](bool allow) -> AuthResult<std::string> { return allow ? "embedded-client-cert" : "cert:node"; };
  struct Case {
    std::optional<std::string_view> auth;
    ClientCertCheck cert;
    int status;  // 0: accepted
    std::string result;
  };
  // An expired token is not an error here: it falls back to the certificate check. With no
  // certificate check (nullptr or no_client_certificate) the fallback fails with 401.
  const Case cases[] = {
      {both, cert_ok, 0, "0b0e2c55-2d7a-4e61-9a0c-3f1e8c9d7b21.user.orvane.local"},
      {console_only, cert_ok, 403, "Insufficient role permissions"},
      {expired, cert_ok, 0, "cert:node"},
      {std::nullopt, cert_ok, 0, "cert:node"},
      {std::nullopt, nullptr, 401, "No valid session token or client certificate"},
      {expired, no_client_certificate, 401, "No valid session token or client certificate"},
  };
  for (const auto& c : cases) {
    auto got = validate_edge_auth(SessionRequest{{}, c.auth}, key_, false, c.cert, NOW);
    if (c.status == 0) {
      // The streamed reason is only evaluated when the assertion fails, so error() is never read
      // from a successful result.
      ASSERT_TRUE(got) << got.error().error_reason;
      EXPECT_EQ(*got, c.result);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().status, c.status);
      EXPECT_EQ(got.error().error_reason, c.result);
    }
  }
  EXPECT_EQ(*validate_edge_auth(SessionRequest{}, key_, true, cert_ok, NOW), "embedded-client-cert");
}

}  // namespace
}  // namespace orvane::gatehouse::session_tests
