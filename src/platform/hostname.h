// The machine's host name, as the `hostname` command prints it.
#pragma once

#include <string>

namespace orvane::platform {

// The host name with surrounding white space removed (as raw bytes), or
// "unknown" when the system gives none.
std::string host_name();

}  // namespace orvane::platform
