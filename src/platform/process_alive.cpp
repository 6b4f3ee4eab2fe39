#include "platform/process_alive.h"

#include <signal.h>

#include <cerrno>
#include <climits>
#include <fstream>
#include <string>

namespace orvane::platform {

namespace {

// The state letter of /proc/<pid>/stat ("R", "S", "Z", ...); empty when unreadable.
// The command name in parentheses may itself hold blanks and parentheses, so the
// state is read after the last ")".
std::string proc_state(std::uint32_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return {};
  auto close = line.rfind(')');
  if (close == std::string::npos || close + 2 >= line.size()) return {};
  return line.substr(close + 2, 1);
}

}  // namespace

bool process_exists(std::uint32_t pid) {
  // kill() reads 0 and negative ids as process groups.
  if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX)) return false;
  if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) return false;
  return proc_state(pid) != "Z";
}

}  // namespace orvane::platform
