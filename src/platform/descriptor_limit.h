// The process's limit on open descriptors (files and sockets).
#pragma once

#include <cstdint>

#include "base/error.h"

namespace orvane::platform {

// Raises the soft limit on open descriptors to the hard limit, so a server's
// connection cap, not the system's default, bounds its connections. Gives the
// limit now in force.
Result<std::uint64_t> raise_descriptor_limit();

}  // namespace orvane::platform
