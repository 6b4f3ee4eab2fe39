/*
 * Reads the shared configuration file into a UtilityConfig and builds the database address from
 * it; default_config_path caches the platform's default.
 */
#include "utility/config.h"

#include <fmt/format.h>

#include "common/shared_config.h"
#include "platform/paths.h"

namespace orvane::utility::config {

std::string UtilityConfig::database_url() const { return "sqlite:" + database_path; }

Result<UtilityConfig> load_config(const std::string& path) {
  auto text = ::orvane::config::read_config_text(path);
  if (!text) return fail(fmt::format("Failed to read config '{}': {}", path, text.error().message));
  auto parsed = ::orvane::config::parse_utility_config(*text);
  if (!parsed) return fail(fmt::format("Failed to parse config '{}': {}", path, parsed.error().message));
  const std::string& home = parsed->Directory.HomeDirectory;
  // The database path is plain text concatenation: home "/srv/orvane" and file "auth.db" give
  // "/srv/orvane/auth.db".
  return UtilityConfig{path, home, home + "/" + parsed->Gatehouse.DatabaseFilePath};
}

const std::string& default_config_path() {
  // A function-local static is initialized once, even with concurrent first calls.
  static const std::string path = platform::default_config_path().string();
  return path;
}

}  // namespace orvane::utility::config
