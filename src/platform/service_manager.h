// Running as a system service.
//
// Windows: the Service Control Manager (StartServiceCtrlDispatcherW,
// RegisterServiceCtrlHandlerExW, SetServiceStatus).
// POSIX: the systemd notify protocol. The process counts as started by the
// service manager when NOTIFY_SOCKET is set; status reports become datagrams on
// that socket and SIGTERM is the Stop control.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace orvane::platform {

enum class ServiceState : std::uint32_t { stopped = 1, stop_pending = 3, running = 4 };

inline constexpr std::uint32_t SERVICE_CONTROL_STOP = 1;
inline constexpr std::uint32_t SERVICE_CONTROL_INTERROGATE = 4;
inline constexpr std::uint32_t SERVICE_ACCEPT_STOP = 1;
inline constexpr std::uint32_t NO_ERROR_CODE = 0;
inline constexpr std::uint32_t ERROR_CALL_NOT_IMPLEMENTED_CODE = 120;
// Win32 exit code of a service that failed with a code of its own.
inline constexpr std::uint32_t ERROR_SERVICE_SPECIFIC_ERROR_CODE = 1066;

struct ServiceStatus {
  ServiceState current_state = ServiceState::stopped;
  std::uint32_t controls_accepted = 0;
  std::uint32_t win32_exit_code = 0;
  std::uint32_t service_specific_exit_code = 0;
  std::uint32_t checkpoint = 0;
  std::chrono::milliseconds wait_hint{0};
};

// The service's control handler: given a control code, returns a Win32 result.
// Called on the dispatcher's thread.
using ControlHandler = std::function<std::uint32_t(std::uint32_t control)>;

// Registers the control handler of the service `name`; one per process.
Status register_control_handler(std::string_view name, ControlHandler handler);

// Sends a status report to the service manager. On POSIX: "READY=1" for
// Running, "STOPPING=1" with the wait hint for Stop pending, and "STATUS=" with
// the state's name for every report; a Stopped report with a non-zero exit code
// also carries "EXIT_STATUS=".
Status report_service_status(const ServiceStatus& status);

// The datagram that report_service_status sends for `status` (POSIX form).
std::string notify_message(const ServiceStatus& status);

// Hands the calling thread to the service manager as the dispatcher of `name`:
// runs `service_main` on a thread of its own, delivers controls to the
// registered handler, and returns once `service_main` has returned. Fails at once
// when the process was not started by the service manager.
Status run_service_dispatcher(std::string_view name, std::function<void()> service_main);

}  // namespace orvane::platform
