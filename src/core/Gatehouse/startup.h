// Start-up of the authorization server: the command line and the ordered
// steps from the configuration file to a running HTTP server.
#pragma once

#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace orvane::gatehouse {

inline constexpr std::string_view VERSION_LINE = "orvane gatehouse version 0.1.0";
inline constexpr std::string_view USAGE_LINE = "Usage: Gatehouse --config <path/to/orvane.yaml>";

struct InitCommand {};
struct VersionCommand {};
struct UsageError {};
struct RunCommand {
  std::string config_path;
};
using Command = std::variant<InitCommand, VersionCommand, UsageError, RunCommand>;

// `init` or `version` as the first argument win; otherwise the last
// "--config <path>" pair names the file; everything else is ignored.
Command scan_command_line(const std::vector<std::string>& args);

// Runs the whole program for the arguments after the program name and gives
// its exit code (AUTHORITY_STARTUP_EXIT_CODE, 101, when the register or its
// certificate authority cannot be opened, loaded or created).
int run_gatehouse(const std::vector<std::string>& args);

}  // namespace orvane::gatehouse
