/*
 * Picks the opener from the environment variable when it is set and non-empty, otherwise the fixed
 * path, then starts it detached on the file's path.
 */
#include "platform/shell_open.h"

#include <cstdlib>
#include <string>

#include "platform/process.h"

namespace orvane::platform {

Status open_with_default_program(const std::filesystem::path& file) {
  const char* configured = std::getenv(SHELL_OPEN_PATH_VARIABLE);
  std::filesystem::path program =
      configured != nullptr && *configured != '\0' ? configured : std::string(SHELL_OPEN_PATH);
  return start_detached(program, {file.string()});
}

}  // namespace orvane::platform
