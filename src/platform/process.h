// Child processes: start with standard output and standard error appended to a
// log file, terminate at once, and read the exit status.
//
// Windows: CreateProcessW with redirected handles, TerminateProcess,
// GetExitCodeProcess. POSIX: posix_spawn, an O_APPEND log file, SIGKILL, waitpid;
// the children of spawn() are forked with a parent-death signal instead.
//
// Every program started here inherits no descriptor beyond its standard input,
// output and error, whatever this process has open and however it was opened.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace orvane::platform {

struct SpawnRequest {
  std::filesystem::path program;
  std::vector<std::string> args;                          // without the program name
  std::vector<std::pair<std::string, std::string>> env;   // set on top of our own environment
  std::filesystem::path workdir;
  std::filesystem::path log_file;                         // receives stdout and stderr, appended
};

// Where a start failed: opening the log file (the message is the operating
// system's text alone) or starting the program itself.
struct SpawnError {
  enum class Stage { log_file, start };
  Stage stage;
  std::string message;
};

struct ExitStatus {
  std::optional<int> code;    // set when the process exited by itself
  std::optional<int> signal;  // set when a signal ended it

  // "exit code: 3", or "signal: 9 (SIGKILL)" for a process ended by a signal.
  std::string to_string() const;
};

// A started child. Move-only; dropping it neither stops nor waits for the process.
class ChildProcess {
 public:
  explicit ChildProcess(int pid) : pid_(pid) {}
  ChildProcess(ChildProcess&& other) noexcept
      : pid_(std::exchange(other.pid_, -1)), status_(std::move(other.status_)) {}
  ChildProcess& operator=(ChildProcess&& other) noexcept {
    pid_ = std::exchange(other.pid_, -1);
    status_ = std::move(other.status_);
    return *this;
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // The process id, absent for a moved-from handle.
  std::optional<int> id() const;

  // Asks without waiting whether the process has ended: the status once it has,
  // nothing while it runs.
  Result<std::optional<ExitStatus>> try_wait();

  // Waits without a time limit until the process has ended.
  Result<ExitStatus> wait();

  // Ends the process at once, without giving it a chance to close.
  Status kill();

 private:
  int pid_;
  std::optional<ExitStatus> status_;  // kept once reaped
};

// Starts `request.program` with `request.args`, in `request.workdir`, with the
// log file (opened for appending, created when missing, never truncated) as
// standard output and standard error and our own standard input. The child
// ends when this process dies, however it dies (Linux: SIGKILL as its
// parent-death signal), so that no child outlives a supervisor that was killed;
// it does not end when the thread that started it ends.
std::expected<ChildProcess, SpawnError> spawn(const SpawnRequest& request);

// What a program run to its end printed, and how it ended.
struct CapturedRun {
  std::string output;          // standard output, whole
  std::string error_output;    // standard error, whole
  std::optional<int> code;     // exit code; unset when a signal ended it
  bool timed_out = false;      // still running at the time limit: it was killed
};

// Runs `program` with `args` and our own environment and standard input,
// capturing standard output and standard error through pipes, and waits until
// it has ended. A program still running after `limit` is killed and reaped,
// and the run reports `timed_out`. Fails with the system's text (e.g.
// "No such file or directory (os error 2)") when the program cannot be started.
Result<CapturedRun> run_captured(const std::filesystem::path& program, const std::vector<std::string>& args,
                                 std::chrono::milliseconds limit);

// Starts `program` with `args`, our environment and our standard handles, and
// does not wait for it; the process is reaped in the background once it ends.
// Fails with the system's text when the program cannot be started.
Status start_detached(const std::filesystem::path& program, const std::vector<std::string>& args);

// Starts `program` (looked up in PATH when it holds no "/") with `args` and our
// environment in a new session, with standard input, output and error on
// /dev/null, and does not wait for it. Fails with the system's text when the
// program cannot be started.
Result<ChildProcess> spawn_in_new_session(const std::string& program, const std::vector<std::string>& args);

}  // namespace orvane::platform
