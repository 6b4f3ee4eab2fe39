// An installation of the authorization server in a temporary home directory,
// for tests that run the Gatehouse program: the shared configuration file,
// the frontend certificate and the register database.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/paths.h"
#include "support/process.h"

namespace orvane::test {

// The built authorization server program.
std::filesystem::path gatehouse_program();

struct GatehouseInstallation {
  TempDir home;
  std::uint16_t port = free_port();
  std::filesystem::path config = home / "orvane-center.yaml";
  std::filesystem::path database = home / "orvane-center.db";

  // The log store is expected at 127.0.0.1:`log_store_port`.
  explicit GatehouseInstallation(std::uint16_t log_store_port);
  // Writes the configuration again (after `port` has changed).
  void write_config(std::uint16_t log_store_port);
  // Starts the program in the home directory; without `args`: "--config <config>".
  std::unique_ptr<Process> start(std::optional<std::vector<std::string>> args = std::nullopt,
                                 std::map<std::string, std::optional<std::string>> env = {});
  std::string url(const std::string& target) const;
};

}  // namespace orvane::test
