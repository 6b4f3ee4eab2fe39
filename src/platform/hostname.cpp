#include "platform/hostname.h"

#include <unistd.h>

#include <climits>
#include <string_view>

namespace orvane::platform {

namespace {

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (std::size_t k = 1; k < n; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) >> 6) != 0x2) return false;
    }
    i += n;
  }
  return true;
}

}  // namespace

std::string host_name() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return "unknown";
  std::string_view name(buf);
  if (!valid_utf8(name)) return "unknown";
  constexpr std::string_view ws = " \t\r\n\v\f";
  auto first = name.find_first_not_of(ws);
  if (first == std::string_view::npos) return "unknown";
  auto last = name.find_last_not_of(ws);
  return std::string(name.substr(first, last - first + 1));
}

}  // namespace orvane::platform
