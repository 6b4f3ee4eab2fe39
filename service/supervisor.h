// The four server processes of the centre: their definitions, start in order
// with readiness checks, the log store's index, restarts with back-off, and
// shutdown in reverse order.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "common/http_client.h"
#include "platform/process.h"
#include "service/config.h"
#include "service/health.h"

namespace orvane::service {

struct ServiceDef {
  std::filesystem::path binary;
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;
  std::filesystem::path workdir;
  std::filesystem::path log_file;
  std::string name;
  std::uint16_t port = 0;
};

struct ManagedService {
  std::optional<platform::ChildProcess> child{};
  ServiceDef def;
  std::optional<std::chrono::steady_clock::time_point> last_restart{};
  std::uint32_t restart_count = 0;
};

// The waits of the run and the shutdown. The defaults are the production values;
// tests shorten them.
struct SupervisorTimings {
  ReadinessTimings readiness;
  std::chrono::milliseconds monitor_period{2'000};
  std::chrono::milliseconds backoff_unit{1'000};       // first restart delay; doubles up to 16 units
  std::chrono::milliseconds counter_reset_after{300'000};
  std::chrono::milliseconds exit_poll_pause{100};
  std::chrono::milliseconds index_call_limit{10'000};  // each call to the log store's index API
};

using HttpSend = std::function<Result<http::ClientResponse>(const http::ClientRequest&)>;

// Starts the child `service.def` describes with its output appended to its log
// file and stores the handle in `service.child`. Errors: the operating system's
// message when the log file cannot be opened; "Failed to spawn {}: {} (binary:
// {})" when the program cannot be started. Counters are left alone.
Status spawn_service(ManagedService& service);

class Supervisor {
 public:
  // The four definitions (quickwit, Gatehouse, Passkeep, Waypost) in start order;
  // starts nothing.
  static Supervisor create(DaemonConfig config, SupervisorTimings timings = {});

  // Starts the children in order, each followed by its readiness check (and the
  // index step after the log store), then watches and restarts them. A child
  // whose port already answers before it is started ends the run with
  // "{name} cannot start: port {port} is already in use by another process". Ends with
  // success only once shutdown has been flagged; otherwise with the error that
  // ended it. A stop request abandons it at its next wait (children stay running).
  Status run(std::stop_token stop = {});

  // Terminates every started child, last to first, and waits for each. Never fails.
  void shutdown();

  // The index check and, when the index is missing, its creation. Failures are
  // logged only.
  void check_index();
  void ensure_quickwit_index();

  // Replaces the HTTP client used for the log store's index API.
  void set_http_client(HttpSend send) { http_send_ = std::move(send); }

  std::vector<ManagedService>& services() { return services_; }
  bool shutting_down() const { return shutting_down_; }

 private:
  Status start_phase(std::stop_token stop);
  Status monitor_loop(std::stop_token stop);

  std::vector<ManagedService> services_;
  std::filesystem::path index_config_;
  std::optional<std::uint32_t> retention_days_;
  std::uint16_t quickwit_port_ = 0;
  bool shutting_down_ = false;
  std::string index_uri_;
  SupervisorTimings timings_;
  HttpSend http_send_;
};

}  // namespace orvane::service
