// Stand-in for systemctl, for the service control of the utility. It knows the
// three command lines the utility runs:
//
//   show --property=LoadState --property=ActiveState <unit>
//   --no-block --no-ask-password start <unit>
//   --no-block --no-ask-password stop <unit>
//
// Its state lives in the file named by FAKE_SYSTEMCTL_STATE: the unit's active
// state ("active", "inactive", "failed", "activating", "deactivating") or
// "not-found", followed by any of these words:
//   deny      start and stop are refused as systemd refuses an unprivileged caller
//   hang      every command sleeps for a minute before it answers
//   no-bus    every command fails as on a system without systemd
//   exit=<n>  start and stop fail with exit code n
// A start makes the state "active", a stop "inactive" (the words stay).
// Each command line is appended to the file named by FAKE_SYSTEMCTL_LOG, if set.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string read_state_file(const char* path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

int main(int argc, char** argv) {
  const char* state_path = std::getenv("FAKE_SYSTEMCTL_STATE");
  if (state_path == nullptr) {
    std::cerr << "FAKE_SYSTEMCTL_STATE is not set\n";
    return 1;
  }
  std::vector<std::string> args(argv + 1, argv + argc);
  if (const char* log = std::getenv("FAKE_SYSTEMCTL_LOG")) {
    std::ofstream out(log, std::ios::app);
    for (std::size_t i = 0; i < args.size(); ++i) out << (i ? " " : "") << args[i];
    out << "\n";
  }

  std::istringstream words(read_state_file(state_path));
  std::string state;
  words >> state;
  std::string flags;
  bool deny = false, hang = false, no_bus = false;
  int fail_code = 0;
  for (std::string word; words >> word;) {
    flags += " " + word;
    deny = deny || word == "deny";
    hang = hang || word == "hang";
    no_bus = no_bus || word == "no-bus";
    if (word.starts_with("exit=")) fail_code = std::atoi(word.c_str() + 5);
  }
  if (hang) std::this_thread::sleep_for(std::chrono::minutes(1));
  if (no_bus) {
    std::cerr << "System has not been booted with systemd as init system (PID 1). Can't operate.\n"
                 "Failed to connect to bus: Host is down\n";
    return 1;
  }
  if (args.empty()) return 1;
  const std::string unit = args.back() + ".service";

  if (args[0] == "show") {
    std::cout << "LoadState=" << (state == "not-found" ? "not-found" : "loaded") << "\n"
              << "ActiveState=" << (state == "not-found" ? "inactive" : state) << "\n";
    return 0;
  }
  if (args.size() != 4 || args[0] != "--no-block" || args[1] != "--no-ask-password") {
    std::cerr << "unexpected command line\n";
    return 1;
  }
  const std::string& verb = args[2];
  if (verb != "start" && verb != "stop") return 1;
  if (state == "not-found") {
    std::cerr << "Failed to " << verb << " " << unit << ": Unit " << unit
              << (verb == "start" ? " not found.\n" : " not loaded.\n");
    return 5;
  }
  if (deny) {
    std::cerr << "Failed to " << verb << " " << unit << ": Access denied\n"
              << "See system logs and 'systemctl status " << unit << "' for details.\n";
    return 1;
  }
  if (fail_code != 0) {
    std::cerr << "Job for " << unit << " failed.\n";
    return fail_code;
  }
  std::ofstream(state_path, std::ios::trunc) << (verb == "start" ? "active" : "inactive") << flags << "\n";
  return 0;
}
