#include "support/stand_in.h"

#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>

namespace orvane::test {

void StandInOptions::flag(const std::string& name, bool& target) { flags_[name] = &target; }

void StandInOptions::text(const std::string& name, std::string& target) {
  valued_[name] = [&target](const std::string& value) { target = value; };
}

bool StandInOptions::parse(int argc, char** argv) const {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Flags are looked up first, so a name registered as both a flag and a valued option acts as a
    // flag.
    if (auto flag = flags_.find(arg); flag != flags_.end()) {
      *flag->second = true;
      continue;
    }
    auto option = valued_.find(arg);
    // An unknown option, or a valued option given as the last argument, fails the whole parse.
    // Options read before it have already been written into their targets.
    if (option == valued_.end() || i + 1 >= argc) return false;
    try {
      // A setter made by number() throws when std::stoul cannot read the value. The throw becomes
      // a false result here instead of escaping.
      option->second(argv[++i]);
    } catch (const std::exception&) {
      return false;
    }
  }
  return true;
}

void announce_port(std::uint16_t port, const std::string& port_file) {
  std::cout << port << std::endl;
  if (port_file.empty()) return;
  const std::string tmp = port_file + ".tmp";
  std::ofstream(tmp) << port << "\n";
  std::filesystem::rename(tmp, port_file);
}

}  // namespace orvane::test
