#include "platform/file_replace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

namespace orvane::platform {
namespace {

std::unexpected<Error> system_failure(int error) { return fail(std::strerror(error)); }

// 0, or the errno of the write that failed.
int write_all(int fd, std::string_view content) {
  while (!content.empty()) {
    ssize_t written = ::write(fd, content.data(), content.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    content.remove_prefix(static_cast<std::size_t>(written));
  }
  return 0;
}

}  // namespace

Status replace_file_contents(const std::filesystem::path& path, std::string_view content, FileAccess access) {
  std::filesystem::path target = path;
  std::error_code ec;
  if (std::filesystem::is_symlink(target, ec)) {
    target = std::filesystem::canonical(path, ec);
    if (ec) return fail(ec.message());
  }
  std::filesystem::path directory = target.parent_path();
  if (directory.empty()) directory = ".";

  struct stat existing {};
  bool exists = ::stat(target.c_str(), &existing) == 0;
  if (!exists && errno != ENOENT) return system_failure(errno);

  std::string temporary = (directory / ("." + target.filename().string() + ".XXXXXX")).string();
  int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) return system_failure(errno);

  // Removes the temporary file (closing it first while still open).
  auto abandon = [&](int error) {
    if (fd >= 0) ::close(fd);
    ::unlink(temporary.c_str());
    return system_failure(error);
  };
  if (exists) {
    // The temporary file is already owner-only.
    if (access == FileAccess::keep && ::fchmod(fd, existing.st_mode & 07777) != 0) return abandon(errno);
    // Keeping the owner is only possible with the right to change it; a file
    // owned by the caller already has the right owner.
    (void)!::fchown(fd, existing.st_uid, existing.st_gid);
  }
  if (int error = write_all(fd, content); error != 0) return abandon(error);
  if (::fsync(fd) != 0) return abandon(errno);
  const int closed = ::close(fd);
  fd = -1;
  if (closed != 0) return abandon(errno);
  if (::rename(temporary.c_str(), target.c_str()) != 0) return abandon(errno);
  // Make the rename itself durable; a failure here leaves the new content in
  // place, so it is not reported.
  int dir_fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd >= 0) {
    ::fsync(dir_fd);
    ::close(dir_fd);
  }
  return {};
}

}  // namespace orvane::platform
