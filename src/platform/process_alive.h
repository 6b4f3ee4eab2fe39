// Whether another process still exists, for a child that ends itself when its
// parent is gone.
//
// Windows: OpenProcess with PROCESS_QUERY_LIMITED_INFORMATION succeeds.
// POSIX: kill(pid, 0) finds the process and /proc/<pid>/stat does not show it
// as a zombie (a process that has ended but was not reaped yet).
#pragma once

#include <cstdint>

namespace orvane::platform {

// True while the process `pid` exists and has not ended. Ids that name no
// single process (0, and values beyond the system's pid range) are false.
bool process_exists(std::uint32_t pid);

}  // namespace orvane::platform
