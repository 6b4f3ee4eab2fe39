// The log-store stand-in (build/fakes/fake_log_store) as a child process that
// records every ingest to a file the test reads back.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/paths.h"
#include "support/process.h"

namespace orvane::test {

// The access line of a request from 127.0.0.1 (any port) as a regular expression:
// "method: GET, path: ..., client: 127.0.0.1:<port>, status_code: ..., response_size: ...".
std::string access_line_regex(const std::string& method, const std::string& path, const std::string& query,
                              const std::string& user, const std::string& status, std::size_t size);

class FakeLogStore {
 public:
  // Starts the stand-in on a free port with `extra_args` (e.g. {"--silent"});
  // throws std::runtime_error when it reports no port.
  explicit FakeLogStore(std::vector<std::string> extra_args = {});

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>": the value QUICKWIT_URL takes.
  std::string url() const;
  // Every ingested NDJSON line so far, parsed, in arrival order.
  std::vector<nlohmann::json> records() const;
  // The raw text of every ingest so far.
  std::string raw() const;
  // Waits until at least `count` records arrived.
  bool wait_records(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  // Forgets what arrived so far.
  void clear();

 private:
  TempDir dir_;
  std::unique_ptr<Process> process_;
  std::uint16_t port_ = 0;
};

}  // namespace orvane::test
