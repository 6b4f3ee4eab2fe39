// The program from entry to exit: command line, data directory, the start of
// daemon.log and crash.log (service/daemon_log.h, service/crash_log.h), and the
// two ways of running the supervisor: in the console (--console, stopped by
// Ctrl+C or the other console stops) or as the system service "OrvaneCenter".
#pragma once

#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace orvane::service {

inline constexpr std::string_view SERVICE_NAME = "OrvaneCenter";

struct CommandLine {
  std::string config_path;  // the default path unless "--config <path>" is given
  bool console = false;
};

// Scans the arguments after the program name: "--config <x>" sets the path (the
// last pair counts; a trailing "--config" is ignored), "--console" sets console
// mode, anything else is ignored.
CommandLine parse_command_line(const std::vector<std::string>& args, std::string default_config);

// The path the service main uses: the argument after the first "--config", else
// the default.
std::string service_config_path(const std::vector<std::string>& args, std::string default_config);

// `text` in double quotes with backslashes, quotes and control characters
// escaped (\n, \0, \u{1b}); a list as ["a", "b"].
std::string debug_string(std::string_view text);
std::string debug_list(const std::vector<std::string>& items);

// Runs `run` (the supervisor run) against `wait_stop`; whichever ends first
// decides. The loser is stopped and joined before this returns.
struct RaceOutcome {
  bool stop_won = false;
  Status run_status;
};
RaceOutcome race_run(const std::function<Status(std::stop_token)>& run,
                     const std::function<bool(std::stop_token)>& wait_stop);

// The whole program; gives the process exit code.
int program_main(const std::vector<std::string>& args);

}  // namespace orvane::service
