// Runs a program of the build as a child process for integration tests: its
// standard output and error go to files that the test can read at any time.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/paths.h"

namespace orvane::test {

struct ProcessOptions {
  std::filesystem::path program;
  std::vector<std::string> args{};  // without the program name
  // Changes to the inherited environment: a value sets, nullopt removes.
  std::map<std::string, std::optional<std::string>> env{};
  std::filesystem::path working_dir{};  // empty: the test's own
  // Where the output goes; empty: files in a temporary directory of the process object.
  std::filesystem::path stdout_path{};
  std::filesystem::path stderr_path{};
  // The file read as standard input; empty: the test's own standard input.
  std::filesystem::path stdin_path{};
};

class Process {
 public:
  // Starts the program; throws std::runtime_error when it cannot be started.
  explicit Process(ProcessOptions options);
  ~Process();  // stops the child if it still runs
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  std::string stdout_text() const;
  std::string stderr_text() const;
  const std::filesystem::path& stdout_path() const { return stdout_path_; }
  const std::filesystem::path& stderr_path() const { return stderr_path_; }

  // Whether the child has not exited yet (reaps it when it has).
  bool running();
  // Waits up to `limit` for the child to exit; its exit code, or 128 + signal
  // number when a signal ended it; nullopt when it still runs.
  std::optional<int> wait_exit(std::chrono::milliseconds limit);
  // SIGTERM, then SIGKILL when it has not exited within `grace`; the exit status as above.
  int stop(std::chrono::milliseconds grace = std::chrono::seconds(5));
  // Sends a signal without waiting.
  void signal(int signal_number);

 private:
  bool reap(bool block);

  pid_t pid_ = -1;
  std::optional<int> status_;
  std::unique_ptr<TempDir> output_dir_;
  std::filesystem::path stdout_path_;
  std::filesystem::path stderr_path_;
};

// Polls `check` every few milliseconds until it holds or the limit runs out.
bool wait_until(const std::function<bool()>& check, std::chrono::milliseconds limit);
// Waits until a TCP connection to 127.0.0.1:port succeeds.
bool wait_for_port(std::uint16_t port, std::chrono::milliseconds limit);
// Waits until `path` holds a whole port number followed by a line feed; the port, or nullopt.
std::optional<std::uint16_t> wait_for_port_file(const std::filesystem::path& path, std::chrono::milliseconds limit);
// A loopback port for programs that cannot report theirs, and for a port that
// nothing answers on. Nothing listens on it now, the kernel never hands it out
// for port 0 (it lies below the ephemeral range), and no other process that
// calls this gets it while this process lives.
std::uint16_t free_port();

}  // namespace orvane::test
