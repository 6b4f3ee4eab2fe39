#include <utility>  // before Asio: its awaitable.hpp uses std::exchange without including it

// g++ 12 misreads Asio's coroutine frame allocator as a new/delete mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "utility/daemon_control.h"

#include <fmt/format.h>

#include <exception>
#include <functional>
#include <mutex>
#include <vector>

#include <boost/asio.hpp>

#include "platform/service_control.h"

namespace orvane::utility::daemon_control {
namespace {

std::string run_failure(const Error& error) {
  return fmt::format("Failed to run {}: {}", platform::SERVICE_CONTROL_PROGRAM, error.message);
}

Result<std::string> control(platform::ServiceCommand command, std::string_view verb, std::string success) {
  auto outcome = platform::control_service(command, SERVICE_NAME);
  if (!outcome) return fail(run_failure(outcome.error()));
  if (outcome->code != 0) return fail(sc_error_message(verb, outcome->code));
  return success;
}

}  // namespace

nlohmann::ordered_json DaemonStatus::to_json() const {
  nlohmann::ordered_json out;
  out["state"] = state;
  out["detail"] = detail;
  return out;
}

DaemonStatus status_from_query(std::string_view output, std::optional<std::int32_t> exit_code) {
  // Searching the raw bytes finds the same words as searching the output
  // decoded with invalid sequences replaced: those never swallow ASCII.
  if (output.find("RUNNING") != std::string_view::npos) return {"running", "Service is running"};
  if (output.find("STOPPED") != std::string_view::npos) return {"stopped", "Service is stopped"};
  if (exit_code != 0) return {"not_installed", "Service is not installed"};
  return {"unknown", "Service state is unknown"};
}

DaemonStatus get_daemon_status() {
  auto outcome = platform::control_service(platform::ServiceCommand::query, SERVICE_NAME);
  if (!outcome) return {"unknown", run_failure(outcome.error())};
  return status_from_query(outcome->output, outcome->code);
}

namespace {

namespace asio = boost::asio;

// Requests waiting for a status query; `next` are served by the query that
// starts after the one running now (if any) has ended.
struct StatusQueries {
  using Deliver = std::move_only_function<void(std::exception_ptr, const DaemonStatus&)>;
  std::mutex mutex;
  bool running = false;
  std::vector<Deliver> next;

  // On a service thread: one query for each group of requests that asked
  // while the one before ran, until none is waiting.
  void run() {
    std::unique_lock lock(mutex);
    while (!next.empty()) {
      std::vector<Deliver> group = std::exchange(next, {});
      lock.unlock();
      std::exception_ptr failure;
      DaemonStatus status;
      try {
        status = get_daemon_status();
      } catch (...) {
        failure = std::current_exception();
      }
      for (Deliver& deliver : group) deliver(failure, status);
      group.clear();
      lock.lock();
    }
    running = false;
  }
};

StatusQueries& status_queries() {
  // Never destroyed: a query may still run while the process ends.
  static auto* queries = new StatusQueries;
  return *queries;
}

}  // namespace

http::Task<DaemonStatus> shared_daemon_status() {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr, DaemonStatus)>(
      [](auto handler) {
        // The guard keeps the request's event loop from running out of work
        // until the answer is posted back to it.
        auto executor = asio::get_associated_executor(handler);
        StatusQueries::Deliver deliver = [handler = std::move(handler), guard = asio::make_work_guard(executor)](
                                             std::exception_ptr failure, const DaemonStatus& status) mutable {
          auto resume_on = guard.get_executor();
          asio::post(resume_on, [handler = std::move(handler), failure, status]() mutable {
            std::move(handler)(failure, std::move(status));
          });
          guard.reset();
        };
        StatusQueries& queries = status_queries();
        bool start = false;
        {
          std::lock_guard lock(queries.mutex);
          queries.next.push_back(std::move(deliver));
          start = !std::exchange(queries.running, true);
        }
        if (start) service_threads().post([&queries] { queries.run(); });
      },
      asio::use_awaitable);
}

http::BlockingPool& service_threads() {
  // Never destroyed: a command may still run while the process ends.
  static auto* threads = new http::BlockingPool(4);
  return *threads;
}

Result<std::string> start_daemon() {
  return control(platform::ServiceCommand::start, "start", "Service started successfully");
}

Result<std::string> stop_daemon() {
  return control(platform::ServiceCommand::stop, "stop", "Service stopped successfully");
}

std::string sc_error_message(std::string_view verb, std::optional<std::int32_t> exit_code) {
  if (!exit_code) return fmt::format("Failed to {} service (unknown error).", verb);
  switch (*exit_code) {
    case 5: return fmt::format("Failed to {} service: access denied. Run as administrator.", verb);
    case 1053: return fmt::format("Failed to {} service: the service did not respond in time.", verb);
    case 1056: return fmt::format("Failed to {} service: the service is already running.", verb);
    case 1060: return fmt::format("Failed to {} service: the service does not exist.", verb);
    case 1062: return fmt::format("Failed to {} service: the service has not been started.", verb);
    default: return fmt::format("Failed to {} service (error code: {}).", verb, *exit_code);
  }
}

}  // namespace orvane::utility::daemon_control
