// The log store stand-in, driven as a program the way the servers' tests use it.
#include <gtest/gtest.h>

#include "common/http_client.h"
#include "support/paths.h"
#include "support/process.h"

namespace orvane::test {
namespace {

using namespace std::chrono_literals;

struct LogStore {
  TempDir dir;
  std::unique_ptr<Process> process;
  std::uint16_t port = 0;

  explicit LogStore(std::vector<std::string> args) {
    args.insert(args.end(), {"--port", "0", "--port-file", (dir / "port").string(), "--record",
                             (dir / "ingest.ndjson").string(), "--create-record", (dir / "create.yaml").string()});
    process = std::make_unique<Process>(ProcessOptions{.program = fakes_dir() / "fake_log_store", .args = args});
    auto p = wait_for_port_file(dir / "port", 20s);
    if (!p) throw std::runtime_error("log store did not start: " + process->stderr_text());
    port = *p;
  }

  http::ClientResponse call(std::string method, std::string path, std::string body = {}) {
    auto res = http::send(http::ClientRequest{std::move(method), "http://127.0.0.1:" + std::to_string(port) + path,
                                              {{"Content-Type", "application/x-ndjson"}}, std::move(body), 10s});
    // On a failed request the check fails here and an empty response comes back, so the caller's
    // status comparison also fails instead of reading a missing value.
    EXPECT_TRUE(res) << res.error().message;
    return res ? *res : http::ClientResponse{};
  }
};

TEST(FakeLogStore, IndexIsMissingUntilCreatedAndIngestsAreRecorded) {
  LogStore store({});
  EXPECT_EQ(store.call("GET", "/api/v1/indexes/orvane").status, 404u);
  EXPECT_EQ(store.call("POST", "/api/v1/indexes", "version: 0.7\nindex_id: orvane\n").status, 200u);
  EXPECT_EQ(store.call("GET", "/api/v1/indexes/orvane").status, 200u);
  EXPECT_EQ(store.call("POST", "/api/v1/orvane/ingest", "{\"n\":1}\n").status, 200u);
  EXPECT_EQ(store.call("POST", "/api/v1/orvane/ingest", "{\"n\":2}").status, 200u);
  // A doubled leading slash is not the ingest path: it answers 404 and adds nothing to the record.
  EXPECT_EQ(store.call("POST", "//api/v1/orvane/ingest", "{\"n\":3}\n").status, 404u);
  EXPECT_EQ(read_file(store.dir / "ingest.ndjson"), "{\"n\":1}\n{\"n\":2}\n");
  EXPECT_EQ(read_file(store.dir / "create.yaml"), "version: 0.7\nindex_id: orvane\n");
  EXPECT_EQ(std::stoul(store.process->stdout_text()), store.port);
  EXPECT_EQ(store.process->stop(), 0);
}

TEST(FakeLogStore, AnswersWithTheConfiguredStatuses) {
  LogStore store({"--index-status", "200", "--create-status", "400", "--ingest-status", "500"});
  EXPECT_EQ(store.call("GET", "/api/v1/indexes/orvane").status, 200u);
  EXPECT_EQ(store.call("POST", "/api/v1/indexes", "x").status, 400u);
  EXPECT_EQ(store.call("POST", "/api/v1/orvane/ingest", "{}\n").status, 500u);
  EXPECT_EQ(read_file(store.dir / "ingest.ndjson"), "{}\n");  // recorded whatever the answer
}

TEST(FakeLogStore, SilentModeAcceptsButNeverAnswers) {
  LogStore store({"--silent"});
  // In silent mode the port still accepts connections, so this wait succeeds; only the answer
  // never comes.
  EXPECT_TRUE(wait_for_port(store.port, 10s));
  auto res = http::send(http::ClientRequest{"POST", "http://127.0.0.1:" + std::to_string(store.port) +
                                                        "/api/v1/orvane/ingest", {}, "{}\n", 300ms});
  ASSERT_FALSE(res);
  // Searching for "imeout" matches both "timeout" and "Timeout" in the client's error text.
  EXPECT_NE(res.error().message.find("imeout"), std::string::npos) << res.error().message;
}

TEST(FakeLogStore, RefusesUnknownArguments) {
  Process p(ProcessOptions{.program = fakes_dir() / "fake_log_store", .args = {"--bogus"}});
  EXPECT_EQ(p.wait_exit(20s), 2);
  EXPECT_NE(p.stderr_text().find("usage"), std::string::npos);
}

}  // namespace
}  // namespace orvane::test
