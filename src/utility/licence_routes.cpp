// Licence, version and user manual.
#include "common/datetime.h"
#include "platform/file_replace.h"
#include "platform/paths.h"
#include "platform/shell_open.h"
#include "utility/handlers.h"
#include "utility/home_files.h"

namespace orvane::utility::handlers {
namespace {

// Only whether this file exists decides the status; eula_accept writes the acceptance time into
// it.
constexpr std::string_view EULA_MARKER = ".eula_accepted";

}  // namespace

http::Response eula_status(const ConfigPaths& paths) {
  nlohmann::ordered_json out;
  // Any error from the file system, or a link whose target is missing, reads as not accepted.
  out["accepted"] = has_metadata(home_file(paths, EULA_MARKER));
  return http::Response::json(200, out);
}

http::Response eula_accept(const ConfigPaths& paths) {
  // Each acceptance writes the current time again, so the marker holds the latest acceptance.
  const std::string accepted_at = format_rfc3339(now_utc());
  if (auto written = platform::replace_file_contents(home_file(paths, EULA_MARKER), accepted_at); !written) {
    return error_response(500, "Failed to save EULA acceptance: " + written.error().message);
  }
  return success_response("EULA accepted");
}

http::Response eula_text() {
  nlohmann::ordered_json out;
  out["text"] = EULA_TEXT;
  return http::Response::json(200, out);
}

namespace {

// Chosen at build time from the compiler's predefined macros; a target matching none of them, such
// as 32-bit RISC-V, reports "unknown".
constexpr std::string_view BUILD_ARCH =
#if defined(__x86_64__) || defined(_M_X64)
    "x86_64";
#elif defined(__aarch64__) || defined(_M_ARM64)
    "aarch64";
#elif defined(__i386__) || defined(_M_IX86)
    "x86";
#elif defined(__arm__)
    "arm";
#elif defined(__riscv) && __riscv_xlen == 64
    "riscv64";
#else
    "unknown";
#endif

constexpr std::string_view BUILD_OS =
#if defined(_WIN32)
    "windows";
#elif defined(__APPLE__)
    "macos";
#elif defined(__linux__)
    "linux";
#else
    "unknown";
#endif

}  // namespace

http::Response get_version() {
  nlohmann::ordered_json out;
  out["utility_version"] = UTILITY_VERSION;
  out["os"] = BUILD_OS;
  out["arch"] = BUILD_ARCH;
  return http::Response::json(200, out);
}

ManualPlaces default_manual_places() {
  auto program = platform::executable_path();
  // Without a known program path, only the fallback relative to the working directory is tried.
  return ManualPlaces{program ? std::optional(*program) : std::nullopt};
}

std::optional<std::filesystem::path> find_manual_path(const ManualPlaces& places) {
  // A program path with no parent part skips the look beside the program.
  if (places.program && places.program->has_parent_path()) {
    auto beside = places.program->parent_path() / "user_manual.html";
    if (has_metadata(beside)) return beside;
  }
  // The fallback is relative to the working directory, so the result depends on where the utility
  // was started.
  if (has_metadata(places.fallback)) return places.fallback;
  return std::nullopt;
}

http::Response open_manual(const ManualPlaces& places) {
  // Neither place existing gives 404 without starting any opener.
  auto manual = find_manual_path(places);
  if (!manual || !has_metadata(*manual)) return error_response(404, "User manual not found");
  // The opener's own message follows the fixed prefix in the 500 text.
  if (auto opened = platform::open_with_default_program(*manual); !opened) {
    return error_response(500, "Failed to open user manual: " + opened.error().message);
  }
  return success_response("User manual opened");
}

}  // namespace orvane::utility::handlers
