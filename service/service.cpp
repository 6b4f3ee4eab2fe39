/*
 * Runs the program from start to exit. program_main parses the command line, creates the data
 * directories and opens daemon.log, with the crash log as a fallback record. It then takes one of
 * two paths: console_body, or service_main through the service dispatcher. Both paths build a
 * Supervisor, start the log-rotation task and race supervisor.run against a stop wait through
 * race_run. In the console the stop wait is the console stop. As a service it is a StopChannel fed
 * by the control handler. Whichever path runs calls shutdown on the supervisor afterwards; the
 * service path also reports running, stop_pending and stopped to the service manager.
 */
#include "service/service.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/console_interrupt.h"
#include "platform/paths.h"
#include "platform/service_manager.h"
#include "service/config.h"
#include "service/crash_log.h"
#include "service/daemon_log.h"
#include "service/log_rotation.h"
#include "service/supervisor.h"

namespace orvane::service {
namespace fs = std::filesystem;
namespace {

// Each directory is created with its parents, and errors are swallowed by `ec`. A directory that
// cannot be created may only show up later, for example when install_daemon_log fails.
void create_data_directories() {
  auto data = platform::data_directory();
  std::error_code ec;
  for (const char* sub : {"logs", "data/logstorage/log", "data/logstorage/indexes", "data/logstorage/metastore"})
    fs::create_directories(data / sub, ec);
}

// An unbounded channel of stop messages between the control handler and the
// service body's stop wait.
class StopChannel {
 public:
  // Returns false once the single sender has been released, so a stop message sent after that is
  // dropped. receive never decrements messages_, so once one message has arrived every later
  // receive returns at once.
  bool send() {
    std::lock_guard lock(mutex_);
    if (senders_ == 0) return false;
    ++messages_;
    ready_.notify_all();
    return true;
  }
  // Clamps at zero, so a second release leaves senders_ at zero. The notify wakes a waiting
  // receive, which then sees senders_ == 0 and ends with true as if a message had come.
  void release_sender() {
    std::lock_guard lock(mutex_);
    if (senders_ > 0) --senders_;
    ready_.notify_all();
  }
  // Ends on a message, when the sender is gone, or on a stop request (false).
  bool receive(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    // The stop_token overload of wait returns the predicate's value. It gives true for a message
    // or a gone sender, and false when a stop was requested while the predicate still held false.
    return ready_.wait(lock, stop, [&] { return messages_ > 0 || senders_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable_any ready_;
  // Count of stop messages sent; nothing consumes them.
  int messages_ = 0;
  // One sender, the service control handler; releasing it drops the count to zero for good.
  int senders_ = 1;
};

void print_stderr(std::string_view line) { fmt::print(stderr, "{}\n", line); }

// Console mode; gives the exit code.
int console_body(const std::string& config_path) {
  print_stderr("[DEBUG] Loading config...");
  // load_config returns a Result. On failure the function exits with 1 before any supervisor or
  // rotation task exists.
  auto config = load_config(config_path);
  if (!config) {
    print_stderr(fmt::format("[ERROR] Failed to load config: {}", config.error().message));
    return 1;
  }
  print_stderr("[DEBUG] Config loaded successfully");
  print_stderr(fmt::format("[DEBUG]   home_directory: {}", config->home_directory));
  print_stderr(fmt::format("[DEBUG]   bin_dir: {}", config->bin_dir.string()));
  print_stderr(fmt::format("[DEBUG]   log_dir: {}", config->log_dir.string()));
  print_stderr(fmt::format("[DEBUG]   quickwit_port: {}", config->quickwit_port));
  print_stderr(fmt::format("[DEBUG]   gatehouse_port: {}", config->gatehouse_port));
  print_stderr(fmt::format("[DEBUG]   passkeep_port: {}", config->passkeep_port));
  print_stderr(fmt::format("[DEBUG]   proxy_port: {}", config->proxy_port));
  print_stderr(fmt::format("[DEBUG]   quickwit_config: {}", config->quickwit_config.string()));

  print_stderr("[DEBUG] Creating supervisor...");
  // Copied out before *config is moved into the supervisor, because the moved-from config can no
  // longer be relied on.
  auto log_dir = config->log_dir;
  auto generations = config->log_generations;
  auto supervisor = Supervisor::create(std::move(*config));
  // The returned jthread lives until console_body returns, and the rotation task ends when it is
  // destroyed.
  auto rotation = log_rotation::start(log_dir, generations);
  print_stderr("[DEBUG] Starting services...");

  auto outcome = race_run([&](std::stop_token stop) { return supervisor.run(stop); },
                          [](std::stop_token stop) { return platform::wait_for_console_stop(stop); });
  // race_run has already joined the runner, so supervisor.run has returned; the children it
  // started keep running until shutdown kills them.
  if (outcome.stop_won) {
    print_stderr("[DEBUG] Ctrl+C received, shutting down...");
    spdlog::info("Ctrl+C received");
    supervisor.shutdown();
    return 0;
  }
  // A run error can leave children from the start phase running, so shutdown is still called
  // before returning 1.
  if (!outcome.run_status) {
    print_stderr(fmt::format("[ERROR] Supervisor error: {}", outcome.run_status.error().message));
    spdlog::error("Supervisor error: {}", outcome.run_status.error().message);
    supervisor.shutdown();
    return 1;
  }
  print_stderr("[DEBUG] Supervisor exited normally");
  return 0;
}

// Only `running` accepts the stop control. `stop_pending` carries checkpoint 1 and a 30 000 ms
// wait hint. `stopped` with `failed` sets the service-specific exit code 1; every other field
// keeps ServiceStatus's defaults.
platform::ServiceStatus status_report(platform::ServiceState state, bool failed = false) {
  platform::ServiceStatus status;
  status.current_state = state;
  if (state == platform::ServiceState::running) status.controls_accepted = platform::SERVICE_ACCEPT_STOP;
  if (state == platform::ServiceState::stop_pending) {
    status.checkpoint = 1;
    status.wait_hint = std::chrono::milliseconds(30'000);
  }
  if (state == platform::ServiceState::stopped && failed) {
    status.win32_exit_code = platform::ERROR_SERVICE_SPECIFIC_ERROR_CODE;
    status.service_specific_exit_code = 1;
  }
  return status;
}

// The doubled braces are fmt escapes for literal braces. For a message a"b this gives Error {
// message: "a\"b" }.
std::string debug_error(const Error& error) { return fmt::format("Error {{ message: {} }}", debug_string(error.message)); }

// The service body; true when the supervisor run failed.
bool run_service(DaemonConfig config, const std::shared_ptr<StopChannel>& channel) {
  auto log_dir = config.log_dir;
  auto generations = config.log_generations;
  auto supervisor = Supervisor::create(std::move(config));
  auto rotation = log_rotation::start(log_dir, generations);
  auto outcome = race_run([&](std::stop_token stop) { return supervisor.run(stop); },
                          [channel](std::stop_token stop) { return channel->receive(stop); });
  bool failed = false;
  if (outcome.stop_won) {
    spdlog::info("Service stop requested");
  } else if (!outcome.run_status) {
    spdlog::error("Supervisor error: {}", outcome.run_status.error().message);
    failed = true;
  }
  (void)platform::report_service_status(status_report(platform::ServiceState::stop_pending));
  supervisor.shutdown();
  return failed;
}

// The service main; true when the service ended in failure.
bool service_main(const std::vector<std::string>& args) {
  // Held by shared_ptr and captured by value in the handler, so the handler's copies keep the
  // channel and flag alive on their own.
  auto channel = std::make_shared<StopChannel>();
  auto released = std::make_shared<std::atomic<bool>>(false);
  auto registered = platform::register_control_handler(SERVICE_NAME, [channel, released](std::uint32_t control) {
    if (control == platform::SERVICE_CONTROL_INTERROGATE) return platform::NO_ERROR_CODE;
    // The message and the release each wake receive. The exchange lets only the first STOP release
    // the sender; after that send returns false and later STOPs change nothing.
    if (control == platform::SERVICE_CONTROL_STOP) {
      (void)channel->send();
      if (!released->exchange(true)) channel->release_sender();
      return platform::NO_ERROR_CODE;
    }
    // Every control other than INTERROGATE and STOP is answered as not implemented.
    return platform::ERROR_CALL_NOT_IMPLEMENTED_CODE;
  });
  // Logs the error and always yields true, so callers can write return service_failed(...).
  auto service_failed = [](const Error& error) {
    spdlog::error("Service failed: {}", debug_error(error));
    return true;
  };
  if (!registered) return service_failed(registered.error());
  // running is reported before the config is loaded. A config failure therefore has to report
  // stopped itself.
  if (auto running = platform::report_service_status(status_report(platform::ServiceState::running)); !running)
    return service_failed(running.error());

  // Uses the first "--config", while the console path uses the last. With args prog --config a
  // --config b the service reads a and the console reads b.
  auto config_path = service_config_path(args, platform::default_config_path().string());
  auto config = load_config(config_path);
  if (!config) {
    spdlog::error("Failed to load config: {}", config.error().message);
    // The true that service_failed returns is discarded here; the stopped-with-failure report and
    // return true follow below.
    service_failed(config.error());
    (void)platform::report_service_status(status_report(platform::ServiceState::stopped, true));
    return true;
  }
  bool failed = run_service(std::move(*config), channel);
  // A failed final report returns true even when the supervisor run itself succeeded.
  if (auto stopped = platform::report_service_status(status_report(platform::ServiceState::stopped, failed)); !stopped)
    return service_failed(stopped.error());
  return failed;
}

}  // namespace

// Index 0 is skipped as the program name. ++i consumes the value, so "--config --console" sets the
// path to "--console" and leaves console mode off.
CommandLine parse_command_line(const std::vector<std::string>& args, std::string default_config) {
  CommandLine line{std::move(default_config), false};
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--config") {
      if (i + 1 < args.size()) line.config_path = args[++i];
    } else if (args[i] == "--console") {
      line.console = true;
    }
  }
  return line;
}

// A trailing "--config" with no value falls back to the default rather than scanning further.
std::string service_config_path(const std::vector<std::string>& args, std::string default_config) {
  for (std::size_t i = 1; i < args.size(); ++i)
    if (args[i] == "--config") return i + 1 < args.size() ? args[i + 1] : default_config;
  return default_config;
}

std::string debug_string(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(c));
        else
          out += c;
    }
  }
  return out + "\"";
}

std::string debug_list(const std::vector<std::string>& items) {
  std::string out = "[";
  // For {"a", "b"} this builds ["a", "b"]; an empty vector gives [].
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + debug_string(items[i]);
  return out + "]";
}

// Both thread lambdas capture these locals by reference. That holds up because both jthreads are
// joined before the function returns.
RaceOutcome race_run(const std::function<Status(std::stop_token)>& run,
                     const std::function<bool(std::stop_token)>& wait_stop) {
  std::mutex mutex;
  std::condition_variable decided;
  std::optional<Status> run_status;
  bool stop_arrived = false;
  std::jthread runner([&](std::stop_token stop) {
    auto status = run(stop);
    std::lock_guard lock(mutex);
    run_status = std::move(status);
    decided.notify_all();
  });
  std::jthread waiter([&](std::stop_token stop) {
    // A wait that ends through a stop request sets nothing, so the losing waiter never marks a
    // stop.
    if (!wait_stop(stop)) return;
    std::lock_guard lock(mutex);
    stop_arrived = true;
    decided.notify_all();
  });
  RaceOutcome outcome;
  {
    std::unique_lock lock(mutex);
    decided.wait(lock, [&] { return run_status.has_value() || stop_arrived; });
    // A finished run takes precedence. If the run has stored its status by the time this thread
    // holds the lock, stop_won is false even when a stop also arrived.
    outcome.stop_won = stop_arrived && !run_status;
    // When the stop wins, run_status keeps its default-constructed value, which is success.
    if (run_status) outcome.run_status = *run_status;
  }
  // The loser is abandoned: the run at its next wait, the stop wait at once.
  runner.request_stop();
  waiter.request_stop();
  // The join blocks until run returns, so the supervisor is out of run before the caller calls
  // shutdown.
  runner.join();
  waiter.join();
  return outcome;
}

int program_main(const std::vector<std::string>& args) {
  auto line = parse_command_line(args, platform::default_config_path().string());
  create_data_directories();
  auto daemon_log = platform::data_directory() / "logs" / "daemon.log";
  // The open failure goes to the crash log, and install_discarding_log is called in place of the
  // file log.
  if (auto installed = install_daemon_log(daemon_log); !installed) {
    write_crash_log(fmt::format("Failed to open daemon.log: {}", installed.error().message));
    install_discarding_log();
  }
  // The crash log gets the full argument list, quoted through debug_list.
  write_crash_log(fmt::format("orvane-service starting (config: {}, args: {})", line.config_path, debug_list(args)));
  spdlog::info("orvane-service starting (config: {})", line.config_path);

  bool failed = false;
  if (line.console) {
    print_stderr(fmt::format("[DEBUG] Console mode, config: {}", line.config_path));
    std::error_code ec;
    // The error_code overload reports false on an error instead of throwing.
    print_stderr(fmt::format("[DEBUG] Config file exists: {}", fs::exists(line.config_path, ec)));
    // Ctrl+C, SIGTERM, SIGHUP and SIGQUIT all stop the console run in order.
    // Without a listener the wait ends at once and counts as Ctrl+C.
    (void)platform::install_console_stop_listener();
    // A nonzero console code returns at once, skipping the "stopped" log line. A zero code falls
    // through with failed still false.
    if (int code = console_body(line.config_path); code != 0) return code;
  } else {
    // failed is captured by reference and set only if the dispatcher runs the callback. If
    // dispatching fails, the message and a --console hint go to stderr.
    auto dispatched = platform::run_service_dispatcher(SERVICE_NAME, [&] { failed = service_main(args); });
    if (!dispatched) {
      auto text = fmt::format("Service error: {}", dispatched.error().message);
      spdlog::error("{}", text);
      write_crash_log(text);
      print_stderr(fmt::format("Failed to start as Windows service: {}", dispatched.error().message));
      print_stderr("Use --console flag to run as a console application for debugging.");
      return 1;
    }
  }
  spdlog::info("orvane-service stopped");
  return failed ? 1 : 0;
}

}  // namespace orvane::service
