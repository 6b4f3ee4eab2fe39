#include "support/update_server.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace orvane::test {

namespace {

std::filesystem::path served_path(const std::filesystem::path& root, const std::string& path) {
  return root / path.substr(path.find_first_not_of('/'));
}

}  // namespace

UpdateServerStandIn::UpdateServerStandIn() : dir_(temp_.path()) {
  std::filesystem::create_directories(dir_ / "root");
  process_ = std::make_unique<Process>(ProcessOptions{
      .program = fakes_dir() / "fake_update_server",
      .args = {"--root", (dir_ / "root").string(), "--ca-file", ca_file().string(), "--port-file",
               (dir_ / "port").string(), "--log", (dir_ / "requests.log").string()},
  });
  auto port = wait_for_port_file(dir_ / "port", std::chrono::seconds(10));
  if (!port) throw std::runtime_error("the update server stand-in did not start: " + process_->stderr_text());
  port_ = *port;
}

std::string UpdateServerStandIn::url(const std::string& path) { return "https://updates.orvane.test" + path; }

void UpdateServerStandIn::put(const std::string& path, const std::string& content) {
  auto file = served_path(dir_ / "root", path);
  std::filesystem::create_directories(file.parent_path());
  write_file(file, content);
}

void UpdateServerStandIn::put_rule(const std::string& path, const std::string& rule, const std::string& content) {
  put(path + "." + rule, content);
}

void UpdateServerStandIn::remove(const std::string& path) {
  std::filesystem::remove(served_path(dir_ / "root", path));
}

std::vector<std::string> UpdateServerStandIn::requests() const {
  std::vector<std::string> out;
  std::ifstream in(dir_ / "requests.log");
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::map<std::string, std::optional<std::string>> UpdateServerStandIn::environment() const {
  return {{"ORVANE_UPDATE_CONNECT_TO", "updates.orvane.test:443:127.0.0.1:" + std::to_string(port_)},
          {"ORVANE_UPDATE_CAINFO", ca_file().string()}};
}

void UpdateServerStandIn::export_environment() const {
  for (const auto& [name, value] : environment()) ::setenv(name.c_str(), value->c_str(), 1);
}

}  // namespace orvane::test
