/*
 * Wraps spawn_in_new_session, passing the child handle through and keeping only the error's
 * message text.
 */
#include "platform/session_process.h"

namespace orvane::platform {

std::expected<ChildProcess, std::string> start_in_new_session(const std::filesystem::path& program,
                                                        const std::vector<std::string>& args) {
  auto child = spawn_in_new_session(program.string(), args);
  if (!child) return std::unexpected(child.error().message);
  return std::move(*child);
}

}  // namespace orvane::platform
