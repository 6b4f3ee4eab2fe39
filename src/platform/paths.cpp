/*
 * Derives the data and install paths from ProgramData or fixed locations, and the executable's own
 * path from /proc/self/exe.
 */
#include "platform/paths.h"

#include <cstdlib>
#include <system_error>

#include "platform/os_error.h"

namespace orvane::platform {

std::filesystem::path data_directory() {
  const char* base = std::getenv("ProgramData");
  // An unset or empty ProgramData gives /var/lib, so the data directory becomes /var/lib/Orvane
  // Center.
  std::filesystem::path root = (base != nullptr && *base != '\0') ? base : "/var/lib";
  return root / "Orvane Center";
}

std::filesystem::path default_config_path() { return data_directory() / "orvane-center.yaml"; }

std::filesystem::path program_directory_fallback() { return "/opt/orvane-center"; }

Result<std::filesystem::path> executable_path() {
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(os_message(ec.value()));
  return self;
}

std::filesystem::path executable_directory() {
  auto self = executable_path();
  // A failed read or a bare file name both give the fixed directory.
  if (!self || !self->has_parent_path()) return program_directory_fallback();
  return self->parent_path();
}

}  // namespace orvane::platform
