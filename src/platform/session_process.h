// Starting a program in a session of its own, apart from our console: the
// installer of an update.
//
// Windows: CreateProcessW with CREATE_NO_WINDOW | DETACHED_PROCESS and the null
// device as standard input, output and error. POSIX: posix_spawnp in a new
// session (so our terminal's signals do not reach it), /dev/null as standard
// input, output and error, and none of our other descriptors inherited.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/process.h"

namespace orvane::platform {

// Starts `program` with `args` (without the program name). A program name
// without a "/" is looked up on the search path. The error is the system's
// message ("No such file or directory (os error 2)"). The returned handle
// waits for the program like any child; dropping it leaves the program running.
std::expected<ChildProcess, std::string> start_in_new_session(const std::filesystem::path& program,
                                                        const std::vector<std::string>& args);

}  // namespace orvane::platform
