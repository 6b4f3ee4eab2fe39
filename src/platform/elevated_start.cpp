#include "platform/elevated_start.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "platform/process.h"

namespace orvane::platform {

namespace {

constexpr auto PROMPT_POLL_INTERVAL = std::chrono::milliseconds(20);
constexpr std::size_t COMMAND_NAME_LENGTH = 15;  // the kernel keeps this much of a program's name
constexpr int PROMPT_DISMISSED = 126;
constexpr int NOT_AUTHORISED = 127;

// The kernel's name of a process (what /proc/<pid>/comm shows); empty when
// it cannot be read. Readable for every process, also one running as root.
std::string command_name(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(in, name);
  return name;
}

// Reaps the child in the background once it ends.
void let_go(ChildProcess child) {
  std::thread([child = std::move(child)]() mutable { (void)child.wait(); }).detach();
}

// Waits until the elevation program has replaced itself with the program
// (its process then no longer carries the elevation program's name; pkexec
// does so once the user has answered the prompt) or has ended.
Status wait_for_prompt(ChildProcess child, const std::string& elevation_program) {
  const std::string own_name =
      std::filesystem::path(elevation_program).filename().string().substr(0, COMMAND_NAME_LENGTH);
  const int pid = *child.id();
  for (;;) {
    auto ended = child.try_wait();
    if (!ended) return fail(ended.error().message);
    if (*ended) {
      const ExitStatus& status = **ended;
      if (status.signal || status.code == PROMPT_DISMISSED || status.code == NOT_AUTHORISED)
        return fail("the elevation program ended without starting the program (" + status.to_string() + ")");
      return {};  // the program ran and has ended already
    }
    std::string name = command_name(pid);
    if (!name.empty() && name != own_name) {
      let_go(std::move(child));
      return {};
    }
    std::this_thread::sleep_for(PROMPT_POLL_INTERVAL);
  }
}

}  // namespace

ElevationMethod elevation_method() {
  if (const char* configured = std::getenv(ELEVATION_VARIABLE)) {
    std::string_view value = configured;
    if (value.empty()) return {ElevationMethod::Kind::plain, {}};
    if (value == ELEVATION_DECLINED) return {ElevationMethod::Kind::declined, {}};
    return {ElevationMethod::Kind::through_program, std::string(value)};
  }
  if (::geteuid() == 0) return {ElevationMethod::Kind::plain, {}};
  return {ElevationMethod::Kind::through_program, std::string(ELEVATION_PROGRAM)};
}

Status start_elevated(const std::filesystem::path& program, const std::vector<std::string>& args) {
  ElevationMethod method = elevation_method();
  switch (method.kind) {
    case ElevationMethod::Kind::declined:
      return fail("the elevation prompt was declined");
    case ElevationMethod::Kind::plain: {
      auto child = spawn_in_new_session(program.string(), args);
      if (!child) return fail(child.error().message);
      let_go(std::move(*child));
      return {};
    }
    case ElevationMethod::Kind::through_program: {
      std::vector<std::string> elevated_args{program.string()};
      elevated_args.insert(elevated_args.end(), args.begin(), args.end());
      auto child = spawn_in_new_session(method.program, elevated_args);
      if (!child) return fail(child.error().message);
      return wait_for_prompt(std::move(*child), method.program);
    }
  }
  return fail("unknown elevation method");
}

}  // namespace orvane::platform
