// g++ 12 misreads Asio's coroutine frame allocator as a new/delete mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "utility/daemon_control.h"

#include <fmt/format.h>

#include "platform/service_control.h"

namespace orvane::utility::daemon_control {
namespace {

// Used when the service control program could not be run at all, as opposed to running and
// failing.
std::string run_failure(const Error& error) {
  return fmt::format("Failed to run {}: {}", platform::SERVICE_CONTROL_PROGRAM, error.message);
}

// Two failure kinds: the command could not run, or it ran and exited non-zero, whose code
// sc_error_message explains; on exit code 0 the given success text is returned unchanged.
Result<std::string> control(platform::ServiceCommand command, std::string_view verb, std::string success) {
  auto outcome = platform::control_service(command, SERVICE_NAME);
  if (!outcome) return fail(run_failure(outcome.error()));
  if (outcome->code != 0) return fail(sc_error_message(verb, outcome->code));
  return success;
}

}  // namespace

nlohmann::ordered_json DaemonStatus::to_json() const {
  nlohmann::ordered_json out;
  out["state"] = state;
  out["detail"] = detail;
  return out;
}

DaemonStatus status_from_query(std::string_view output, std::optional<std::int32_t> exit_code) {
  // Searching the raw bytes finds the same words as searching the output
  // decoded with invalid sequences replaced: those never swallow ASCII.
  if (output.find("RUNNING") != std::string_view::npos) return {"running", "Service is running"};
  if (output.find("STOPPED") != std::string_view::npos) return {"stopped", "Service is stopped"};
  // An empty optional also compares unequal to 0, so a missing exit code with neither word gives
  // not_installed; only exit code 0 with neither word gives unknown.
  if (exit_code != 0) return {"not_installed", "Service is not installed"};
  return {"unknown", "Service state is unknown"};
}

DaemonStatus get_daemon_status() {
  auto outcome = platform::control_service(platform::ServiceCommand::query, SERVICE_NAME);
  // A failure to run the query is reported as the "unknown" state with the failure text as detail,
  // not as an error.
  if (!outcome) return {"unknown", run_failure(outcome.error())};
  return status_from_query(outcome->output, outcome->code);
}

http::Task<DaemonStatus> query_daemon_status() {
  // The query blocks on a child program, so it runs on the service threads and the caller's event
  // loop resumes when it ends.
  co_return co_await http::on_own_thread(service_threads(), [] { return get_daemon_status(); });
}

http::BlockingPool& service_threads() {
  // Never destroyed: a command may still run while the process ends.
  static auto* threads = new http::BlockingPool(4);
  return *threads;
}

Result<std::string> start_daemon() {
  return control(platform::ServiceCommand::start, "start", "Service started successfully");
}

Result<std::string> stop_daemon() {
  return control(platform::ServiceCommand::stop, "stop", "Service stopped successfully");
}

std::string sc_error_message(std::string_view verb, std::optional<std::int32_t> exit_code) {
  // Without an exit code, e.g. for verb "start": "Failed to start service (unknown error).".
  if (!exit_code) return fmt::format("Failed to {} service (unknown error).", verb);
  switch (*exit_code) {
    case 5: return fmt::format("Failed to {} service: access denied. Run as administrator.", verb);
    case 1053: return fmt::format("Failed to {} service: the service did not respond in time.", verb);
    case 1056: return fmt::format("Failed to {} service: the service is already running.", verb);
    case 1060: return fmt::format("Failed to {} service: the service does not exist.", verb);
    case 1062: return fmt::format("Failed to {} service: the service has not been started.", verb);
    // Unlisted codes are reported by number, e.g. 2 with verb "stop": "Failed to stop service
    // (error code: 2).".
    default: return fmt::format("Failed to {} service (error code: {}).", verb, *exit_code);
  }
}

}  // namespace orvane::utility::daemon_control
