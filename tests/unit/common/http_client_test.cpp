/*
 * Tests the HTTP client against a local Server started in the fixture, and against hand-made
 * loopback sockets that refuse, never answer, answer without end, or record the raw request bytes.
 * The fixture's routes return any status code with an X-Answer header, a redirect, and an echo of
 * the body and selected request headers as JSON, so a test can see what the client actually sent.
 * SENDERS pairs the blocking send with send_async run through run_blocking, so the same checks
 * cover both paths. FixedPost is compared with the generic client byte for byte on the wire and
 * text for text in its error messages.
 */
#include "common/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "common/http_server.h"
#include "support/loopback.h"
#include "support/process.h"

namespace orvane::http {
namespace {

using namespace std::chrono_literals;

// Returns the first match, compared without regard to case, because response headers arrive as a
// plain list in the peer's own spelling.
std::optional<std::string> find_header(const HeaderList& headers, std::string_view name) {
  for (const auto& [n, v] : headers)
    if (iequals(n, name)) return v;
  return std::nullopt;
}

class HttpClientTest : public ::testing::Test {
 protected:
  // An ASSERT that fails in SetUp stops the test before its body runs, so no test sends to a
  // server that did not start.
  void SetUp() override {
    Router router;
    router.add("GET", "/status/{code}", [](const Request&, const RouteParams& p) {
      // The status code is taken from the path, so /status/404 answers 404 with the body "code
      // 404".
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
      // value_or("(none)") lets a test tell a missing header from an empty one. get_all lists
      // every Accept line, so a second line added by the client would show up as a second entry.
      nlohmann::json j{{"body", req.body},
                       {"content_type", req.header("Content-Type").value_or("(none)")},
                       {"expect", req.header("Expect").value_or("(none)")},
                       {"accept", req.headers.get_all("Accept")}};
      return Response::json(200, j);
    });
    server_ = std::make_unique<Server>(std::move(router), ServerOptions{.threads = 2});
    ASSERT_TRUE(server_->start());
  }

  // Builds the URL from the port the server bound, which it chose itself because the options name
  // no port.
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
    // A 204 answer carries no body, so only that code expects an empty one.
    EXPECT_EQ(res->body, code == 204 ? "" : "code " + std::to_string(code));
    EXPECT_EQ(find_header(res->headers, "x-answer"), "yes");
  }
}

TEST_F(HttpClientTest, DoesNotFollowRedirects) {
  auto res = send(ClientRequest{.url = url("/redirect")});
  ASSERT_TRUE(res);
  // The 302 comes back as the result; the client must not request the Location target itself.
  EXPECT_EQ(res->status, 302u);
  EXPECT_EQ(find_header(res->headers, "Location"), "/status/200");
}

TEST_F(HttpClientTest, SendsBodyWithOnlyTheHeadersGiven) {
  struct Case {
    HeaderList headers;
    std::string body;
    std::string content_type;
  };
  // The second case sends no headers, and the server must then see no Content-Type, so the client
  // adds no default type. The third case checks that a 100,000-byte body arrives whole.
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
    // The client must not add an Expect header, which would make it hold the body back until the
    // server agrees.
    EXPECT_EQ(seen["expect"], "(none)");
  }
}

TEST_F(HttpClientTest, IgnoresProxiesFromTheEnvironment) {
  ::setenv("http_proxy", "http://127.0.0.1:1", 1);
  ::setenv("HTTP_PROXY", "http://127.0.0.1:1", 1);
  // Both spellings point at port 1 on loopback; a client that honoured them would fail to connect
  // instead of reaching the server.
  auto res = send(ClientRequest{.url = url("/status/200")});
  ::unsetenv("http_proxy");
  ::unsetenv("HTTP_PROXY");
  // The variables are removed before any ASSERT, so an early return cannot leave them set for
  // later tests.
  ASSERT_TRUE(res) << res.error().message;
  EXPECT_EQ(res->status, 200u);
}

TEST(HttpClient, FailsWhenNothingListens) {
  // free_port supplies a port with nothing listening; matching "onnect" accepts the message with
  // or without a capital letter.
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
  // Binding to port 0 lets the kernel choose a port, and getsockname writes the chosen port back
  // into addr.
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  // With a 300 ms limit the call must give up on its own. Matching "imeout" accepts either
  // capitalisation.
  auto res = send(ClientRequest{"POST", "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/x", {}, "{}",
                                std::chrono::milliseconds(300)});
  ::close(fd);
  ASSERT_FALSE(res);
  EXPECT_NE(res.error().message.find("imeout"), std::string::npos) << res.error().message;
}

TEST(HttpClient, RefusesOtherSchemes) {
  // Only http URLs are accepted; a file URL must come back as an error.
  EXPECT_FALSE(send(ClientRequest{.url = "file:///etc/passwd"}));
}

// Both clients: the blocking one, and the asynchronous one run to its end.
using Sender = Result<ClientResponse> (*)(const ClientRequest&);
Result<ClientResponse> send_through_task(const ClientRequest& request) {
  // run_blocking wraps the task's outcome in a result of its own that reports a task that threw;
  // value() unwraps it to the client's Result.
  return run_blocking(send_async(request)).value();
}
const std::pair<const char*, Sender> SENDERS[] = {{"blocking", &send}, {"asynchronous", &send_through_task}};

// A request that names what it accepts sends that one Accept line; without
// one, both clients send "*/*".
TEST_F(HttpClientTest, OneAcceptLine) {
  for (const auto& [name, sender] : SENDERS) {
    SCOPED_TRACE(name);
    for (const auto& [given, sent] : {std::pair<HeaderList, std::vector<std::string>>{{}, {"*/*"}},
                                      {{{"Accept", "application/json"}}, {"application/json"}},
                                      {{{"accept", "text/plain"}}, {"text/plain"}}}) {
      auto res = sender(ClientRequest{"POST", url("/echo"), given, "x"});
      ASSERT_TRUE(res) << res.error().message;
      EXPECT_EQ(nlohmann::json::parse(res->body)["accept"], sent);
    }
  }
}

TEST_F(HttpClientTest, AsynchronousCallsReportStatusBodyAndHeaders) {
  for (unsigned code : {200u, 302u, 404u, 500u}) {
    SCOPED_TRACE(code);
    // 302 is included to show the asynchronous client also leaves redirects unfollowed and reports
    // them as is.
    auto res = send_through_task(ClientRequest{.url = url("/status/" + std::to_string(code))});
    ASSERT_TRUE(res) << res.error().message;
    EXPECT_EQ(res->status, code);
    EXPECT_EQ(find_header(res->headers, "X-Answer"), "yes");
    EXPECT_EQ(res->body, "code " + std::to_string(code));
  }
  auto echoed = send_through_task(ClientRequest{"POST", url("/echo"), {{"Content-Type", "application/x-ndjson"}}, "{}\n"});
  ASSERT_TRUE(echoed) << echoed.error().message;
  auto j = nlohmann::json::parse(echoed->body);
  EXPECT_EQ(j["body"], "{}\n");
  EXPECT_EQ(j["content_type"], "application/x-ndjson");
}

TEST_F(HttpClientTest, ReplyLimitCountsBodyBytes) {
  // "code 200" is 8 bytes.
  for (const auto& [name, sender] : SENDERS) {
    SCOPED_TRACE(name);
    // A limit of 8 equals the body's length and passes, while 7 fails. So the limit is inclusive
    // and counts only body bytes, not the status line or headers.
    ClientRequest request{.url = url("/status/200"), .reply_limit = 8};
    EXPECT_TRUE(sender(request));
    request.reply_limit = 7;
    auto refused = sender(request);
    // If the call succeeds anyway, the failure message shows what came back.
    ASSERT_FALSE(refused) << refused->status << " " << refused->body;
    EXPECT_EQ(refused.error().message, "reply larger than 7 bytes");
  }
}

// A peer that answers every connection with a 200 whose body never ends
// (close-delimited, or with a huge Content-Length), writing until the client
// goes away.
class EndlessReplies {
 public:
  // Listens on a kernel-chosen loopback port with a backlog of 16, and starts serving at once on
  // its own thread.
  explicit EndlessReplies(bool declare_length) : fd_(test::listen_on_loopback(0, 16)), declare_(declare_length) {
    thread_ = std::thread([this] { serve(); });
  }
  ~EndlessReplies() {
    // stop_ ends a send loop still running, and shutdown makes the accept blocked in serve fail,
    // so join can return.
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(test::bound_port(fd_)) + "/api/v1/x"; }

 private:
  void serve() {
    const std::string chunk(64 * 1024, 'x');
    while (!stop_) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      char request[4096];
      (void)::recv(c, request, sizeof request, 0);
      std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n";
      // The reply either declares ten billion bytes of Content-Length or declares no length and
      // closes at the end, so the client can never reach a natural end before its limit.
      head += declare_ ? "Content-Length: 10000000000\r\n\r\n" : "Connection: close\r\n\r\n";
      // MSG_NOSIGNAL turns a write to a departed client into an error return instead of SIGPIPE;
      // the first failed send ends the loop and closes that connection.
      bool open = ::send(c, head.data(), head.size(), MSG_NOSIGNAL) > 0;
      while (open && !stop_) open = ::send(c, chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0;
      ::close(c);
    }
  }
  int fd_;
  bool declare_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

long peak_rss_kib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  // ru_maxrss is the process's peak resident size, in KiB on Linux. It never falls, so a
  // difference measures only growth past the earlier peak.
  return usage.ru_maxrss;
}

TEST(HttpClient, EndlessReplyFailsAtTheLimitWithSmallMemory) {
  for (bool declare_length : {false, true}) {
    EndlessReplies peer(declare_length);
    for (const auto& [name, sender] : SENDERS) {
      SCOPED_TRACE(std::string(name) + (declare_length ? ", huge Content-Length" : ", close-delimited"));
      const long before = peak_rss_kib();
      // A limit far beyond what the stream sends in the time allowed would make this a timeout.
      auto res = sender(ClientRequest{"POST", peer.url(), {}, "{}", std::chrono::seconds(20)});
      ASSERT_FALSE(res);
      // 1048576 bytes is the reply limit the client applies when the request sets none.
      EXPECT_EQ(res.error().message, "reply larger than 1048576 bytes");
      // The peak may grow by less than 64 MiB. A client that kept the stream, or reserved the
      // declared ten billion bytes, would fail this check.
      EXPECT_LT(peak_rss_kib() - before, 64 * 1024) << "KiB of peak memory added";
    }
  }
}

TEST(HttpClient, AsynchronousFailuresAreValues) {
  // Failures of the asynchronous client come back as error values through run_blocking, not as
  // exceptions.
  auto nothing = send_through_task(ClientRequest{.url = "http://127.0.0.1:" + std::to_string(test::free_port()) + "/"});
  ASSERT_FALSE(nothing);
  EXPECT_NE(nothing.error().message.find("onnect"), std::string::npos) << nothing.error().message;

  // The port listens but nobody accepts, so the connection is made and the request waits until the
  // 300 ms limit.
  int fd = test::listen_on_loopback(0, 8);  // connections queue, nobody answers
  auto silent = send_through_task(ClientRequest{"POST", "http://127.0.0.1:" + std::to_string(test::bound_port(fd)) + "/x",
                                                {}, "{}", std::chrono::milliseconds(300)});
  ::close(fd);
  ASSERT_FALSE(silent);
  EXPECT_NE(silent.error().message.find("imeout"), std::string::npos) << silent.error().message;

  // Each of these URLs must fail: an https scheme, a file scheme, user info in the authority, and
  // a port that is not a number.
  for (const char* url : {"https://127.0.0.1:1/", "file:///etc/passwd", "http://user@127.0.0.1:1/", "http://127.0.0.1:x/"}) {
    SCOPED_TRACE(url);
    EXPECT_FALSE(send_through_task(ClientRequest{.url = url}));
  }
}

// A peer that reads each connection's one request whole (up to its
// Content-Length), keeps its bytes, answers 201 and closes.
class RecordingPeer {
 public:
  // Listens on a kernel-chosen port with a backlog of 16, and serves each connection in turn on
  // its own thread.
  RecordingPeer() : fd_(test::listen_on_loopback(0, 16)) {
    thread_ = std::thread([this] { serve(); });
  }
  ~RecordingPeer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(test::bound_port(fd_)) + "/api/v1/orvane/ingest"; }
  // The bytes of every request so far, in order.
  std::vector<std::string> requests() {
    // Returns a copy taken under the lock, because the serving thread appends while a test may
    // read.
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void serve() {
    for (;;) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string in;
      char chunk[4096];
      for (;;) {
        // Reading stops once the head is complete and Content-Length body bytes follow it. For a
        // head whose blank line starts at 100 with Content-Length: 5, that is 109 bytes. The
        // search is case-sensitive and needs exactly one space after the colon; a match after the
        // blank line belongs to the body and counts as no length.
        const std::size_t blank = in.find("\r\n\r\n");
        if (blank != std::string::npos) {
          const std::size_t at = in.find("Content-Length: ");
          const std::size_t length = at < blank ? std::stoul(in.substr(at + 16)) : 0;
          if (in.size() >= blank + 4 + length) break;
        }
        const ssize_t n = ::recv(c, chunk, sizeof chunk, 0);
        // A closed or failed connection ends the read, and whatever arrived is recorded.
        if (n <= 0) break;
        in.append(chunk, static_cast<std::size_t>(n));
      }
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(in);
      }
      const std::string reply = "HTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\nok";
      (void)::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
      ::close(c);
    }
  }
  int fd_;
  std::mutex mutex_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

Result<unsigned> post_through_task(const FixedPost& poster, std::string body) {
  // value() unwraps run_blocking's own result, leaving the status code or the post's error.
  return run_blocking(poster.post(std::move(body))).value();
}

TEST(FixedPost, SendsTheBytesOfTheGenericClient) {
  struct Case {
    HeaderList headers;
    std::string body;
  };
  const Case cases[] = {
      {{{"Content-Type", "application/x-ndjson"}}, "{\"body\":\"x\"}\n"},
      {{}, ""},
      {{{"Accept", "application/json"}, {"X-Two", "a"}, {"X-Two", "b"}}, std::string(200'000, 'x')},
      {{{"Accept", ""}, {"Content-Type", "text/plain"}}, "y"},
  };
  // Each case sends the same request to a fresh peer, first through the generic asynchronous
  // client and then through FixedPost, and compares the two recorded requests byte for byte.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 20));
    RecordingPeer peer;
    auto generic = send_through_task(ClientRequest{"POST", peer.url(), c.headers, c.body});
    ASSERT_TRUE(generic) << generic.error().message;
    const FixedPost poster(peer.url(), c.headers, 5s);
    auto fixed = post_through_task(poster, c.body);
    ASSERT_TRUE(fixed) << fixed.error().message;
    EXPECT_EQ(*fixed, 201u);
    auto seen = peer.requests();
    // Exactly two connections were recorded, so neither client retried or opened an extra one.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1], seen[0]);
  }
}

TEST(FixedPost, FailsWithTheTextsOfTheGenericClient) {
  const std::string nobody = "http://127.0.0.1:" + std::to_string(test::free_port()) + "/x";
  // The connections queue here but nobody accepts them, so a request only ends at its time limit.
  const int queue = test::listen_on_loopback(0, 8);  // connections queue, nobody answers
  const std::string silent = "http://127.0.0.1:" + std::to_string(test::bound_port(queue)) + "/x";
  EndlessReplies endless(true);
  EndlessReplies close_delimited(false);
  struct Case {
    std::string url;
    std::chrono::milliseconds timeout;
  };
  // The cases cover a refused connection, a time-out, a reply past the limit with and without a
  // declared length, a port that is not a number, and a scheme other than http.
  const Case cases[] = {
      {nobody, 5s},
      {silent, 300ms},
      {endless.url(), 20s},
      {close_delimited.url(), 20s},
      {"http://127.0.0.1:x/", 5s},
      {"file:///etc/passwd", 5s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto generic = send_through_task(ClientRequest{"POST", c.url, {}, "{}\n", c.timeout});
    auto fixed = post_through_task(FixedPost(c.url, {}, c.timeout), "{}\n");
    ASSERT_FALSE(generic);
    ASSERT_FALSE(fixed);
    // Only the message texts are compared, so whichever failure arises, FixedPost must word it the
    // same as the generic client.
    EXPECT_EQ(fixed.error().message, generic.error().message);
  }
  ::close(queue);
}

TEST(HttpClient, ExceptionEscapingABlockingTaskIsAnError) {
  // The co_return after the throw is never reached; it only makes the lambda a coroutine returning
  // Task<int>.
  auto throwing = []() -> Task<int> {
    throw std::runtime_error("broken invariant");
    co_return 1;
  };
  auto result = run_blocking(throwing());
  ASSERT_FALSE(result);
  // run_blocking catches the escaping exception and reports it as an error whose text starts with
  // "Task failed: ".
  EXPECT_EQ(result.error().message, "Task failed: broken invariant");
  // A task that completes normally yields its co_returned value.
  EXPECT_EQ(run_blocking([]() -> Task<int> { co_return 7; }()).value(), 7);
}

}  // namespace
}  // namespace orvane::http
