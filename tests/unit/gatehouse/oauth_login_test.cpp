#include "Gatehouse/oauth_login.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <atomic>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <sstream>
#include <regex>
#include <thread>
#include <vector>

#include "common/http_server.h"
#include "common/base64.h"
#include "common/web_encoding.h"
#include "support/paths.h"
#include "support/process.h"

namespace orvane::gatehouse {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;

const std::string SECRET = "QWxhZGRpbkxvcmVtSXBzdW1Eb2xvclNpdEFtZXRDb25zZWN0ZXR1ckFkaXBpc2lu";
const std::string COOKIE_ATTRIBUTES = "; HttpOnly; Path=/; SameSite=Strict";

OAuthSettings settings_with_secret() {
  OAuthSettings s;
  s.client_secret = SECRET;
  return s;
}

std::string s256(const std::string& verifier) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
  return base64url_encode(std::string(reinterpret_cast<const char*>(digest), sizeof digest));
}

std::string header(const HandlerAnswer& a, const std::string& name) {
  for (const auto& [n, v] : a.headers) {
    if (n == name) return v;
  }
  return "<none>";
}

// Stand-in for the outbound client: remembers every request, answers `reply`.
struct RecordingSender {
  std::vector<http::ClientRequest> requests;
  Result<http::ClientResponse> reply = http::ClientResponse{200, {}, "{}"};
  TokenSender sender() {
    return [this](http::ClientRequest r) -> http::Task<Result<http::ClientResponse>> {
      requests.push_back(std::move(r));
      co_return reply;
    };
  }
};

http::ClientResponse json_reply(unsigned status, std::string body) { return {status, {}, std::move(body)}; }

const std::regex LOCATION_FORM(
    "http://127\\.0\\.0\\.1:\\d+/auth/v1/oidc/authorize\\?"
    "response_type=code&client_id=orvane&state=([A-Za-z0-9_-]{22})&code_challenge=([A-Za-z0-9_-]{43})"
    "&code_challenge_method=S256&redirect_uri=http%3A%2F%2F127\\.0\\.0\\.1%3A8000%2Fapi%2Foauth2%2Fcallback"
    "&scope=openid\\+email\\+profile");

// Begins a login and gives its state value.
std::string begin_login(OAuthLogin& oauth) {
  HandlerAnswer a = oauth.login();
  std::smatch m;
  std::string location = header(a, "Location");
  EXPECT_TRUE(std::regex_match(location, m, LOCATION_FORM)) << location;
  return m.size() > 1 ? m[1].str() : std::string();
}

// A begun login whose token request the stub answers with `reply`.
struct StubbedLogin {
  RecordingSender stub;
  OAuthLogin oauth;
  std::string state;
  explicit StubbedLogin(Result<http::ClientResponse> reply, OAuthSettings settings = settings_with_secret())
      : oauth(std::move(settings), stub.sender()) {
    stub.reply = std::move(reply);
    state = begin_login(oauth);
  }
};

TEST(OAuthLogin, RedirectCarriesParametersInOrderWithFreshValues) {
  RecordingSender stub;
  OAuthLogin oauth(settings_with_secret(), stub.sender());
  std::vector<std::string> states, challenges;
  for (int i = 0; i < 2; ++i) {
    HandlerAnswer a = oauth.login();
    EXPECT_EQ(a.status, 302u);
    EXPECT_EQ(a.body, "");
    std::string location = header(a, "Location");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(location, m, LOCATION_FORM)) << location;
    EXPECT_TRUE(location.starts_with("http://127.0.0.1:8083/auth/v1/oidc/authorize?response_type=")) << location;
    states.push_back(m[1]);
    challenges.push_back(m[2]);
    // The challenge is the S256 form of the verifier kept for this state.
    auto verifier = oauth.pending().take(m[1]);
    ASSERT_TRUE(verifier.has_value());
    EXPECT_EQ(verifier->size(), 43u);
    EXPECT_TRUE(std::regex_match(*verifier, std::regex("[A-Za-z0-9_-]{43}")));
    EXPECT_EQ(m[2].str(), s256(*verifier));
  }
  EXPECT_NE(states[0], states[1]);
  EXPECT_NE(challenges[0], challenges[1]);
  EXPECT_TRUE(stub.requests.empty());
}

TEST(OAuthLogin, CallbackRefusalsMakeNoTokenRequest) {
  struct Case {
    const char* name;
    bool with_code;
    const char* state;  // "issued" for the state of a begun login, nullptr for none
    unsigned status;
    const char* body;  // nullptr: any body
    bool entry_kept;
  };
  const Case cases[] = {
      {"no code, issued state", false, "issued", 400, "Missing code", true},
      {"no code, no state", false, nullptr, 400, "Missing code", true},
      {"code, no state", true, nullptr, 400, nullptr, true},
      {"code, state never issued", true, "AAAAAAAAAAAAAAAAAAAAAA", 400, nullptr, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingSender stub;
    OAuthLogin oauth(settings_with_secret(), stub.sender());
    std::string issued = begin_login(oauth);
    std::map<std::string, std::string> query;
    if (c.with_code) query["code"] = "the-code";
    if (c.state) query["state"] = std::string(c.state) == "issued" ? issued : c.state;
    HandlerAnswer a = http::run_blocking(oauth.callback(query)).value();
    EXPECT_EQ(a.status, c.status);
    if (c.body) {
      EXPECT_EQ(a.body, c.body);
    }
    EXPECT_TRUE(a.headers.empty());
    EXPECT_EQ(oauth.pending().contains(issued), c.entry_kept);
    EXPECT_TRUE(stub.requests.empty());
  }
}

TEST(OAuthLogin, AuthorizationRefusedByServerLeavesEntry) {
  RecordingSender stub;
  OAuthLogin oauth(settings_with_secret(), stub.sender());
  std::string state = begin_login(oauth);
  HandlerAnswer a = http::run_blocking(oauth.callback({{"error", "access_denied"}, {"state", state}})).value();
  EXPECT_EQ(a.status, 400u);
  EXPECT_EQ(a.body, "Missing code");
  EXPECT_TRUE(oauth.pending().contains(state));
}

TEST(OAuthLogin, TokenRequestShape) {
  RecordingSender stub;
  stub.reply = json_reply(200, R"({"access_token":"A","token_type":"Bearer","refresh_token":"R"})");
  OAuthLogin oauth(settings_with_secret(), stub.sender());
  std::string state = begin_login(oauth);
  std::string verifier = *oauth.pending().take(state);
  oauth.pending().add(state, verifier);
  http::run_blocking(oauth.callback({{"code", "c0de/+ =&"}, {"state", state}, {"extra", "ignored"}})).value();
  ASSERT_EQ(stub.requests.size(), 1u);
  const http::ClientRequest& r = stub.requests[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.url, "http://127.0.0.1:8083/auth/v1/oidc/token");
  EXPECT_EQ(r.timeout, std::chrono::milliseconds(10000));
  EXPECT_EQ(r.body, "grant_type=authorization_code&code=c0de%2F%2B+%3D%26"
                    "&redirect_uri=http%3A%2F%2F127.0.0.1%3A8000%2Fapi%2Foauth2%2Fcallback&code_verifier=" +
                        verifier);
  http::HeaderList expected = {{"Authorization", "Basic " + base64_encode("orvane:" + SECRET)},
                               {"Content-Type", "application/x-www-form-urlencoded"},
                               {"Accept", "application/json"}};
  EXPECT_EQ(r.headers, expected);
}

TEST(OAuthLogin, CallbackAnswersByTokenResponse) {
  struct Case {
    const char* name;
    Result<http::ClientResponse> reply;
    unsigned status;
    std::string body;    // exact, or the start when `prefix`
    bool prefix;
    std::string cookie;  // "<none>" when no Set-Cookie is expected
  };
  const std::string ok = "orvane_gatehouse_tokens=";
  const Case cases[] = {
      {"access and refresh token",
       json_reply(200, R"({"access_token":"eyJ.a-b_c","token_type":"Bearer","expires_in":3600,)"
                       R"("refresh_token":"r.1","scope":"openid email profile"})"),
       200, "Login OK", false, ok + "eyJ.a-b_c,r.1" + COOKIE_ATTRIBUTES},
      {"no refresh token", json_reply(200, R"({"access_token":"A","token_type":"Bearer"})"), 200, "Login OK",
       false, ok + "A," + COOKIE_ATTRIBUTES},
      {"null refresh token", json_reply(200, R"({"access_token":"A","token_type":"bearer","refresh_token":null})"),
       200, "Login OK", false, ok + "A," + COOKIE_ATTRIBUTES},
      {"unreachable", fail("Couldn't connect to server"), 500, "OAuth2 error: ", true, "<none>"},
      {"error status with OAuth error body",
       json_reply(400, R"({"error":"invalid_grant","error_description":"code expired"})"), 500,
       "OAuth2 error: token endpoint answered status 400, server returned error \"invalid_grant\": code expired",
       false, "<none>"},
      {"error status, plain body", json_reply(502, "Bad Gateway"), 500,
       "OAuth2 error: token endpoint answered status 502", false, "<none>"},
      {"OAuth error body with 200", json_reply(200, R"({"error":"invalid_request"})"), 500,
       "OAuth2 error: server returned error \"invalid_request\"", false, "<none>"},
      {"not JSON", json_reply(200, "<html>ok</html>"), 500, "OAuth2 error: ", true, "<none>"},
      {"JSON array", json_reply(200, "[1]"), 500, "OAuth2 error: ", true, "<none>"},
      {"no access token", json_reply(200, R"({"token_type":"Bearer","refresh_token":"R"})"), 500,
       "OAuth2 error: ", true, "<none>"},
      {"access token not a text", json_reply(200, R"({"access_token":7,"token_type":"Bearer"})"), 500,
       "OAuth2 error: ", true, "<none>"},
      {"no token type", json_reply(200, R"({"access_token":"A"})"), 500, "OAuth2 error: ", true, "<none>"},
      {"header break in token",
       json_reply(200, R"({"access_token":"A\r\nSet-Cookie: x=1","token_type":"Bearer"})"), 500,
       "OAuth2 error: ", true, "<none>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StubbedLogin login(c.reply);
    auto& [stub, oauth, state] = login;
    HandlerAnswer a = http::run_blocking(oauth.callback({{"code", "xyz"}, {"state", state}})).value();
    EXPECT_EQ(a.status, c.status);
    if (c.prefix) {
      EXPECT_TRUE(a.body.starts_with(c.body)) << a.body;
      EXPECT_GT(a.body.size(), c.body.size()) << "a description follows the prefix";
    } else {
      EXPECT_EQ(a.body, c.body);
    }
    EXPECT_EQ(header(a, "Set-Cookie"), c.cookie);
    EXPECT_EQ(header(a, "Content-Type"), "<none>");
    // Whatever the outcome, the login is over.
    EXPECT_FALSE(oauth.pending().contains(state));
    EXPECT_EQ(stub.requests.size(), 1u);
  }
}

TEST(OAuthLogin, ReplayedCallbackIsRefusedWithoutTokenRequest) {
  RecordingSender stub;
  stub.reply = json_reply(200, R"({"access_token":"A","token_type":"Bearer","refresh_token":"R"})");
  OAuthLogin oauth(settings_with_secret(), stub.sender());
  std::string state = begin_login(oauth);
  std::map<std::string, std::string> query = {{"code", "xyz"}, {"state", state}};
  EXPECT_EQ(http::run_blocking(oauth.callback(query)).value().status, 200u);
  HandlerAnswer again = http::run_blocking(oauth.callback(query)).value();
  EXPECT_EQ(again.status, 400u);
  EXPECT_TRUE(again.headers.empty());
  EXPECT_EQ(stub.requests.size(), 1u);
}

TEST(OAuthLogin, MissingSecretAnswers500AndEndsLogin) {
  RecordingSender stub;
  OAuthLogin oauth(OAuthSettings{}, stub.sender());
  std::string state = begin_login(oauth);
  HandlerAnswer a = http::run_blocking(oauth.callback({{"code", "xyz"}, {"state", state}})).value();
  EXPECT_EQ(a.status, 500u);
  EXPECT_EQ(a.body, "OAuth2 error: client secret not configured");
  EXPECT_TRUE(stub.requests.empty());
  EXPECT_FALSE(oauth.pending().contains(state));
}

TEST(OAuthLogin, SecretComesFromEnvironment) {
  struct Case {
    const char* value;  // nullptr: unset
    std::optional<std::string> expected;
  };
  const Case cases[] = {{nullptr, std::nullopt}, {"", std::nullopt}, {"abcDEF", "abcDEF"}};
  for (const Case& c : cases) {
    if (c.value) setenv(OAUTH_CLIENT_SECRET_VARIABLE, c.value, 1);
    else unsetenv(OAUTH_CLIENT_SECRET_VARIABLE);
    OAuthSettings s = OAuthSettings::from_environment();
    EXPECT_EQ(s.client_secret, c.expected);
    EXPECT_EQ(s.token_endpoint(), "http://127.0.0.1:8083/auth/v1/oidc/token");
  }
  unsetenv(OAUTH_CLIENT_SECRET_VARIABLE);
}

TEST(OAuthLogin, CodeAndSecretNeverReachConsole) {
  const std::string code = "SECRET-CODE-4711";
  struct Case {
    const char* name;
    Result<http::ClientResponse> reply;
  };
  const Case cases[] = {
      {"success", json_reply(200, R"({"access_token":"A","token_type":"Bearer"})")},
      {"failure", fail("Couldn't connect to server")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StubbedLogin login(c.reply);
    auto& [stub, oauth, state] = login;
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    http::run_blocking(oauth.callback({{"code", code}, {"state", state}})).value();
    std::string out = ::testing::internal::GetCapturedStdout();
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(out.find("OAuth2 callback received code\n"), std::string::npos) << out;
    for (const std::string* text : {&out, &err}) {
      EXPECT_EQ(text->find(code), std::string::npos);
      EXPECT_EQ(text->find(SECRET), std::string::npos);
    }
  }
}

// --- pending logins ---------------------------------------------------------

struct FakeClock {
  std::chrono::steady_clock::time_point now{};
  PendingLogins::Clock clock() {
    return [this] { return now; };
  }
};

TEST(PendingLogins, EntriesExpireAfterTenMinutes) {
  FakeClock t;
  PendingLogins pending(PendingLogins::DEFAULT_LIFETIME, PendingLogins::DEFAULT_CAPACITY, t.clock());
  pending.add("early", "v1");
  t.now += minutes(5);
  pending.add("late", "v2");
  t.now += minutes(5) - seconds(1);
  EXPECT_TRUE(pending.contains("early"));
  t.now += seconds(1);
  EXPECT_FALSE(pending.contains("early"));
  EXPECT_EQ(pending.take("early"), std::nullopt);
  EXPECT_EQ(pending.take("late"), "v2");
  EXPECT_EQ(pending.size(), 0u);
}

TEST(PendingLogins, CapacityEvictsOldest) {
  FakeClock t;
  PendingLogins pending(minutes(10), 3, t.clock());
  for (const char* s : {"a", "b", "c", "d"}) {
    pending.add(s, std::string("v") + s);
    t.now += seconds(1);
  }
  EXPECT_EQ(pending.size(), 3u);
  EXPECT_FALSE(pending.contains("a"));
  EXPECT_EQ(pending.take("b"), "vb");
  EXPECT_EQ(pending.take("d"), "vd");
}

TEST(PendingLogins, DefaultCapacityHoldsTenThousand) {
  PendingLogins pending;
  for (int i = 0; i <= 10000; ++i) pending.add("s" + std::to_string(i), "v");
  EXPECT_EQ(pending.size(), 10000u);
  EXPECT_FALSE(pending.contains("s0"));
  EXPECT_TRUE(pending.contains("s1"));
  EXPECT_TRUE(pending.contains("s10000"));
}

TEST(PendingLogins, ConcurrentTakesOfOneStateSucceedOnce) {
  PendingLogins pending;
  for (int round = 0; round < 50; ++round) {
    pending.add("state", "verifier");
    std::atomic<int> winners{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&] {
        if (pending.take("state")) ++winners;
      });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(winners.load(), 1);
  }
}

// --- round trips through the token endpoint stand-in ------------------------

// The stand-in as a child process; stopped with the object.
class FakeAuthServer {
 public:
  explicit FakeAuthServer(std::vector<std::string> args) : process_(options(std::move(args))) {
    auto port_file = dir_ / "port";
    test::wait_until([&] { return std::filesystem::exists(port_file) || !process_.running(); }, seconds(10));
    port_ = test::wait_for_port_file(port_file, std::chrono::milliseconds(100)).value_or(0);
  }
  // 0 when the stand-in could not start listening.
  unsigned port() const { return port_; }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  test::ProcessOptions options(std::vector<std::string> args) {
    args.push_back("--port-file");
    args.push_back((dir_ / "port").string());
    test::ProcessOptions o;
    o.program = test::fakes_dir() / "fake_auth_server";
    o.args = std::move(args);
    return o;
  }
  test::TempDir dir_;
  test::Process process_;
  unsigned port_ = 0;
};

std::vector<nlohmann::json> recorded(const std::filesystem::path& file) {
  std::vector<nlohmann::json> out;
  if (!std::filesystem::exists(file)) return out;
  std::istringstream in(test::read_file(file));
  for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
  return out;
}

TEST(OAuthRoundTrip, TokenExchangeWithStandIn) {
  struct Case {
    const char* name;
    std::vector<std::string> flags;
    unsigned status;
    std::string body;  // exact, or the start when `prefix`
    bool prefix;
    std::string cookie;
  };
  const std::string cookie = "orvane_gatehouse_tokens=fake-access-token,";
  const Case cases[] = {
      {"tokens", {}, 200, "Login OK", false, cookie + "fake-refresh-token" + COOKIE_ATTRIBUTES},
      {"no refresh token", {"--no-refresh"}, 200, "Login OK", false, cookie + COOKIE_ATTRIBUTES},
      {"OAuth error answer", {"--status", "400", "--error-body"}, 500,
       "OAuth2 error: token endpoint answered status 400, server returned error \"invalid_grant\"", true, "<none>"},
      {"server error status", {"--status", "503"}, 500, "OAuth2 error: token endpoint answered status 503", false,
       "<none>"},
      {"silent", {"--silent"}, 500, "OAuth2 error: token request failed: ", true, "<none>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    std::vector<std::string> args = {"--port", "0", "--record", (dir / "requests.jsonl").string()};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    FakeAuthServer server(args);
    ASSERT_NE(server.port(), 0u);
    OAuthSettings settings = settings_with_secret();
    settings.auth_server_base = server.base();
    // Only the silent stand-in waits for the limit; the answers must never reach it.
    if (std::string(c.name) == "silent") settings.token_timeout = std::chrono::milliseconds(500);
    OAuthLogin oauth(settings);
    std::string state = begin_login(oauth);
    std::string verifier = *oauth.pending().take(state);
    oauth.pending().add(state, verifier);

    HandlerAnswer a = http::run_blocking(oauth.callback({{"code", "auth code/1"}, {"state", state}})).value();
    EXPECT_EQ(a.status, c.status);
    if (c.prefix) {
      EXPECT_TRUE(a.body.starts_with(c.body)) << a.body;
    } else {
      EXPECT_EQ(a.body, c.body);
    }
    EXPECT_EQ(header(a, "Set-Cookie"), c.cookie);

    // What reached the token endpoint (the silent stand-in may record it
    // after the caller has given up).
    std::vector<nlohmann::json> requests;
    test::wait_until([&] { return !(requests = recorded(dir / "requests.jsonl")).empty(); }, seconds(60));
    ASSERT_EQ(requests.size(), 1u);
    const auto& r = requests[0];
    EXPECT_EQ(r["method"], "POST");
    EXPECT_EQ(r["target"], "/auth/v1/oidc/token");
    EXPECT_EQ(r["headers"].value("Authorization", ""), "Basic " + base64_encode("orvane:" + SECRET));
    EXPECT_EQ(r["headers"].value("Accept", ""), "application/json");
    EXPECT_EQ(r["headers"].value("Content-Type", ""), "application/x-www-form-urlencoded");
    EXPECT_EQ(r["body"], "grant_type=authorization_code&code=auth+code%2F1"
                         "&redirect_uri=http%3A%2F%2F127.0.0.1%3A8000%2Fapi%2Foauth2%2Fcallback&code_verifier=" +
                             verifier);

    // The same callback again is refused before anything is sent.
    EXPECT_EQ(http::run_blocking(oauth.callback({{"code", "auth code/1"}, {"state", state}})).value().status, 400u);
    EXPECT_EQ(recorded(dir / "requests.jsonl").size(), 1u);
  }
}

TEST(OAuthRoundTrip, RoutesThroughServerLayer) {
  test::TempDir dir;
  FakeAuthServer auth({"--port", "0", "--no-refresh", "--record", (dir / "requests.jsonl").string()});
  ASSERT_NE(auth.port(), 0u);
  OAuthSettings settings = settings_with_secret();
  settings.auth_server_base = auth.base();
  OAuthLogin oauth(settings);
  http::Router router;
  router.add("GET", "/oauth2/login", oauth2_login(oauth));
  router.add("GET", "/oauth2/callback", oauth2_callback(oauth));
  http::Server server(std::move(router), http::ServerOptions{.port = 0, .threads = 2});
  ASSERT_TRUE(server.start().has_value());
  std::string base = "http://127.0.0.1:" + std::to_string(server.port());
  auto get = [&](const std::string& target) {
    http::ClientRequest request;
    request.url = base + target;
    auto r = http::send(request);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
    return r.value_or(http::ClientResponse{});
  };
  auto field = [](const http::ClientResponse& r, const std::string& name) {
    for (const auto& [n, v] : r.headers) {
      if (http::iequals(n, name)) return v;
    }
    return std::string("<none>");
  };

  http::ClientResponse login = get("/oauth2/login");
  EXPECT_EQ(login.status, 302u);
  EXPECT_EQ(login.body, "");
  std::string location = field(login, "Location");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(location, m, LOCATION_FORM)) << location;
  std::string state = m[1];

  struct Case {
    std::string query;
    unsigned status;
    std::string body;
    std::string cookie;
  };
  const Case cases[] = {
      {"?state=" + state, 400, "Missing code", "<none>"},
      {"?code=a%2Bb&state=" + state + "&session_state=x", 200, "Login OK",
       "orvane_gatehouse_tokens=fake-access-token," + COOKIE_ATTRIBUTES},
      {"?code=a%2Bb&state=" + state, 400, "", "<none>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    http::ClientResponse r = get("/oauth2/callback" + c.query);
    EXPECT_EQ(r.status, c.status);
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body);
    }
    EXPECT_EQ(field(r, "Set-Cookie"), c.cookie);
    EXPECT_EQ(field(r, "Content-Type"), "<none>");
  }
  auto requests = recorded(dir / "requests.jsonl");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(requests[0]["body"].get<std::string>().starts_with("grant_type=authorization_code&code=a%2Bb&"));
  server.stop();
}

TEST(OAuthRoundTrip, AuthServerDownAnswers500) {
  OAuthSettings settings = settings_with_secret();
  settings.auth_server_base = "http://127.0.0.1:" + std::to_string(test::free_port());
  OAuthLogin oauth(settings);
  std::string state = begin_login(oauth);
  HandlerAnswer a = http::run_blocking(oauth.callback({{"code", "xyz"}, {"state", state}})).value();
  EXPECT_EQ(a.status, 500u);
  EXPECT_TRUE(a.body.starts_with("OAuth2 error: ")) << a.body;
  EXPECT_GT(a.body.size(), std::string("OAuth2 error: ").size());
  EXPECT_EQ(header(a, "Set-Cookie"), "<none>");
}

TEST(OAuthRoundTrip, DefaultEndpointOnPort8083) {
  test::TempDir dir;
  FakeAuthServer server({"--port", "8083", "--record", (dir / "requests.jsonl").string()});
  if (server.port() == 0) GTEST_SKIP() << "port 8083 is taken";
  OAuthLogin oauth(settings_with_secret());
  std::string state = begin_login(oauth);
  HandlerAnswer a = http::run_blocking(oauth.callback({{"code", "xyz"}, {"state", state}})).value();
  EXPECT_EQ(a.status, 200u);
  EXPECT_EQ(header(a, "Set-Cookie"),
            "orvane_gatehouse_tokens=fake-access-token,fake-refresh-token" + COOKIE_ATTRIBUTES);
  EXPECT_EQ(recorded(dir / "requests.jsonl").size(), 1u);
}

}  // namespace
}  // namespace orvane::gatehouse
