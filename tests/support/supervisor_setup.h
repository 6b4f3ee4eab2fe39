// Shared configuration files and free ports for tests of the supervisor service.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace orvane::test {

struct SupervisorPorts {
  std::uint16_t quickwit = 0, gatehouse = 0, passkeep = 0, proxy = 0;
};

// Four different loopback ports that were free a moment ago.
SupervisorPorts free_ports();

// A complete shared configuration file text for `home`; `extra` is appended
// (e.g. a LogRotation section), `retention` "" leaves RetentionPeriodDays out.
std::string supervisor_config_yaml(const std::filesystem::path& home, const SupervisorPorts& ports,
                                   const std::string& retention = "30", const std::string& extra = "");

// Puts the fake child program into `dir` under the four children's names.
void install_fake_children(const std::filesystem::path& dir, bool copy = false);

}  // namespace orvane::test
