// Ctrl+C in a console run.
//
// Windows: SetConsoleCtrlHandler. POSIX: SIGINT.
#pragma once

#include <stop_token>

#include "common/error.h"

namespace orvane::platform {

// Starts listening for Ctrl+C; from then on Ctrl+C no longer ends the process
// but wakes wait_for_ctrl_c.
Status install_ctrl_c_listener();

// Blocks until Ctrl+C arrives (true) or `stop` is requested (false). Returns true
// at once when no listener could be installed.
bool wait_for_ctrl_c(std::stop_token stop);

}  // namespace orvane::platform
