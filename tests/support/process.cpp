/*
 * Spawns build programs with posix_spawn, with their output sent to files, and tracks each child
 * until it is reaped. A Process caches the exit status once waitpid returns it, and every later
 * query uses that cache, so the pid is waited for at most once and is not signalled after reaping.
 * The waiting helpers poll in 10 ms steps. free_port hands out loopback ports guarded by per-port
 * lock files, so parallel test processes do not share a port.
 */
#include "support/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <stdexcept>
#include <thread>

#include "support/loopback.h"

extern char** environ;

namespace orvane::test {

namespace {

constexpr auto POLL_STEP = std::chrono::milliseconds(10);

// The ports below the kernel's ephemeral range that tests may reserve.
std::pair<std::uint16_t, std::uint16_t> reservable_ports() {
  unsigned ephemeral_low = 32768, ephemeral_high = 60999;
  // When the file cannot be opened, the stream fails before extraction and the defaults remain;
  // with them the window runs from 22767 to 32767.
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> ephemeral_low >> ephemeral_high;
  // Below 12000 the window, which never starts below 10000, would hold fewer than 2000 ports.
  if (ephemeral_low < 12000) throw std::runtime_error("the ephemeral port range leaves no ports for tests");
  const unsigned highest = ephemeral_low - 1;
  return {static_cast<std::uint16_t>(std::max(10000u, highest - 10000u)), static_cast<std::uint16_t>(highest)};
}

std::string read_if_present(const std::filesystem::path& path) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return {};
  return read_file(path);
}

std::vector<std::string> build_environment(const std::map<std::string, std::optional<std::string>>& changes) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    auto eq = entry.find('=');
    // Entries without '=' are dropped, and a later duplicate name overwrites an earlier one.
    if (eq != std::string::npos) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [name, value] : changes) {
    // A value replaces or adds the variable; nullopt removes it, and does nothing if it was never
    // set.
    if (value)
      vars[name] = *value;
    else
      vars.erase(name);
  }
  std::vector<std::string> out;
  for (const auto& [name, value] : vars) out.push_back(name + "=" + value);
  return out;
}

}  // namespace

Process::Process(ProcessOptions options) {
  // The temporary directory is created only when at least one stream needs a default file.
  if (options.stdout_path.empty() || options.stderr_path.empty()) output_dir_ = std::make_unique<TempDir>();
  stdout_path_ = options.stdout_path.empty() ? output_dir_->path() / "stdout.txt" : options.stdout_path;
  stderr_path_ = options.stderr_path.empty() ? output_dir_->path() / "stderr.txt" : options.stderr_path;

  std::vector<std::string> argv_text{options.program.string()};
  argv_text.insert(argv_text.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  // argv and envp point into argv_text and env_text, which must stay alive until posix_spawn
  // returns.
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text = build_environment(options.env);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!options.stdin_path.empty()) posix_spawn_file_actions_addopen(&actions, 0, options.stdin_path.c_str(), O_RDONLY, 0);
  // The file is opened with O_APPEND and O_CREAT, so an existing file given in the options is
  // extended rather than truncated.
  posix_spawn_file_actions_addopen(&actions, 1, stdout_path_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, stderr_path_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (!options.working_dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.working_dir.c_str());
  // posix_spawn takes the program path as given, without a PATH search, and returns an error
  // number instead of setting errno, hence strerror(rc).
  int rc = posix_spawn(&pid_, argv_text[0].c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    pid_ = -1;
    throw std::runtime_error("cannot start " + argv_text[0] + ": " + std::strerror(rc));
  }
}

Process::~Process() {
  if (pid_ > 0 && !status_) stop(std::chrono::seconds(5));
}

std::string Process::stdout_text() const { return read_if_present(stdout_path_); }
std::string Process::stderr_text() const { return read_if_present(stderr_path_); }

bool Process::reap(bool block) {
  if (status_) return true;
  int raw = 0;
  pid_t r;
  do {
    r = waitpid(pid_, &raw, block ? 0 : WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r != pid_) return false;
  // A normal exit keeps its code; a child ended by SIGKILL (9) records 128 + 9 = 137.
  status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
  return true;
}

bool Process::running() { return pid_ > 0 && !reap(false); }

std::optional<int> Process::wait_exit(std::chrono::milliseconds limit) {
  wait_until([&] { return reap(false); }, limit);
  return status_;
}

void Process::signal(int signal_number) {
  // Once the child is reaped, its pid may belong to another process, so no signal is sent then.
  if (pid_ > 0 && !status_) ::kill(pid_, signal_number);
}

int Process::stop(std::chrono::milliseconds grace) {
  if (status_) return *status_;
  ::kill(pid_, SIGTERM);
  if (!wait_exit(grace)) {
    ::kill(pid_, SIGKILL);
    // After SIGKILL, the blocking wait ensures status_ is set before it is dereferenced.
    reap(true);
  }
  return *status_;
}

bool wait_until(const std::function<bool()>& check, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // The check runs before each deadline test, so it runs at least once even with a zero limit.
    if (check()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(POLL_STEP);
  }
}

bool wait_for_port(std::uint16_t port, std::chrono::milliseconds limit) {
  return wait_until(
      [port] {
        int fd = connect_to_loopback(port);
        if (fd < 0) return false;
        ::close(fd);
        return true;
      },
      limit);
}

std::optional<std::uint16_t> wait_for_port_file(const std::filesystem::path& path, std::chrono::milliseconds limit) {
  std::optional<std::uint16_t> port;
  wait_until(
      [&] {
        std::string text = read_if_present(path);
        // The trailing line feed marks a finished write, so a half-written number is not read.
        if (text.empty() || text.back() != '\n') return false;
        try {
          port = static_cast<std::uint16_t>(std::stoul(text));
        } catch (const std::exception&) {
          return false;
        }
        return true;
      },
      limit);
  return port;
}

std::uint16_t free_port() {
  // A lock file per port in a folder shared by every test process of the
  // machine; the lock stays with this process (the descriptor is never
  // closed), so parallel tests never share a port.
  static std::mutex mutex;
  // The lock files exclude other processes, and this mutex excludes other threads of this one.
  std::lock_guard lock(mutex);
  const auto [lowest, highest] = reservable_ports();
  // A fixed folder: tests change TMPDIR for themselves and their children.
  const std::filesystem::path dir = "/tmp/orvane-test-ports";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  const unsigned span = highest - lowest + 1;
  // A random start spreads concurrent processes over the window; with the default window of 10001
  // ports, a start of 10000 tries 32767 first and then wraps to 22767.
  const unsigned start = static_cast<unsigned>(std::random_device{}()) % span;
  for (unsigned i = 0; i < span; ++i) {
    const auto port = static_cast<std::uint16_t>(lowest + (start + i) % span);
    const auto lock_path = dir / (std::to_string(port) + ".lock");
    int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (lock_fd < 0) throw std::runtime_error("cannot open " + lock_path.string() + ": " + std::strerror(errno));
    // LOCK_NB makes a port held by another test process fail at once, and the scan moves on.
    if (::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
      ::close(lock_fd);
      continue;
    }
    int probe = listen_on_loopback(port, 1);  // something outside the tests may hold it
    if (probe < 0) {
      ::close(lock_fd);
      continue;
    }
    ::close(probe);
    return port;  // lock_fd stays open until the process ends
  }
  throw std::runtime_error("cannot find a free port");
}

}  // namespace orvane::test
