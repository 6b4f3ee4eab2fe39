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

void updater::remove_set_aside_programs() {}

int updater::run_update_check() { return report_not_built("the update check"); }

int updater::update_apply(bool) { return report_not_built("the update installation"); }

}  // namespace orvane::utility
