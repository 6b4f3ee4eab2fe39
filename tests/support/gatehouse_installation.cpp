/*
 * Prepares a temporary home for running the authorization server program: a fresh register
 * database, the session signing certificate saved as server_cert.pem, and a configuration written
 * from the install template with the home path and both ports filled in. start() then launches the
 * built program with that home as its working directory.
 */
#include "support/gatehouse_installation.h"

#include "support/register_db.h"
#include "support/token_minter.h"

namespace orvane::test {
namespace {

// Replaces every occurrence; each search resumes past the inserted text, so a `to` that contains
// `from` is not rewritten again.
std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

}  // namespace

std::filesystem::path gatehouse_program() { return binary_dir() / "src/core/Gatehouse/Gatehouse"; }

GatehouseInstallation::GatehouseInstallation(std::uint16_t log_store_port) {
  create_register_database(database);
  write_file(home / "server_cert.pem", session_signing_cert_pem());
  write_config(log_store_port);
}

void GatehouseInstallation::write_config(std::uint16_t log_store_port) {
  std::string text = read_file(source_dir() / "install/orvane-center.yaml.in");
  text = replace_all(text, "@HOME@", home.path().string());
  // Only the template's exact default port lines match; any other value in the template is left as
  // it stands.
  text = replace_all(text, "LogStoragePortNumber: 7280", "LogStoragePortNumber: " + std::to_string(log_store_port));
  text = replace_all(text, "GatehousePortNumber: 8081", "GatehousePortNumber: " + std::to_string(port));
  write_file(config, text);
}

std::unique_ptr<Process> GatehouseInstallation::start(std::optional<std::vector<std::string>> args,
                                                      std::map<std::string, std::optional<std::string>> env) {
  ProcessOptions options;
  options.program = gatehouse_program();
  options.args = args ? std::move(*args) : std::vector<std::string>{"--config", config.string()};
  options.env = std::move(env);
  options.working_dir = home.path();
  return std::make_unique<Process>(std::move(options));
}

std::string GatehouseInstallation::url(const std::string& target) const {
  return "http://127.0.0.1:" + std::to_string(port) + target;
}

}  // namespace orvane::test
