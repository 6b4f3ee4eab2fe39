// The supervisor's resolved configuration, made once per start from the shared
// configuration file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace orvane::service {

struct DaemonConfig {
  std::string home_directory{};              // HomeDirectory exactly as written
  std::string config_path{};                 // the path load_config was given
  std::filesystem::path quickwit_config{};   // rendered log-store configuration
  std::filesystem::path index_config{};      // the log store's index definition file
  std::filesystem::path bin_dir{};           // directory of the running executable
  std::filesystem::path log_dir{};           // HomeDirectory/logs
  std::optional<std::uint32_t> retention_days{};
  std::uint32_t log_generations = 4;
  std::uint16_t quickwit_port = 0;
  std::uint16_t gatehouse_port = 0;
  std::uint16_t passkeep_port = 0;
  std::uint16_t proxy_port = 0;
};

inline constexpr std::string_view TEMPLATE_FILE_NAME = "quickwit_config_template.yaml";
inline constexpr std::string_view RENDERED_FILE_NAME = "quickwit_config.yaml";

// Reads and checks the shared configuration file, creates HomeDirectory/logs,
// renders the log store's configuration from its template when the template
// exists, and gives the resolved configuration. The error text is the failing
// step's own message (file system or YAML reader), without a prefix.
Result<DaemonConfig> load_config(const std::string& config_path);

// The template with every {ORVANE_HOME_URI}, {ORVANE_HOME_PATH}, {ORVANE_HOME}
// and {QUICKWIT_PORT} replaced, in that order.
std::string render_template(std::string text, std::string_view home_directory, std::uint16_t quickwit_port);

// HomeDirectory (or any directory) as a "file:" URI with forward slashes;
// nothing else is escaped.
std::string file_uri(std::string_view directory);

}  // namespace orvane::service
