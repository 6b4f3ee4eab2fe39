// Stand-in for the programs the supervisor starts (quickwit, Gatehouse,
// Passkeep, Waypost). It plays the role named by its own file name.
//
// It prints its arguments, working directory and the log store's environment
// to standard output, then listens on its role's port and accepts (and closes)
// connections until it is killed. The port comes from FAKE_CHILD_PORT, else
// from the shared configuration file given with --config, or for quickwit from
// `rest.listen_port` of the file named by QW_CONFIG.
//
// Controls (each may also be given for one role only, e.g. FAKE_CHILD_EXIT_CODE_Passkeep):
//   FAKE_CHILD_EVENTS=<file>      append "<role> started" to this file at start
//   FAKE_CHILD_EXIT_AFTER_MS=<n>  exit after n ms (with FAKE_CHILD_EXIT_CODE, default 0)
//   FAKE_CHILD_NO_LISTEN=1        never listen
#include <sys/socket.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <thread>

#include "support/loopback.h"

namespace {

std::string role;

std::optional<std::string> control(const std::string& name) {
  if (const char* v = std::getenv((name + "_" + role).c_str())) return std::string(v);
  if (const char* v = std::getenv(name.c_str())) return std::string(v);
  return std::nullopt;
}

std::optional<int> port_from_config(int argc, char** argv) {
  try {
    if (role == "quickwit") {
      const char* qw = std::getenv("QW_CONFIG");
      if (qw == nullptr) return std::nullopt;
      auto doc = YAML::LoadFile(qw);
      if (doc["rest"] && doc["rest"]["listen_port"]) return doc["rest"]["listen_port"].as<int>();
      return std::nullopt;
    }
    for (int i = 1; i + 1 < argc; ++i) {
      if (std::string(argv[i]) != "--config") continue;
      auto doc = YAML::LoadFile(argv[i + 1]);
      if (role == "Gatehouse") return doc["Backend"]["GatehousePortNumber"].as<int>();
      if (role == "Passkeep") return doc["Backend"]["PasskeepPortNumber"].as<int>();
      if (role == "Waypost") return doc["Frontend"]["PortNumber"].as<int>();
    }
  } catch (const std::exception& e) {
    std::cout << "config error: " << e.what() << std::endl;
  }
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  role = std::filesystem::path(argv[0]).filename().string();
  std::cout << "role: " << role << "\nargs:";
  for (int i = 1; i < argc; ++i) std::cout << " [" << argv[i] << "]";
  std::cout << "\ncwd: " << std::filesystem::current_path().string() << "\n";
  for (const char* name : {"QW_CONFIG", "QW_ENABLE_INGEST_V2"})
    if (const char* v = std::getenv(name)) std::cout << "env " << name << "=" << v << "\n";
  std::cout << std::flush;

  if (auto events = control("FAKE_CHILD_EVENTS")) {
    std::ofstream(*events, std::ios::app) << role << " started\n";
  }
  if (auto after = control("FAKE_CHILD_EXIT_AFTER_MS")) {
    int code = std::atoi(control("FAKE_CHILD_EXIT_CODE").value_or("0").c_str());
    std::thread([ms = std::atoi(after->c_str()), code] {
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      std::cout << "exiting with " << code << std::endl;
      std::_Exit(code);
    }).detach();
  }
  if (control("FAKE_CHILD_NO_LISTEN").value_or("") == "1") {
    while (true) std::this_thread::sleep_for(std::chrono::hours(1));
  }
  std::optional<int> port;
  if (auto p = control("FAKE_CHILD_PORT")) port = std::atoi(p->c_str());
  if (!port) port = port_from_config(argc, argv);
  if (!port) {
    std::cout << "no port" << std::endl;
    while (true) std::this_thread::sleep_for(std::chrono::hours(1));
  }
  int fd = orvane::test::listen_on_loopback(static_cast<std::uint16_t>(*port), 16);
  if (fd < 0) {
    std::perror("listen");
    return 2;
  }
  std::cout << "listening on " << *port << std::endl;
  while (true) {
    int peer = ::accept(fd, nullptr, nullptr);
    if (peer >= 0) ::close(peer);
  }
}
