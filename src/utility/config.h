// The utility's reading of the shared configuration file: the configuration
// path, the home directory and the authorization server's database.
#pragma once

#include <string>

#include "base/error.h"

namespace orvane::utility::config {

// Built only by load_config; not changed afterwards.
struct UtilityConfig {
  std::string config_path;     // the path exactly as given to load_config
  std::string home_directory;  // Directory.HomeDirectory, unchanged
  // HomeDirectory + "/" + Gatehouse.DatabaseFilePath, joined as plain text.
  std::string database_path;

  // "sqlite:" + database_path: the address the local server opens its pool from.
  std::string database_url() const;
};

// Reads the file at `path` with the strict reader of the shared configuration
// (Directory and Gatehouse required, Frontend optional and only type-checked,
// other sections skipped). Errors:
//   "Failed to read config '<path>': <system text>"  (missing, unreadable, not UTF-8)
//   "Failed to parse config '<path>': <YAML reader's text>"
Result<UtilityConfig> load_config(const std::string& path);

// The default of --config: the shared configuration file of this machine
// (computed once, on first use).
const std::string& default_config_path();

}  // namespace orvane::utility::config
