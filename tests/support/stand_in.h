// What the stand-in programs in tests/fakes/ share: reading their command
// line and telling the test which port they listen on.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>

namespace orvane::test {

// The options of one stand-in. Each option is named with its dashes
// ("--port") and writes into a variable of the caller, which must outlive
// parse().
class StandInOptions {
 public:
  // "--name" alone sets `target` to true.
  void flag(const std::string& name, bool& target);
  // "--name TEXT" stores TEXT.
  void text(const std::string& name, std::string& target);
  // "--name N" stores the decimal number N (converted to T as it is).
  template <class T>
  void number(const std::string& name, T& target) {
    valued_[name] = [&target](const std::string& value) { target = static_cast<T>(std::stoul(value)); };
  }

  // Applies argv[1..]; false on an unknown option, a missing value or a
  // number that does not read.
  bool parse(int argc, char** argv) const;

 private:
  std::map<std::string, bool*> flags_;
  std::map<std::string, std::function<void(const std::string&)>> valued_;
};

// Prints `port` on standard output and, unless `port_file` is empty, writes it
// there as one line: written aside and renamed, so a reader never sees part of it.
void announce_port(std::uint16_t port, const std::string& port_file);

}  // namespace orvane::test
