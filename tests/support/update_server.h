// The update server stand-in (tests/fakes/fake_update_server) on a folder of
// its own, and the environment that points the updater at it.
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

class UpdateServerStandIn {
 public:
  // Starts the stand-in and waits for its port; throws std::runtime_error when it does not come up.
  UpdateServerStandIn();

  std::uint16_t port() const { return port_; }
  // The stand-in's certificate authority (PEM file).
  std::filesystem::path ca_file() const { return dir_ / "ca.pem"; }
  // "https://updates.orvane.test" followed by `path`.
  static std::string url(const std::string& path);

  // Serves `content` at the URL path `path` ("/update/center/manifest.json").
  void put(const std::string& path, const std::string& content);
  // Changes how `path` is answered: "status" (with the code as `content`),
  // "stall" or "silent"; see the stand-in's description.
  void put_rule(const std::string& path, const std::string& rule, const std::string& content = "");
  void remove(const std::string& path);

  // "path user-agent" of every request so far, in order.
  std::vector<std::string> requests() const;

  // ORVANE_UPDATE_CONNECT_TO and ORVANE_UPDATE_CAINFO for a child process.
  std::map<std::string, std::optional<std::string>> environment() const;
  // Sets the same two variables in this process.
  void export_environment() const;

 private:
  TempDir temp_;
  std::filesystem::path dir_;
  std::unique_ptr<Process> process_;
  std::uint16_t port_ = 0;
};

}  // namespace orvane::test
