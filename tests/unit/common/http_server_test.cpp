/*
 * Tests the HTTP server end to end. The fixture builds a Router with echo, JSON, size-reporting,
 * header-reporting and throwing routes, starts a Server on a port it chooses itself, and drives it
 * either through the blocking client or through RawConnection, which writes exact bytes and reads
 * exact answers. The echo handler counts its calls in handled and returns describe()'s JSON of
 * what it saw, so a test can check both what a handler received and that a refused request never
 * reached one. Standalone tests build their own servers to cover stopping, bind failures,
 * asynchronous and own-thread handlers, departing clients, first-run checks and body-as-sent
 * routes. One test runs a separate limited-server process to cover descriptor and connection caps.
 */
#include "common/http_server.h"

#include <gtest/gtest.h>
#include <zstd.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <map>
#include <future>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include "common/http_client.h"
#include "common/own_thread.h"
#include "support/compress.h"
#include "support/loopback.h"
#include "support/process.h"
#include "support/raw_connection.h"

namespace orvane::http {
namespace {

using namespace std::chrono_literals;
using test::RawConnection;
using test::zstd_compress;

// 256 KiB, the /small route's own body limit, kept below the default so that limits can be seen to
// apply per route.
constexpr std::size_t SMALL_LIMIT = 262'144;

// Turns the request fields that routing tests check into JSON, so a test compares what the handler
// received rather than what was sent.
std::string describe(const Request& req, const RouteParams& params) {
  nlohmann::json j;
  j["method"] = req.method;
  j["path"] = req.path;
  j["raw_query"] = req.raw_query;
  j["query"] = req.query;
  j["params"] = params;
  j["peer"] = req.peer;
  return j.dump();
}

class HttpServerTest : public ::testing::Test {
 protected:
  // allow_any_origin switches the cross-origin layer on by default; one test starts with false to
  // see preflights go unmatched.
  void start(bool allow_any_origin = true) {
    Router router;
    // Captures this so every call bumps handled; handlers run on four worker threads, which is why
    // handled is atomic.
    Handler echo = [this](const Request& req, const RouteParams& params) {
      ++handled;
      return Response::json(200, describe(req, params));
    };
    router.add("GET", "/health_check", [](const Request&, const RouteParams&) {
      return Response{200, {}, "It works!"};
    });
    // Only /end takes a query, so only there is a query decoded and refused when it is malformed.
    router.add("GET", "/end", echo, RouteOptions{.takes_query = true});
    router.add("GET", "/end/{id}", echo);
    router.add("PUT", "/end/{id}", echo);
    router.add("PATCH", "/end/{id}/unrevoke", echo);
    router.add("POST", "/user", echo);
    router.add("POST", "/json", [](const Request& req, const RouteParams&) {
      auto body = json_body(req);
      // json_body's error is already a Response, either a content-type refusal or a parse refusal,
      // and is returned as the answer.
      if (!body) return body.error();
      return Response::json(200, *body);
    });
    router.add("POST", "/size", [](const Request& req, const RouteParams&) {
      return Response::text(200, std::to_string(req.body.size()));
    });
    router.add("POST", "/small", [](const Request& req, const RouteParams&) {
      return Response::text(200, std::to_string(req.body.size()));
    }, RouteOptions{.body_limit = SMALL_LIMIT});
    router.add("GET", "/headers", [](const Request& req, const RouteParams&) {
      nlohmann::json j;
      j["authorization"] = req.header("Authorization").value_or("(none)");
      // authorization_as_sent is compared with the trimmed header value by the Authorization test.
      j["as_sent"] = req.authorization_as_sent.value_or("(none)");
      j["other"] = req.header("X-Other").value_or("(none)");
      return Response::json(200, j);
    });
    router.add("GET", "/throw", [](const Request&, const RouteParams&) -> Response {
      throw std::runtime_error("boom");
    });
    server = std::make_unique<Server>(std::move(router), ServerOptions{.threads = 4, .allow_any_origin = allow_any_origin});
    ASSERT_TRUE(server->start());
  }

  ClientResponse call(std::string method, std::string target, HeaderList headers = {}, std::string body = {}) {
    // Every call has a 10 s limit. On a transport failure it records a non-fatal failure and
    // returns an empty response, so a case table keeps running.
    auto res = send(ClientRequest{std::move(method), base() + target, std::move(headers), std::move(body), 10s});
    EXPECT_TRUE(res) << res.error().message;
    return res ? *res : ClientResponse{};
  }

  std::string base() const { return "http://127.0.0.1:" + std::to_string(server->port()); }

  static std::optional<std::string> header(const ClientResponse& res, std::string_view name) {
    for (const auto& [n, v] : res.headers)
      if (iequals(n, name)) return v;
    return std::nullopt;
  }

  // Sends `bytes` on a connection of their own: the answer starts with
  // `status_line`, and when `closes` the server closes the connection after
  // it, with nothing more sent.
  void expect_one_answer(const std::string& bytes, const std::string& status_line, bool closes) {
    SCOPED_TRACE(bytes.substr(0, 90));
    // Each call opens its own connection, so a server that closes after one bad input cannot
    // affect the next case.
    RawConnection conn(server->port());
    conn.send(bytes);
    auto answer = conn.read_response();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->substr(0, status_line.size()), status_line) << *answer;
    if (closes) EXPECT_TRUE(conn.closed_by_peer());
  }

  // Counts only the echo routes (/end, /end/{id}, /end/{id}/unrevoke, /user); the other routes
  // leave it alone.
  std::atomic<int> handled{0};
  std::unique_ptr<Server> server;
};

TEST_F(HttpServerTest, RoutesMatchMethodAndExactPath) {
  start();
  struct Case {
    std::string method, target;
    unsigned status;
    std::string path, id;  // what the handler saw, when it ran
  };
  const Case cases[] = {
      {"GET", "/end", 200, "/end", ""},
      {"GET", "/end/abc", 200, "/end/abc", "abc"},
      {"GET", "/end/a%20b%2Fc", 200, "/end/a%20b%2Fc", "a b/c"},
      {"PUT", "/end/x", 200, "/end/x", "x"},
      {"PATCH", "/end/x/unrevoke", 200, "/end/x/unrevoke", "x"},
      {"PATCH", "/end", 404, "", ""},          // path known, method not: no 405
      {"DELETE", "/end/x", 404, "", ""},
      {"GET", "/end/", 404, "", ""},           // trailing slash: an empty {id} does not match
      {"GET", "/END", 404, "", ""},            // case matters
      {"GET", "/end/x/y", 404, "", ""},
      {"GET", "/health_check/", 404, "", ""},
      {"POST", "/health_check", 404, "", ""},
      {"HEAD", "/health_check", 404, "", ""},  // no implicit HEAD for GET routes
      {"OPTIONS", "/health_check", 404, "", ""},
      {"GET", "/nowhere", 404, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto res = call(c.method, c.target);
    EXPECT_EQ(res.status, c.status);
    if (c.status == 404) {
      // Unmatched requests get an empty body.
      EXPECT_EQ(res.body, "");
      continue;
    }
    auto seen = nlohmann::json::parse(res.body);
    EXPECT_EQ(seen["method"], c.method);
    EXPECT_EQ(seen["path"], c.path);
    EXPECT_EQ(seen["params"].value("id", ""), c.id);
  }
  auto health = call("GET", "/health_check");
  EXPECT_EQ(health.status, 200u);
  EXPECT_EQ(health.body, "It works!");
  // Response{200, {}, ...} sets no headers, and the server adds no Content-Type of its own.
  EXPECT_FALSE(header(health, "Content-Type"));
}

TEST_F(HttpServerTest, QueryIsKeptRawAndDecodedAsFormPairs) {
  start();
  // Pairs are split on &, + decodes to a space, %21 to "!", and a name without "=" (flag) decodes
  // to an empty value.
  auto res = call("GET", "/end?a=1&b=x+y%21&a=2&flag&=skip");
  auto seen = nlohmann::json::parse(res.body);
  EXPECT_EQ(seen["path"], "/end");
  EXPECT_EQ(seen["raw_query"], "a=1&b=x+y%21&a=2&flag&=skip");
  EXPECT_EQ(seen["query"]["a"], "2");  // the last of a repeated name
  EXPECT_EQ(seen["query"]["b"], "x y!");
  EXPECT_EQ(seen["query"]["flag"], "");
  // peer is the client's address and port.
  EXPECT_TRUE(seen["peer"].get<std::string>().starts_with("127.0.0.1:"));
}

TEST_F(HttpServerTest, UndecodableInputsAreRefusedBeforeTheHandler) {
  start();
  struct Case {
    std::string target;
    unsigned status;
    std::string body_start;  // of a refusal
  };
  const Case cases[] = {
      // Routes that take a query refuse one that does not decode.
      {"/end?a=%zz", 400, "Query deserialize error: "},
      {"/end?a=1%2", 400, "Query deserialize error: "},
      {"/end?a=%", 400, "Query deserialize error: "},
      {"/end?%G1=x", 400, "Query deserialize error: "},
      {"/end?a=%FF", 400, "Query deserialize error: "},          // not UTF-8 once decoded
      {"/end?a=%C3%28", 400, "Query deserialize error: "},
      {"/end?a=%C3%A9&b=%25&c=+", 200, ""},                      // complete escapes, UTF-8 text
      // A route that takes no query never looks at it.
      {"/end/7?a=%zz", 200, ""},
      // A path parameter must decode to text.
      {"/end/%FF", 400, "Path deserialize error: "},
      {"/end/%C3%A9", 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const int before = handled.load();
    auto res = call("GET", c.target);
    EXPECT_EQ(res.status, c.status);
    if (c.status == 400) {
      EXPECT_TRUE(res.body.starts_with(c.body_start)) << res.body;
      // handled being unchanged shows the refusal came before any handler ran.
      EXPECT_EQ(handled.load(), before);
    }
  }
  // The same target that passed above decodes to "é", "%" and a single space.
  auto seen = nlohmann::json::parse(call("GET", "/end?a=%C3%A9&b=%25&c=+").body);
  EXPECT_EQ(seen["query"]["a"], "\u00e9");
  EXPECT_EQ(seen["query"]["b"], "%");
  EXPECT_EQ(seen["query"]["c"], " ");
}

TEST_F(HttpServerTest, CrossOriginLayerAnswersPreflightsAndMarksAnswers) {
  start();
  auto pre = call("OPTIONS", "/user",
                  {{"Origin", "https://portal.example"},
                   {"Access-Control-Request-Method", "POST"},
                   {"Access-Control-Request-Headers", "x-custom, content-type"}});
  EXPECT_EQ(pre.status, 200u);
  EXPECT_EQ(header(pre, "Access-Control-Allow-Origin"), "*");
  // Allow-Methods repeats the requested method, and Allow-Headers repeats the requested header
  // list exactly as sent.
  EXPECT_EQ(header(pre, "Access-Control-Allow-Methods"), "POST");
  EXPECT_EQ(header(pre, "Access-Control-Allow-Headers"), "x-custom, content-type");
  EXPECT_EQ(handled.load(), 0);  // the handler never sees a preflight

  // Preflights for unknown paths are answered too; plain answers (404 included) carry the wildcard.
  EXPECT_EQ(call("OPTIONS", "/nowhere", {{"Origin", "x"}, {"Access-Control-Request-Method", "GET"}}).status, 200u);
  for (const char* target : {"/end", "/nowhere"}) {
    auto res = call("GET", target, {{"Origin", "https://portal.example"}});
    EXPECT_EQ(header(res, "Access-Control-Allow-Origin"), "*") << target;
  }
  // Without an Origin header the answer carries no cross-origin header.
  EXPECT_FALSE(header(call("GET", "/end"), "Access-Control-Allow-Origin"));
  // OPTIONS with an Origin but no requested method is no preflight.
  EXPECT_EQ(call("OPTIONS", "/end", {{"Origin", "x"}}).status, 404u);
}

TEST_F(HttpServerTest, WithoutCrossOriginLayerPreflightIsUnmatched) {
  start(false);
  auto pre = call("OPTIONS", "/user", {{"Origin", "x"}, {"Access-Control-Request-Method", "POST"}});
  EXPECT_EQ(pre.status, 404u);
  EXPECT_FALSE(header(pre, "Access-Control-Allow-Origin"));
}

TEST_F(HttpServerTest, BodyLimitsApplyPerRoute) {
  start();
  struct Case {
    std::string target;
    std::size_t size;
    unsigned status;
  };
  const Case cases[] = {
      {"/size", DEFAULT_BODY_LIMIT, 200},
      {"/size", DEFAULT_BODY_LIMIT + 1, 413},
      {"/small", SMALL_LIMIT, 200},
      {"/small", SMALL_LIMIT + 1, 413},
      {"/nowhere", DEFAULT_BODY_LIMIT + 1, 404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + " " + std::to_string(c.size));
    auto res = call("POST", c.target, {}, std::string(c.size, 'a'));
    EXPECT_EQ(res.status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(res.body, std::to_string(c.size));
    }
  }
}

TEST_F(HttpServerTest, OversizedChunkedBodyIsRefused) {
  start();
  RawConnection conn(server->port());
  std::string chunk(SMALL_LIMIT, 'a');
  char size_line[32];
  // Chunk sizes are hexadecimal, so 262,144 is written as "40000". One chunk of exactly the limit
  // plus one more byte must fail, so the limit counts the sum of the chunks rather than each
  // chunk.
  std::snprintf(size_line, sizeof size_line, "%zx\r\n", chunk.size());
  conn.send("POST /small HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string(size_line) + chunk +
            "\r\n1\r\nb\r\n0\r\n\r\n");
  auto res = conn.read_response();
  ASSERT_TRUE(res);
  EXPECT_TRUE(res->starts_with("HTTP/1.1 413")) << *res;
}

TEST_F(HttpServerTest, ZstdBodiesAreDecodedWithLimitOnDecodedSize) {
  start();
  const HeaderList zstd = {{"Content-Encoding", "zstd"}, {"Content-Type", "application/json"}};
  auto ok = call("POST", "/json", zstd, zstd_compress(R"({"name":"edge-1","port":8443})"));
  EXPECT_EQ(ok.status, 200u);
  EXPECT_EQ(nlohmann::json::parse(ok.body)["name"], "edge-1");

  struct Case {
    std::string target;
    std::size_t decoded;
    unsigned status;
  };
  const Case cases[] = {
      {"/size", DEFAULT_BODY_LIMIT, 200},
      {"/size", DEFAULT_BODY_LIMIT + 1, 413},  // a few hundred bytes on the wire
      {"/size", 64 * DEFAULT_BODY_LIMIT, 413},
      {"/small", SMALL_LIMIT + 1, 413},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + " " + std::to_string(c.decoded));
    // Zero bytes compress to very little, so only a check on the decoded size can catch these.
    auto res = call("POST", c.target, {{"Content-Encoding", "zstd"}}, zstd_compress(std::string(c.decoded, '\0')));
    EXPECT_EQ(res.status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(res.body, std::to_string(c.decoded));
    }
  }

  std::string truncated = zstd_compress(std::string(1000, 'x'));
  // Dropping the last three bytes leaves an incomplete frame, which must fail to decode just as
  // non-zstd bytes do.
  truncated.resize(truncated.size() - 3);
  for (const std::string& bad : {std::string("definitely not zstd"), truncated}) {
    EXPECT_EQ(call("POST", "/size", {{"Content-Encoding", "zstd"}}, bad).status, 400u);
  }
}

TEST_F(HttpServerTest, JsonBodiesNeedJsonContentTypeAndValidJson) {
  start();
  struct Case {
    std::optional<std::string> content_type;
    std::string body;
    unsigned status;
    std::string body_start;
  };
  // A body not sent as JSON is refused like a body that is not JSON: 400.
  const Case cases[] = {
      {"application/json", R"({"a":1})", 200, ""},
      {"application/json; charset=utf-8", R"({"a":1})", 200, ""},
      {"Application/JSON", R"([1,2])", 200, ""},
      {"text/plain", R"({"a":1})", 400, "Content type error"},
      {std::nullopt, R"({"a":1})", 400, "Content type error"},
      {"application/json", R"({"a":)", 400, "Json deserialize error: "},
      {"application/json", "", 400, "Json deserialize error: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content_type.value_or("(none)") + " " + c.body);
    HeaderList headers;
    if (c.content_type) headers.emplace_back("Content-Type", *c.content_type);
    auto res = call("POST", "/json", headers, c.body);
    EXPECT_EQ(res.status, c.status);
    EXPECT_TRUE(res.body.starts_with(c.body_start)) << res.body;
  }
}

// Header values lose their surrounding blanks as HTTP reads them; the first
// Authorization value is also kept with its trailing blanks as sent.
TEST_F(HttpServerTest, AuthorizationValueIsAlsoKeptAsSent) {
  start();
  struct Case {
    std::string fields;
    std::string authorization, as_sent, other;
  };
  // The third row shows that only the first Authorization field is kept as sent. The fifth to
  // seventh rows hold folded values (a continuation line that starts with a blank): they are
  // joined into the header value, but nothing is kept as sent.
  const Case cases[] = {
      {"Authorization: Bearer \r\nX-Other:  b \t\r\n", "Bearer", "Bearer ", "b"},
      {"authorization:\t Bearer x \r\n", "Bearer x", "Bearer x ", "(none)"},
      {"Authorization: Bearer\r\nAuthorization: Bearer  \r\n", "Bearer", "Bearer", "(none)"},
      {"Authorization: \r\n", "", "", "(none)"},
      {"Authorization: Bearer \r\n folded\r\n", "Bearer folded", "(none)", "(none)"},
      {"Authorization:\r\n Bearer x \r\n", "Bearer x", "(none)", "(none)"},
      {"Authorization:  \t\r\n\tBearer x\r\n", "Bearer x", "(none)", "(none)"},
      {"X-Other: a\r\nAuthorization: Bearer\t \r\nAuthorization: b \r\n", "Bearer", "Bearer\t ", "a"},
      {"X-Other: a \r\n", "(none)", "(none)", "a"},
  };
  // One connection serves every case, so a value kept as sent must not carry over into the next
  // request.
  RawConnection conn(server->port());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fields);
    conn.send("GET /headers HTTP/1.1\r\nHost: x\r\n" + c.fields + "\r\n");
    auto res = conn.read_response();
    ASSERT_TRUE(res);
    // The JSON body starts after the first blank line of the answer.
    auto j = nlohmann::json::parse(res->substr(res->find("\r\n\r\n") + 4));
    EXPECT_EQ(j["authorization"], c.authorization);
    EXPECT_EQ(j["as_sent"], c.as_sent);
    EXPECT_EQ(j["other"], c.other);
  }
  // Several requests in one write: each has its own.
  conn.send("GET /headers HTTP/1.1\r\nHost: x\r\nAuthorization: a \r\n\r\n"
            "GET /headers HTTP/1.1\r\nHost: x\r\n\r\n");
  auto first = conn.read_response();
  auto second = conn.read_response();
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->find(R"("as_sent":"a ")"), std::string::npos) << *first;
  EXPECT_NE(second->find(R"x("as_sent":"(none)")x"), std::string::npos) << *second;
  // Fields in the trailer of a chunked body are not the request's header fields.
  conn.send("GET /headers HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
            "1\r\na\r\n0\r\nAuthorization: late \r\nX-Other: late\r\n\r\n");
  auto trailed = conn.read_response();
  ASSERT_TRUE(trailed);
  auto j = nlohmann::json::parse(trailed->substr(trailed->find("\r\n\r\n") + 4));
  EXPECT_EQ(j, (nlohmann::json{{"authorization", "(none)"}, {"as_sent", "(none)"}, {"other", "(none)"}}));
}

TEST_F(HttpServerTest, KeepAliveServesSeveralRequestsOnOneConnection) {
  start();
  RawConnection conn(server->port());
  // Two requests in one write must be answered in order on the same connection.
  conn.send("GET /health_check HTTP/1.1\r\nHost: x\r\n\r\nGET /end/7 HTTP/1.1\r\nHost: x\r\n\r\n");
  auto first = conn.read_response();
  auto second = conn.read_response();
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(first->ends_with("It works!"));
  EXPECT_NE(second->find(R"("id":"7")"), std::string::npos);

  // Connection: close makes the server close after this answer.
  conn.send("GET /health_check HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(conn.read_response());
  EXPECT_TRUE(conn.closed_by_peer());
}

TEST_F(HttpServerTest, BadInputIsAnsweredBeforeTheConnectionCloses) {
  start();
  // 20,000 bytes is beyond the header limit, wherever the bytes appear.
  const std::string big(20000, 'a');
  struct Case {
    std::string bytes;
    std::string status_line;
    bool closes;
  };
  const Case cases[] = {
      {"NOT HTTP AT ALL\r\n\r\n", "HTTP/1.1 400 ", true},
      {"GET /health_check HTTP/9.9\r\nHost: x\r\n\r\n", "HTTP/1.1 400 ", true},
      {"GET /health_check HTTP/1.1\r\nHost: x\r\nBad Name: v\r\n\r\n", "HTTP/1.1 400 ", true},
      {"GET /health_check HTTP/1.1\r\nHost: x\r\nContent-Length: abc\r\n\r\n", "HTTP/1.1 400 ", true},
      {"POST /size HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", "HTTP/1.1 400 ", true},
      // Beyond the header limit: in the request line, in a cookie, in any header.
      {"GET /" + big + " HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 431 ", true},
      {"GET /health_check HTTP/1.1\r\nHost: x\r\nCookie: orvane_session=" + big + "\r\n\r\n", "HTTP/1.1 431 ",
       true},
      {"GET /health_check HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " + big + "\r\n\r\n", "HTTP/1.1 431 ",
       true},
      // Host: exactly one in HTTP/1.1; none needed in HTTP/1.0.
      {"GET /health_check HTTP/1.1\r\n\r\n", "HTTP/1.1 400 ", true},
      {"GET /health_check HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", "HTTP/1.1 400 ", true},
      {"GET /health_check HTTP/1.0\r\n\r\n", "HTTP/1.0 200 ", true},
      {"GET /health_check HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 ", false},
      // The first Connection field decides; "close" in a later one does not.
      {"GET /health_check HTTP/1.1\r\nHost: x\r\nConnection: keep-alive\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 200 ", false},
      // A preflight or an unknown path with a body over the default limit.
      {"OPTIONS /user HTTP/1.1\r\nHost: x\r\nOrigin: http://o\r\nAccess-Control-Request-Method: POST\r\n"
       "Content-Length: 2097153\r\n\r\n",
       "HTTP/1.1 404 ", true},
      {"POST /nowhere HTTP/1.1\r\nHost: x\r\nContent-Length: 2097153\r\n\r\n", "HTTP/1.1 404 ", true},
      // More than one content coding, in one field or over several.
      {"POST /size HTTP/1.1\r\nHost: x\r\nContent-Encoding: zstd, zstd\r\nContent-Length: 5\r\n\r\nhello",
       "HTTP/1.1 415 ", true},
      {"POST /size HTTP/1.1\r\nHost: x\r\nContent-Encoding: zstd\r\nContent-Encoding: zstd\r\n"
       "Content-Length: 5\r\n\r\nhello",
       "HTTP/1.1 415 ", true},
      // One coding that is not ours is still taken as plain.
      {"POST /size HTTP/1.1\r\nHost: x\r\nContent-Encoding: gzip\r\nContent-Length: 5\r\n\r\nhello",
       "HTTP/1.1 200 ", false},
  };
  // expect_one_answer opens a fresh connection for every case.
  for (const auto& c : cases) expect_one_answer(c.bytes, c.status_line, c.closes);
  // None of these requests may reach an echo route; the OPTIONS to /user is the one that otherwise
  // could.
  EXPECT_EQ(handled.load(), 0);
}

// A body whose end the server cannot tell for sure is never read: whatever
// the client hid in it must not be answered as a request of its own.
TEST_F(HttpServerTest, FramingOtherThanALoneFinalChunkedIsRefusedAndCloses) {
  start();
  const std::string hidden = "GET /end/7 HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string length = "Content-Length: " + std::to_string(hidden.size()) + "\r\n";
  const std::string post = "POST /user HTTP/1.1\r\nHost: x\r\n";
  // "0\r\n\r\n" ends a chunked body at once, so the hidden request would follow as a request of
  // its own if the server framed the body as chunked.
  const std::string chunked_hidden = "0\r\n\r\n" + hidden;
  // Three times the header limit, used for over-long chunk extensions and trailers.
  const std::string long_text(3 * HEADER_LIMIT, 'e');
  struct Case {
    std::string bytes;
    std::string status_line;
  };
  const Case cases[] = {
      {post + "Transfer-Encoding: gzip\r\n\r\n" + hidden, "HTTP/1.1 400 "},
      {post + "Transfer-Encoding: identity\r\n\r\n" + hidden, "HTTP/1.1 400 "},
      {post + "Transfer-Encoding: xchunked\r\n\r\n" + hidden, "HTTP/1.1 400 "},
      {post + "Transfer-Encoding: chunked, gzip\r\n\r\n" + hidden, "HTTP/1.1 400 "},
      {post + "Transfer-Encoding: chunked, chunked\r\n\r\n" + chunked_hidden, "HTTP/1.1 400 "},
      {post + "Transfer-Encoding: \r\n\r\n" + hidden, "HTTP/1.1 400 "},
      // Beside Content-Length, in either order.
      {post + "Transfer-Encoding: gzip\r\n" + length + "\r\n" + hidden, "HTTP/1.1 400 "},
      {post + length + "Transfer-Encoding: gzip\r\n\r\n" + hidden, "HTTP/1.1 400 "},
      {post + "Transfer-Encoding: chunked\r\n" + length + "\r\n" + chunked_hidden, "HTTP/1.1 400 "},
      // HTTP/1.0 has no transfer codings.
      {"POST /user HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked_hidden, "HTTP/1.0 400 "},
      // Chunked last, but another coding before it, in one field or over two.
      {post + "Transfer-Encoding: gzip, chunked\r\n\r\n" + chunked_hidden, "HTTP/1.1 501 "},
      {post + "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked_hidden, "HTTP/1.1 501 "},
      // Chunk extensions and trailers are held to the header's limit.
      {post + "Transfer-Encoding: chunked\r\n\r\n5;x=" + long_text + "\r\nhello\r\n" + chunked_hidden,
       "HTTP/1.1 400 "},
      {post + "Transfer-Encoding: chunked\r\n\r\n0;x=" + long_text + "\r\n\r\n" + hidden, "HTTP/1.1 400 "},
      {post + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\nX-Trailer: " + long_text + "\r\n\r\n" + hidden,
       "HTTP/1.1 400 "},
  };
  for (const auto& c : cases) expect_one_answer(c.bytes, c.status_line, true);
  // Neither the POST to /user nor the hidden GET /end/7 may reach the echo handler.
  EXPECT_EQ(handled.load(), 0);
}

TEST_F(HttpServerTest, ChunkExtensionsAndTrailersWithinTheLimitAreServed) {
  start();
  RawConnection conn(server->port());
  const std::string extension(HEADER_LIMIT / 2, 'e');
  // "Chunked" is written with a capital letter to show the coding name matches regardless of case;
  // each extension and trailer is half the header limit, so both stay within it.
  conn.send("POST /size HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: Chunked\r\n\r\n5;name=" + extension +
            "\r\nhello\r\n3;a=b\r\nabc\r\n0\r\nX-Trailer: " + extension + "\r\n\r\n");
  auto answer = conn.read_response();
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->starts_with("HTTP/1.1 200 ")) << *answer;
  // The 5-byte and 3-byte chunks give a body of 8 bytes, which /size reports.
  EXPECT_TRUE(answer->ends_with("\r\n\r\n8")) << *answer;
  // The connection stays open for the next request.
  conn.send("GET /health_check HTTP/1.1\r\nHost: x\r\n\r\n");
  auto next = conn.read_response();
  ASSERT_TRUE(next);
  EXPECT_TRUE(next->ends_with("It works!"));
}

// A chunk extension sent without end must not grow the connection's memory
// until the idle limit: it is refused once it passes the limit.
TEST_F(HttpServerTest, EndlessChunkExtensionIsRefusedWhileItIsSent) {
  start();
  RawConnection conn(server->port());
  conn.send("POST /size HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5;x=");
  const std::string piece(4096, 'e');
  // 16 pieces of 4096 bytes send 65,536 bytes of one extension with no line end.
  for (int i = 0; i < 16; ++i) conn.send(piece);
  auto answer = conn.read_response();
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->starts_with("HTTP/1.1 400 ")) << *answer;
  EXPECT_TRUE(conn.closed_by_peer());
}

TEST_F(HttpServerTest, HandlerFailureAnswers500) {
  start();
  EXPECT_EQ(call("GET", "/throw").status, 500u);
  // After a handler throws, the server keeps serving other requests.
  EXPECT_EQ(call("GET", "/health_check").status, 200u);
}

TEST(HttpServer, BindFailureIsReportedAndPortZeroPicksOne) {
  Server first(Router{}, ServerOptions{.threads = 1});
  ASSERT_TRUE(first.start());
  // Options without a port bind port 0, and port() reports the port the kernel picked.
  ASSERT_NE(first.port(), 0);
  Server second(Router{}, ServerOptions{.port = first.port(), .threads = 1});
  auto started = second.start();
  ASSERT_FALSE(started);
  // Binding a port the first server holds must fail with a message containing "in use".
  EXPECT_NE(started.error().message.find("in use"), std::string::npos) << started.error().message;
  Server bad(Router{}, ServerOptions{.address = "not-an-address"});
  EXPECT_FALSE(bad.start());
}

TEST(HttpServer, StopLetsTheRequestInProgressFinish) {
  std::promise<void> entered;
  std::promise<void> release;
  auto released = release.get_future().share();
  Router router;
  // The handler signals that it has started and then blocks until released, so the request is in
  // progress when the stop comes.
  router.add("GET", "/slow", [&](const Request&, const RouteParams&) {
    entered.set_value();
    released.wait();
    return Response::text(200, "done");
  });
  Server server(std::move(router), ServerOptions{.threads = 2});
  ASSERT_TRUE(server.start());
  std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/slow";
  auto pending = std::async(std::launch::async, [&] { return send(ClientRequest{"GET", url, {}, {}, 30s}); });
  // Waiting here guarantees request_stop runs while the handler is inside the request.
  entered.get_future().wait();
  server.request_stop();
  // A probe that connects means the server still accepts; RawConnection throws runtime_error once
  // the connection is refused.
  EXPECT_TRUE(test::wait_until([&] {
    try {
      RawConnection probe(server.port());
      return false;
    } catch (const std::runtime_error&) {
      return true;  // no longer accepting
    }
  }, 10s));
  // Releasing the handler only after accepting has stopped shows that the request already in
  // progress still gets its answer.
  release.set_value();
  server.wait();
  auto res = pending.get();
  ASSERT_TRUE(res) << res.error().message;
  EXPECT_EQ(res->status, 200u);
  EXPECT_EQ(res->body, "done");
}

// However quickly wait() follows the stop, the server listens no more once
// it returns, even while the server object itself lives on.
TEST(HttpServer, NoConnectionIsTakenAfterAStopHasEnded) {
  // Twenty rounds give a race between the stop and a last accept many chances to show.
  for (int round = 0; round < 20; ++round) {
    Server server(Router{}, ServerOptions{.threads = 1});
    ASSERT_TRUE(server.start());
    server.request_stop();
    server.wait();
    EXPECT_THROW(RawConnection probe(server.port()), std::runtime_error) << "round " << round;
  }
}

TEST(HttpServer, WaitingAsynchronousHandlersHoldNoWorker) {
  // One worker; every /wait request awaits a call to a peer that never answers.
  int silent = test::listen_on_loopback(0, 64);
  const std::string silent_url = "http://127.0.0.1:" + std::to_string(test::bound_port(silent)) + "/";
  std::atomic<int> started{0}, finished{0};
  Router router;
  router.add("GET", "/wait", [&](const Request&, const RouteParams&) -> Task<Response> {
    ++started;
    ClientRequest call{"POST", silent_url, {}, "x", 20s};
    // co_await suspends the handler while the call is pending, so the single worker is free for
    // other requests.
    auto reply = co_await send_async(std::move(call));
    ++finished;
    co_return Response::text(200, reply ? "answered" : reply.error().message);
  });
  router.add("GET", "/health", [](const Request&, const RouteParams&) { return Response::text(200, "ok"); });
  Server server(std::move(router), ServerOptions{.threads = 1});
  ASSERT_TRUE(server.start());
  const std::string base = "http://127.0.0.1:" + std::to_string(server.port());

  constexpr int WAITING = 20;
  std::vector<std::future<Result<ClientResponse>>> waiting;
  for (int i = 0; i < WAITING; ++i)
    waiting.push_back(std::async(std::launch::async, [&] { return send(ClientRequest{"GET", base + "/wait", {}, {}, 30s}); }));
  // All twenty handlers have started and are suspended before the health check is sent.
  ASSERT_TRUE(test::wait_until([&] { return started == WAITING; }, 10s));
  auto health = send(ClientRequest{.url = base + "/health"});
  ASSERT_TRUE(health) << health.error().message;
  EXPECT_EQ(health->body, "ok");
  EXPECT_EQ(finished, 0) << "the health check was answered only after a waiting handler ended";

  ::shutdown(silent, SHUT_RDWR);  // queued connections are reset: every wait ends
  ::close(silent);
  for (auto& w : waiting) {
    auto res = w.get();
    ASSERT_TRUE(res) << res.error().message;
    EXPECT_EQ(res->status, 200u);
  }
  server.stop();
}

TEST(HttpServer, WorkOnThreadsOfItsOwnHoldsNoWorker) {
  // One worker; every /block request waits on a thread of its own until released.
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<int> started{0};
  Router router;
  router.add("GET", "/health", [](const Request&, const RouteParams&) { return Response::text(200, "ok"); });
  router.add("GET", "/throw", [](const Request&, const RouteParams&) -> Task<Response> {
    std::function<void()> fails = [] { throw std::runtime_error("boom"); };
    // An exception thrown on the own thread comes back through co_await into the handler, and
    // escaping the handler it becomes a 500.
    co_await run_on_own_thread(std::move(fails));
    co_return Response::empty(200);
  });
  router.add("GET", "/block", [&](const Request&, const RouteParams&) -> Task<Response> {
    auto wait = [&] {
      ++started;
      released.wait();
      return std::string("released");
    };
    // on_own_thread resumes the handler with the lambda's return value.
    std::string answer = co_await on_own_thread(std::move(wait));
    co_return Response::text(200, answer);
  });
  Server server(std::move(router), ServerOptions{.threads = 1});
  ASSERT_TRUE(server.start());
  const std::string base = "http://127.0.0.1:" + std::to_string(server.port());

  constexpr int WAITING = 5;
  std::vector<std::future<Result<ClientResponse>>> waiting;
  for (int i = 0; i < WAITING; ++i)
    waiting.push_back(std::async(std::launch::async, [&] { return send(ClientRequest{"GET", base + "/block", {}, {}, 30s}); }));
  // All five are blocked on their own threads while the single worker stays free.
  ASSERT_TRUE(test::wait_until([&] { return started == WAITING; }, 10s));
  auto health = send(ClientRequest{.url = base + "/health"});
  ASSERT_TRUE(health) << health.error().message;
  EXPECT_EQ(health->body, "ok");
  auto thrown = send(ClientRequest{.url = base + "/throw"});
  ASSERT_TRUE(thrown) << thrown.error().message;
  EXPECT_EQ(thrown->status, 500u) << "an exception of the work reaches the handler";

  release.set_value();
  for (auto& w : waiting) {
    auto res = w.get();
    ASSERT_TRUE(res) << res.error().message;
    EXPECT_EQ(res->body, "released");
  }
  server.stop();
}

TEST(HttpServer, NoticesAClientThatLeavesWhileItsRequestIsHandled) {
  // Each request's work waits (on a thread of its own) until its client is
  // known to have gone, or until it is told to stop waiting.
  std::atomic<bool> stop_waiting{false};
  std::mutex mutex;
  std::map<std::string, bool> gone;  // by path: whether the client was seen to go
  Router router;
  // otherwise handles every path, so each request names its own entry in gone.
  router.otherwise([&](const Request& req, const RouteParams&) -> Task<Response> {
    auto wait = [&] {
      while (!req.client_has_gone() && !stop_waiting) std::this_thread::sleep_for(5ms);
      return req.client_has_gone();
    };
    // Both the waiting and the check of client_has_gone happen on a thread of the handler's own,
    // keeping the single worker free.
    const bool left = co_await on_own_thread(std::move(wait));
    std::lock_guard lock(mutex);
    gone[req.path] = left;
    co_return Response::text(200, "late");
  });
  Server server(std::move(router), ServerOptions{.threads = 1, .notice_client_gone = true});
  ASSERT_TRUE(server.start());
  auto seen = [&](const std::string& path) {
    std::lock_guard lock(mutex);
    return gone.count(path) != 0;
  };

  {
    // The connection closes at the end of this block, before any answer is read.
    RawConnection leaving(server.port());
    leaving.send("GET /closed HTTP/1.1\r\nHost: x\r\n\r\n");
  }  // closed before the answer
  ASSERT_TRUE(test::wait_until([&] { return seen("/closed"); }, 20s));

  // A client that stays is not taken for gone; its answer arrives.
  RawConnection staying(server.port());
  staying.send("GET /open HTTP/1.1\r\nHost: x\r\n\r\n");
  // Releases the /open handler, and any other wait still running, while its client is still
  // connected, so it must record false.
  stop_waiting = true;
  auto answer = staying.read_response();
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->starts_with("HTTP/1.1 200")) << *answer;
  server.stop();

  std::lock_guard lock(mutex);
  // Exactly two entries: /closed seen gone, /open not.
  EXPECT_EQ(gone, (std::map<std::string, bool>{{"/closed", true}, {"/open", false}}));
}

TEST(HttpServer, AsynchronousHandlerFailureAnswers500) {
  Router router;
  router.add("GET", "/boom", [](const Request&, const RouteParams&) -> Task<Response> {
    // Thrown before the first suspension, the exception escapes the coroutine handler and is
    // answered with 500.
    throw std::runtime_error("boom");
    co_return Response::empty(200);
  });
  Server server(std::move(router), ServerOptions{.threads = 1});
  ASSERT_TRUE(server.start());
  auto res = send(ClientRequest{.url = "http://127.0.0.1:" + std::to_string(server.port()) + "/boom"});
  ASSERT_TRUE(res) << res.error().message;
  EXPECT_EQ(res->status, 500u);
}

// The checks run on every request the server does not refuse itself, before
// its route is looked up; a route may take its body as sent, over-long bodies
// included; its `prepare` runs just before its handler.
TEST(HttpServer, ChecksRunFirstAndRoutesMayTakeTheBodyAsSent) {
  struct Seen {
    std::string method, path, body, coding;
    // too_large records whether the handler was told the body exceeded its limit instead of being
    // refused for it.
    bool too_large;
    bool operator==(const Seen&) const = default;
  };
  std::mutex mutex;
  std::vector<std::string> checked;  // paths, in order
  std::vector<Seen> seen;            // what the route's handler got
  Router router;
  // Runs before any route lookup and can answer instead of the route by returning a Response;
  // nullopt lets the request go on.
  router.check_first([&](Request& req) -> std::optional<Response> {
    std::lock_guard lock(mutex);
    checked.push_back(req.path);
    if (req.headers.has("X-Refuse")) return Response::text(403, "refused");
    return std::nullopt;
  });
  // body_as_sent hands the handler the body still encoded and tells it when the body is over its
  // limit, instead of refusing the request.
  RouteOptions as_sent{.body_limit = 1000, .body_as_sent = true};
  // prepare runs just before the handler and, like a check, may answer in its place.
  as_sent.prepare = [](Request& req) -> std::optional<Response> {
    if (req.headers.has("X-Prepared")) return Response::text(409, "prepared");
    return std::nullopt;
  };
  router.add("POST", "/raw", [&](const Request& req, const RouteParams&) {
    std::lock_guard lock(mutex);
    seen.push_back({req.method, req.path, req.body, req.headers.get("Content-Encoding").value_or(""), req.body_too_large});
    return Response::text(req.body_too_large ? 413 : 200, "mine");
  }, as_sent);
  router.add("POST", "/small", [](const Request&, const RouteParams&) { return Response::text(200, "small"); },
             RouteOptions{.body_limit = 1000});
  Server server(std::move(router), ServerOptions{.threads = 2, .allow_any_origin = true});
  ASSERT_TRUE(server.start());
  const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
  auto status = [&](std::string method, std::string target, HeaderList headers = {}, std::string body = {}) {
    auto res = send(ClientRequest{std::move(method), base + target, std::move(headers), std::move(body), 10s});
    EXPECT_TRUE(res) << res.error().message;
    return res ? res->status : 0u;
  };

  // A check answers in the place of any route, and sees unknown paths too.
  EXPECT_EQ(status("POST", "/raw", {{"X-Refuse", "1"}}, "x"), 403u);
  EXPECT_EQ(status("GET", "/nowhere"), 404u);
  // The body keeps its content coding, several codings are not refused, and `prepare` may answer.
  std::string packed = zstd_compress("{}");
  EXPECT_EQ(status("POST", "/raw", {{"Content-Encoding", "zstd"}}, packed), 200u);
  // Two codings in one field would get 415 on a normal route; as sent, they are passed through
  // untouched.
  EXPECT_EQ(status("POST", "/raw", {{"Content-Encoding", "gzip, zstd"}}, "ab"), 200u);
  EXPECT_EQ(status("POST", "/raw", {{"X-Prepared", "1"}}, "x"), 409u);

  // Over the limit: the route's handler is told and answers; with no route the
  // answer is 404 after the checks; a route that leaves the body to the layer
  // answers 413 before them. Each time the connection closes after the answer.
  // (Without a route the limit is DEFAULT_BODY_LIMIT.)
  const std::vector<std::tuple<std::string, std::size_t, std::string>> over = {
      {"/raw", 1001, "HTTP/1.1 413"}, {"/else", DEFAULT_BODY_LIMIT + 1, "HTTP/1.1 404"}, {"/small", 1001, "HTTP/1.1 413"}};
  for (const auto& [path, length, answer] : over) {
    RawConnection conn(server.port());
    // The declared lengths decide, whatever follows. 1001 exceeds the 1000-byte limits, and for
    // /else the declared length is beyond DEFAULT_BODY_LIMIT.
    conn.send("POST " + path + " HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n" +
              std::string(1001, 'z'));
    auto res = conn.read_response();
    ASSERT_TRUE(res) << path;
    EXPECT_TRUE(res->starts_with(answer)) << *res;
    if (path == "/small") {
      // BODY_TOO_LARGE_TEXT appears in the 413 from the layer, which is /small's answer.
      EXPECT_NE(res->find(std::string(BODY_TOO_LARGE_TEXT)), std::string::npos) << *res;
    }
    EXPECT_TRUE(conn.closed_by_peer()) << path;
  }
  server.stop();

  std::lock_guard lock(mutex);
  // /small is missing from this list because the layer answered its 413 before the checks ran.
  EXPECT_EQ(checked, (std::vector<std::string>{"/raw", "/nowhere", "/raw", "/raw", "/raw", "/raw", "/else"}));
  // The third entry is the over-long /raw request: the handler got an empty body and too_large
  // set.
  EXPECT_EQ(seen, (std::vector<Seen>{{"POST", "/raw", packed, "zstd", false},
                                     {"POST", "/raw", "ab", "gzip, zstd", false},
                                     {"POST", "/raw", "", "", true}}));
}

// CPU time the process has used so far, in seconds (user and system).
double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Reading resumes after the last ")", because the command name in parentheses may itself hold
  // spaces or parentheses; the first field read is number 3.
  std::istringstream fields(text.substr(text.rfind(')') + 2));  // after "pid (name) "
  std::string field;
  unsigned long long ticks = 0;
  for (int i = 3; fields >> field; ++i) {
    // Fields 14 and 15 are user and system time in clock ticks.
    if (i == 14 || i == 15) ticks += std::stoull(field);
    if (i == 15) break;
  }
  // Ticks are divided by _SC_CLK_TCK; for example, 150 ticks at 100 per second give 1.5 seconds.
  return static_cast<double>(ticks) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Idle connections past the descriptor limit, or past the connection cap, wait
// in the listen queue: the accept loop neither spins nor stops, and the server
// answers again once they are gone.
TEST(HttpServer, ConnectionsBeyondTheDescriptorLimitOrTheCapWaitWithoutSpinning) {
  struct Case {
    const char* name;
    std::string descriptor_limit, max_connections;
  };
  // Each case sets one limit far below the 64 idle connections opened later and the other far
  // above them: 32 descriptors, or a cap of 8 connections.
  const Case cases[] = {{"descriptor limit", "32", "4096"}, {"connection cap", "1024", "8"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::Process server({.program = test::fakes_dir() / "fake_limited_server",
                          .args = {c.descriptor_limit, c.max_connections}});
    // The server prints a line once it listens; until then there is no port to read.
    ASSERT_TRUE(test::wait_until([&] { return server.stdout_text().find('\n') != std::string::npos; }, 10s))
        << server.stderr_text();
    // The port follows the first five characters of that line.
    const auto port = static_cast<std::uint16_t>(std::stoul(server.stdout_text().substr(5)));
    const std::string health = "http://127.0.0.1:" + std::to_string(port) + "/health_check";

    std::vector<std::unique_ptr<RawConnection>> idle;
    for (int i = 0; i < 64; ++i) idle.push_back(std::make_unique<RawConnection>(port));
    auto waiting = send(ClientRequest{.url = health, .timeout = 500ms});
    // With every slot taken, a new request must not get a 200 within 500 ms.
    EXPECT_FALSE(waiting && waiting->status == 200) << "answered past the limit";

    const double before = cpu_seconds(server.pid());
    std::this_thread::sleep_for(1s);  // the interval over which the CPU time is taken
    // Under 0.3 CPU seconds in one second of wall time shows the accept loop is not spinning on
    // failed accepts.
    EXPECT_LT(cpu_seconds(server.pid()) - before, 0.3) << "CPU seconds in one second at the limit";

    // Closing the idle connections frees the slots, after which the queued health check must
    // succeed.
    idle.clear();
    EXPECT_TRUE(test::wait_until(
        [&] {
          auto res = send(ClientRequest{.url = health, .timeout = 1s});
          return res && res->status == 200 && res->body == "It works!";
        },
        10s));
    // The server process is still alive after sitting at its limit.
    EXPECT_TRUE(server.running());
  }
}

}  // namespace
}  // namespace orvane::http
