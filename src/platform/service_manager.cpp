/*
 * Implements the service interface over the systemd notify protocol. Status reports become text
 * through notify_message and go out as one datagram per report to the socket named by
 * NOTIFY_SOCKET, with a fresh socket for each send. run_service_dispatcher runs service_main on
 * its own thread and turns each SIGTERM, received through the signal-event pipe, into a Stop
 * control for whichever handler register_control_handler last stored. The handler is shared under
 * handler_mutex, so it may be registered before or after the dispatcher starts.
 */
#include "platform/service_manager.h"

#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <stop_token>
#include <thread>

#include "platform/signal_event.h"

namespace orvane::platform {
namespace {

// Guards registered_handler, which is written by register_control_handler and read by the
// dispatcher's signal thread.
std::mutex handler_mutex;
ControlHandler registered_handler;

std::string os_error(int error) {
  return "Os { code: " + std::to_string(error) + ", message: \"" + strerror(error) + "\" }";
}

std::string_view state_name(ServiceState state) {
  switch (state) {
    case ServiceState::running: return "Running";
    case ServiceState::stop_pending: return "StopPending";
    case ServiceState::stopped: return "Stopped";
  }
  return "Unknown";
}

Status send_datagram(const std::string& message) {
  const char* target = std::getenv("NOTIFY_SOCKET");
  if (target == nullptr || *target == '\0') return fail("NOTIFY_SOCKET is not set");
  std::string path = target;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The length given to sendto counts only the name's bytes, with no terminator, as an abstract
  // address needs. A name as long as sun_path is refused.
  if (path.size() >= sizeof address.sun_path) return fail("NOTIFY_SOCKET path too long");
  memcpy(address.sun_path, path.data(), path.size());
  // A leading "@" names an abstract socket, whose address starts with a NUL byte in its place.
  if (path[0] == '@') address.sun_path[0] = '\0';  // abstract namespace
  socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(os_error(errno));
  ssize_t sent = ::sendto(fd, message.data(), message.size(), MSG_NOSIGNAL,
                          reinterpret_cast<const sockaddr*>(&address), length);
  // errno is saved before close, which may change it.
  int error = errno;
  ::close(fd);
  if (sent < 0) return fail(os_error(error));
  return {};
}

}  // namespace

std::string notify_message(const ServiceStatus& status) {
  std::string message;
  switch (status.current_state) {
    case ServiceState::running: message += "READY=1\n"; break;
    case ServiceState::stop_pending:
      message += "STOPPING=1\n";
      // wait_hint is in milliseconds and EXTEND_TIMEOUT_USEC in microseconds, so 2000 ms is sent
      // as 2000000.
      if (status.wait_hint.count() > 0)
        message += "EXTEND_TIMEOUT_USEC=" + std::to_string(status.wait_hint.count() * 1000) + "\n";
      break;
    case ServiceState::stopped:
      if (status.win32_exit_code != 0) {
        // A service-specific failure reports its own code: 1066 with a specific code of 7 sends
        // EXIT_STATUS=7, while 5 sends EXIT_STATUS=5. An exit code of 0 sends no EXIT_STATUS.
        auto code = status.win32_exit_code == ERROR_SERVICE_SPECIFIC_ERROR_CODE ? status.service_specific_exit_code
                                                                                : status.win32_exit_code;
        message += "EXIT_STATUS=" + std::to_string(code) + "\n";
      }
      break;
  }
  message += "STATUS=" + std::string(state_name(status.current_state));
  return message;
}

// The name is ignored, and a later call replaces the earlier handler.
Status register_control_handler(std::string_view, ControlHandler handler) {
  std::lock_guard lock(handler_mutex);
  registered_handler = std::move(handler);
  return {};
}

Status report_service_status(const ServiceStatus& status) { return send_datagram(notify_message(status)); }

Status run_service_dispatcher(std::string_view, std::function<void()> service_main) {
  const char* target = std::getenv("NOTIFY_SOCKET");
  if (target == nullptr || *target == '\0')
    return fail("FailedServiceControllerConnect { code: 1063, message: \"The service process could not connect to "
                "the service controller (NOTIFY_SOCKET is not set).\" }");
  // The SIGTERM handler is installed before the service starts, so a stop that arrives before the
  // waiter is polling waits in the pipe.
  if (auto installed = install_signal_event(SIGTERM); !installed) return installed;

  std::jthread stop_controls([](std::stop_token stop) {
    while (wait_signal_event(SIGTERM, stop)) {
      ControlHandler handler;
      {
        std::lock_guard lock(handler_mutex);
        // The handler is copied and then called without the lock, so a handler that registers
        // another one does not deadlock.
        handler = registered_handler;
      }
      // Each SIGTERM is one Stop control and the handler's result is discarded. When no handler is
      // registered yet, the signal is consumed and dropped.
      if (handler) handler(SERVICE_CONTROL_STOP);
    }
  });
  std::thread main_thread(std::move(service_main));
  // Blocks the caller until service_main returns. The stop request then wakes the signal thread's
  // wait, and the jthread's destructor joins it.
  main_thread.join();
  stop_controls.request_stop();
  return {};
}

}  // namespace orvane::platform
