/*
 * Prints a fatal message and exits at once, skipping exit handlers and destructors.
 */
#include "utility/fatal.h"

#include <cstdio>
#include <cstdlib>

namespace orvane::utility {

void fatal_error(std::string_view message) {
  std::fflush(stdout);
  std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
  std::_Exit(101);
}

}  // namespace orvane::utility
