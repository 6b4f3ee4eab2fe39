// crash.log in the data directory: the start line of every run and the
// failures that happen outside the structured log.
#pragma once

#include <string_view>

namespace orvane::service {

// Appends "[<unix seconds>] <message>\n" to crash.log in the data directory
// (0 seconds when the clock lies before the epoch); errors are ignored.
void write_crash_log(std::string_view message);

}  // namespace orvane::service
