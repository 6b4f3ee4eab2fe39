#include "platform/console_interrupt.h"

#include <signal.h>

#include <atomic>

#include "platform/signal_event.h"

namespace orvane::platform {
namespace {
std::atomic<bool> listening{false};
}

Status install_ctrl_c_listener() {
  auto installed = install_signal_event(SIGINT);
  if (installed) listening = true;
  return installed;
}

bool wait_for_ctrl_c(std::stop_token stop) {
  if (!listening) return true;
  return wait_signal_event(SIGINT, stop);
}

}  // namespace orvane::platform
