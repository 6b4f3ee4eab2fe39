// The desktop window of the utility: one top-level window whose whole content
// is a web view showing the browser UI served by the local server, and the
// shell context it runs with.
//
// Windows: a WebView2 window. POSIX: a GTK 3 window with a WebKitGTK 4.1 web
// view; the X display is the one DISPLAY names.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace orvane::utility::gui {

// The product's name in messages and the window's title.
inline constexpr std::string_view PRODUCT_NAME = "Orvane Center Utility";
// A navigation of the window's main frame to an address with exactly this
// path ends the program; frames inside the page navigate there normally.
inline constexpr std::string_view EXIT_PATH = "/shell-exit";
inline constexpr int WINDOW_WIDTH = 510;   // logical pixels, inner size
inline constexpr int WINDOW_HEIGHT = 760;
inline constexpr std::size_t CONTEXT_THREAD_STACK = 8 * 1024 * 1024;

inline constexpr int ICON_SIZE = 16;
using IconPixels = std::array<std::uint8_t, ICON_SIZE * ICON_SIZE * 4>;  // 8-bit RGBA, rows top down

struct PackageInfo {
  std::string name;
  std::string version;
  std::string authors;
  std::string description;
  std::string package_name;
};

// The identity and settings the shell runs with, assembled from constant data.
struct ShellContext {
  std::string product_name;
  std::string version;     // the shell's own, not the utility's
  std::string identifier;
  std::string bundle_icon;
  const IconPixels* window_icon = nullptr;
  PackageInfo package;
};

// "http://127.0.0.1:<port>/?token=<token>".
std::string first_address(std::uint16_t port, std::string_view token);

// Whether a navigation to `url` ends the program: its path (without scheme,
// host, port, query and fragment, as the address carries it) is exactly
// EXIT_PATH. An address that cannot be read does not.
bool is_exit_navigation(std::string_view url);

// The shell context, built on a thread of its own with an 8 MiB stack that
// the caller waits for. Ends the process with exit code 101 when the thread
// cannot be created ("unable to create thread with 8MiB stack") or the
// building fails.
ShellContext build_context();

// Opens the window on first_address(port, token) and runs the event loop on
// this thread until the process ends: with exit code 0 once the window is
// closed (the loop ends and the process with it, without tearing the toolkit
// down) or at once on a navigation of its main frame to the exit path, before
// the request leaves; with 101 when the
// window cannot be built (no display).
[[noreturn]] void run_shell(std::uint16_t port, std::string token);

}  // namespace orvane::utility::gui
