/*
 * Formats an error number as strerror's text followed by the number in parentheses.
 */
#include "platform/os_error.h"

#include <string.h>

namespace orvane::platform {

std::string os_message(int error) { return std::string(strerror(error)) + " (os error " + std::to_string(error) + ")"; }

}  // namespace orvane::platform
