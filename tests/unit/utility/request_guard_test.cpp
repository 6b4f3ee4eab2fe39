/*
 * Tests check_request and route_path, the two steps that decide whether a request reaches the
 * utility's routes. route_path percent-decodes the request path, but leaves escapes for slash,
 * percent and plus as written. check_request then looks at the raw request and the decoded path
 * against one expected token. It returns nothing to let the request pass, a 403 for a bad Host or
 * Origin, or a 401 for an API path without the right cookie. verdict runs both in the order the
 * server would and turns the result into "pass" or the status number.
 */
#include "utility/request_guard.h"

#include <gtest/gtest.h>

#include "utility/api_server.h"

// A namespace of its own, so the file compiles merged with the others of its folder.
namespace orvane::utility::api_server::request_guard_tests {
namespace {

// The expected token: 64 lower-case letters, so one upper-cased letter is enough to test that the
// comparison is case-sensitive.
const std::string TOKEN(64, 'f');

// Splits the target at the first '?' into path and raw_query. Headers are appended with add, not
// set, so a name given twice, such as Host or Cookie, stays twice.
http::Request request(const std::string& target, std::vector<std::pair<std::string, std::string>> headers) {
  http::Request req;
  req.method = "GET";
  req.target = target;
  auto q = target.find('?');
  req.path = target.substr(0, q);
  if (q != std::string::npos) req.raw_query = target.substr(q + 1);
  for (auto& [name, value] : headers) req.headers.add(name, value);
  return req;
}

// "pass", or the refusal's status.
std::string verdict(const http::Request& req) {
  // The guard sees the decoded path, as the server routes it. An escaped "/api" is therefore
  // judged by what it decodes to.
  auto refusal = check_request(req, route_path(req.path), TOKEN);
  return refusal ? std::to_string(refusal->status) : "pass";
}

// Only the escapes %2F or %2f, %25 and %2B stay encoded, and a literal '+' is never turned into a
// space. Other escapes become their byte, including %5C as a backslash and multi-byte sequences
// byte by byte. Malformed or cut-off escapes such as "%zz", "%4" or a lone "%" are left exactly as
// written.
TEST(RequestGuard, RoutePathDecodesAllButSlashPercentAndPlus) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/api/status", "/api/status"},
      {"/%61pi/%73tatus", "/api/status"},
      {"/api%2Fstatus", "/api%2Fstatus"},
      {"/api%2fstatus", "/api%2fstatus"},
      {"/a%25b", "/a%25b"},
      {"/a%2Bb", "/a%2Bb"},
      {"/a+b", "/a+b"},
      {"/public%5Ccenter_banner.png", "/public\\center_banner.png"},
      {"/a%20b", "/a b"},
      {"/bad%zz%4", "/bad%zz%4"},
      {"/%", "/%"},
      {"/%C3%A9", "/\xC3\xA9"},
  };
  for (const auto& [raw, decoded] : cases) EXPECT_EQ(route_path(raw), decoded) << raw;
}

TEST(RequestGuard, HostMustNameTheLoopback) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"127.0.0.1", "pass"},         {"127.0.0.1:8080", "pass"},      {"localhost", "pass"},
      {"localhost:1", "pass"},       {"LOCALHOST", "403"},           {"Localhost:8080", "403"},
      {"[::1]:8080", "403"},         {"127.0.0.1.evil.example", "403"}, {"127.0.0.1:80:80", "403"},
      {"127.0.0.2", "403"},          {"", "403"},                     {"localhost\x7F", "403"},
      {"localhost\xC3\xA9", "403"},  {"evil.example:80", "403"},
  };
  for (const auto& [host, want] : cases) EXPECT_EQ(verdict(request("/", {{"Host", host}})), want) << host;
  EXPECT_EQ(verdict(request("/", {})), "403") << "no Host";
  // Only the first Host counts.
  EXPECT_EQ(verdict(request("/", {{"Host", "evil"}, {"Host", "localhost"}})), "403");
  // A Host refusal carries the plain word "Forbidden" and no Content-Type header, unlike the 401
  // below.
  auto refusal = check_request(request("/", {{"Host", "evil"}}), "/", TOKEN);
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->body, "Forbidden");
  EXPECT_FALSE(refusal->headers.has("Content-Type"));
}

TEST(RequestGuard, OriginMustBeTheServersOwn) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"http://127.0.0.1:8080", "pass"}, {"http://localhost:8080", "403"}, {"http://127.0.0.1", "403"},
      {"null", "403"},                   {"https://127.0.0.1:8080", "403"}, {"HTTP://127.0.0.1:8080", "403"},
      {"", "403"},
  };
  for (const auto& [origin, want] : cases)
    EXPECT_EQ(verdict(request("/", {{"Host", "127.0.0.1:8080"}, {"Origin", origin}})), want) << origin;
  EXPECT_EQ(verdict(request("/", {{"Host", "localhost"}, {"Origin", "http://localhost"}})), "pass");
}

// The cookie is required only when the decoded path begins with "/api/". "/%61pi/status" decodes
// to "/api/status" and gets 401, and so does any unknown route under "/api/". "/api%2Fstatus"
// keeps its escape and does not match, and neither do "/API/...", "/api" or "/apix/...", so those
// pass.
TEST(RequestGuard, ApiPathsNeedTheCookieHoweverEscaped) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/api/status", "401"},     {"/%61pi/status", "401"}, {"/api/no-such-route", "401"},
      {"/api/", "401"},           {"/api%2Fstatus", "pass"}, {"/API/status", "pass"},
      {"/api", "pass"},           {"/apix/status", "pass"}, {"/", "pass"},
      {"/index.html", "pass"},    {"/handshake", "pass"},   {"/Lumenpane.wasm", "pass"},
  };
  for (const auto& [path, want] : cases)
    EXPECT_EQ(verdict(request(path, {{"Host", "127.0.0.1:1"}})), want) << path;
  // The 401 answer is a JSON body with an application/json Content-Type, so a client can tell it
  // apart from the plain-text 403.
  auto refusal = check_request(request("/api/status", {{"Host", "localhost"}}), "/api/status", TOKEN);
  ASSERT_TRUE(refusal);
  EXPECT_EQ(refusal->body, R"({"error":"Unauthorized","success":false})");
  EXPECT_EQ(refusal->headers.get("Content-Type"), "application/json");
}

// Only the first orvane_utility_token piece, across every Cookie header in order, is compared, and
// it must equal the token byte for byte. The value may be surrounded by blanks, double-quoted or
// percent-escaped; "%66" decodes to the token's first letter. One piece without '=', an empty name
// or value, a raw non-UTF-8 byte, or an escape that decodes to non-UTF-8 in any Cookie header
// makes the whole check fail with 401.
TEST(RequestGuard, CookieForms) {
  const std::string T = TOKEN;
  std::string upper = T;
  upper[0] = 'F';
  std::string escaped = "%66" + T.substr(1);
  struct Case {
    std::string name;
    std::vector<std::string> cookies;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"alone", {"orvane_utility_token=" + T}, "pass"},
      {"between others", {"a=1; orvane_utility_token=" + T + "; b=2"}, "pass"},
      {"in a second header", {"a=1", "orvane_utility_token=" + T}, "pass"},
      {"blanks around", {"  orvane_utility_token = " + T + " ;"}, "pass"},
      {"percent-escaped value", {"orvane_utility_token=" + escaped}, "pass"},
      {"quoted value", {"orvane_utility_token=\"" + T + "\""}, "pass"},
      {"second piece after a right one", {"orvane_utility_token=" + T + "; orvane_utility_token=x"}, "pass"},
      {"right one after a wrong one", {"orvane_utility_token=x; orvane_utility_token=" + T}, "401"},
      {"value in other case", {"orvane_utility_token=" + upper}, "401"},
      {"name in other case", {"Orvane_Utility_Token=" + T}, "401"},
      {"piece without equals sign", {"orvane_utility_token=" + T + "; junk"}, "401"},
      {"unreadable second header", {"orvane_utility_token=" + T, "x=\xFF"}, "401"},
      {"escape to non-UTF-8", {"orvane_utility_token=" + T + "; y=%FF"}, "401"},
      {"empty name", {"=1; orvane_utility_token=" + T}, "401"},
      {"empty value", {"orvane_utility_token="}, "401"},
      {"no cookie header", {}, "401"},
  };
  // Each case gets a passing Host, so any refusal comes from the cookie check alone. Every listed
  // string becomes its own Cookie header.
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> headers = {{"Host", "localhost"}};
    for (const auto& cookie : c.cookies) headers.emplace_back("Cookie", cookie);
    EXPECT_EQ(verdict(request("/api/status", headers)), c.want) << c.name;
  }
}

}  // namespace
}  // namespace orvane::utility::api_server::request_guard_tests
