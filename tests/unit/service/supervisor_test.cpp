/*
 * Tests the Supervisor, which starts, watches, restarts and stops four child processes, and its
 * index step against the log store. SupervisorTest installs fake child binaries into a temporary
 * bin directory, writes a configuration and a Quickwit config, and shortens every timing to
 * milliseconds. make() has each child append its start to an events file and replaces HTTP with a
 * stub that always answers 200. Run tests start sup.run on a jthread, wait through eventually()
 * for a log line or event, and leave the scope to stop the run. They then call shutdown and check
 * the captured log.
 */
#include "service/supervisor.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include "log_capture.h"
#include "platform/paths.h"
#include "support/loopback.h"
#include "support/paths.h"
#include "support/supervisor_setup.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace orvane;
using orvane::test::read_file;
using orvane::test::TempDir;
using orvane::test::write_file;

namespace {

// Polls `done` until it holds or 20 s have passed.
bool eventually(const std::function<bool()>& done) {
  // Checks once more after the deadline, so a condition that came true during the last sleep still
  // counts.
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return done();
}

// Lets pollers read the events file before any child has created it.
std::string read_if_present(const fs::path& path) { return fs::exists(path) ? read_file(path) : ""; }

int count_lines(const std::string& text, const std::string& line) {
  int n = 0;
  // Counts occurrences of line followed by a newline, restarting the search one character after
  // each hit.
  for (std::size_t at = text.find(line + "\n"); at != std::string::npos; at = text.find(line + "\n", at + 1)) ++n;
  return n;
}

class SupervisorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::install_fake_children(bin);
    // cfg.log_dir is already home/logs from the member initialiser, so this also creates home for
    // the files written below.
    fs::create_directories(cfg.log_dir);
    cfg.home_directory = (tmp / "home").string();
    cfg.config_path = (tmp / "orvane-center.yaml").string();
    write_file(cfg.config_path, test::supervisor_config_yaml(tmp / "home", ports));
    cfg.quickwit_config = tmp / "home" / "quickwit_config.yaml";
    write_file(cfg.quickwit_config, "rest:\n  listen_port: " + std::to_string(ports.quickwit) + "\n");
    cfg.index_config = tmp / "home" / "index.yaml";
    cfg.quickwit_port = ports.quickwit;
    cfg.gatehouse_port = ports.gatehouse;
    cfg.passkeep_port = ports.passkeep;
    cfg.proxy_port = ports.proxy;
    // Every wait is cut to milliseconds so runs, restarts and timeouts finish quickly.
    timings.readiness.limit = 10s;
    timings.readiness.pause = 20ms;
    timings.monitor_period = 20ms;
    timings.backoff_unit = 20ms;
    timings.exit_poll_pause = 10ms;
  }

  // The supervisor with every child writing its starts into `events`, and an
  // HTTP client that reports the index as present.
  service::Supervisor make() {
    // The environment entry is added to each definition after create, so only supervisors built
    // here make children write events.
    auto sup = service::Supervisor::create(cfg, timings);
    for (auto& s : sup.services()) s.def.env.push_back({"FAKE_CHILD_EVENTS", events.string()});
    // The stub answers every request with 200 and "{}", which check_index treats as the index
    // being present.
    sup.set_http_client([](const http::ClientRequest&) { return Result<http::ClientResponse>(http::ClientResponse{200, {}, "{}"}); });
    return sup;
  }

  TempDir tmp;
  fs::path bin = tmp / "bin";
  fs::path events = tmp / "events.txt";
  test::SupervisorPorts ports = test::free_ports();
  // tmp is declared before cfg, so it can be used in these initialisers; log is declared last and
  // so is destroyed first.
  service::DaemonConfig cfg{.bin_dir = tmp / "bin", .log_dir = tmp / "home" / "logs"};
  service::SupervisorTimings timings;
  test::LogCapture log;
};

TEST_F(SupervisorTest, DefinesTheFourChildrenInStartOrder) {
  cfg.bin_dir = "/opt/oc";
  cfg.log_dir = "/var/oc/logs";
  cfg.config_path = "C:\\cfg.yaml";
  cfg.quickwit_config = "/var/oc/quickwit_config.yaml";
  // Uses the default timings and overrides the paths so the definitions can be compared with
  // literal values; the ports still come from SetUp.
  auto sup = service::Supervisor::create(cfg);
  auto& s = sup.services();
  ASSERT_EQ(s.size(), 4u);
  struct Expected {
    std::string name, log;
    std::uint16_t port;
    std::vector<std::string> args;
  };
  // Each binary is bin_dir joined with the service name. Quickwit gets "run", and the other three
  // get --config with the configuration path exactly as given, backslashes included.
  const Expected expected[] = {{"quickwit", "quickwit.log", ports.quickwit, {"run"}},
                               {"Gatehouse", "gatehouse.log", ports.gatehouse, {"--config", "C:\\cfg.yaml"}},
                               {"Passkeep", "passkeep.log", ports.passkeep, {"--config", "C:\\cfg.yaml"}},
                               {"Waypost", "waypost.log", ports.proxy, {"--config", "C:\\cfg.yaml"}}};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(s[i].def.name, expected[i].name);
    EXPECT_EQ(s[i].def.binary, fs::path("/opt/oc") / expected[i].name);
    EXPECT_EQ(s[i].def.workdir, fs::path("/opt/oc"));
    EXPECT_EQ(s[i].def.log_file, fs::path("/var/oc/logs") / expected[i].log);
    EXPECT_EQ(s[i].def.port, expected[i].port);
    EXPECT_EQ(s[i].def.args, expected[i].args);
    // Newly created services have no child process and no restarts.
    EXPECT_FALSE(s[i].child);
    EXPECT_EQ(s[i].restart_count, 0u);
  }
  using Env = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(s[0].def.env, (Env{{"QW_CONFIG", "/var/oc/quickwit_config.yaml"}, {"QW_ENABLE_INGEST_V2", "false"}}));
  EXPECT_TRUE(s[1].def.env.empty());
}

TEST_F(SupervisorTest, SpawnFailuresCarryTheirTexts) {
  auto sup = make();
  auto& quickwit = sup.services()[0];
  quickwit.def.binary = bin / "absent";
  // The missing-binary message names the service, the OS error and the binary path.
  auto missing = service::spawn_service(quickwit);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message,
            "Failed to spawn quickwit: No such file or directory (os error 2) (binary: " + (bin / "absent").string() + ")");

  quickwit.def.binary = bin / "quickwit";
  // With a real binary, the failure now comes from opening the log file. It must return the bare
  // OS text and leave child empty.
  quickwit.def.log_file = tmp / "no-such-dir" / "quickwit.log";
  auto no_log = service::spawn_service(quickwit);
  ASSERT_FALSE(no_log);
  EXPECT_EQ(no_log.error().message, "No such file or directory (os error 2)");
  EXPECT_FALSE(quickwit.child);
}

TEST_F(SupervisorTest, StartsInOrderWithArgumentsThenStopsInReverse) {
  auto sup = make();
  std::optional<Status> result;
  {
    // At the closing brace the jthread's destructor requests stop and joins, which is how this
    // test ends the run.
    std::jthread runner([&](std::stop_token stop) { result = sup.run(stop); });
    ASSERT_TRUE(eventually([&] { return log.contains("All services started successfully"); }));
  }  // abandons the run
  // The events file records the children in the order they were launched.
  EXPECT_EQ(read_file(events), "quickwit started\nGatehouse started\nPasskeep started\nWaypost started\n");
  auto healthy = log.starting_with("Waiting for ");
  ASSERT_EQ(healthy.size(), 4u);
  // Index 2 is Passkeep in start order.
  EXPECT_EQ(healthy[2], "Waiting for Passkeep to become healthy on port " + std::to_string(ports.passkeep) + "...");

  // The log file of the quickwit child must hold its arguments, environment and working directory
  // in these formats.
  auto quickwit_log = read_file(cfg.log_dir / "quickwit.log");
  EXPECT_NE(quickwit_log.find("args: [run]\n"), std::string::npos) << quickwit_log;
  EXPECT_NE(quickwit_log.find("env QW_CONFIG=" + cfg.quickwit_config.string() + "\n"), std::string::npos);
  EXPECT_NE(quickwit_log.find("env QW_ENABLE_INGEST_V2=false\n"), std::string::npos);
  EXPECT_NE(quickwit_log.find("cwd: " + bin.string() + "\n"), std::string::npos);
  auto waypost_log = read_file(cfg.log_dir / "waypost.log");
  EXPECT_NE(waypost_log.find("args: [--config] [" + cfg.config_path + "]\n"), std::string::npos) << waypost_log;

  // Stops the children in reverse start order and clears each child.
  sup.shutdown();
  auto stops = log.starting_with("Stopping ");
  ASSERT_EQ(stops.size(), 4u);
  const char* order[] = {"Waypost", "Passkeep", "Gatehouse", "quickwit"};
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(stops[i].starts_with(std::string("Stopping ") + order[i] + " (PID: Some("));
  EXPECT_TRUE(log.contains("Waypost exited: signal: 9 (SIGKILL)"));
  EXPECT_EQ(log.lines().back(), "All services stopped");
  for (auto& s : sup.services()) EXPECT_FALSE(s.child);
}

// Passkeep exits with code 3 after 300 ms every time. Each restart delay doubles from
// backoff_unit: 20, 40, then 80 ms.
TEST_F(SupervisorTest, RestartsAnExitingChildWithGrowingBackOff) {
  auto sup = make();
  sup.services()[2].def.env.push_back({"FAKE_CHILD_EXIT_AFTER_MS", "300"});
  sup.services()[2].def.env.push_back({"FAKE_CHILD_EXIT_CODE", "3"});
  {
    std::jthread runner([&](std::stop_token stop) { (void)sup.run(stop); });
    ASSERT_TRUE(eventually([&] { return count_lines(read_if_present(events), "Passkeep started") >= 4; }));
  }
  auto restarts = log.starting_with("Restarting ");
  ASSERT_GE(restarts.size(), 3u);
  EXPECT_EQ(restarts[0], "Restarting Passkeep in 20ms...");
  EXPECT_EQ(restarts[1], "Restarting Passkeep in 40ms...");
  EXPECT_EQ(restarts[2], "Restarting Passkeep in 80ms...");
  EXPECT_TRUE(log.contains("Passkeep exited with status: exit code: 3"));
  // Gatehouse starting only once shows that only the exiting child is restarted.
  EXPECT_EQ(count_lines(read_file(events), "Gatehouse started"), 1);
  EXPECT_GE(sup.services()[2].restart_count, 3u);
  // Earlier output stays in the appended log file.
  EXPECT_GE(count_lines(read_file(cfg.log_dir / "passkeep.log"), "exiting with 3"), 3);
  sup.shutdown();
}

TEST_F(SupervisorTest, BackOffReturnsToOneUnitAfterQuietPeriod) {
  timings.counter_reset_after = 0ms;  // every restart is "long ago" at the next check
  auto sup = make();
  sup.services()[1].def.env.push_back({"FAKE_CHILD_EXIT_AFTER_MS", "300"});
  {
    std::jthread runner([&](std::stop_token stop) { (void)sup.run(stop); });
    ASSERT_TRUE(eventually([&] { return count_lines(read_if_present(events), "Gatehouse started") >= 3; }));
  }
  // With the counter reset each time, every delay stays at one unit.
  for (const auto& line : log.starting_with("Restarting ")) EXPECT_EQ(line, "Restarting Gatehouse in 20ms...");
  sup.shutdown();
}

TEST_F(SupervisorTest, MissingBinaryEndsRunAfterStartedChildren) {
  fs::remove(bin / "Passkeep");
  auto sup = make();
  // Without a stop token run returns as soon as a start fails, leaving quickwit and Gatehouse
  // running and Waypost never started.
  auto result = sup.run();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "Passkeep binary not found: " + (bin / "Passkeep").string());
  EXPECT_TRUE(sup.services()[0].child);
  EXPECT_TRUE(sup.services()[1].child);
  EXPECT_FALSE(sup.services()[3].child);
  sup.shutdown();
  // shutdown stops only the services that have a child, in reverse order.
  auto stops = log.starting_with("Stopping ");
  ASSERT_EQ(stops.size(), 2u);
  EXPECT_TRUE(stops[0].starts_with("Stopping Gatehouse"));
  EXPECT_TRUE(stops[1].starts_with("Stopping quickwit"));
}

TEST_F(SupervisorTest, ReadinessTimeoutEndsRunWithTheWaitText) {
  // The short limit holds for every child: the first one never listens, so
  // no child has to be ready within it.
  timings.readiness.limit = 300ms;
  auto sup = make();
  sup.services()[0].def.env.push_back({"FAKE_CHILD_NO_LISTEN", "1"});
  auto result = sup.run();
  ASSERT_FALSE(result);
  auto expected = "Timeout waiting for port " + std::to_string(ports.quickwit) + " after 300ms";
  EXPECT_EQ(result.error().message, expected);
  EXPECT_TRUE(log.contains("Health check failed for quickwit: " + expected));
  // Start stops at the first failed child, so Gatehouse is never waited on.
  EXPECT_FALSE(log.contains("Waiting for Gatehouse to become healthy on port " + std::to_string(ports.gatehouse) + "..."));
  EXPECT_TRUE(sup.services()[0].child);
  EXPECT_FALSE(sup.services()[1].child);
  sup.shutdown();
}

TEST_F(SupervisorTest, PortAlreadyAnsweringIsAStartFailure) {
  // Something else (say a child left over from an earlier run) already
  // listens on the authentication server's port.
  int taken = test::listen_on_loopback(ports.passkeep, 4);
  // A negative descriptor means the port could not be taken, and the test cannot run.
  ASSERT_GE(taken, 0);
  auto sup = make();
  auto result = sup.run();
  ::close(taken);
  ASSERT_FALSE(result);
  auto expected = "Passkeep cannot start: port " + std::to_string(ports.passkeep) + " is already in use by another process";
  EXPECT_EQ(result.error().message, expected);
  EXPECT_TRUE(log.contains(expected));
  EXPECT_FALSE(log.contains("Passkeep is healthy on port " + std::to_string(ports.passkeep)));
  // Passkeep is never launched: its start event is absent and it has no child.
  EXPECT_EQ(read_file(events), "quickwit started\nGatehouse started\n");
  EXPECT_FALSE(sup.services()[2].child);
  sup.shutdown();
}

// The index step against a recorded log store.
class IndexStep : public SupervisorTest {
 protected:
  // One recorded request, with the Content-Type header pulled out of the header list.
  struct Call {
    std::string method, url, body, content_type;
  };
  std::vector<Call> calls;
  service::Supervisor with_replies(std::vector<Result<http::ClientResponse>> replies) {
    auto sup = service::Supervisor::create(cfg, timings);
    // The shared vector lets the lambda and its copies use one reply list; each request consumes
    // the front reply.
    auto queue = std::make_shared<std::vector<Result<http::ClientResponse>>>(std::move(replies));
    sup.set_http_client([this, queue](const http::ClientRequest& r) {
      std::string type;
      for (auto& [k, v] : r.headers)
        if (k == "Content-Type") type = v;
      calls.push_back({r.method, r.url, r.body, type});
      // Every request to the log store must carry a timeout of at most 10 s.
      EXPECT_LE(r.timeout, 10s);
      auto reply = queue->front();
      queue->erase(queue->begin());
      return reply;
    });
    return sup;
  }
  static Result<http::ClientResponse> reply(unsigned status, std::string body = "") {
    return http::ClientResponse{status, {}, std::move(body)};
  }
};

TEST_F(IndexStep, CreatesMissingIndexWithDefinitionAndRetention) {
  write_file(cfg.index_config, "version: 0.8\nindex_id: orvane\n");
  struct Case {
    const char* name;
    std::optional<std::uint32_t> retention;
    Result<http::ClientResponse> get;
    Result<http::ClientResponse> post;
    std::string outcome;
  };
  // index_uri points under platform::data_directory(), not under the configured home.
  auto uri = "\nindex_uri: file://" + (orvane::platform::data_directory() / "data/logstorage/indexes/orvane").string() + "\n";
  // Each GET answer shown here, whether 404, a connection failure or 500, leads to a creation
  // POST. The outcome log reports success, a failed creation with a line of its body, or the
  // connection error.
  const Case cases[] = {
      {"404 with retention", 90, reply(404, "Content-Length: 200"), reply(201), "Quickwit index created successfully"},
      {"unreachable, no retention", std::nullopt, fail("Connection refused"), reply(200),
       "Quickwit index created successfully"},
      {"refused creation with 2001 in body", std::nullopt, reply(404), reply(400, "bad\nindex 2001 exists\n"),
       "Quickwit index creation failed: index 2001 exists"},
      {"creation unreachable", std::nullopt, reply(500), fail("Connection refused"),
       "Could not connect to quickwit for index creation: Connection refused"},
  };
  for (const auto& c : cases) {
    calls.clear();
    cfg.retention_days = c.retention;
    test::LogCapture local;
    auto sup = with_replies({c.get, c.post});
    sup.check_index();
    ASSERT_EQ(calls.size(), 2u) << c.name;
    EXPECT_EQ(calls[0].method, "GET");
    EXPECT_EQ(calls[0].url, "http://127.0.0.1:" + std::to_string(ports.quickwit) + "/api/v1/indexes/orvane");
    EXPECT_EQ(calls[1].method, "POST");
    EXPECT_EQ(calls[1].url, "http://127.0.0.1:" + std::to_string(ports.quickwit) + "/api/v1/indexes");
    EXPECT_EQ(calls[1].content_type, "application/yaml");
    // The POST body is the definition file's text, a blank line and index_uri, followed by the
    // retention block when retention_days is set.
    std::string body = "version: 0.8\nindex_id: orvane\n" + uri;
    if (c.retention) body += "\nretention:\n  period: 90 days\n  schedule: daily\n";
    EXPECT_EQ(calls[1].body, body) << c.name;
    EXPECT_TRUE(local.contains("Index does not exist \u2014 creating it")) << c.name;
    EXPECT_TRUE(local.contains(c.outcome)) << c.name;
    EXPECT_EQ(local.contains("Log retention policy: 90 days"), c.retention.has_value()) << c.name;
  }
}

TEST_F(IndexStep, ExistingIndexOrUnreadableDefinitionSendsNoCreation) {
  {
    // A 200 on GET means the index exists, so only one request is made.
    auto sup = with_replies({reply(200)});
    sup.check_index();
    EXPECT_EQ(calls.size(), 1u);
  }
  calls.clear();
  // A definition that is not valid UTF-8 must produce one warning and no POST after the 404.
  write_file(cfg.index_config, std::string("bad \xff utf-8"));
  test::LogCapture local;
  auto sup = with_replies({reply(404)});
  sup.check_index();
  EXPECT_EQ(calls.size(), 1u);
  auto warns = local.starting_with("Could not read index config " + cfg.index_config.string() + ": ");
  ASSERT_EQ(warns.size(), 1u);
  EXPECT_TRUE(warns[0].ends_with(" \u2014 skipping index creation"));
}

// A log store that records each request's exact bytes and answers the next
// canned reply, then closes the connection.
class RecordingLogStore {
 public:
  // Listens on loopback with port 0, lets the system pick a free port, and reads it back with
  // getsockname. serve accepts one connection per canned reply, in order.
  explicit RecordingLogStore(std::vector<std::string> replies) : replies_(std::move(replies)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      throw std::runtime_error("cannot listen");
    port_ = ntohs(addr.sin_port);
    server_ = std::thread([this] { serve(); });
  }
  // Shutting down the listening socket makes a pending accept fail, so serve returns and join can
  // finish even if fewer requests arrived than replies.
  ~RecordingLogStore() {
    ::shutdown(fd_, SHUT_RDWR);
    server_.join();
    ::close(fd_);
  }
  std::uint16_t port() const { return port_; }
  std::vector<std::string> requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  void serve() {
    for (const auto& reply : replies_) {
      int peer = ::accept(fd_, nullptr, nullptr);
      if (peer < 0) return;
      std::string request;
      char buffer[4096];
      // Reads until the headers and a Content-Length body are complete, or until the peer closes
      // or errors.
      while (!complete(request)) {
        auto n = ::recv(peer, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        request.append(buffer, static_cast<std::size_t>(n));
      }
      {
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
      }
      (void)::send(peer, reply.data(), reply.size(), MSG_NOSIGNAL);
      ::close(peer);
    }
  }
  // For example, headers ending at offset 100 with "Content-Length: 5" need 100 + 4 + 5 = 109
  // bytes. The header counts only before the blank line, and stoul stops at the "\r" after the
  // digits.
  static bool complete(const std::string& request) {
    auto end = request.find("\r\n\r\n");
    if (end == std::string::npos) return false;
    std::size_t length = 0;
    if (auto at = request.find("Content-Length: "); at != std::string::npos && at < end)
      length = std::stoul(request.substr(at + 16));
    return request.size() >= end + 4 + length;
  }

  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::vector<std::string> replies_;
  std::thread server_;
  std::mutex mutex_;
  std::vector<std::string> requests_;
};

// No HTTP stub is set here, so the supervisor's own client talks to the recording server. The GET
// must carry no body or Content-Length, and the POST must carry Content-Type and the exact body
// length; both end with Connection: close.
TEST_F(SupervisorTest, IndexCallsSendExactlyTheLogStoresRequests) {
  write_file(cfg.index_config, "index_id: orvane\n");
  const std::string missing = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  const std::string created = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}";
  auto uri = "file://" + (orvane::platform::data_directory() / "data/logstorage/indexes/orvane").string();
  const std::pair<std::optional<std::uint32_t>, std::string> cases[] = {
      {std::nullopt, "index_id: orvane\n\nindex_uri: " + uri + "\n"},
      {30, "index_id: orvane\n\nindex_uri: " + uri + "\n\nretention:\n  period: 30 days\n  schedule: daily\n"},
  };
  for (const auto& [retention, body] : cases) {
    RecordingLogStore store({missing, created});
    // Points the Quickwit port at this case's recording server.
    cfg.quickwit_port = store.port();
    cfg.retention_days = retention;
    test::LogCapture local;
    auto sup = service::Supervisor::create(cfg, timings);
    sup.check_index();
    auto host = "Host: 127.0.0.1:" + std::to_string(store.port()) + "\r\n";
    auto requests = store.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0], "GET /api/v1/indexes/orvane HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n");
    EXPECT_EQ(requests[1], "POST /api/v1/indexes HTTP/1.1\r\n" + host +
                               "Content-Type: application/yaml\r\nContent-Length: " + std::to_string(body.size()) +
                               "\r\nConnection: close\r\n\r\n" + body);
    EXPECT_TRUE(local.contains("Quickwit index created successfully"));
  }
}

}  // namespace
