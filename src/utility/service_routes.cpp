// Service control and the end of the process.
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "utility/daemon_control.h"
#include "utility/handlers.h"

namespace orvane::utility::handlers {

http::Task<http::Response> daemon_status(Abandoned abandoned) {
  // Checked before the daemon query, so an abandoned request does no work and gets 503 with no
  // body.
  if (given_up(abandoned)) co_return http::Response::empty(503);
  auto status = co_await daemon_control::query_daemon_status();
  co_return http::Response::json(200, status.to_json());
}

namespace {
// An error becomes 500 with its message; success text is passed through unchanged.
http::Response control_answer(const Result<std::string>& outcome) {
  if (!outcome) return error_response(500, outcome.error().message);
  return success_response(*outcome);
}
}  // namespace

http::Response daemon_start() { return control_answer(daemon_control::start_daemon()); }
http::Response daemon_stop() { return control_answer(daemon_control::stop_daemon()); }

void exit_process_now(int code) {
  // std::_Exit skips atexit handlers and stream flushing, so C streams are flushed here first.
  std::fflush(nullptr);
  std::_Exit(code);
}

http::Response shutdown(ExitProcess exit_process) {
  // The delay on a detached thread lets this answer go out before the process ends.
  std::thread([exit_process = std::move(exit_process)] {
    std::this_thread::sleep_for(SHUTDOWN_DELAY);
    exit_process(0);
  }).detach();
  return success_response("Shutting down");
}

}  // namespace orvane::utility::handlers
