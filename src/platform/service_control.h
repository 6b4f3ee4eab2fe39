// Querying, starting and stopping the supervisor's system service.
//
// Windows: `sc.exe query|start|stop <name>`. POSIX: `systemctl` on the unit of
// the same name, its answers given the form that sc.exe gives them: the query
// output names the state in capitals ("RUNNING", "STOPPED", "START_PENDING",
// "STOP_PENDING"), and a command that fails reports the Win32 error code that
// sc.exe would end with (1060 not installed, 1056 already running, 1062 not
// started, 5 access denied, 1053 no answer in time). Start and stop return as
// soon as the request is accepted; they do not wait for the new state.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace orvane::platform {

enum class ServiceCommand { query, start, stop };

// The program that does the work, as failure texts name it.
inline constexpr std::string_view SERVICE_CONTROL_PROGRAM = "systemctl";
// Where it is found, unless the environment variable names another program.
inline constexpr std::string_view SERVICE_CONTROL_PATH = "/usr/bin/systemctl";
inline constexpr const char* SERVICE_CONTROL_PATH_VARIABLE = "ORVANE_SYSTEMCTL";
// How long one command may take before it counts as not answering (1053).
inline constexpr std::chrono::milliseconds SERVICE_CONTROL_TIME_LIMIT{30'000};

// Win32 error codes of the service commands.
inline constexpr std::int32_t ERROR_ACCESS_DENIED_CODE = 5;
inline constexpr std::int32_t ERROR_SERVICE_REQUEST_TIMEOUT_CODE = 1053;
inline constexpr std::int32_t ERROR_SERVICE_ALREADY_RUNNING_CODE = 1056;
inline constexpr std::int32_t ERROR_SERVICE_DOES_NOT_EXIST_CODE = 1060;
inline constexpr std::int32_t ERROR_SERVICE_NOT_ACTIVE_CODE = 1062;

struct ServiceControlOutput {
  std::string output;                   // what the command printed (query: the state)
  std::optional<std::int32_t> code;     // 0 or the Win32 error code; unset when the command ended without one
};

// Runs `command` on the service `name`. Fails only when the program cannot be
// started, with the system's text (e.g. "No such file or directory (os error 2)").
Result<ServiceControlOutput> control_service(ServiceCommand command, std::string_view name,
                                             std::chrono::milliseconds limit = SERVICE_CONTROL_TIME_LIMIT);

// ---- The translation, free of any process (exposed for tests).

// The query's answer for systemd's unit properties (the text of
// `systemctl show --property=LoadState --property=ActiveState`).
ServiceControlOutput query_answer(std::string_view show_output, std::string_view name);

// The Win32 code for a systemctl command that ended with `exit_code` and
// printed `error_output`: access refusals give 5, an unknown unit 1060,
// anything else keeps its own exit code.
std::int32_t failure_code(int exit_code, std::string_view error_output);

}  // namespace orvane::platform
