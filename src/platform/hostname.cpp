/*
 * Reads the system host name, trimmed of white space at both ends, or "unknown".
 */
#include "platform/hostname.h"

#include <unistd.h>

#include <climits>
#include <string_view>

namespace orvane::platform {

std::string host_name() {
  char buf[HOST_NAME_MAX + 1] = {};
  // Passing one byte less keeps a terminating zero even when the name fills the buffer.
  if (gethostname(buf, sizeof buf - 1) != 0) return "unknown";
  std::string_view name(buf);
  constexpr std::string_view ws = " \t\r\n\v\f";
  auto first = name.find_first_not_of(ws);
  if (first == std::string_view::npos) return "unknown";
  auto last = name.find_last_not_of(ws);
  return std::string(name.substr(first, last - first + 1));
}

}  // namespace orvane::platform
