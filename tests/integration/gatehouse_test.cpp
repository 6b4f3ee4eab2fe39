// The authorization server program: command line, start-up failures, the
// "API started" record, the log-store address, routing and what survives a
// restart.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <filesystem>
#include <regex>

#include "common/http_client.h"
#include "common/http_server.h"
#include "common/sqlite_pool.h"
#include "support/gatehouse_installation.h"
#include "support/log_store.h"
#include "support/paths.h"
#include "support/process.h"
#include "support/register_db.h"
#include "support/token_minter.h"

namespace orvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

using Installation = test::GatehouseInstallation;

// True only when the start line appeared and the process is still running afterwards; a process
// that ended early also ends the wait but yields false.
bool running_line(test::Process& p) {
  return test::wait_until([&] { return p.stdout_text().find("Running Gatehouse on") != std::string::npos || !p.running(); },
                          20s) &&
         p.running();
}

// Every request here has an empty body and a 5 s limit; a transport failure fails the check and
// yields an empty response, so status and body comparisons then fail too.
http::ClientResponse send(const std::string& method, const std::string& url, http::HeaderList headers = {}) {
  auto reply = http::send({.method = method, .url = url, .headers = std::move(headers), .body = "", .timeout = 5000ms});
  EXPECT_TRUE(reply) << reply.error().message;
  return reply ? *reply : http::ClientResponse{};
}

TEST(GatehouseProgram, CommandLine) {
  test::FakeLogStore store;
  Installation inst(store.port());
  const std::string good = inst.config.string();
  struct Case {
    std::vector<std::string> args;
    std::optional<int> exit_code;  // nullopt: the server starts
    std::string out, err;
  };
  // "init" succeeds even with a config path that does not exist; of repeated --config options the
  // last one is read, so a missing file named last fails while one named first is ignored;
  // "Version" with a capital is not a command, and an empty expected text matches any output.
  const Case cases[] = {
      {{"init"}, 0, "CA certificate initialized.", ""},
      {{"init", "--config", "x.yaml"}, 0, "CA certificate initialized.", ""},
      {{"version", "--config", good}, 0, "orvane gatehouse version 0.1.0", ""},
      {{}, 1, "", " ERROR Usage: Gatehouse --config <path/to/orvane.yaml>"},
      {{"--config"}, 1, "", "Usage: Gatehouse --config <path/to/orvane.yaml>"},
      {{"Version"}, 1, "", "Usage: Gatehouse --config <path/to/orvane.yaml>"},
      {{"--config", good, "--config", "missing.yaml"}, 1, "", "Failed to read config file 'missing.yaml': "},
      {{"--config", "missing.yaml", "--config", good}, std::nullopt, "", ""},
      {{"--config", good, "extra", "--config"}, std::nullopt, "", ""},
      {{"--config", good, "init"}, std::nullopt, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto p = inst.start(c.args);
    // Starting cases must reach the start line and answer the health check, then are stopped so
    // the next case starts afresh.
    if (!c.exit_code) {
      EXPECT_TRUE(running_line(*p)) << p->stderr_text();
      EXPECT_EQ(send("GET", inst.url("/health_check")).body, "It works!");
      p->stop();
      continue;
    }
    EXPECT_EQ(p->wait_exit(20s), c.exit_code) << p->stderr_text();
    EXPECT_THAT(p->stdout_text(), HasSubstr(c.out));
    EXPECT_THAT(p->stderr_text(), HasSubstr(c.err));
  }
}

TEST(GatehouseProgram, StartupFailures) {
  test::FakeLogStore store;
  // A server started with default options holds a port, which the "port in use" case gives to the
  // installation so its bind fails.
  http::Server occupant(http::Router{}, http::ServerOptions{});
  ASSERT_TRUE(occupant.start());
  struct Case {
    std::string name;
    std::function<void(Installation&)> spoil;
    std::string err;
  };
  const Case cases[] = {
      {"unreadable config", [](Installation& i) { fs::remove(i.config); }, "Failed to read config file '"},
      {"parse error", [](Installation& i) { test::write_file(i.config, "Directory: [\n"); },
       "Failed to parse config file '"},
      {"missing certificate", [](Installation& i) { fs::remove(i.home / "server_cert.pem"); },
       "Failed to read certificate '"},
      {"certificate path is a directory",
       [](Installation& i) {
         fs::remove(i.home / "server_cert.pem");
         fs::create_directory(i.home / "server_cert.pem");
       },
       "Failed to read certificate '"},
      {"ECDSA certificate",
       [](Installation& i) {
         fs::copy_file(test::source_dir() / "tests/fixtures/ec_server_cert.pem", i.home / "server_cert.pem",
                       fs::copy_options::overwrite_existing);
       },
       "Failed to parse RSA public key for JWT: "},
      {"missing database", [](Installation& i) { fs::remove(i.home / "orvane-center.db"); },
       "Failed to connect to DB for cert auth: "},
      {"port in use",
       [&](Installation& i) {
         // Changing the member alone is not enough; the config file is rewritten so the program
         // itself reads the occupied port.
         i.port = occupant.port();
         i.write_config(store.port());
       },
       "Error: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh installation per case keeps one case's damage from reaching the next.
    Installation inst(store.port());
    c.spoil(inst);
    auto p = inst.start();
    EXPECT_EQ(p->wait_exit(20s), 1);
    EXPECT_THAT(p->stderr_text(), HasSubstr(c.err));
    // A missing register file must be reported, not created.
    if (c.name == "missing database") {
      EXPECT_FALSE(fs::exists(inst.home / "orvane-center.db"));  // never created by the server
    }
  }
}

TEST(GatehouseProgram, StartRecordAndLogStoreAddress) {
  test::FakeLogStore store;
  Installation inst(store.port());
  // Both an inherited address and one in ".env" give way to the configured port.
  test::write_file(inst.home / ".env", "QUICKWIT_URL=http://127.0.0.1:2\n");
  // The inherited address and the ".env" one both name ports other than the store's, so the start
  // record reaching the store shows the configured port won.
  auto p = inst.start(std::nullopt, {{"QUICKWIT_URL", "http://127.0.0.1:1"}});
  ASSERT_TRUE(running_line(*p)) << p->stderr_text();
  ASSERT_TRUE(store.wait_records(1));
  const std::string raw = store.raw();
  // Exactly one newline means the start record is the only record and arrives as a single NDJSON
  // line.
  EXPECT_EQ(std::count(raw.begin(), raw.end(), '\n'), 1);
  // ordered_json keeps the keys in arrival order, so the key list below checks the field order as
  // well as the names, each value being a string.
  auto record = nlohmann::ordered_json::parse(raw);
  std::vector<std::string> keys;
  for (const auto& [key, value] : record.items()) {
    keys.push_back(key);
    EXPECT_TRUE(value.is_string()) << key;
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"body", "category", "channel_authorization", "edge_id", "event", "host",
                                            "initiator_end", "level", "port", "protocol", "responder_end",
                                            "timestamp", "user"}));
  EXPECT_EQ(record["body"], "API started");
  EXPECT_EQ(record["level"], "INFO");
  EXPECT_EQ(record["user"], "");
  EXPECT_EQ(record["category"], "gatehouse-api");
  EXPECT_NE(record["host"], "");
  // The timestamp is UTC with "+00:00" and either no fraction or 3, 6 or 9 fractional digits.
  EXPECT_THAT(record["timestamp"].get<std::string>(),
              MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(\\.[0-9]{3}|\\.[0-9]{6}|\\.[0-9]{9})?\\+00:00"));
  EXPECT_THAT(p->stderr_text(), ::testing::Not(HasSubstr("Log ingestion failed")));
  const std::string out = p->stdout_text();
  EXPECT_THAT(out, HasSubstr("preparing listen_address_port = 127.0.0.1:" + std::to_string(inst.port)));
}

TEST(GatehouseProgram, LogStoreDown) {
  // A free port with nothing started on it stands for an unreachable log store; the server must
  // still start, log one ingestion error and answer.
  Installation inst(test::free_port());
  auto p = inst.start();
  ASSERT_TRUE(running_line(*p)) << p->stderr_text();
  EXPECT_THAT(p->stderr_text(), MatchesRegex("[0-9-]+ [0-9:]+ ERROR Log ingestion failed: .+\n"));
  EXPECT_EQ(send("GET", inst.url("/health_check")).body, "It works!");
}

// The port accepts connections from the bind on, but the first answer comes
// only after the start record's post has ended (here: the 5 s limit against
// a log store that never answers).
TEST(GatehouseProgram, AnswersOnlyAfterTheStartRecord) {
  test::FakeLogStore store({"--silent"});
  Installation inst(store.port());
  auto p = inst.start();
  ASSERT_TRUE(test::wait_for_port(inst.port, 20s));
  // The 15 s limit exceeds the 5 s the start record's post may take, so the reply arrives even
  // though the silent store never answers.
  auto reply = http::send({.method = "GET", .url = inst.url("/health_check"), .timeout = 15000ms});
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(reply->body, "It works!");
  EXPECT_THAT(p->stdout_text(), HasSubstr("Running Gatehouse on"));
  EXPECT_THAT(p->stderr_text(), HasSubstr("Log ingestion failed: "));
}

TEST(GatehouseProgram, RestartKeepsAuthorityAndEnrollmentCode) {
  test::FakeLogStore store;
  Installation inst(store.port());
  std::string code;
  // The server is started twice on the same installation; the enrollment code read on the first
  // start must come back unchanged on the second and be present in the config file both times.
  for (int start = 0; start < 2; ++start) {
    auto p = inst.start();
    ASSERT_TRUE(running_line(*p)) << p->stderr_text();
    auto reply = send("GET", inst.url("/protection-code"),
                      {{"Authorization", "Bearer " + test::mint_rs256(test::valid_claims(std::time(nullptr)))}});
    ASSERT_EQ(reply.status, 200u) << reply.body;
    const std::string now_code = nlohmann::json::parse(reply.body).at("code");
    if (start == 0) code = now_code;
    EXPECT_EQ(now_code, code);
    EXPECT_THAT(test::read_file(inst.config), HasSubstr(code));
    p->stop();
  }
  // After both starts the authority table holds a single row, so the second start reused the first
  // authority.
  auto pool = db::Pool::open("sqlite:" + (inst.home / "orvane-center.db").string());
  ASSERT_TRUE(pool);
  auto rows = (*pool)->query("SELECT count(*) AS n FROM authority");
  ASSERT_TRUE(rows);
  // count(*) comes back as a 64-bit integer in the row's value variant.
  EXPECT_EQ(std::get<std::int64_t>(*(*rows)[0].get("n")), 1);
}

TEST(GatehouseProgram, Routing) {
  test::FakeLogStore store;
  Installation inst(store.port());
  auto p = inst.start();
  ASSERT_TRUE(running_line(*p)) << p->stderr_text();
  struct Case {
    std::string method, target;
    unsigned status;
  };
  // Routes match exactly: method, letter case and trailing slash all count, HEAD is not served for
  // a GET route, and OPTIONS without preflight headers gets 404 with an empty body.
  const Case cases[] = {{"GET", "/health_check", 200},   {"POST", "/health_check", 404},
                        {"GET", "/health_check/", 404},  {"GET", "/HEALTH_CHECK", 404},
                        {"HEAD", "/health_check", 404},  {"OPTIONS", "/user", 404},
                        {"PATCH", "/user", 404},         {"GET", "/user/", 404},
                        {"GET", "/account/", 404},
                        // Routes that read the query refuse one that cannot be decoded.
                        {"GET", "/user?login_id=%zz", 400}, {"GET", "/oauth2/callback?code=%FF&state=x", 400}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto reply = send(c.method, inst.url(c.target));
    EXPECT_EQ(reply.status, c.status);
    if (c.status == 404) {
      EXPECT_EQ(reply.body, "");
    }
    if (c.status == 400) {
      EXPECT_THAT(reply.body, ::testing::StartsWith("Query deserialize error: "));
    }
  }
  // With Origin and Access-Control-Request-Method the same OPTIONS request becomes a CORS
  // preflight, which succeeds and allows any origin.
  auto preflight = send("OPTIONS", inst.url("/user"),
                        {{"Origin", "https://portal.example"}, {"Access-Control-Request-Method", "DELETE"},
                         {"Access-Control-Request-Headers", "x-anything"}});
  EXPECT_LT(preflight.status, 300u);
  bool wildcard = false;
  for (const auto& [name, value] : preflight.headers) {
    // Header names compare case-insensitively; if the header appears more than once, the last
    // value decides.
    if (http::iequals(name, "Access-Control-Allow-Origin")) wildcard = value == "*";
  }
  EXPECT_TRUE(wildcard);
  EXPECT_EQ(store.records().size(), 1u);  // only "API started"
}

}  // namespace
}  // namespace orvane
