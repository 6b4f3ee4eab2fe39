#include "platform/paths.h"

#include <cstdlib>
#include <string>
#include <system_error>

namespace orvane::platform {

std::filesystem::path data_directory() {
  const char* base = std::getenv("ProgramData");
  std::filesystem::path root = (base != nullptr && *base != '\0') ? base : "/var/lib";
  return root / "Orvane Center";
}

std::filesystem::path default_config_path() { return data_directory() / "orvane-center.yaml"; }

std::filesystem::path program_directory_fallback() { return "/opt/orvane-center"; }

std::optional<std::filesystem::path> executable_path() {
  auto self = current_executable();
  if (!self) return std::nullopt;
  return *self;
}

Result<std::filesystem::path> current_executable() {
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(ec.message() + " (os error " + std::to_string(ec.value()) + ")");
  return self;
}

std::filesystem::path executable_directory() {
  auto self = executable_path();
  if (!self || !self->has_parent_path()) return program_directory_fallback();
  return self->parent_path();
}

}  // namespace orvane::platform
