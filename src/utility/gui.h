// The desktop side of the utility: makes sure one desktop instance runs,
// starts the elevated `serve` instance of this program on a free loopback
// port, proves that the process on the port is that server, and opens the
// window on it.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace orvane::utility::gui {

// Name of the machine-wide single-instance lock.
inline constexpr std::string_view INSTANCE_LOCK_NAME = "OrvaneUtility";
// The debug log, in the data directory (never created here).
inline constexpr std::string_view DEBUG_LOG_NAME = "utility-debug.log";

// Runs the desktop launch with the `--config` text, which is only handed on
// to the server. Returns the exit code for a second instance (0) and for the
// failures before the window (1); an unrecoverable error ends the process
// with 101. Once the window is open it does not return: the window ends the
// process (see run_shell).
int launch(const std::string& config_path);

// Appends "[<seconds since 1970>] <message>" and a line end to the debug log.
// Dropped without a trace when the file cannot be opened or written.
void log_debug(std::string_view message);

// The steps of the launch, open for tests.

// A loopback port that was free a moment ago. Ends the process (101, "Failed
// to bind to an ephemeral port") when none can be bound.
std::uint16_t find_available_port();

// The arguments of the elevated start (without the program): --config, the
// path as received, serve, --port, the port, --parent-pid, our pid,
// --token-file and the path.
std::vector<std::string> serve_arguments(const std::string& config_path, std::uint16_t port, std::uint32_t parent_pid,
                                         const std::filesystem::path& token_file);

struct ServerWait {
  int attempts = 40;
  std::chrono::milliseconds pause_after_failure{250};
  std::chrono::milliseconds pause_after_success{200};
};

// Whether 127.0.0.1:<port> accepted a connection within the attempts.
bool wait_for_server(std::uint16_t port, const ServerWait& wait = {});

struct HandshakeLimits {
  int attempts = 10;
  std::chrono::milliseconds pause_after_failure{200};
  std::chrono::milliseconds io_timeout{3000};
  std::size_t max_answer = 4096;
};

// Whether the process on the port answers GET /handshake with the proof for
// `token`, a fresh nonce and the port. A wrong proof fails at once; anything
// else that is not the proof is retried within the attempts.
bool verify_server(std::uint16_t port, std::string_view token, const HandshakeLimits& limits = {});

}  // namespace orvane::utility::gui
