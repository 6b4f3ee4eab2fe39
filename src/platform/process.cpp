#include "platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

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

struct FileActions {
  posix_spawn_file_actions_t actions;
  FileActions() { posix_spawn_file_actions_init(&actions); }
  ~FileActions() { posix_spawn_file_actions_destroy(&actions); }
};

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

  FileActions files;
  posix_spawn_file_actions_adddup2(&files.actions, log, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&files.actions, log, STDERR_FILENO);
  if (!request.workdir.empty()) posix_spawn_file_actions_addchdir_np(&files.actions, request.workdir.c_str());

  std::vector<std::string> argv_text;
  argv_text.push_back(request.program.string());
  argv_text.insert(argv_text.end(), request.args.begin(), request.args.end());
  std::vector<char*> argv;
  for (auto& arg : argv_text) argv.push_back(arg.data());
  argv.push_back(nullptr);

  auto env_text = merged_environment(request.env);
  std::vector<char*> envp;
  for (auto& entry : env_text) envp.push_back(entry.data());
  envp.push_back(nullptr);

  pid_t pid = 0;
  int rc = posix_spawn(&pid, request.program.c_str(), &files.actions, nullptr, argv.data(), envp.data());
  ::close(log);
  if (rc != 0) return std::unexpected(SpawnError{SpawnError::Stage::start, os_message(rc)});
  return ChildProcess(pid);
}

}  // namespace orvane::platform
