// The management utility program: its command line, and the `serve` mode
// driven over loopback HTTP (token hand-over, cookie, page, loader and module,
// guard, API frame, start-up failures, the parent watch and the stop by signal).
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <regex>
#include <sstream>

#include "common/base64.h"
#include "common/crypto.h"
#include "common/http_client.h"
#include "common/http_types.h"
#include "integration/utility_program.h"
#include "support/loopback.h"
#include "support/paths.h"
#include "support/process.h"
#include "support/raw_connection.h"
#include "support/register_db.h"

// A namespace of its own, so the file compiles merged with the others of its folder.
namespace orvane::utility_tests {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using test::Client;
using test::header;
using test::Installation;
using test::PORT_FILE;
using test::replace_all;
using test::wait_serving;

// Runs the built management utility against a fresh Installation in each test and checks its
// command-line parsing, its help text and the loopback HTTP server of its serve mode. The serve
// tests follow one path: start with or without a token file, wait for the port line, trade the
// token for a session cookie at /?token=, call pages and API routes, then stop the program by
// signal. Other tests make start-up fail and check the exact standard error, the exit code and the
// port file. Environment variables redirect updates, elevation, locks, the temporary directory and
// the manual opener.
TEST(UtilityProgram, CommandLine) {
  Installation inst;
  const std::string missing = (inst.home / "missing.yaml").string();
  const std::string declined = "Failed to start server (user may have cancelled UAC prompt)\n";
  // Maps the update host to a local port from free_port, so update-check and update-apply fail
  // when they try to connect.
  const std::string unreachable_update_server = "updates.orvane.test:443:127.0.0.1:" + std::to_string(test::free_port());
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string out, err;
  };
  // Exit code 2 is a usage error, with the offending word on standard error. 0 is help printed on
  // standard output, and 1 is a run failure. --config is rejected after serve, and a --port value
  // must be plain decimal digits from 0 to 65535.
  const std::vector<Case> cases = {
      {{"--help"}, 0, "Orvane Center Portal Utility \u2014 Database setup and daemon management", ""},
      {{"-h"}, 0, "Path to orvane.yaml config file", ""},
      {{"serve", "--help"}, 0, "PID of the parent GUI process; server exits when this PID dies", ""},
      {{"init-admin", "-h"}, 0, "Admin login ID", ""},
      {{"help", "update-apply"}, 0, "Install without asking for confirmation", ""},
      {{"help"}, 0, "Start the web UI server (headless, for remote access)", ""},
      {{"bogus"}, 2, "", "bogus"},
      {{"init-admin"}, 2, "", "--username"},
      {{"allowed-ips-set"}, 2, "", "--ips"},
      {{"serve", "--config", inst.config.string()}, 2, "", "--config"},
      {{"serve", "--port", "65536"}, 2, "", "--port"},
      {{"serve", "--port", "-1"}, 2, "", "--port"},
      {{"serve", "--port", "http"}, 2, "", "--port"},
      {{"serve", "--port", "0x10"}, 2, "", "--port"},
      {{"serve", "--port", " 5"}, 2, "", "--port"},
      {{"serve", "--port", ""}, 2, "", "--port"},
      {{"serve", "--parent-pid", "4294967296"}, 2, "", "--parent-pid"},
      {{"serve", "--parent-pid", "-1"}, 2, "", "--parent-pid"},
      {{"update-apply", "--yes=1"}, 2, "", ""},
      {{"-c", "x"}, 2, "", ""},
      {{"--version"}, 2, "", ""},
      {{"serve", "-p", "1"}, 2, "", ""},
      {{"help", "nothing"}, 2, "", "nothing"},
      // The desktop window's subcommands go to the launcher (here with the
      // elevation prompt declined).
      {{}, 1, "", declined},
      {{"status"}, 1, "", declined},
      {{"init-admin", "--username", ""}, 1, "", declined},
      {{"allowed-ips-set", "--ips", ""}, 1, "", declined},
      // The update server is unreachable (a closed local port stands in for it).
      {{"--config", missing, "update-check"}, 1, "", "Update check failed: "},
      {{"--config", missing, "update-apply", "--yes"}, 1, "", "failed"},
      // The serve mode reads the configuration after the port test.
      {{"--config", missing, "serve"}, 1, "", "Error: Failed to read config '" + missing + "': No such file or directory\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // ORVANE_ELEVATE=fail makes the elevation step fail, which gives the declined message for the
    // desktop subcommands. ORVANE_LOCK_DIR keeps lock files inside this installation's temp
    // directory.
    auto p = inst.run(c.args, {{"ORVANE_UPDATE_CONNECT_TO", unreachable_update_server},
                               {"ORVANE_ELEVATE", "fail"},
                               {"ORVANE_LOCK_DIR", inst.temp.path().string()}});
    EXPECT_EQ(p->wait_exit(20s), c.exit_code) << p->stderr_text();
    EXPECT_THAT(p->stdout_text(), HasSubstr(c.out));
    EXPECT_THAT(p->stderr_text(), HasSubstr(c.err));
    // Usage errors must print nothing at all on standard output.
    if (c.exit_code == 2) {
      EXPECT_EQ(p->stdout_text(), "");
    }
  }
}

TEST(UtilityProgram, HelpListsTheSubcommandsInOrder) {
  Installation inst;
  auto p = inst.run({"--help"});
  ASSERT_EQ(p->wait_exit(20s), 0);
  std::string help = p->stdout_text();
  std::size_t at = 0;
  for (const char* name : {"init-admin", "status", "start", "stop", "update-check", "update-apply", "serve",
                           "allowed-ips-show", "allowed-ips-set"}) {
    // Each name is searched for as an indented line start followed by a space, so "start" cannot
    // match inside "status". Setting at to found + 1 skips past the newline, so the next search
    // starts after this entry and the order is enforced.
    std::size_t found = help.find(std::string("\n  ") + name + " ", at);
    ASSERT_NE(found, std::string::npos) << name << " in\n" << help;
    at = found + 1;
  }
  EXPECT_THAT(help, HasSubstr("--config"));
  EXPECT_THAT(help, HasSubstr("orvane_center_utility"));  // usage shows the file name as invoked
}

TEST(UtilityProgram, ServeHandsTheTokenOverAndGuardsTheApi) {
  Installation inst;
  // 32 random bytes give 64 hex digits. The token file gets a trailing CRLF, which the server must
  // strip before use.
  const std::string token = crypto::random_hex(32).value();
  const fs::path token_file = inst.token_file(token + "\r\n");
  auto p = inst.serve({"--token-file", token_file.string()});
  auto port = wait_serving(*p);
  ASSERT_TRUE(port) << p->stdout_text() << p->stderr_text();
  EXPECT_EQ(p->stdout_text(), "Starting Orvane Center Utility server on http://127.0.0.1:0\nPort file written: " +
                                  inst.port_file.string() + " (port " + std::to_string(*port) + ")\n");
  // The port file holds just the decimal port, with no newline.
  EXPECT_EQ(test::read_file(inst.port_file), std::to_string(*port));
  EXPECT_FALSE(fs::exists(token_file)) << "the token file is deleted once read";

  // The handshake proves the server holds the token, over HTTP/1.1 with a stated length.
  const std::string nonce = "0123456789ABCDEF0123456789abcdef";
  {
    // A raw connection lets the test check the exact wire form: the status line, Content-Length,
    // and no chunked encoding.
    test::RawConnection conn(*port);
    conn.send("GET /handshake?nonce=" + nonce + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(*port) +
              "\r\nConnection: close\r\n\r\n");
    auto res = conn.read_response();
    ASSERT_TRUE(res);
    EXPECT_TRUE(res->starts_with("HTTP/1.1 200")) << *res;
    EXPECT_THAT(*res, HasSubstr("Content-Length: 64"));
    EXPECT_THAT(*res, ::testing::Not(HasSubstr("chunked")));
    // The body is the 64-hex-digit HMAC-SHA256, keyed by the token, of the nonce, a colon and the
    // port. For port 5000 the message is the nonce followed by ":5000".
    EXPECT_TRUE(res->ends_with("\r\n\r\n" + crypto::hmac_sha256_hex(token, nonce + ":" + std::to_string(*port))));
    // With Connection: close, the server must close the socket after its reply.
    EXPECT_TRUE(conn.closed_by_peer());
  }

  Client client{*port};
  auto refused = client.get("/api/status");
  EXPECT_EQ(refused.status, 401u);
  EXPECT_EQ(refused.body, R"({"error":"Unauthorized","success":false})");
  // A token with one extra character is refused as a whole, not matched by prefix.
  EXPECT_EQ(client.get("/?token=" + token + "x").status, 401u);

  // The page address with the token trades it for the session cookie.
  auto redirect = client.get("/?token=" + token);
  EXPECT_EQ(redirect.status, 302u);
  EXPECT_EQ(header(redirect, "Location"), "/");
  const std::string set_cookie = header(redirect, "Set-Cookie").value_or("");
  EXPECT_EQ(set_cookie, "orvane_utility_token=" + token + "; HttpOnly; SameSite=Strict; Path=/");
  // Only the name=value part before the first semicolon is sent back as the Cookie header.
  client.cookie = set_cookie.substr(0, set_cookie.find(';'));

  // The page, then the stylesheet, the loader and the module it names, each
  // matching the integrity value the page carries for it.
  auto page = client.get("/");
  ASSERT_EQ(page.status, 200u);
  EXPECT_EQ(header(page, "Content-Type"), "text/html; charset=utf-8");
  // Captures the file name, its extension and the base64 SHA-384 digest from each href that
  // carries an integrity attribute. The attribute must follow href within the same tag.
  static const std::regex OWN_FILE(R"re(href="/([^"]+\.(css|js|wasm))"[^>]*integrity="sha384-([^"]+)")re");
  std::map<std::string, std::string> content_types;
  for (std::sregex_iterator it(page.body.begin(), page.body.end(), OWN_FILE), end; it != end; ++it) {
    const std::string name = (*it)[1], integrity = (*it)[3];
    // A client without the cookie shows that the static files are served without a session.
    auto file = Client{*port}.get("/" + name);  // no cookie needed
    EXPECT_EQ(file.status, 200u) << name;
    // The integrity value is the base64 form of the raw SHA-384 digest, not hex.
    EXPECT_EQ(base64_encode(crypto::sha384(file.body)), integrity) << name;
    content_types[(*it)[2]] = header(file, "Content-Type").value_or("");
  }
  // The map must hold exactly these three extensions, so the page has to name at least one file of
  // each type. A later file of the same type overwrites the earlier entry.
  EXPECT_EQ(content_types, (std::map<std::string, std::string>{
                               {"css", "text/css"}, {"js", "text/javascript"}, {"wasm", "application/wasm"}}));

  // With the cookie the API routes are reached, however the path is escaped.
  for (const std::string target : {"/api/status", "/%61pi/status", "/api/version"}) {
    auto res = client.get(target);
    EXPECT_NE(res.status, 401u) << target;
    EXPECT_NE(res.status, 403u) << target;
  }
  // A known path with an unsupported method answers 404, not 405.
  EXPECT_EQ(client.call("POST", "/api/status").status, 404u);
  EXPECT_EQ(client.call("DELETE", "/").status, 404u);
  // The init-admin route takes only application/json bodies. A 3 MiB body exceeds the server's
  // body limit and gets 413.
  auto wrong_type = client.call("POST", "/api/init-admin", {{"Content-Type", "text/plain"}}, "{}");
  EXPECT_EQ(wrong_type.status, 400u);
  auto big = client.call("POST", "/api/init-admin", {{"Content-Type", "application/json"}},
                         "\"" + std::string(3 * 1024 * 1024, 'a') + "\"");
  EXPECT_EQ(big.status, 413u);

  // Another host, or a foreign origin, is refused even with the cookie.
  EXPECT_EQ(client.get("/api/status", {{"Host", "evil.example"}}).status, 403u);
  // Host and Origin are checked on every route, including the page and the handshake, even with a
  // valid cookie.
  EXPECT_EQ(client.get("/", {{"Origin", "http://evil.example"}}).status, 403u);
  EXPECT_EQ(client.get("/handshake?nonce=" + nonce, {{"Host", "attacker:80"}}).status, 403u);

  // SIGTERM ends the server with status 0, and this path does not delete the port file.
  p->signal(SIGTERM);
  EXPECT_EQ(p->wait_exit(20s), 0) << p->stderr_text();
  EXPECT_TRUE(fs::exists(inst.port_file)) << "the port file is left behind";
}

TEST(UtilityProgram, ServeRefusesRequestsWithoutOneHost) {
  Installation inst;
  const std::string token = crypto::random_hex(32).value();
  auto p = inst.serve({"--token-file", inst.token_file(token).string()});
  auto port = wait_serving(*p);
  ASSERT_TRUE(port) << p->stderr_text();
  // This header line is pasted into raw requests that carry no Host field.
  const std::string cookie = "Cookie: orvane_utility_token=" + token + "\r\n";
  struct Case {
    std::string request;
    std::string status_line;
    std::string body;
  };
  const std::vector<Case> cases = {
      // No Host counts as an empty one: the guard's refusal, with or without the cookie.
      {"GET /api/status HTTP/1.1\r\n" + cookie + "\r\n", "HTTP/1.1 403 ", "Forbidden"},
      {"GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 403 ", "Forbidden"},
      {"GET /handshake?nonce=" + std::string(32, 'a') + " HTTP/1.0\r\n\r\n", "HTTP/1.0 403 ", "Forbidden"},
      // Two Host fields break the protocol: 400, before the guard.
      {"GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: 127.0.0.1\r\n\r\n", "HTTP/1.1 400 ", ""},
  };
  // Each case uses a new connection, so an error reply that closes the socket cannot affect the
  // next case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    test::RawConnection conn(*port);
    conn.send(c.request);
    auto answer = conn.read_response();
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->starts_with(c.status_line)) << *answer;
    // The 400 case has an empty expected body, so only its status line is checked.
    if (!c.body.empty()) {
      EXPECT_TRUE(answer->ends_with("\r\n\r\n" + c.body)) << *answer;
    }
  }
  p->signal(SIGTERM);
  EXPECT_EQ(p->wait_exit(20s), 0);
}

TEST(UtilityProgram, ServeWithoutTokenFilePrintsThePageAddress) {
  Installation inst;
  auto p = inst.serve();
  auto port = wait_serving(*p);
  ASSERT_TRUE(port) << p->stderr_text();
  std::smatch m;
  // The Open line comes after the port line, so the test waits for it separately.
  ASSERT_TRUE(test::wait_until([&] { return p->stdout_text().find("Open ") != std::string::npos; }, 10s));
  const std::string out = p->stdout_text();
  // The trailing $ requires the Open line to be the last output, and the token must be 64
  // lowercase hex digits. The port in the address must equal the bound one.
  ASSERT_TRUE(std::regex_search(out, m, std::regex(R"(\(port (\d+)\)\nOpen http://127\.0\.0\.1:(\d+)/\?token=([0-9a-f]{64})\n$)")))
      << out;
  EXPECT_EQ(m[2], std::to_string(*port));
  // The printed token is accepted at once and answered with a 302 redirect.
  EXPECT_EQ(Client{*port}.get("/?token=" + m[3].str()).status, 302u);
  p->signal(SIGINT);
  EXPECT_EQ(p->wait_exit(20s), 0);
}

TEST(UtilityProgram, ServeStartFailures) {
  struct Case {
    std::string name;
    std::function<std::vector<std::string>(Installation&)> prepare;  // extra serve arguments
    std::string err;  // the whole standard error; "<home>" and "<temp>" stand for the directories
    bool token_file_kept = false;
  };
  const std::string short_token(31, 'a');
  const std::vector<Case> cases = {
      {"missing token file",
       [](Installation& i) { return std::vector<std::string>{"--token-file", (i.temp / "none.token").string()}; },
       "Server error: Failed to read token file '<temp>/none.token': No such file or directory\n"},
      {"short token",
       [&](Installation& i) { return std::vector<std::string>{"--token-file", i.token_file(short_token + "\n").string()}; },
       "Server error: Token file '<temp>/orvane-utility-test.token' does not contain a valid token\n"},
      {"token file is a symbolic link",
       [](Installation& i) {
         // The link's target holds a 64-character token, yet the server refuses the link itself,
         // and the target file stays on disk.
         fs::path target = i.token_file(std::string(64, 'a'));
         fs::create_symlink(target, i.temp / "link.token");
         return std::vector<std::string>{"--token-file", (i.temp / "link.token").string()};
       },
       "Server error: Failed to read token file '<temp>/link.token': Too many levels of symbolic links\n", true},
      {"missing database",
       [](Installation& i) {
         fs::remove(i.database);
         return std::vector<std::string>{};
       },
       "Failed to connect to database 'sqlite:<home>/orvane-center.db': unable to open database file\n"},
      {"file that is not a database",
       [](Installation& i) {
         // 4096 bytes of text make a file that opens but is rejected as not a database, unlike the
         // removed file, which cannot be opened at all.
         test::write_file(i.database, std::string(4096, 'x'));
         return std::vector<std::string>{};
       },
       "Failed to connect to database 'sqlite:<home>/orvane-center.db': file is not a database\n"},
      {"configuration that does not parse",
       [](Installation& i) {
         test::write_file(i.config, "Directory:\n  HomeDirectory: /x\n");
         // The parent pid is the test process itself, alive for the whole run, so the parent watch
         // is not what ends this start.
         return std::vector<std::string>{"--parent-pid", std::to_string(::getpid())};
       },
       "Error: Failed to parse config '<config>': missing field `Gatehouse`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own Installation, so a file that one case removes or overwrites does not
    // carry over to the next.
    Installation inst;
    // Filling the port file with "1" first lets each case show that the failure left it untouched.
    test::write_file(inst.port_file, "1");  // from an earlier run: left when start-up fails before the bind
    auto extra = c.prepare(inst);
    auto p = inst.serve(extra);
    EXPECT_EQ(p->wait_exit(20s), 1);
    // The placeholders are replaced with this case's directories before matching. HasSubstr allows
    // other text around the expected message.
    std::string want = replace_all(c.err, "<home>", inst.home.path().string());
    want = replace_all(want, "<temp>", inst.temp.path().string());
    want = replace_all(want, "<config>", inst.config.string());
    EXPECT_THAT(p->stderr_text(), HasSubstr(want));
    EXPECT_EQ(p->stdout_text(), "");
    EXPECT_EQ(test::read_file(inst.port_file), "1");
    if (c.token_file_kept) {
      EXPECT_TRUE(fs::exists(inst.temp / "orvane-utility-test.token"));
    }
  }
}

TEST(UtilityProgram, ServeBindFailureAfterThePortFileIsRemoved) {
  Installation inst;
  // Bound but not listening: the port test's connection fails, the server's bind does not succeed.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The socket is bound but never listens, so the utility's connection probe is refused, and its
  // own bind then fails on the address already taken.
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  std::uint16_t port = test::bound_port(fd);
  test::write_file(inst.port_file, "1");
  auto p = inst.run({"--config", inst.config.string(), "serve", "--port", std::to_string(port)});
  EXPECT_EQ(p->wait_exit(20s), 1);
  ::close(fd);
  EXPECT_EQ(p->stdout_text(), "Starting Orvane Center Utility server on http://127.0.0.1:" + std::to_string(port) + "\n");
  EXPECT_THAT(p->stderr_text(), HasSubstr("Server error: "));
  // Unlike a failure before the bind, this one removes the port file that was filled beforehand.
  EXPECT_FALSE(fs::exists(inst.port_file));
}

TEST(UtilityProgram, ServeRefusesAPortThatAcceptsConnections) {
  Installation inst;
  // A listener that accepts makes the probe connect, so the utility prints the message and exits
  // with 0 before it reads the configuration.
  int listener = test::listen_on_loopback(0, 4);
  ASSERT_GE(listener, 0);
  std::uint16_t port = test::bound_port(listener);
  // The configuration is never read: a missing one does not matter.
  auto p = inst.run({"--config", (inst.home / "missing.yaml").string(), "serve", "--port", std::to_string(port)});
  EXPECT_EQ(p->wait_exit(20s), 0);
  ::close(listener);
  EXPECT_EQ(p->stderr_text(), "Port " + std::to_string(port) +
                                  " is already in use \u2014 another server instance may be running.\n");
}

TEST(UtilityProgram, ServePortFileFollowsTemp) {
  Installation inst;
  // TEMP naming a missing directory: a warning, and the server answers all the same.
  const std::string gone = (inst.temp / "gone").string();
  // TEMP overrides the installation's value. A missing directory makes the port file write fail
  // with a warning, while the server keeps running.
  auto p = inst.serve({}, {{"TEMP", gone}});
  ASSERT_TRUE(test::wait_until([&] { return p->stderr_text().find("Warning") != std::string::npos; }, 20s));
  EXPECT_EQ(p->stderr_text(), "Warning: failed to write port file '" + gone + "/" + PORT_FILE +
                                  "': No such file or directory\n");
  ASSERT_TRUE(test::wait_until([&] { return p->stdout_text().find("Open ") != std::string::npos; }, 10s));
  std::smatch m;
  std::string out = p->stdout_text();
  ASSERT_TRUE(std::regex_search(out, m, std::regex(R"(127\.0\.0\.1:(\d+)/\?token=)")));
  // The request has no cookie, so 401 shows the server is answering.
  EXPECT_EQ(Client{static_cast<std::uint16_t>(std::stoi(m[1]))}.get("/api/status").status, 401u);
  p->stop();

  // TEMP unset: the system temporary directory.
  test::TempDir system_temp;
  // With TEMP removed, TMPDIR decides where the port file goes.
  auto q = inst.serve({}, {{"TEMP", std::nullopt}, {"TMPDIR", system_temp.path().string()}});
  ASSERT_TRUE(wait_serving(*q)) << q->stderr_text();
  EXPECT_TRUE(fs::exists(system_temp / PORT_FILE));
  q->stop();
}

TEST(UtilityProgram, ServeEndsWhenTheParentProcessIsGone) {
  Installation inst;
  // The sleeping process plays the parent whose pid the server watches.
  test::Process parent(test::ProcessOptions{.program = "/bin/sleep", .args = {"300"}});
  auto p = inst.serve({"--parent-pid", std::to_string(parent.pid())});
  ASSERT_TRUE(wait_serving(*p)) << p->stderr_text();
  // Still serving over more than one check while the parent lives.
  EXPECT_EQ(p->wait_exit(2500ms), std::nullopt);
  // Killed and not reaped: the parent is a zombie now, which counts as gone.
  ::kill(parent.pid(), SIGKILL);
  EXPECT_EQ(p->wait_exit(20s), 0);
  // The whole standard error must be exactly this one line.
  EXPECT_EQ(p->stderr_text(), "Parent process " + std::to_string(parent.pid()) + " exited, shutting down server.\n");
}

// A program the utility starts, here the user manual's opener, holds none of
// its descriptors: once the utility has ended, its port is free even while
// that program still runs.
TEST(UtilityProgram, AProgramItStartsHoldsNoneOfItsSockets) {
  Installation inst;
  fs::create_directories(inst.home / "docs");
  test::write_file(inst.home / "docs" / "user_manual.html", "manual");
  const fs::path report = inst.temp / "opener.report";
  const std::string token = crypto::random_hex(32).value();
  // ORVANE_OPEN_PROGRAM replaces the program that opens the manual with a reporter that writes its
  // open descriptors and its pid to the report file. FAKE_DESCRIPTOR_STAY keeps the reporter
  // running afterwards.
  auto p = inst.serve({"--token-file", inst.token_file(token).string()},
                      {{"ORVANE_OPEN_PROGRAM", (test::fakes_dir() / "fake_descriptor_report").string()},
                       {"FAKE_DESCRIPTOR_REPORT", report.string()},
                       {"FAKE_DESCRIPTOR_STAY", "1"}});
  auto port = wait_serving(*p);
  ASSERT_TRUE(port) << p->stderr_text();
  Client client{*port};
  const std::string set_cookie = header(client.get("/?token=" + token), "Set-Cookie").value_or("");
  client.cookie = set_cookie.substr(0, set_cookie.find(';'));
  // POST /api/manual starts the opener, which needs docs/user_manual.html in home.
  EXPECT_EQ(client.call("POST", "/api/manual").status, 200u);
  ASSERT_TRUE(test::wait_until([&] { return fs::exists(report); }, 20s));
  std::istringstream lines(test::read_file(report));
  std::string descriptors, pid;
  // The first line lists the descriptor numbers open in the opener, and the second gives its pid.
  std::getline(lines, descriptors);
  std::getline(lines, pid);
  // The opener stays until it is stopped here, whatever the outcome.
  struct StopOpener {
    int pid;
    ~StopOpener() { ::kill(pid, SIGKILL); }
  } opener{std::stoi(pid)};
  // Only standard input, output and error may be open. A socket inherited from the server would
  // appear here as an extra number.
  EXPECT_EQ(descriptors, "0 1 2");

  p->signal(SIGTERM);
  EXPECT_EQ(p->wait_exit(20s), 0) << p->stderr_text();
  // Signal 0 confirms the opener is still alive after the utility exited, so the bind below tests
  // the port while that program still runs.
  EXPECT_EQ(::kill(opener.pid, 0), 0) << "the opener still runs";
  // Nobody listens on the port any more: it can be bound again.
  const int again = ::socket(AF_INET, SOCK_STREAM, 0);
  // SO_REUSEADDR keeps connections left in TIME_WAIT by the earlier requests from blocking the
  // bind.
  const int on = 1;
  ::setsockopt(again, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(*port);
  EXPECT_EQ(::bind(again, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
  ::close(again);
}

}  // namespace
}  // namespace orvane::utility_tests
