/*
 * Turns the shared configuration file into a DaemonConfig for the supervisor. load_config reads
 * the file and creates the log directory under HomeDirectory. Only when the template exists there
 * does it fill in the placeholders through render_template and write the result beside it. It then
 * copies the port and log settings. Both render_template and file_uri turn backslashes into
 * forward slashes, so a drive-style home comes out in the same slash form as a POSIX one.
 */
#include "service/config.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <system_error>

#include "common/shared_config.h"
#include "platform/file_replace.h"
#include "platform/paths.h"

namespace orvane::service {
namespace fs = std::filesystem;
namespace {

std::string forward_slashes(std::string_view text) {
  std::string out(text);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text, so a replacement that itself contains `from` is
  // not expanded again, and the loop ends.
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

}  // namespace

std::string file_uri(std::string_view directory) {
  auto path = forward_slashes(directory);
  // "file:///C:/..." for a drive path; a POSIX path brings its own leading slash.
  return path.starts_with('/') ? "file://" + path : "file:///" + path;
}

std::string render_template(std::string text, std::string_view home_directory, std::uint16_t quickwit_port) {
  auto path = forward_slashes(home_directory);
  replace_all(text, "{ORVANE_HOME_URI}", file_uri(home_directory));
  replace_all(text, "{ORVANE_HOME_PATH}", path);
  replace_all(text, "{ORVANE_HOME}", path);
  replace_all(text, "{QUICKWIT_PORT}", std::to_string(quickwit_port));
  return text;
}

Result<DaemonConfig> load_config(const std::string& config_path) {
  auto file = config::read_supervisor_config(config_path);
  if (!file) return std::unexpected(file.error());

  DaemonConfig cfg;
  cfg.home_directory = file->Directory.HomeDirectory;
  cfg.config_path = config_path;
  fs::path home(cfg.home_directory);
  cfg.bin_dir = platform::executable_directory();
  cfg.log_dir = home / "logs";
  std::error_code ec;
  fs::create_directories(cfg.log_dir, ec);
  if (ec) return fail(ec.message());

  auto template_path = home / TEMPLATE_FILE_NAME;
  cfg.quickwit_config = home / RENDERED_FILE_NAME;
  // An error while checking for the template counts as no template, so rendering is skipped rather
  // than failing the load.
  if (fs::exists(template_path, ec)) {
    auto text = config::read_config_text(template_path);
    if (!text) return std::unexpected(text.error());
    auto rendered = render_template(std::move(*text), cfg.home_directory, file->Backend.LogStoragePortNumber);
    // Replaced whole: a crash mid-way leaves the previous configuration, never a truncated one.
    if (auto written = platform::replace_file_contents(cfg.quickwit_config, rendered); !written) {
      return std::unexpected(written.error());
    }
    spdlog::info("Generated quickwit config: {}", cfg.quickwit_config.string());
  }

  // A relative ConfigFilePath is taken from HomeDirectory, while an absolute one replaces it under
  // std::filesystem's `/`.
  cfg.index_config = home / file->LogStorage.ConfigFilePath;
  cfg.retention_days = file->LogStorage.RetentionPeriodDays;
  // Without a LogRotation section, four generations are kept.
  cfg.log_generations = file->LogRotation ? file->LogRotation->Generations : 4;
  cfg.quickwit_port = file->Backend.LogStoragePortNumber;
  cfg.gatehouse_port = file->Backend.GatehousePortNumber;
  cfg.passkeep_port = file->Backend.PasskeepPortNumber;
  cfg.proxy_port = file->Frontend.PortNumber;
  return cfg;
}

}  // namespace orvane::service
