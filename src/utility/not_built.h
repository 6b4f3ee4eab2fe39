// Stand-in for the part of the utility that is not in this build yet: the
// desktop window. Replaced by the real module.
#pragma once

#include <string>

namespace orvane::utility::gui {

// Opens the desktop window. Not built: says so on standard error; exit code 1.
int launch(const std::string& config_path);

}  // namespace orvane::utility::gui
