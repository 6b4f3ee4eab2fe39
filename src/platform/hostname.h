// The machine's host name, as the `hostname` command prints it.
#pragma once

#include <string>

namespace orvane::platform {

// The host name with surrounding white space removed, or "unknown" when the
// system gives none or it is not valid UTF-8.
std::string host_name();

}  // namespace orvane::platform
