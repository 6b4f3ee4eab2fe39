#include "platform/file_replace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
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

constexpr std::string_view TEMPORARY_MARK = ".tmp-";
constexpr std::string_view TEMPORARY_UNIQUE = "XXXXXX";
constexpr time_t STALE_AFTER_SECONDS = 60;

std::string temporary_prefix(const std::string& name) { return "." + name + std::string(TEMPORARY_MARK); }

// Removes the temporary files of `name` in `directory` that a killed writer
// left behind. Errors are ignored: a left-over file only costs space.
void remove_stale_temporaries(const std::filesystem::path& directory, const std::string& name) {
  const std::string prefix = temporary_prefix(name);
  const time_t now = ::time(nullptr);
  std::error_code ec;
  std::filesystem::directory_iterator listing(directory, ec);
  for (auto it = std::filesystem::begin(listing); !ec && it != std::filesystem::end(listing); it.increment(ec)) {
    const std::string entry = it->path().filename().string();
    if (entry.size() != prefix.size() + TEMPORARY_UNIQUE.size() || !entry.starts_with(prefix)) continue;
    struct stat info {};
    if (::lstat(it->path().c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
    if (now - info.st_mtime > STALE_AFTER_SECONDS) ::unlink(it->path().c_str());
  }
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

  const std::string name = target.filename().string();
  remove_stale_temporaries(directory, name);
  std::string temporary = (directory / (temporary_prefix(name) + std::string(TEMPORARY_UNIQUE))).string();
  // Created 0600: the content (a configuration with its secrets) is never
  // readable by others while it is being written.
  int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0) return system_failure(errno);

  // Removes the temporary file (closing it first while still open).
  auto abandon = [&](int error) {
    if (fd >= 0) ::close(fd);
    ::unlink(temporary.c_str());
    return system_failure(error);
  };
  if (int error = write_all(fd, content); error != 0) return abandon(error);
  // The existing file's permissions only once the content is complete.
  if (exists) {
    // The temporary file is already owner-only.
    if (access == FileAccess::keep && ::fchmod(fd, existing.st_mode & 07777) != 0) return abandon(errno);
    // Keeping the owner is only possible with the right to change it; a file
    // owned by the caller already has the right owner.
    (void)!::fchown(fd, existing.st_uid, existing.st_gid);
  }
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
