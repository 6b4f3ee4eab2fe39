// Stand-ins for the parts of the utility that are not in this build yet: the
// desktop window and the updater. Each is replaced by the real module.
#pragma once

#include <string>

namespace orvane::utility::gui {

// Opens the desktop window. Not built: says so on standard error; exit code 1.
int launch(const std::string& config_path);

}  // namespace orvane::utility::gui

namespace orvane::utility::updater {

// Deletes the program copies that an update set aside. Not built: deletes nothing.
void remove_set_aside_programs();

// The bodies of `update-check` and `update-apply`; each returns the exit code.
// Not built: say so on standard error; exit code 1.
int run_update_check();
int update_apply(bool yes);

}  // namespace orvane::utility::updater
