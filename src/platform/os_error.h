// The operating system's text for an error number, as every message of ours
// that passes one on writes it.
#pragma once

#include <string>

namespace orvane::platform {

// "No such file or directory (os error 2)".
std::string os_message(int error);

}  // namespace orvane::platform
