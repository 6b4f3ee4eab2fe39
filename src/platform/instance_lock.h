// One desktop instance per machine.
//
// Windows: the named mutex "Global\OrvaneUtility", whose existence alone is
// the guard. POSIX: an exclusive flock on a fixed lock file that every user
// of the machine can open, held through a descriptor that stays open until
// the process ends (the system drops the lock with the process).
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace orvane::platform {

// Where the lock file lives: /run/lock (world-writable and sticky, cleared at
// boot), unless the environment variable names another directory.
inline constexpr std::string_view INSTANCE_LOCK_DIRECTORY = "/run/lock";
inline constexpr const char* INSTANCE_LOCK_DIRECTORY_VARIABLE = "ORVANE_LOCK_DIR";

// The held lock. Move-only; dropping it releases the lock.
class InstanceLock {
 public:
  explicit InstanceLock(int fd) : fd_(fd) {}
  InstanceLock(InstanceLock&& other) noexcept;
  InstanceLock& operator=(InstanceLock&& other) noexcept;
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;
  ~InstanceLock();

 private:
  int fd_;
};

// The lock file of `name` ("<name>.lock" in the lock directory).
std::filesystem::path instance_lock_path(std::string_view name);

// Takes the machine-wide lock `name` without waiting. Nothing when another
// process holds it, or when the lock file cannot be opened or locked: both
// count as another instance running.
std::optional<InstanceLock> try_lock_single_instance(std::string_view name);

}  // namespace orvane::platform
