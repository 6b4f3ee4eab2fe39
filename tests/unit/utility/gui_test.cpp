/*
 * Tests the desktop shell's start-up helpers. These include a handshake that checks the local API
 * server by sending a nonce and expecting a token-derived proof, waiting for a port to accept,
 * picking a free port, the child's argument list, the debug log, exit-URL detection and the window
 * context. HandshakeServer is a loopback listener on its own thread. It reads each request head,
 * computes the correct proof for that nonce from TOKEN, and lets each test choose what to send
 * back. QUICK keeps retries short, so the failure cases finish fast.
 */
#include "utility/gui.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/loopback.h"
#include "support/paths.h"
#include "support/process.h"
#include "support/scoped_env.h"
#include "utility/gui_window.h"
#include "utility/session_token.h"

namespace orvane::utility::gui {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string TOKEN(64, 'a');

// MSG_NOSIGNAL keeps a send to a peer that already closed from raising SIGPIPE. The result is
// ignored because tests judge only what the client concluded.
void send_text(int fd, const std::string& text) { (void)!::send(fd, text.data(), text.size(), MSG_NOSIGNAL); }

// A loopback server for the handshake: each connection's request head is
// read, then `answer` is called with the connection, the proof the right
// server would give for the request's nonce, and the connection's number (0 first).
class HandshakeServer {
 public:
  using Answer = std::function<void(int fd, const std::string& proof, int index)>;

  // Port 0 lets the system choose a port. The thread starts only after port_ is set, since serve
  // reads it to build the proof.
  explicit HandshakeServer(Answer answer) : answer_(std::move(answer)) {
    listener_ = test::listen_on_loopback(0, 16);
    port_ = test::bound_port(listener_);
    thread_ = std::thread([this] { serve(); });
  }
  // Setting stop_ lets serve leave within one 20 ms poll. Held descriptors are closed only after
  // the join, because hold runs on the server thread.
  ~HandshakeServer() {
    stop_ = true;
    thread_.join();
    for (int fd : held_) ::close(fd);
    ::close(listener_);
  }

  std::uint16_t port() const { return port_; }
  int connections() const { return connections_; }
  std::string first_request() {
    std::lock_guard lock(mutex_);
    return first_request_;
  }
  // Keeps a connection open until the server goes away.
  void hold(int fd) { held_.push_back(fd); }

 private:
  void serve() {
    while (!stop_) {
      pollfd ready{listener_, POLLIN, 0};
      // Polling with a timeout instead of blocking in accept lets the loop notice stop_.
      if (::poll(&ready, 1, 20) <= 0) continue;
      int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) continue;
      std::string request;
      char buffer[1024];
      // Reads until the blank line that ends the head, or until the peer closes or fails. No
      // request body is expected.
      while (request.find("\r\n\r\n") == std::string::npos) {
        ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0) break;
        request.append(buffer, static_cast<std::size_t>(got));
      }
      // Numbered before answering, so a client that retries sees indices 0, 1, 2 in order.
      int index = connections_++;
      if (index == 0) {
        std::lock_guard lock(mutex_);
        first_request_ = request;
      }
      std::smatch nonce;
      // The nonce is the hex run between "nonce=" and the space before the HTTP version. With no
      // match, nonce[1] is empty and the proof is made for an empty nonce.
      std::regex_search(request, nonce, std::regex("nonce=([0-9a-f]+) "));
      std::string proof = api_server::handshake_proof(TOKEN, nonce[1].str(), port_);
      answer_(fd, proof, index);
      // Connections kept by hold stay open. All others close right after the answer, which is what
      // ends the client's read.
      if (std::find(held_.begin(), held_.end(), fd) == held_.end()) ::close(fd);
    }
  }

  Answer answer_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::mutex mutex_;
  std::string first_request_;
  std::vector<int> held_;
  std::thread thread_;
};

// Every stand-in here answers or closes at once, so no attempt waits for the
// read time-out except where a test holds the connection on purpose.
const HandshakeLimits QUICK{.attempts = 10, .pause_after_failure = 5ms, .io_timeout = 60s, .max_answer = 4096};

// A complete 200 head that ends with the blank line. Tests append the body directly after it.
std::string ok_head() { return "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\n"; }

TEST(VerifyServer, SendsTheWrittenRequestAndAcceptsTheProofAmidWhiteSpace) {
  // The proof must be found despite surrounding spaces, CR, LF and tab. The request must match
  // exactly: a 64-hex nonce, a Host of the numeric loopback address and port, and Connection:
  // close.
  HandshakeServer server([](int fd, const std::string& proof, int) { send_text(fd, ok_head() + " \r\n\t" + proof + "\n "); });
  EXPECT_TRUE(verify_server(server.port(), TOKEN, QUICK));
  EXPECT_EQ(server.connections(), 1);
  EXPECT_TRUE(std::regex_match(server.first_request(),
                               std::regex("GET /handshake\\?nonce=[0-9a-f]{64} HTTP/1\\.1\r\nHost: 127\\.0\\.0\\.1:" +
                                          std::to_string(server.port()) + "\r\nConnection: close\r\n\r\n")))
      << server.first_request();
}

TEST(VerifyServer, AnswersThatAreNotTheProof) {
  struct Case {
    const char* name;
    HandshakeServer::Answer answer;
    bool verified;
    int connections;  // a wrong proof ends at once, other failures use every attempt
  };
  // Changes one hex digit and keeps the length, so only the comparison itself can reject it.
  auto flip = [](std::string proof) {
    proof[10] = proof[10] == '0' ? '1' : '0';
    return proof;
  };
  // An empty 200 body stops at once, like a wrong proof. A trailing invalid byte turns an
  // otherwise correct proof into a retryable failure.
  std::vector<Case> cases = {
      {"wrong proof of the right length", [&](int fd, const std::string& p, int) { send_text(fd, ok_head() + flip(p)); },
       false, 1},
      {"proof of the wrong token",
       [](int fd, const std::string&, int) { send_text(fd, ok_head() + api_server::handshake_proof("x", "y", 1)); },
       false, 1},
      {"empty body", [](int fd, const std::string&, int) { send_text(fd, ok_head()); }, false, 1},
      {"not 200", [](int fd, const std::string& p, int) { send_text(fd, "HTTP/1.1 404 Not Found\r\n\r\n" + p); }, false,
       10},
      {"HTTP/1.0", [](int fd, const std::string& p, int) { send_text(fd, "HTTP/1.0 200 OK\r\n\r\n" + p); }, false, 10},
      {"no end of the header block", [](int fd, const std::string& p, int) { send_text(fd, "HTTP/1.1 200 OK\r\n" + p); },
       false, 10},
      {"not UTF-8", [](int fd, const std::string& p, int) { send_text(fd, ok_head() + p + "\xff"); }, false, 10},
      {"closes without answering", [](int, const std::string&, int) {}, false, 10},
      {"answers on the third attempt",
       [](int fd, const std::string& p, int index) {
         // Earlier connections close unanswered. Success on the third shows that retries continue
         // after silent closes and stop at the first valid proof.
         if (index == 2) send_text(fd, ok_head() + p);
       },
       true, 3},
  };
  for (const auto& c : cases) {
    HandshakeServer server(c.answer);
    EXPECT_EQ(verify_server(server.port(), TOKEN, QUICK), c.verified) << c.name;
    EXPECT_EQ(server.connections(), c.connections) << c.name;
  }
}

TEST(VerifyServer, SilentServerCostsEveryAttemptItsReadTimeOut) {
  HandshakeServer* self = nullptr;
  // The lambda needs the server's own address to call hold, so it reads the pointer set after
  // construction. Each held connection costs the full 300 ms read limit before all 10 attempts
  // fail.
  HandshakeServer server([&](int fd, const std::string&, int) { self->hold(fd); });
  self = &server;
  HandshakeLimits short_read = QUICK;
  short_read.io_timeout = 300ms;
  EXPECT_FALSE(verify_server(server.port(), TOKEN, short_read));
  EXPECT_EQ(server.connections(), 10);
}

TEST(VerifyServer, OversizedAnswerIsCutWithoutWaitingForTheClose) {
  // The connection stays open: reading must stop at the limit, not at the
  // time-out, which would count as a failed attempt.
  const HandshakeLimits patient{.attempts = 1, .pause_after_failure = 5ms, .io_timeout = 3s, .max_answer = 4096};
  for (bool proof_first : {true, false}) {
    HandshakeServer* self = nullptr;
    HandshakeServer server([&](int fd, const std::string& p, int) {
      std::string padding(5000, ' ');
      // With 5000 spaces against a 4096-byte limit, a proof sent first lies within the part that
      // is read. Padding sent first pushes the proof past the cut, so verification must fail.
      send_text(fd, ok_head() + (proof_first ? p + padding : padding + p));
      self->hold(fd);
    });
    self = &server;
    EXPECT_EQ(verify_server(server.port(), TOKEN, patient), proof_first);
    EXPECT_EQ(server.connections(), 1);
  }
}

TEST(VerifyServer, NothingListeningUsesEveryAttempt) {
  // Connections are refused, so all attempts fail without waiting on reads.
  EXPECT_FALSE(verify_server(test::free_port(), TOKEN, QUICK));
}

TEST(WaitForServer, SucceedsOnceThePortAcceptsAndGivesUpAfterTheAttempts) {
  // A reserved port: once closed, no other test's server takes it.
  std::uint16_t port = test::free_port();
  int fd = test::listen_on_loopback(port, 4);
  ASSERT_GE(fd, 0);
  // Success needs only an accepted connection, not an HTTP answer. After the close, all 3 attempts
  // are refused.
  EXPECT_TRUE(wait_for_server(port, {.attempts = 3, .pause_after_failure = 1ms, .pause_after_success = 1ms}));
  ::close(fd);
  EXPECT_FALSE(wait_for_server(port, {.attempts = 3, .pause_after_failure = 1ms, .pause_after_success = 1ms}));
}

TEST(FindAvailablePort, GivesAPortThatCanBeBound) {
  std::uint16_t port = find_available_port();
  ASSERT_NE(port, 0);
  int fd = test::listen_on_loopback(port, 1);
  EXPECT_GE(fd, 0);
  ::close(fd);
}

TEST(ServeArguments, KeepTheWrittenOrderAndThePathsAsReceived) {
  // Options come before "serve" and its own options. Paths pass through unchanged, spaces and ".."
  // included, each as its own argument, so no quoting is needed.
  EXPECT_EQ(serve_arguments("conf dir/../orvane.yaml", 43210, 777, "/tmp/orvane-utility-ab.token"),
            (std::vector<std::string>{"--config", "conf dir/../orvane.yaml", "serve", "--port", "43210", "--parent-pid",
                                      "777", "--token-file", "/tmp/orvane-utility-ab.token"}));
}

// Log lines go under the directory named by ProgramData and are dropped, without creating
// anything, while the subdirectory is missing. Each line is "[seconds since the epoch] message",
// appended in call order.
TEST(DebugLog, AppendsStampedLinesAndNeverCreatesTheDirectory) {
  test::TempDir root;
  test::ScopedEnv data{"ProgramData", root.path().string()};
  log_debug("dropped");
  EXPECT_TRUE(fs::is_empty(root.path()));

  fs::create_directory(root / "Orvane Center");
  // Taken before logging, so the first stamp must be at or after it.
  auto before = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  log_debug("first");
  log_debug("launch() called, config_path=a b");
  std::string text = test::read_file(root / "Orvane Center" / "utility-debug.log");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(text, m, std::regex(R"(\[(\d+)\] first\n\[\d+\] launch\(\) called, config_path=a b\n)")))
      << text;
  EXPECT_GE(std::stoll(m[1]), before.count());
}

TEST(ExitNavigation, OnlyThePathExactlyShellExit) {
  // Only a path of exactly /shell-exit matches, on any scheme and host, ignoring query and
  // fragment. Case changes, a trailing slash, extra characters, a parent path or the text inside a
  // query don't match, and an unparseable string is not an exit.
  const std::pair<const char*, bool> cases[] = {
      {"http://127.0.0.1:4000/shell-exit", true},
      {"http://127.0.0.1:4000/shell-exit?bye=1#now", true},
      {"https://example.com/shell-exit", true},
      {"http://localhost/shell-exit", true},
      {"http://127.0.0.1:4000/shell-exit/", false},
      {"http://127.0.0.1:4000/Shell-Exit", false},
      {"http://127.0.0.1:4000/shell-exit2", false},
      {"http://127.0.0.1:4000/api/shell-exit", false},
      {"http://127.0.0.1:4000/?next=/shell-exit", false},
      {"http://127.0.0.1:4000/", false},
      {"not a url", false},
  };
  for (const auto& [url, exits] : cases) EXPECT_EQ(is_exit_navigation(url), exits) << url;
}

TEST(ShellContext, FirstAddressAndIdentity) {
  // The first address puts the token in the query on the numeric loopback address. Counting the
  // bytes at offset 3 of each four counts fully opaque RGBA pixels: some must exist, but not the
  // whole square, so the icon has transparency.
  EXPECT_EQ(first_address(4321, TOKEN), "http://127.0.0.1:4321/?token=" + TOKEN);
  ShellContext context = build_context();
  EXPECT_EQ(context.product_name, "Orvane Center Utility");
  EXPECT_EQ(context.version, "1.0.1");
  EXPECT_EQ(context.identifier, "com.kestrine.orvane.utility");
  EXPECT_EQ(context.package.package_name, "orvane-center-utility");
  ASSERT_NE(context.window_icon, nullptr);
  int opaque = 0;
  for (std::size_t i = 3; i < context.window_icon->size(); i += 4) opaque += (*context.window_icon)[i] == 0xff;
  EXPECT_GT(opaque, 0);
  EXPECT_LT(opaque, ICON_SIZE * ICON_SIZE);
}

}  // namespace
}  // namespace orvane::utility::gui
