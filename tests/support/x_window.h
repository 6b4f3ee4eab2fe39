// Closing an X window the way a window manager's close button does.
#pragma once

#include <string>

namespace orvane::test {

// Sends WM_DELETE_WINDOW to window `id` (decimal, as xdotool prints it) on
// `display`; false when the display cannot be opened.
bool request_window_close(const std::string& display, const std::string& id);

}  // namespace orvane::test
