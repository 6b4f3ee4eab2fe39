// The utility's program entry: the command line, the start-up step every mode
// shares, the dispatch to the modes, and the start of the `serve` mode with
// the thread that ends it when the desktop process is gone.
#pragma once

#include <cstdint>

namespace orvane::utility {

// Parses the command line and runs the chosen mode; returns the exit code
// (0 after a mode's body returns or after help, 2 on a parse error). Some
// paths end the process themselves (see the serve start-up).
int run_main(int argc, char** argv);

// Body of the watcher thread: every 2 s asks whether process `pid` still
// exists; once it does not, writes "Parent process <pid> exited, shutting down
// server." to standard error and ends the process at once with exit code 0.
[[noreturn]] void watch_parent_process(std::uint32_t pid);

}  // namespace orvane::utility
