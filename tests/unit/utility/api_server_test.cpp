/*
 * Checks the utility's HTTP API by building requests in memory and passing them through the router
 * that make_router builds over a shared AppData. The fixture puts the token and port into AppData.
 * send turns a Sent description into an http::Request, matches it, and runs the router's respond
 * task to completion with run_blocking. The tests cover the order of the route table, the guard
 * that answers before any route, GETs that fall through to the embedded files, the
 * token-for-cookie exchange on the index page, the handshake nonce rules, and the JSON body rules
 * of prepare_json_body.
 */
#include "utility/api_server.h"

#include <gtest/gtest.h>

#include <functional>

#include "common/http_client.h"
#include "support/compress.h"
#include "utility/embedded_assets.h"
#include "utility/request_guard.h"
#include "utility/request_input.h"
#include "utility/session_token.h"

namespace orvane::utility::api_server {
namespace {

// Both the auth token and the guard token are set to TOKEN. COOKIE is the exact Set-Cookie text,
// before its attributes, that the index exchange must give back.
const std::string TOKEN(64, 'e');
const std::string COOKIE = "orvane_utility_token=" + TOKEN;
const std::uint16_t PORT = 40123;

struct Sent {
  std::string method = "GET";
  std::string target = "/";
  std::vector<std::pair<std::string, std::string>> headers{{"Host", "127.0.0.1:40123"}};
  std::string body{};
  bool too_large = false;
};

class ApiServerTest : public ::testing::Test {
 protected:
  // Members are built before this body runs, so router already exists over app when these fields
  // are filled. The router must therefore read them through the shared pointer when a request
  // arrives, not when make_router runs.
  ApiServerTest() {
    app->auth_token = AuthToken{TOKEN};
    app->guard_token = TOKEN;
    app->port = PORT;
  }

  // The target is split at the first '?': path keeps the undecoded text before it and raw_query
  // the text after it. Without a '?', substr(0, npos) gives the whole target and raw_query stays
  // empty. For example, "/hand%73hake?nonce=ab" gives path "/hand%73hake" and raw_query
  // "nonce=ab".
  static http::Request make(const Sent& s) {
    http::Request req;
    req.method = s.method;
    req.target = s.target;
    auto q = s.target.find('?');
    req.path = s.target.substr(0, q);
    if (q != std::string::npos) req.raw_query = s.target.substr(q + 1);
    for (const auto& [name, value] : s.headers) req.headers.add(name, value);
    req.body = s.body;
    return req;
  }

  // Matching uses the path as sent, and respond receives both the request and the match. A failed
  // task is recorded as a test failure and yields a default Response, so the caller's own checks
  // still run and report.
  http::Response send(const Sent& s) {
    http::Request req = make(s);
    req.body_too_large = s.too_large;
    const auto match = router.match(req.method, req.path);
    auto answer = http::run_blocking(router.respond(req, match));
    EXPECT_TRUE(answer) << answer.error().message;
    return answer ? *answer : http::Response{};
  }

  // app is declared before router so it is already built when router's initialiser calls
  // make_router(app).
  std::shared_ptr<AppData> app = std::make_shared<AppData>();
  http::Router router = make_router(app);
};

// The table is compared entry by entry, so its order matters: the catch-all "/{path:.*}" comes
// after "/" and after every API route. reads_json is true only for the three POSTs whose bodies go
// through prepare_json_body.
TEST_F(ApiServerTest, RouteTableInOrder) {
  const std::vector<std::tuple<std::string, std::string, bool>> want = {
      {"GET", "/api/status", false},         {"POST", "/api/init-admin", true},
      {"GET", "/api/daemon/status", false},  {"POST", "/api/daemon/start", false},
      {"POST", "/api/daemon/stop", false},   {"POST", "/api/shutdown", false},
      {"GET", "/api/server-config", false},  {"POST", "/api/server-config", true},
      {"GET", "/api/version", false},        {"GET", "/api/update/check", false},
      {"GET", "/api/update/status", false},  {"POST", "/api/update/apply", true},
      {"GET", "/api/eula/status", false},    {"POST", "/api/eula/accept", false},
      {"GET", "/api/eula/text", false},      {"POST", "/api/manual", false},
      {"GET", "/handshake", false},          {"GET", "/", false},
      {"GET", "/{path:.*}", false},
  };
  const auto& table = route_table();
  ASSERT_EQ(table.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(table[i].method, std::get<0>(want[i])) << i;
    EXPECT_EQ(table[i].path, std::get<1>(want[i])) << i;
    EXPECT_EQ(table[i].reads_json, std::get<2>(want[i])) << i;
  }
}

// With an accepted Host and a valid cookie, every non-GET method on these targets gets an empty
// 404 with no Content-Type. POST on /api/status is skipped in the loop and checked separately
// below.
TEST_F(ApiServerTest, UnmatchedMethodsAnswerAnEmpty404AndGetsFallToTheFiles) {
  for (const std::string method : {"POST", "PUT", "DELETE", "HEAD", "PATCH", "OPTIONS"}) {
    for (const std::string target : {"/", "/api/status", "/index.html", "/handshake"}) {
      if (method == "POST" && target == "/api/status") continue;
      auto res = send({.method = method, .target = target, .headers = {{"Host", "localhost"}, {"Cookie", COOKIE}}});
      EXPECT_EQ(res.status, 404u) << method << " " << target;
      EXPECT_EQ(res.body, "") << method << " " << target;
      EXPECT_FALSE(res.headers.has("Content-Type")) << method << " " << target;
    }
  }
  // POST on a GET-only route, and GET on a POST-only route (the latter goes to the files).
  auto post_status = send({.method = "POST", .target = "/api/status", .headers = {{"Host", "localhost"}, {"Cookie", COOKIE}}});
  EXPECT_EQ(post_status.status, 404u);
  EXPECT_EQ(post_status.body, "");
  // A GET that names no GET route, including a trailing slash or an escaped slash, must give
  // exactly what serve_embedded gives for route_path of the target without its first character.
  for (const std::string target : {"/api/init-admin", "/no/such/file.js", "/api/status/", "/api%2Fstatus"}) {
    auto res = send({.target = target, .headers = {{"Host", "localhost"}, {"Cookie", COOKIE}}});
    auto file = serve_embedded(route_path(target).substr(1));
    EXPECT_EQ(res.status, file.status) << target;
    EXPECT_EQ(res.body, file.body) << target;
  }
}

TEST_F(ApiServerTest, TheGuardRunsBeforeEveryRoute) {
  // Refused before the router: a 404 route, a body route with a bad body, a route that needs no cookie.
  EXPECT_EQ(send({.method = "DELETE", .target = "/", .headers = {{"Host", "evil"}}}).status, 403u);
  // Without a cookie, an oversized body on a JSON route gets the guard's 401 rather than the body
  // rule's 413.
  EXPECT_EQ(send({.method = "POST", .target = "/api/init-admin", .headers = {{"Host", "localhost"}}, .too_large = true})
                .status,
            401u);
  // The foreign Origin is refused with 403 before the malformed nonce could earn a 400.
  EXPECT_EQ(send({.target = "/handshake?nonce=zz", .headers = {{"Host", "localhost"}, {"Origin", "http://evil"}}}).status,
            403u);
  // An escaped letter in "/api" still counts as an API path for the guard, so escaping does not
  // skip the cookie check.
  EXPECT_EQ(send({.target = "/%61pi/status", .headers = {{"Host", "localhost"}}}).status, 401u);
  // An unknown API POST without a cookie gets 401, not the router's 404, because the guard answers
  // first.
  EXPECT_EQ(send({.method = "POST", .target = "/api/nothing", .headers = {{"Host", "localhost"}}}).status, 401u);
}

// The router would also take these for "/api/init-admin" and "/api/status";
// without the leading "/" the guard asks for no cookie, so they must reach no route.
TEST_F(ApiServerTest, APathWithoutItsLeadingSlashReachesNoRoute) {
  // Even with a well-formed JSON body and content type, this POST must end in an empty 404.
  auto posted = send({.method = "POST",
                      .target = "api/init-admin",
                      .headers = {{"Host", "localhost"}, {"Content-Type", "application/json"}},
                      .body = R"({"username":"admin","password":"x"})"});
  EXPECT_EQ(posted.status, 404u);
  EXPECT_EQ(posted.body, "");
  auto read = send({.target = "api/status", .headers = {{"Host", "localhost"}}});
  auto file = serve_embedded("api/status");
  EXPECT_EQ(read.status, file.status);
  EXPECT_EQ(read.body, file.body);
}

// The escaped spelling of the handshake path must reach the same route and produce the same proof
// as the plain one.
TEST_F(ApiServerTest, RoutesMatchTheDecodedPath) {
  const std::string nonce(32, 'a');
  auto plain = send({.target = "/handshake?nonce=" + nonce});
  auto escaped = send({.target = "/hand%73hake?nonce=" + nonce});
  EXPECT_EQ(plain.status, 200u);
  EXPECT_EQ(escaped.status, 200u);
  EXPECT_EQ(escaped.body, plain.body);
}

// Only a token equal to TOKEN earns a 302 to "/" and a single Set-Cookie header with HttpOnly,
// SameSite=Strict and Path=/.
TEST_F(ApiServerTest, IndexTradesTheTokenForTheCookie) {
  auto right = send({.target = "/?token=" + TOKEN});
  EXPECT_EQ(right.status, 302u);
  EXPECT_EQ(right.headers.get("Location"), "/");
  EXPECT_EQ(right.headers.get_all("Set-Cookie"),
            std::vector<std::string>{COOKIE + "; HttpOnly; SameSite=Strict; Path=/"});
  EXPECT_EQ(right.body, "");

  // An empty token, one character short, one extra character, or a bare key with no '=' all get
  // 401 "Unauthorized" with no Content-Type, so the token must match in full.
  for (const std::string& query : std::vector<std::string>{"token=", "token=" + TOKEN.substr(1), "token=" + TOKEN + "0", "token"}) {
    auto res = send({.target = "/?" + query});
    EXPECT_EQ(res.status, 401u) << query;
    EXPECT_EQ(res.body, "Unauthorized") << query;
    EXPECT_FALSE(res.headers.has("Content-Type")) << query;
  }
  // A repeated token key is a 400 that names the duplicate field.
  auto twice = send({.target = "/?token=a&token=b"});
  EXPECT_EQ(twice.status, 400u);
  EXPECT_EQ(twice.body, "Query deserialize error: duplicate field `token`");

  // Without a token: the page, with the character set named.
  auto page_file = LumenpaneAssets::get("index.html");
  ASSERT_TRUE(page_file);
  // Keys that only resemble "token" count as no token, so the page is served unchanged and no
  // cookie is set.
  for (const std::string target : {"/", "/?other=1", "/?token_=x&tokens=y"}) {
    auto res = send({.target = target});
    EXPECT_EQ(res.status, 200u) << target;
    EXPECT_EQ(res.headers.get("Content-Type"), "text/html; charset=utf-8") << target;
    EXPECT_EQ(res.body, page_file->content) << target;
    EXPECT_FALSE(res.headers.has("Set-Cookie")) << target;
  }
}

// In these cases 32 and 128 characters of 'a' or 'F' are accepted, while 31 or 129 characters, or
// a trailing 'g' or '+', are refused. A missing or repeated nonce key gives the query error text.
TEST_F(ApiServerTest, HandshakeNonces) {
  struct Case {
    std::string query;
    unsigned status;
    std::string body;  // for 400s
  };
  const std::string n32(32, 'a'), n128(128, 'F');
  const std::vector<Case> cases = {
      {"nonce=" + std::string(31, 'a'), 400, "Invalid nonce"},
      {"nonce=" + n32, 200, ""},
      {"nonce=" + n128, 200, ""},
      {"nonce=" + n128 + "0", 400, "Invalid nonce"},
      {"nonce=" + std::string(31, 'a') + "g", 400, "Invalid nonce"},
      {"nonce=" + std::string(31, 'a') + "+", 400, "Invalid nonce"},
      {"", 400, "Query deserialize error: missing field `nonce`"},
      {"other=1", 400, "Query deserialize error: missing field `nonce`"},
      {"nonce=" + n32 + "&nonce=" + n32, 400, "Query deserialize error: duplicate field `nonce`"},
  };
  for (const auto& c : cases) {
    auto res = send({.target = "/handshake?" + c.query});
    EXPECT_EQ(res.status, c.status) << c.query;
    if (c.status == 200) {
      // substr(6) drops the six characters of "nonce=", leaving the nonce needed to recompute the
      // expected proof.
      std::string nonce = c.query.substr(6);
      EXPECT_EQ(res.body, handshake_proof(TOKEN, nonce, PORT)) << c.query;
      EXPECT_EQ(res.headers.get("Content-Type"), "text/plain");
    } else {
      EXPECT_EQ(res.body, c.body) << c.query;
    }
  }
  // An escaped nonce is read decoded; the proof keeps its case.
  auto upper = send({.target = "/handshake?nonce=%41" + std::string(31, 'A')});
  // The proof must match 32 'A's and differ from 32 'a's, so the nonce is neither lowercased nor
  // left escaped.
  EXPECT_EQ(upper.body, handshake_proof(TOKEN, std::string(32, 'A'), PORT));
  EXPECT_NE(upper.body, handshake_proof(TOKEN, std::string(32, 'a'), PORT));
}

// The body rules, on a request of a route that reads JSON.
TEST(JsonBody, ContentTypes) {
  // Spaces around the type, a parameter after ';' and letter case make no difference here. Subtype
  // "json" or a "+json" suffix with a name before it passes, while "application/+json", a bare
  // "json", "jsonx" or a missing header are refused.
  const std::vector<std::pair<std::optional<std::string>, bool>> cases = {
      {"application/json", true},         {"application/json; charset=utf-8", true}, {"Application/JSON", true},
      {"text/json", true},                {"application/problem+json", true},        {" application/json ", true},
      {"x/json", true},                   {"text/json; charset=utf-8", true},
      {"text/plain", false},              {"application/jsonx", false},              {"json", false},
      {"application/+json", false},       {"application/x-www-form-urlencoded", false}, {std::nullopt, false},
  };
  for (const auto& [type, accepted] : cases) {
    http::Request req;
    if (type) req.headers.add("Content-Type", *type);
    req.body = "{}";
    // too_large is false so only the content type is judged. A null result means the body was
    // accepted.
    auto refusal = prepare_json_body(req, false);
    EXPECT_EQ(!refusal, accepted) << type.value_or("(none)");
    if (refusal) {
      EXPECT_EQ(refusal->status, 400u);
      EXPECT_EQ(refusal->body, "Content type error");
    }
  }
}

TEST(JsonBody, EncodingsAndSizes) {
  const std::string small = R"({"username":"admin"})";
  // limit_body is BODY_LIMIT - 2 letters plus two quotes, exactly BODY_LIMIT bytes. over_body is
  // BODY_LIMIT + 1 bytes.
  const std::string limit_body = "\"" + std::string(BODY_LIMIT - 2, 'a') + "\"";
  const std::string over_body = "\"" + std::string(BODY_LIMIT - 1, 'a') + "\"";
  const std::string packed_small = test::zstd_compress(small);
  struct Case {
    std::string name;
    std::string coding;  // Content-Encoding; empty: none
    std::string body;    // as sent
    std::optional<std::string> decoded;  // nullopt: refused
    unsigned status = 0;
    std::string declared_length{};
    bool too_large = false;
  };
  // The limit applies to the decoded size, so a small gzip, br or zstd of over_body still gives
  // 413. A declared Content-Length of 3145728 is refused even though the actual body is small. An
  // unknown coding passes the body through unchanged, and broken or truncated data gives 400.
  const std::vector<Case> cases = {
      {"plain", "", small, small},
      {"gzip", "gzip", test::gzip_compress(small), small},
      {"deflate", "deflate", test::zlib_compress(small), small},
      {"br", "br", test::brotli_compress(small), small},
      {"zstd", "zstd", test::zstd_compress(small), small},
      {"coding in capitals", "GZIP", test::gzip_compress(small), small},
      {"unknown coding read as is", "compress", small, small},
      {"exactly the limit", "", limit_body, limit_body},
      {"exactly the limit in gzip", "gzip", test::gzip_compress(limit_body), limit_body},
      {"one byte over", "", over_body, std::nullopt, 413},
      {"over after decoding gzip", "gzip", test::gzip_compress(over_body), std::nullopt, 413},
      {"over after decoding br", "br", test::brotli_compress(over_body), std::nullopt, 413},
      {"over after decoding zstd", "zstd", test::zstd_compress(over_body), std::nullopt, 413},
      {"broken gzip", "gzip", "not gzip", std::nullopt, 400},
      {"truncated zstd", "zstd", packed_small.substr(0, packed_small.size() - 4), std::nullopt, 400},
      {"declared length over the limit", "gzip", test::gzip_compress(small), std::nullopt, 413, "3145728"},
      {"too long on the wire", "", "", std::nullopt, 413, "", true},
  };
  for (const auto& c : cases) {
    http::Request req;
    req.headers.add("Content-Type", "application/json");
    if (!c.coding.empty()) req.headers.add("Content-Encoding", c.coding);
    if (!c.declared_length.empty()) req.headers.add("Content-Length", c.declared_length);
    req.body = c.body;
    auto refusal = prepare_json_body(req, c.too_large);
    // When accepted, prepare_json_body replaces req.body with the decoded text and removes
    // Content-Encoding, so later code sees plain JSON.
    if (c.decoded) {
      ASSERT_FALSE(refusal) << c.name << ": " << refusal->body;
      EXPECT_EQ(req.body, *c.decoded) << c.name;
      EXPECT_FALSE(req.headers.has("Content-Encoding")) << c.name;
    } else {
      ASSERT_TRUE(refusal) << c.name;
      EXPECT_EQ(refusal->status, c.status) << c.name;
      EXPECT_FALSE(refusal->body.empty()) << c.name;
    }
  }
  // The content type is judged first.
  http::Request wrong_type;
  wrong_type.headers.add("Content-Type", "text/plain");
  // A wrong type together with too_large gives 400, not 413, because the content type is judged
  // first.
  auto refusal = prepare_json_body(wrong_type, true);
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->status, 400u);
}

// The handshake reads no JSON, so a text/plain type and an oversized body don't stop it. Each JSON
// route, past the guard with its cookie, refuses text/plain with 400 and an oversized JSON body
// with 413.
TEST_F(ApiServerTest, BodyRulesApplyOnlyToRoutesThatReadJson) {
  // A route without a body ignores even an oversized one.
  auto handshake_res = send({.target = "/handshake?nonce=" + std::string(32, 'b'),
                             .headers = {{"Host", "localhost"}, {"Content-Type", "text/plain"}},
                             .too_large = true});
  EXPECT_EQ(handshake_res.status, 200u);
  for (const std::string target : {"/api/init-admin", "/api/server-config", "/api/update/apply"}) {
    auto res = send({.method = "POST", .target = target,
                     .headers = {{"Host", "localhost"}, {"Cookie", COOKIE}, {"Content-Type", "text/plain"}},
                     .body = "{}"});
    EXPECT_EQ(res.status, 400u) << target;
    EXPECT_EQ(res.body, "Content type error") << target;
    auto big = send({.method = "POST", .target = target,
                     .headers = {{"Host", "localhost"}, {"Cookie", COOKIE}, {"Content-Type", "application/json"}},
                     .too_large = true});
    EXPECT_EQ(big.status, 413u) << target;
  }
}

}  // namespace
}  // namespace orvane::utility::api_server
