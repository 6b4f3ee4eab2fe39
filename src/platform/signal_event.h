// Delivery of operating-system signals (SIGINT, SIGTERM, ...) to a waiting thread.
// The handler only writes one byte into a pipe; all work happens in the waiter.
#pragma once

#include <span>
#include <stop_token>

#include "base/error.h"

namespace orvane::platform {

// Installs the process-wide handler for `signo`; repeated calls are harmless.
Status install_signal_event(int signo);

// Blocks until `signo` has arrived (each arrival is consumed once) or `stop` is
// requested. True when the signal arrived; false on a stop request or when no
// handler was installed for it.
bool wait_signal_event(int signo, std::stop_token stop);

// Blocks until one of `signos` has arrived or `stop` is requested. Gives the
// signal that arrived (consumed once), or 0 on a stop request or when none of
// them has a handler installed. Signals without a handler are left out.
int wait_any_signal_event(std::span<const int> signos, std::stop_token stop);

// Ends the process at once as the default action of `signo` does (its
// handler is removed first, nothing else runs); for a signal whose default
// action does not end a process, _exit with 128 + `signo`.
[[noreturn]] void end_by_signal(int signo);

}  // namespace orvane::platform
