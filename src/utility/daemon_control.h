// The supervisor service as the utility sees it: its state, start and stop,
// through the platform's service control (sc.exe on Windows, systemctl here).
//
// Reading the query's output and the texts of failed controls do not depend
// on the platform: they work on an output text and an exit code.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "common/own_thread.h"

namespace orvane::utility::daemon_control {

// The service name used by every command.
inline constexpr std::string_view SERVICE_NAME = "OrvaneCenter";

// The service status; also the answer body of GET /api/daemon/status.
struct DaemonStatus {
  std::string state;   // "running", "stopped", "not_installed" or "unknown"
  std::string detail;  // the sentence for the state, or why the query could not run

  // {"state", "detail"} in this order.
  nlohmann::ordered_json to_json() const;
};

// Queries the service; never fails. When the service control program cannot
// be started: state "unknown", detail "Failed to run systemctl: <system text>".
DaemonStatus get_daemon_status();

// get_daemon_status for an awaiting request, run on service_threads(): every
// request runs a query of its own.
http::Task<DaemonStatus> query_daemon_status();

// The threads that run the service control program (4): the status queries
// and the start and stop requests.
http::BlockingPool& service_threads();

// Ask the service to start or stop, without waiting for it to get there.
// Success: "Service started successfully" / "Service stopped successfully".
// Failure: "Failed to run systemctl: <system text>", or the text of
// sc_error_message for the command's exit code.
Result<std::string> start_daemon();
Result<std::string> stop_daemon();

// The status for a query's output and exit code (first rule that holds):
// output contains "RUNNING" -> running; "STOPPED" -> stopped; exit code not 0
// (or none) -> not_installed; otherwise unknown.
DaemonStatus status_from_query(std::string_view output, std::optional<std::int32_t> exit_code);

// The text for a failed start or stop: `verb` is "start" or "stop"; codes 5,
// 1053, 1056, 1060 and 1062 have sentences of their own, any other code gives
// "Failed to {verb} service (error code: {code}).", no code "Failed to {verb}
// service (unknown error).".
std::string sc_error_message(std::string_view verb, std::optional<std::int32_t> exit_code);

}  // namespace orvane::utility::daemon_control
