/*
 * Turns each stop signal into an event, then waits on them until one fires or the token is
 * requested.
 */
#include "platform/console_interrupt.h"

#include <signal.h>

#include <atomic>

#include "platform/signal_event.h"

namespace orvane::platform {
namespace {

constexpr int STOP_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
std::atomic<bool> listening{false};

}  // namespace

Status install_console_stop_listener() {
  for (int signo : STOP_SIGNALS)
    if (auto installed = install_signal_event(signo); !installed) return installed;
  // Set only when every install succeeded; otherwise waits return true at once.
  listening = true;
  return {};
}

bool wait_for_console_stop(std::stop_token stop) {
  if (!listening) return true;
  return wait_any_signal_event(STOP_SIGNALS, stop) != 0;
}

}  // namespace orvane::platform
