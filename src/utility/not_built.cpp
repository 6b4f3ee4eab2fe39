/*
 * Answers any request for the desktop window with a message on standard error and exit code 1.
 */
#include "utility/not_built.h"

#include <cstdio>

namespace orvane::utility {

namespace {

int report_not_built(const char* what) {
  std::fprintf(stderr, "Error: %s is not built in this version of the utility.\n", what);
  return 1;
}

}  // namespace

int gui::launch(const std::string&) { return report_not_built("the desktop window"); }

}  // namespace orvane::utility
