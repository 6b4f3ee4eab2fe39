#include "common/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>

#include "common/http_server.h"
#include "support/process.h"

namespace orvane::http {
namespace {

using namespace std::chrono_literals;

std::optional<std::string> find_header(const HeaderList& headers, std::string_view name) {
  for (const auto& [n, v] : headers)
    if (iequals(n, name)) return v;
  return std::nullopt;
}

class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Router router;
    router.add("GET", "/status/{code}", [](const Request&, const RouteParams& p) {
      Response res = Response::text(static_cast<unsigned>(std::stoul(p.at("code"))), "code " + p.at("code"));
      res.headers.set("X-Answer", "yes");
      return res;
    });
    router.add("GET", "/redirect", [](const Request&, const RouteParams&) {
      Response res = Response::empty(302);
      res.headers.set("Location", "/status/200");
      return res;
    });
    router.add("POST", "/echo", [](const Request& req, const RouteParams&) {
      nlohmann::json j{{"body", req.body},
                       {"content_type", req.header("Content-Type").value_or("(none)")},
                       {"expect", req.header("Expect").value_or("(none)")}};
      return Response::json(200, j);
    });
    server_ = std::make_unique<Server>(std::move(router), ServerOptions{.threads = 2});
    ASSERT_TRUE(server_->start());
  }

  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(server_->port()) + path;
  }

  std::unique_ptr<Server> server_;
};

TEST_F(HttpClientTest, ReportsStatusBodyAndHeadersOfEveryAnswer) {
  for (unsigned code : {200u, 201u, 204u, 400u, 404u, 500u, 503u}) {
    SCOPED_TRACE(code);
    auto res = send(ClientRequest{.url = url("/status/" + std::to_string(code))});
    ASSERT_TRUE(res) << res.error().message;
    EXPECT_EQ(res->status, code);
    EXPECT_EQ(res->body, code == 204 ? "" : "code " + std::to_string(code));
    EXPECT_EQ(find_header(res->headers, "x-answer"), "yes");
  }
}

TEST_F(HttpClientTest, DoesNotFollowRedirects) {
  auto res = send(ClientRequest{.url = url("/redirect")});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 302u);
  EXPECT_EQ(find_header(res->headers, "Location"), "/status/200");
}

TEST_F(HttpClientTest, SendsBodyWithOnlyTheHeadersGiven) {
  struct Case {
    HeaderList headers;
    std::string body;
    std::string content_type;
  };
  const Case cases[] = {
      {{{"Content-Type", "application/x-ndjson"}}, "{\"a\":1}\n", "application/x-ndjson"},
      {{}, "plain", "(none)"},                                  // no form type added
      {{{"Content-Type", "application/json"}}, std::string(100'000, 'x'), "application/json"},
  };
  for (const auto& c : cases) {
    auto res = send(ClientRequest{"POST", url("/echo"), c.headers, c.body});
    ASSERT_TRUE(res) << res.error().message;
    auto seen = nlohmann::json::parse(res->body);
    EXPECT_EQ(seen["body"], c.body);
    EXPECT_EQ(seen["content_type"], c.content_type);
    EXPECT_EQ(seen["expect"], "(none)");
  }
}

TEST_F(HttpClientTest, IgnoresProxiesFromTheEnvironment) {
  ::setenv("http_proxy", "http://127.0.0.1:1", 1);
  ::setenv("HTTP_PROXY", "http://127.0.0.1:1", 1);
  auto res = send(ClientRequest{.url = url("/status/200")});
  ::unsetenv("http_proxy");
  ::unsetenv("HTTP_PROXY");
  ASSERT_TRUE(res) << res.error().message;
  EXPECT_EQ(res->status, 200u);
}

TEST(HttpClient, FailsWhenNothingListens) {
  auto res = send(ClientRequest{.url = "http://127.0.0.1:" + std::to_string(test::free_port()) + "/"});
  ASSERT_FALSE(res);
  EXPECT_NE(res.error().message.find("onnect"), std::string::npos) << res.error().message;
}

TEST(HttpClient, TimeLimitEndsAnExchangeThePeerNeverAnswers) {
  // A listening socket that nobody accepts from: the connection is made by the
  // kernel, the request is sent, no answer ever comes.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 8), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  auto res = send(ClientRequest{"POST", "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/x", {}, "{}",
                                std::chrono::milliseconds(300)});
  ::close(fd);
  ASSERT_FALSE(res);
  EXPECT_NE(res.error().message.find("imeout"), std::string::npos) << res.error().message;
}

TEST(HttpClient, RefusesOtherSchemes) {
  EXPECT_FALSE(send(ClientRequest{.url = "file:///etc/passwd"}));
}

}  // namespace
}  // namespace orvane::http
