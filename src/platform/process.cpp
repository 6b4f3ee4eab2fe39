#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/os_error.h"

extern char** environ;

namespace orvane::platform {
namespace {

ExitStatus decode(int raw) {
  ExitStatus status;
  if (WIFEXITED(raw)) status.code = WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) status.signal = WTERMSIG(raw);
  return status;
}

// Our environment with the overrides set on top, in a form execve accepts.
std::vector<std::string> merged_environment(const std::vector<std::pair<std::string, std::string>>& overrides) {
  std::vector<std::string> out;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    auto name = text.substr(0, text.find('='));
    bool replaced = false;
    for (const auto& [key, value] : overrides) replaced = replaced || key == name;
    if (!replaced) out.emplace_back(text);
  }
  for (const auto& [key, value] : overrides) out.push_back(key + "=" + value);
  return out;
}

// The child's file actions. Every child gets only its standard streams: what
// else this process has open (listening sockets, clients' connections, files),
// close-on-exec or not, is closed in the child, so that a program that
// outlives us never holds our port or a client's connection.
struct FileActions {
  posix_spawn_file_actions_t actions;
  FileActions() { posix_spawn_file_actions_init(&actions); }
  ~FileActions() { posix_spawn_file_actions_destroy(&actions); }
  // Closes everything above standard error, after the actions added before.
  posix_spawn_file_actions_t* closing_the_rest() {
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    return &actions;
  }
};

// An argument or environment vector in the form execve takes; the texts must
// outlive it.
std::vector<char*> c_strings(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (auto& text : texts) out.push_back(text.data());
  out.push_back(nullptr);
  return out;
}

std::vector<std::string> argument_texts(const std::filesystem::path& program, const std::vector<std::string>& args) {
  std::vector<std::string> out{program.string()};
  out.insert(out.end(), args.begin(), args.end());
  return out;
}

// posix_spawn with our own environment; the child's pid, or the errno.
std::expected<pid_t, int> spawn_with(const std::filesystem::path& program, const std::vector<std::string>& args,
                                     const posix_spawn_file_actions_t* actions) {
  auto argv_text = argument_texts(program, args);
  auto argv = c_strings(argv_text);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, program.c_str(), actions, nullptr, argv.data(), environ);
  if (rc != 0) return std::unexpected(rc);
  return pid;
}

struct Pipe {
  int read = -1;
  int write = -1;
  ~Pipe() {
    if (read >= 0) ::close(read);
    if (write >= 0) ::close(write);
  }
  int open() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
    read = fds[0];
    write = fds[1];
    return 0;
  }
  void close_write() {
    ::close(write);
    write = -1;
  }
};

// Reads both pipes until both reach their end or the deadline passes; whether both ended.
bool drain(Pipe& out, Pipe& err, CapturedRun& run, std::chrono::steady_clock::time_point deadline) {
  struct pollfd fds[2] = {{out.read, POLLIN, 0}, {err.read, POLLIN, 0}};
  std::string* sinks[2] = {&run.output, &run.error_output};
  int open_count = 2;
  char buffer[4096];
  while (open_count > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    int ready = ::poll(fds, 2, static_cast<int>(std::min<std::int64_t>(left.count(), 1000)));
    if (ready < 0 && errno != EINTR) return false;
    for (int i = 0; i < 2 && ready > 0; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
      if (got > 0) {
        sinks[i]->append(buffer, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        fds[i].fd = -1;  // poll skips negative descriptors
        --open_count;
      }
    }
  }
  return true;
}


// The thread that starts the children of spawn(). Linux sends a child's
// parent-death signal when the thread that forked it ends, not when the last
// thread of the process does; forking from one thread that lives as long as
// the process makes the signal mean "the parent process has died". Never
// destroyed: its thread waits for work until the process ends.
class Launcher {
 public:
  static Launcher& instance() {
    static Launcher* launcher = new Launcher;
    return *launcher;
  }

  // Runs `work` on the launcher's thread and waits until it has run.
  void run(const std::function<void()>& work) {
    std::mutex done_mutex;
    std::condition_variable done_signal;
    bool done = false;
    {
      std::lock_guard lock(mutex_);
      queue_.push_back([&] {
        work();
        // Signalled under the lock: this frame cannot end before the launcher lets go of it.
        std::lock_guard done_lock(done_mutex);
        done = true;
        done_signal.notify_one();
      });
    }
    wake_.notify_one();
    std::unique_lock done_lock(done_mutex);
    done_signal.wait(done_lock, [&] { return done; });
  }

 private:
  Launcher() { std::thread([this] { serve(); }).detach(); }

  [[noreturn]] void serve() {
    for (;;) {
      std::function<void()> work;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [this] { return !queue_.empty(); });
        work = std::move(queue_.front());
        queue_.pop_front();
      }
      work();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
};

// Everything the forked child needs, prepared before the fork: between fork
// and exec the child makes only async-signal-safe calls.
struct ChildSetup {
  const char* program;
  char* const* argv;
  char* const* envp;
  const char* workdir;  // null: stay
  int log;
  sigset_t signal_mask;  // the starting thread's, as posix_spawn would pass it on
  int descriptor_end;    // above every descriptor the process may hold
};

// A bound above every descriptor number the process may hold.
int descriptor_end() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur > (1u << 20)) return 1 << 20;
  return static_cast<int>(limit.rlim_cur);
}

// In the forked child: marks every descriptor from `first` on close-on-exec,
// with one system call where the kernel has it, else one by one up to `end`.
void close_on_exec_from(int first, int end) {
  if (::close_range(static_cast<unsigned>(first), ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  for (int fd = first; fd < end; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
}

// In the child: reports `error` through the pipe and ends.
[[noreturn]] void child_failed(int report, int error) {
  (void)!::write(report, &error, sizeof error);
  ::_exit(127);
}

// Forks the child that ends with the parent process: SIGKILL when the parent
// dies, set before exec, and checked against a parent that died before it was
// set (the child then ends at once). The child's pid, or the errno of the
// fork, the working directory or the exec.
std::expected<pid_t, int> fork_bound_child(const ChildSetup& setup) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return std::unexpected(errno);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(report[0]);
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) child_failed(report[1], errno);
    if (::getppid() != parent) ::_exit(127);
    if (::dup2(setup.log, STDOUT_FILENO) < 0 || ::dup2(setup.log, STDERR_FILENO) < 0) child_failed(report[1], errno);
    // Nothing above standard error reaches the program (see FileActions); the
    // report pipe too closes only with the exec, which tells us it worked.
    close_on_exec_from(STDERR_FILENO + 1, setup.descriptor_end);
    if (setup.workdir != nullptr && ::chdir(setup.workdir) != 0) child_failed(report[1], errno);
    ::sigprocmask(SIG_SETMASK, &setup.signal_mask, nullptr);
    ::execve(setup.program, setup.argv, setup.envp);
    child_failed(report[1], errno);
  }
  const int fork_error = errno;
  ::close(report[1]);
  if (pid < 0) {
    ::close(report[0]);
    return std::unexpected(fork_error);
  }
  int error = 0;
  ssize_t got;
  do {
    got = ::read(report[0], &error, sizeof error);
  } while (got < 0 && errno == EINTR);
  ::close(report[0]);
  if (got <= 0) return pid;  // the exec closed the pipe: the program runs
  int raw = 0;
  while (::waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
  }
  return std::unexpected(error);
}

}  // namespace

std::string ExitStatus::to_string() const {
  if (code) return "exit code: " + std::to_string(*code);
  if (signal) {
    const char* abbrev = sigabbrev_np(*signal);
    return "signal: " + std::to_string(*signal) + (abbrev ? std::string(" (SIG") + abbrev + ")" : "");
  }
  return "unknown status";
}

std::optional<int> ChildProcess::id() const {
  if (pid_ <= 0) return std::nullopt;
  return pid_;
}

Result<std::optional<ExitStatus>> ChildProcess::try_wait() {
  if (status_) return status_;
  if (pid_ <= 0) return fail("no process");
  int raw = 0;
  pid_t got = ::waitpid(pid_, &raw, WNOHANG);
  if (got < 0) return fail(os_message(errno));
  if (got == 0) return std::optional<ExitStatus>{};
  status_ = decode(raw);
  return status_;
}

Result<ExitStatus> ChildProcess::wait() {
  if (status_) return *status_;
  if (pid_ <= 0) return fail("no process");
  int raw = 0;
  pid_t got;
  do {
    got = ::waitpid(pid_, &raw, 0);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return fail(os_message(errno));
  status_ = decode(raw);
  return *status_;
}

Status ChildProcess::kill() {
  if (status_) return {};  // already reaped: nothing left to end
  if (pid_ <= 0) return fail("no process");
  if (::kill(pid_, SIGKILL) != 0) return fail(os_message(errno));
  return {};
}

std::expected<ChildProcess, SpawnError> spawn(const SpawnRequest& request) {
  int log = ::open(request.log_file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (log < 0) return std::unexpected(SpawnError{SpawnError::Stage::log_file, os_message(errno)});

  auto argv_text = argument_texts(request.program, request.args);
  auto argv = c_strings(argv_text);
  auto env_text = merged_environment(request.env);
  auto envp = c_strings(env_text);
  ChildSetup setup{request.program.c_str(), argv.data(), envp.data(),
                   request.workdir.empty() ? nullptr : request.workdir.c_str(), log, {}, descriptor_end()};
  ::pthread_sigmask(SIG_SETMASK, nullptr, &setup.signal_mask);

  std::expected<pid_t, int> pid;
  Launcher::instance().run([&] { pid = fork_bound_child(setup); });
  ::close(log);
  if (!pid) return std::unexpected(SpawnError{SpawnError::Stage::start, os_message(pid.error())});
  return ChildProcess(*pid);
}

Result<CapturedRun> run_captured(const std::filesystem::path& program, const std::vector<std::string>& args,
                                 std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  Pipe out;
  Pipe err;
  if (int error = out.open(); error != 0) return fail(os_message(error));
  if (int error = err.open(); error != 0) return fail(os_message(error));
  FileActions files;
  posix_spawn_file_actions_adddup2(&files.actions, out.write, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&files.actions, err.write, STDERR_FILENO);
  auto pid = spawn_with(program, args, files.closing_the_rest());
  if (!pid) return fail(os_message(pid.error()));
  out.close_write();
  err.close_write();

  ChildProcess child(*pid);
  CapturedRun run;
  bool ended = drain(out, err, run, deadline);
  // The pipes can close before the process ends; wait for it within the same
  // limit. A child that closed them is mostly ending: short waits first.
  std::chrono::microseconds pause{50};
  while (ended) {
    auto status = child.try_wait();
    if (!status) return fail(status.error().message);
    if (*status) {
      run.code = (*status)->code;
      return run;
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::microseconds{5000});
  }
  run.timed_out = true;
  (void)child.kill();
  (void)child.wait();
  return run;
}

Status start_detached(const std::filesystem::path& program, const std::vector<std::string>& args) {
  FileActions files;
  auto pid = spawn_with(program, args, files.closing_the_rest());
  if (!pid) return fail(os_message(pid.error()));
  std::thread([child = ChildProcess(*pid)]() mutable { (void)child.wait(); }).detach();
  return {};
}

Result<ChildProcess> spawn_in_new_session(const std::string& program, const std::vector<std::string>& args) {
  FileActions files;
  posix_spawn_file_actions_addopen(&files.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&files.actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&files.actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
  auto argv_text = argument_texts(program, args);
  auto argv = c_strings(argv_text);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, program.c_str(), files.closing_the_rest(), &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  if (rc != 0) return fail(os_message(rc));
  return ChildProcess(pid);
}

}  // namespace orvane::platform
