/*
 * Manages four child server processes. create builds their definitions in start order. run calls
 * start_phase, which checks each binary and its port, spawns it and waits for readiness, with the
 * index check after quickwit. It then enters monitor_loop, which polls the children, restarts
 * exited ones with a growing delay and resets that delay after a quiet period. shutdown sets
 * shutting_down_, which monitor_loop checks, then kills the children last to first. Index calls go
 * through the replaceable http_send_.
 */
#include "service/supervisor.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <system_error>
#include <thread>

#include "common/shared_config.h"
#include "platform/paths.h"

namespace orvane::service {
namespace fs = std::filesystem;
namespace {

using Clock = std::chrono::steady_clock;

// Renders 1234 as Some(1234), and an empty pid as None.
std::string debug_pid(const std::optional<int>& pid) { return pid ? fmt::format("Some({})", *pid) : "None"; }

// The binary path is bin_dir/name plus the platform suffix, and the child runs in bin_dir. name is
// moved into def.name only after it has been used for the binary path.
ServiceDef make_def(const DaemonConfig& config, std::string name, std::string log_name, std::uint16_t port,
                    std::vector<std::string> args, std::vector<std::pair<std::string, std::string>> env = {}) {
  ServiceDef def;
  def.binary = config.bin_dir / (name + std::string(platform::EXECUTABLE_SUFFIX));
  def.args = std::move(args);
  def.env = std::move(env);
  def.workdir = config.bin_dir;
  def.log_file = config.log_dir / log_name;
  def.name = std::move(name);
  def.port = port;
  return def;
}

// The last line of a reply: split at "\n" (a final "\n" opens no empty line),
// without its "\r".
std::string last_line(std::string_view text) {
  // For "a\nerr\r\n": dropping the final \n gives "a\nerr\r". The last \n is at index 1, so the
  // substring is "err\r", and stripping \r leaves "err". Empty text gives "".
  if (text.ends_with('\n')) text.remove_suffix(1);
  auto start = text.rfind('\n');
  auto line = start == std::string_view::npos ? text : text.substr(start + 1);
  if (line.ends_with('\r')) line.remove_suffix(1);
  return std::string(line);
}

}  // namespace

// A log-file failure is returned with its own message unwrapped. A new handle replaces
// service.child, and restart counters are left to the caller.
Status spawn_service(ManagedService& service) {
  const auto& def = service.def;
  platform::SpawnRequest request{def.binary, def.args, def.env, def.workdir, def.log_file};
  auto child = platform::spawn(request);
  if (!child) {
    if (child.error().stage == platform::SpawnError::Stage::log_file) return fail(child.error().message);
    return fail(fmt::format("Failed to spawn {}: {} (binary: {})", def.name, child.error().message, def.binary.string()));
  }
  spdlog::info("Spawned {} (PID: {})", def.name, debug_pid(child->id()));
  service.child = std::move(*child);
  return {};
}

Supervisor Supervisor::create(DaemonConfig config, SupervisorTimings timings) {
  Supervisor sup;
  // A reference into the by-value parameter, which stays alive until create returns.
  const std::string& cfg_path = config.config_path;
  // quickwit alone gets the "run" argument and its environment pair; the other three get --config
  // with the daemon's config path.
  sup.services_.push_back({.def = make_def(config, "quickwit", "quickwit.log", config.quickwit_port, {"run"},
                                           {{"QW_CONFIG", config.quickwit_config.string()},
                                            {"QW_ENABLE_INGEST_V2", "false"}})});
  sup.services_.push_back({.def = make_def(config, "Gatehouse", "gatehouse.log", config.gatehouse_port, {"--config", cfg_path})});
  sup.services_.push_back({.def = make_def(config, "Passkeep", "passkeep.log", config.passkeep_port, {"--config", cfg_path})});
  sup.services_.push_back({.def = make_def(config, "Waypost", "waypost.log", config.proxy_port, {"--config", cfg_path})});
  sup.index_config_ = config.index_config;
  sup.retention_days_ = config.retention_days;
  sup.quickwit_port_ = config.quickwit_port;
  sup.index_uri_ = file_uri((platform::data_directory() / "data" / "logstorage" / "indexes" / "orvane").string());
  sup.timings_ = timings;
  // The default index client; set_http_client replaces it.
  sup.http_send_ = [](const http::ClientRequest& request) { return http::send(request); };
  return sup;
}

Status Supervisor::run(std::stop_token stop) {
  // A start failure returns at once. Children already spawned stay in services_ and running, for
  // shutdown to kill.
  if (auto started = start_phase(stop); !started) return started;
  spdlog::info("All services started successfully");
  return monitor_loop(stop);
}

Status Supervisor::start_phase(std::stop_token stop) {
  for (auto& service : services_) {
    const auto& def = service.def;
    std::error_code ec;
    // An error from exists counts as a missing binary.
    bool exists = fs::exists(def.binary, ec);
    std::string args;
    for (const auto& arg : def.args) args += (args.empty() ? "" : " ") + arg;
    fmt::print(stderr, "[DEBUG] Spawning {} binary={} exists={} args=[{}] workdir={}\n", def.name, def.binary.string(),
               exists, args, def.workdir.string());
    if (!exists) {
      auto text = fmt::format("{} binary not found: {}", def.name, def.binary.string());
      fmt::print(stderr, "[ERROR] {}\n", text);
      spdlog::error("{}", text);
      return fail(text);
    }
    // Something already answering on the port (for example a child left
    // running by an earlier run) would pass the readiness check in its place.
    if (port_answers(def.port, timings_.readiness.attempt, stop)) {
      auto text = fmt::format("{} cannot start: port {} is already in use by another process", def.name, def.port);
      fmt::print(stderr, "[ERROR] {}\n", text);
      spdlog::error("{}", text);
      return fail(text);
    }
    // Checked after the port probe and before spawning, so a stop never starts a new child.
    if (stop.stop_requested()) return fail("abandoned");
    if (auto spawned = spawn_service(service); !spawned) {
      fmt::print(stderr, "[ERROR] Failed to spawn {}: {}\n", def.name, spawned.error().message);
      return spawned;
    }
    fmt::print(stderr, "[DEBUG] Waiting for {} health check on port {}...\n", def.name, def.port);
    spdlog::info("Waiting for {} to become healthy on port {}...", def.name, def.port);
    if (auto ready = wait_for_port(def.port, timings_.readiness, stop); !ready) {
      // A stop during the readiness wait returns the wait's error without reporting a health
      // failure.
      if (stop.stop_requested()) return ready;
      fmt::print(stderr, "[ERROR] Health check failed for {}: {}\n", def.name, ready.error().message);
      spdlog::error("Health check failed for {}: {}", def.name, ready.error().message);
      return ready;
    }
    fmt::print(stderr, "[DEBUG] {} is healthy on port {}\n", def.name, def.port);
    spdlog::info("{} is healthy on port {}", def.name, def.port);
    // Index problems are only logged, so the start phase continues with the next server either
    // way.
    if (def.name == "quickwit") check_index();
  }
  return {};
}

void Supervisor::check_index() {
  http::ClientRequest request;
  request.method = "GET";
  request.url = fmt::format("http://127.0.0.1:{}/api/v1/indexes/orvane", quickwit_port_);
  // The log store gets Host and Connection only; an empty value keeps the
  // client's own Accept header out.
  request.headers = {{"Accept", ""}, {"Connection", "close"}};
  request.timeout = timings_.index_call_limit;
  auto reply = http_send_(request);
  // Only status 200 counts as an existing index. Any other status or a transport error leads to
  // creation.
  if (reply && reply->status == 200) return;
  spdlog::info("Index does not exist \u2014 creating it");
  ensure_quickwit_index();
}

void Supervisor::ensure_quickwit_index() {
  auto text = config::read_config_text(index_config_);
  if (!text) {
    spdlog::warn("Could not read index config {}: {} \u2014 skipping index creation", index_config_.string(),
                 text.error().message);
    return;
  }
  // The index config text gets an index_uri line appended. For retention_days_ = 30 it also gets
  // "retention:\n  period: 30 days\n  schedule: daily".
  std::string body = *text + fmt::format("\nindex_uri: {}\n", index_uri_);
  if (retention_days_) {
    body += fmt::format("\nretention:\n  period: {} days\n  schedule: daily\n", *retention_days_);
    spdlog::info("Log retention policy: {} days", *retention_days_);
  }
  auto url = fmt::format("http://127.0.0.1:{}/api/v1/indexes", quickwit_port_);
  spdlog::info("Creating quickwit index via {}", url);
  http::ClientRequest request;
  request.method = "POST";
  request.url = url;
  request.headers = {{"Accept", ""},
                     {"Content-Type", "application/yaml"},
                     {"Content-Length", std::to_string(body.size())},
                     {"Connection", "close"}};
  request.body = std::move(body);
  request.timeout = timings_.index_call_limit;
  auto reply = http_send_(request);
  if (!reply) {
    spdlog::warn("Could not connect to quickwit for index creation: {}", reply.error().message);
    return;
  }
  // Statuses 200 and 201 count as created. For any other status only the last line of the reply
  // body is logged.
  if (reply->status == 200 || reply->status == 201) {
    spdlog::info("Quickwit index created successfully");
    return;
  }
  spdlog::warn("Quickwit index creation failed: {}", last_line(reply->body));
}

Status Supervisor::monitor_loop(std::stop_token stop) {
  while (true) {
    // Checked once per pass; a flagged shutdown ends the run with success.
    if (shutting_down_) return {};
    for (auto& service : services_) {
      if (!service.child) continue;
      // A polling error is logged and the child is kept, to be polled again next pass.
      auto polled = service.child->try_wait();
      if (!polled) {
        spdlog::error("Error checking {} status: {}", service.def.name, polled.error().message);
        continue;
      }
      if (!*polled) continue;
      spdlog::warn("{} exited with status: {}", service.def.name, (*polled)->to_string());
      // The handle is cleared before the delay, so a shutdown during the delay skips this service.
      service.child.reset();
      if (shutting_down_) continue;
      // With the default 1000 ms unit, restart counts 0, 1, 2, 3 and 4 or more give delays of 1,
      // 2, 4, 8 and 16 s.
      auto delay = timings_.backoff_unit * (1u << std::min<std::uint32_t>(service.restart_count, 4));
      spdlog::info("Restarting {} in {}...", service.def.name, debug_duration(delay));
      if (!sleep_unless_stopped(delay, stop)) return fail("abandoned");
      // A failed respawn ends the whole run, leaving the other children running.
      if (auto spawned = spawn_service(service); !spawned) return spawned;
      service.restart_count += 1;
      service.last_restart = Clock::now();
    }
    auto now = Clock::now();
    for (auto& service : services_) {
      // Checked only at the end of a pass. After counter_reset_after (300 000 ms by default) with
      // no further restart, the next delay is one unit again.
      if (service.last_restart && now - *service.last_restart > timings_.counter_reset_after) {
        service.restart_count = 0;
        service.last_restart.reset();
      }
    }
    if (!sleep_unless_stopped(timings_.monitor_period, stop)) return fail("abandoned");
  }
}

void Supervisor::shutdown() {
  // Set first, so monitor_loop returns at its next check instead of restarting the children being
  // killed.
  shutting_down_ = true;
  spdlog::info("Initiating graceful shutdown...");
  for (auto it = services_.rbegin(); it != services_.rend(); ++it) {
    auto& service = *it;
    if (!service.child) continue;
    const auto& name = service.def.name;
    spdlog::info("Stopping {} (PID: {})", name, debug_pid(service.child->id()));
    // After kill and wait, up to 100 polls spaced by exit_poll_pause confirm the exit; the
    // defaults allow about 10 s.
    if (service.child->kill()) (void)service.child->wait();
    bool confirmed = false;
    for (int attempt = 0; attempt < 100 && !confirmed; ++attempt) {
      auto polled = service.child->try_wait();
      if (!polled) {
        spdlog::warn("{} wait error: {}", name, polled.error().message);
        // A polling error counts as confirmed, so the loop does not spin through all 100 attempts.
        confirmed = true;
      } else if (*polled) {
        spdlog::info("{} exited: {}", name, (*polled)->to_string());
        confirmed = true;
      } else {
        std::this_thread::sleep_for(timings_.exit_poll_pause);
      }
    }
    if (!confirmed) spdlog::warn("{} did not exit in time after kill", name);
    service.child.reset();
  }
  spdlog::info("All services stopped");
}

}  // namespace orvane::service
