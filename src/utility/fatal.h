// Unrecoverable errors of the utility: a failing random source, a thread
// that cannot be created.
#pragma once

#include <string_view>

namespace orvane::utility {

// Writes `message` and a line feed to standard error and ends the process at
// once with exit code 101. Safe from any thread.
[[noreturn]] void fatal_error(std::string_view message);

}  // namespace orvane::utility
