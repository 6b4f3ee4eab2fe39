#include "platform/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <utility>

namespace orvane::platform {

namespace {

constexpr mode_t LOCK_FILE_MODE = 0644;

// Opens the lock file read-only (a shared lock file need not be writable to be
// locked), never through a symbolic link. An existing file is opened without
// O_CREAT, since a sticky directory refuses O_CREAT on another user's file;
// a missing one is created new and made readable for every user whatever the
// umask, so later starts by other users can open it.
int open_lock_file(const std::filesystem::path& path) {
  for (int round = 0; round < 3; ++round) {
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0 || errno != ENOENT) return fd;
    fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, LOCK_FILE_MODE);
    if (fd >= 0) {
      (void)::fchmod(fd, LOCK_FILE_MODE);
      return fd;
    }
    if (errno != EEXIST) return -1;  // else another start created it just now: open that one
  }
  return -1;
}

}  // namespace

InstanceLock::InstanceLock(InstanceLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

InstanceLock& InstanceLock::operator=(InstanceLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

InstanceLock::~InstanceLock() {
  if (fd_ >= 0) ::close(fd_);
}

std::filesystem::path instance_lock_path(std::string_view name) {
  const char* configured = std::getenv(INSTANCE_LOCK_DIRECTORY_VARIABLE);
  std::filesystem::path dir =
      configured != nullptr && *configured != '\0' ? configured : std::string(INSTANCE_LOCK_DIRECTORY);
  return dir / (std::string(name) + ".lock");
}

std::optional<InstanceLock> try_lock_single_instance(std::string_view name) {
  int fd = open_lock_file(instance_lock_path(name));
  if (fd < 0) return std::nullopt;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  return InstanceLock(fd);
}

}  // namespace orvane::platform
