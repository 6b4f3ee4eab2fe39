// Opening a file in the program the desktop uses for its type.
//
// Windows: ShellExecuteW with the verb "open". POSIX: `xdg-open <file>`,
// started without waiting for it.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/error.h"

namespace orvane::platform {

// The opener, unless the environment variable names another program.
inline constexpr std::string_view SHELL_OPEN_PATH = "/usr/bin/xdg-open";
inline constexpr const char* SHELL_OPEN_PATH_VARIABLE = "ORVANE_OPEN_PROGRAM";

// Starts the opener on `file` and returns at once. Fails with the system's
// text when the opener cannot be started; what the opener then does is not
// followed.
Status open_with_default_program(const std::filesystem::path& file);

}  // namespace orvane::platform
