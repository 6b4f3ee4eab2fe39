// Where the installation keeps its files on this platform.
//
// Windows: C:\ProgramData\Orvane Center and C:\Program Files\Orvane Center.
// POSIX:   $ProgramData/Orvane Center (ProgramData defaults to /var/lib) and
//          /opt/orvane-center.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/error.h"

namespace orvane::platform {

// The machine-wide data directory of the centre.
std::filesystem::path data_directory();

// The shared configuration file used when no --config is given.
std::filesystem::path default_config_path();

// Where the programs are installed, used when the running executable's own
// directory cannot be found.
std::filesystem::path program_directory_fallback();

// The path of the running executable; the error is the system's message.
Result<std::filesystem::path> executable_path();

// The directory of the running executable, or the fallback.
std::filesystem::path executable_directory();

// Appended to program names when building their file names (".exe" on Windows).
inline constexpr std::string_view EXECUTABLE_SUFFIX = "";

}  // namespace orvane::platform
