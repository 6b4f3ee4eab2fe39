/*
 * Prepares what supervisor tests start from: four distinct free ports, the shared configuration
 * text that names those ports, and fake child programs placed under the children's names.
 */
#include "support/supervisor_setup.h"

#include <set>
#include <stdexcept>

#include "support/paths.h"
#include "support/process.h"

namespace orvane::test {

SupervisorPorts free_ports() {
  // free_port() can return the same port twice, since nothing holds a port between calls. The set
  // of ports already handed out makes the four picks distinct.
  std::set<std::uint16_t> seen;
  auto next = [&] {
    std::uint16_t port;
    do port = free_port();
    while (!seen.insert(port).second);
    return port;
  };
  SupervisorPorts ports;
  ports.quickwit = next();
  ports.gatehouse = next();
  ports.passkeep = next();
  ports.proxy = next();
  return ports;
}

std::string supervisor_config_yaml(const std::filesystem::path& home, const SupervisorPorts& ports,
                                   const std::string& retention, const std::string& extra) {
  std::string text = "Directory:\n  HomeDirectory: '" + home.string() + "'\n" +
                     "Frontend:\n  ServerCertificatePath: server_cert.pem\n  ServerPrivateKeyPath: server_key.pem\n" +
                     "  PortNumber: " + std::to_string(ports.proxy) + "\n" +
                     "Backend:\n  LogStoragePortNumber: " + std::to_string(ports.quickwit) + "\n" +
                     "  GatehousePortNumber: " + std::to_string(ports.gatehouse) + "\n" +
                     "  PasskeepPortNumber: " + std::to_string(ports.passkeep) + "\n" +
                     "LogStorage:\n  ConfigFilePath: quickwit_index_config.yaml\n  DataFolder: qwdata\n  Index: orvane\n";
  // This line must follow the LogStorage lines directly so that RetentionPeriodDays lands in that
  // section. An empty `retention` omits the key entirely.
  if (!retention.empty()) text += "  RetentionPeriodDays: " + retention + "\n";
  text += "Gatehouse:\n  DatabaseFilePath: orvane-center.db\n";
  // `extra` goes after the Gatehouse section, so it has to open its own top-level section to avoid
  // extending Gatehouse.
  return text + extra;
}

void install_fake_children(const std::filesystem::path& dir, bool copy) {
  std::filesystem::create_directories(dir);
  for (const char* name : {"quickwit", "Gatehouse", "Passkeep", "Waypost"}) {
    // Copy mode overwrites existing files. Symlink mode throws std::filesystem::filesystem_error
    // when a name already exists in `dir`, so it suits a fresh folder only.
    if (copy)
      std::filesystem::copy_file(fakes_dir() / "fake_child", dir / name,
                                 std::filesystem::copy_options::overwrite_existing);
    else
      std::filesystem::create_symlink(fakes_dir() / "fake_child", dir / name);
  }
}

}  // namespace orvane::test
