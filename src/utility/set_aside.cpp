// Set-aside copies of the program that an installation replaces.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "common/utf8.h"
#include "platform/os_error.h"
#include "platform/paths.h"
#include "utility/updater.h"

namespace orvane::utility::updater {

namespace {

// Deletes what is at `path` (a file, never a folder); true when nothing is left there.
bool free_name(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return true;
  return ::unlink(path.c_str()) == 0;
}

}  // namespace

Result<std::filesystem::path> set_aside(const std::filesystem::path& program) {
  const std::string name = program.filename().string();
  if (name.empty() || !is_valid_utf8(name)) return fail(program.string() + " has no usable file name");
  std::optional<std::filesystem::path> target;
  if (auto first = program.parent_path() / (name + ".old"); free_name(first)) target = first;
  for (int i = 1; !target && i <= 99; ++i) {
    auto candidate = program.parent_path() / (name + "." + std::to_string(i) + ".old");
    if (free_name(candidate)) target = candidate;
  }
  if (!target) return fail("failed to move " + program.string() + " aside");
  // A second link, not a rename: the program's path keeps its file until the
  // installer puts a new one there, so whatever happens to this process during
  // the installation, a runnable program stays in place.
  if (::link(program.c_str(), target->c_str()) != 0) {
    return fail("failed to move " + program.string() + " aside: " + platform::os_message(errno));
  }
  return *target;
}

void restore_if_missing(const std::filesystem::path& program, const std::filesystem::path& aside) {
  struct stat at_path {};
  if (::lstat(program.c_str(), &at_path) != 0) {
    std::error_code ignored;
    std::filesystem::rename(aside, program, ignored);
    return;
  }
  // Still the program that was set aside: the copy aside is not needed.
  struct stat set_aside {};
  if (::lstat(aside.c_str(), &set_aside) == 0 && set_aside.st_dev == at_path.st_dev &&
      set_aside.st_ino == at_path.st_ino) {
    ::unlink(aside.c_str());
  }
}

bool is_set_aside_name(std::string_view name, std::string_view program_name) {
  if (!name.starts_with(program_name)) return false;
  std::string_view rest = name.substr(program_name.size());
  if (rest == ".old") return true;
  if (!rest.starts_with('.') || !rest.ends_with(".old")) return false;
  std::string_view number = rest.substr(1, rest.size() - 5);
  if (number.empty() || number.size() > 2 || number.front() == '0') return false;
  return std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; });
}

void remove_set_aside_programs(const std::filesystem::path& program) {
  const std::string name = program.filename().string();
  if (name.empty() || !is_valid_utf8(name) || !program.has_parent_path()) return;
  std::error_code ec;
  std::filesystem::directory_iterator entries(program.parent_path(), ec);
  if (ec) return;
  for (auto it = entries; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (is_set_aside_name(it->path().filename().string(), name)) ::unlink(it->path().c_str());
  }
}

void remove_set_aside_programs() {
  auto program = platform::executable_path();
  if (program) remove_set_aside_programs(*program);
}

}  // namespace orvane::utility::updater
