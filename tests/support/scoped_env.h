// Sets (or removes) an environment variable for one scope and puts the old
// value back when the scope ends.
#pragma once

#include <optional>
#include <string>

namespace orvane::test {

class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace orvane::test
