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
  static constexpr const char* MANIFEST_PATH = "/update/center/manifest.json";
  static constexpr const char* PACKAGE_PATH = "/packages/orvane-center-1.3.0.msi";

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
  // "stall", "silent" or "slow" (with the pause in milliseconds); see the
  // stand-in's description.
  void put_rule(const std::string& path, const std::string& rule, const std::string& content = "");
  void remove(const std::string& path);
  // Publishes a manifest offering `version` of the product "center" with
  // `package` (served at PACKAGE_PATH) as the "linux-x64" installer; the
  // manifest's digest and size are the package's unless given.
  void publish(const std::string& version, const std::string& package, std::optional<std::string> sha256 = {},
               std::optional<std::uint64_t> size = {}, bool security = false,
               std::optional<std::string> notes = {});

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

// An installer stand-in: a script at `dir`/installer.sh that writes its
// arguments to `dir`/installer-args and whether `program` existed when it
// started ("present"/"absent") to `dir`/installer-saw-program; then, as asked,
// removes the program, puts a new program ("new program") at `program` (a new
// file renamed over the path, as an installer replaces a program that runs),
// waits until `dir`/release exists, creates `dir`/installer-ended and exits
// with `code` (or ends itself with the signal -`code` when negative). Gives the
// script's path.
struct InstallerBehaviour {
  int code = 0;
  bool writes_program = false;
  bool waits = false;
  bool removes_program = false;
};
std::filesystem::path write_installer_stand_in(const std::filesystem::path& dir, const std::filesystem::path& program,
                                               InstallerBehaviour behaviour);

}  // namespace orvane::test
