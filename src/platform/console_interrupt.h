// The stop of a console run: Ctrl+C, and the other ways a console program is
// told to end.
//
// Windows: SetConsoleCtrlHandler (Ctrl+C, Ctrl+Break, the console window
// closing, log-off and shut-down). POSIX: SIGINT (Ctrl+C), SIGTERM (kill, the
// system shutting down), SIGHUP (the terminal going away) and SIGQUIT (Ctrl+\).
#pragma once

#include <stop_token>

#include "base/error.h"

namespace orvane::platform {

// Starts listening for the console's stop; from then on none of these signals
// ends the process, each wakes wait_for_console_stop instead.
Status install_console_stop_listener();

// Blocks until a console stop arrives (true) or `stop` is requested (false).
// Returns true at once when no listener could be installed.
bool wait_for_console_stop(std::stop_token stop);

}  // namespace orvane::platform
