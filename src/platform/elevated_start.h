// Starting a program with administrator rights, hidden from the desktop.
//
// Windows: ShellExecuteW with the operation "runas" and SW_HIDE, which comes
// back once the user has answered the elevation prompt. POSIX: a plain start
// when we already run as root, else through pkexec; either way with an
// argument vector (never a shell string), in a new session and with the
// standard streams on /dev/null. The call comes back once the elevation
// program has started the program, or has ended without doing so.
//
// The environment variable ORVANE_ELEVATE chooses the method instead: empty
// means a plain start, "fail" acts as a declined prompt, any other text names
// the program used in place of pkexec.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace orvane::platform {

inline constexpr std::string_view ELEVATION_PROGRAM = "pkexec";
inline constexpr const char* ELEVATION_VARIABLE = "ORVANE_ELEVATE";
inline constexpr std::string_view ELEVATION_DECLINED = "fail";

struct ElevationMethod {
  enum class Kind { plain, through_program, declined };
  Kind kind;
  std::string program;  // the elevation program, for through_program
};

// The method for this process: the environment variable when set, else a
// plain start for root and pkexec for everyone else.
ElevationMethod elevation_method();

// Starts `program` with `args` by the method above and does not wait for it
// to end. Fails when the prompt was declined, when the elevation program
// cannot be started, or when it ends before starting `program` with its
// refusal codes (126: the prompt was dismissed, 127: not authorised or not
// found) or by a signal.
Status start_elevated(const std::filesystem::path& program, const std::vector<std::string>& args);

}  // namespace orvane::platform
