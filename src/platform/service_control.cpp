/*
 * Runs systemctl to query, start or stop a unit and recasts its answers in the shape sc.exe gives
 * them. control_service first runs `systemctl show` for LoadState and ActiveState and turns that
 * text into a query answer through read_unit_state and state_line, stopping there for a query or
 * an uninstalled unit. For start and stop it refuses a unit already in the wanted state, then runs
 * the verb in whatever remains of the single time limit. failed_run and failure_code turn
 * timeouts, signal deaths and systemctl exit codes into Win32 codes.
 */
#include "platform/service_control.h"

#include <cstdlib>
#include <vector>

#include "platform/process.h"

namespace orvane::platform {
namespace {

struct UnitState {
  std::string load_state;
  std::string active_state;
};

// Reads the text line by line and drops a trailing \r from each line. Lines for other properties
// are ignored, a property that never appears stays empty, and a property that appears twice keeps
// its last value.
UnitState read_unit_state(std::string_view show_output) {
  UnitState state;
  while (!show_output.empty()) {
    std::size_t end = show_output.find('\n');
    std::string_view line = show_output.substr(0, end);
    show_output = end == std::string_view::npos ? std::string_view{} : show_output.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // 10 and 12 are the lengths of "LoadState=" and "ActiveState=".
    if (line.starts_with("LoadState=")) state.load_state = line.substr(10);
    if (line.starts_with("ActiveState=")) state.active_state = line.substr(12);
  }
  return state;
}

bool is_running(std::string_view active) {
  return active == "active" || active == "reloading" || active == "refreshing";
}
bool is_stopped(std::string_view active) { return active == "inactive" || active == "failed"; }

// sc.exe's state number and word for a systemd active state.
std::string state_line(std::string_view active) {
  std::string number_and_word;
  if (is_running(active)) {
    number_and_word = "4  RUNNING";
  } else if (is_stopped(active)) {
    number_and_word = "1  STOPPED";
  } else if (active == "activating") {
    number_and_word = "2  START_PENDING";
  } else if (active == "deactivating") {
    number_and_word = "3  STOP_PENDING";
  } else {
    // Any other state gets the number 0 and its own word in capitals, so "maintenance" becomes "0
    // MAINTENANCE" and an empty state leaves "0  ".
    number_and_word = "0  ";
    for (char c : active) number_and_word += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  }
  return "        STATE              : " + number_and_word + "\n";
}

std::filesystem::path program_path() {
  // A variable that is set but empty counts as unset.
  const char* configured = std::getenv(SERVICE_CONTROL_PATH_VARIABLE);
  if (configured != nullptr && *configured != '\0') return configured;
  return std::string(SERVICE_CONTROL_PATH);
}

ServiceControlOutput with_code(std::string output, std::int32_t code) { return {std::move(output), code}; }

// The outcome of a systemctl run that did not answer in time or failed.
std::optional<ServiceControlOutput> failed_run(const CapturedRun& run) {
  // The order matters. A timed-out run was killed, so its code is not looked at. A run without a
  // code was ended by a signal and reports no code. A non-zero exit is mapped through
  // failure_code. nullopt means the run succeeded and the caller goes on.
  if (run.timed_out) return with_code(run.output, ERROR_SERVICE_REQUEST_TIMEOUT_CODE);
  if (!run.code) return ServiceControlOutput{run.output, std::nullopt};
  if (*run.code != 0) return with_code(run.output, failure_code(*run.code, run.error_output));
  return std::nullopt;
}

}  // namespace

ServiceControlOutput query_answer(std::string_view show_output, std::string_view name) {
  UnitState unit = read_unit_state(show_output);
  // Only "not-found" counts as uninstalled; an empty or any other load state still yields a state
  // answer with code 0.
  if (unit.load_state == "not-found") {
    return with_code("The unit " + std::string(name) + " is not installed.\n", ERROR_SERVICE_DOES_NOT_EXIST_CODE);
  }
  return with_code("SERVICE_NAME: " + std::string(name) + "\n" + state_line(unit.active_state), 0);
}

std::int32_t failure_code(int exit_code, std::string_view error_output) {
  // systemctl's own exit codes: 4 insufficient privileges, 5 unit not installed.
  if (exit_code == 4 || error_output.find("Access denied") != std::string_view::npos ||
      error_output.find("authentication required") != std::string_view::npos) {
    return ERROR_ACCESS_DENIED_CODE;
  }
  if (exit_code == 5 || error_output.find("not found") != std::string_view::npos ||
      error_output.find("not loaded") != std::string_view::npos) {
    return ERROR_SERVICE_DOES_NOT_EXIST_CODE;
  }
  return exit_code;
}

Result<ServiceControlOutput> control_service(ServiceCommand command, std::string_view name,
                                             std::chrono::milliseconds limit) {
  using Clock = std::chrono::steady_clock;
  // One deadline covers both runs: the show run gets the whole limit and the start or stop run
  // only what is left of it.
  const auto deadline = Clock::now() + limit;
  const std::filesystem::path program = program_path();
  const std::string unit(name);

  auto show = run_captured(program, {"show", "--property=LoadState", "--property=ActiveState", unit}, limit);
  if (!show) return std::unexpected(show.error());
  if (auto failed = failed_run(*show)) return *failed;
  ServiceControlOutput state = query_answer(show->output, name);
  // An unknown unit ends every command here with 1060, so start and stop are never run on it.
  if (command == ServiceCommand::query || state.code != 0) return state;

  // systemctl accepts a start of a running unit and a stop of a stopped one
  // without complaint; the service manager's callers expect a refusal.
  const std::string active = read_unit_state(show->output).active_state;
  // An activating unit counts as started, so start gives 1056 for it. A deactivating unit matches
  // neither check, so both verbs go on to systemctl.
  if (command == ServiceCommand::start && (is_running(active) || active == "activating")) {
    return with_code("", ERROR_SERVICE_ALREADY_RUNNING_CODE);
  }
  if (command == ServiceCommand::stop && is_stopped(active)) return with_code("", ERROR_SERVICE_NOT_ACTIVE_CODE);

  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  // The show run used up the whole limit, which is reported as 1053 like a command that never
  // answered.
  if (left.count() <= 0) return with_code("", ERROR_SERVICE_REQUEST_TIMEOUT_CODE);
  const char* verb = command == ServiceCommand::start ? "start" : "stop";
  // --no-block returns once the job is queued, so success means the request was accepted, not that
  // the state was reached. --no-ask-password makes a needed authentication fail instead of waiting
  // for a prompt.
  auto run = run_captured(program, {"--no-block", "--no-ask-password", verb, unit}, left);
  if (!run) return std::unexpected(run.error());
  if (auto failed = failed_run(*run)) return *failed;
  return with_code(run->output, 0);
}

}  // namespace orvane::platform
