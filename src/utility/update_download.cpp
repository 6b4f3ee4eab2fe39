// The installer package: its download into a private folder, counted and
// hashed on the way, and its check before it runs.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cerrno>
#include <memory>
#include <system_error>
#include <vector>

#include "common/crypto.h"
#include "common/http_server.h"
#include "platform/os_error.h"
#include "platform/paths.h"
#include "utility/updater.h"

namespace orvane::utility::updater {

namespace {

// Only A-Z are changed, so a digest written in upper case compares equal to hex(), and every other
// byte is left as it is.
std::string to_lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// ---- SHA-256 over pieces

class Sha256 {
 public:
  // Each object hashes one stream, and hex() finalises the context, so it is called once, after
  // the last update.
  Sha256() { EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr); }
  void update(std::string_view bytes) { EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size()); }
  // 64 lower-case hex digits.
  std::string hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(ctx_.get(), digest, &length);
    return crypto::to_hex(std::string_view(reinterpret_cast<const char*>(digest), length));
  }

 private:
  // The context is owned here and freed with EVP_MD_CTX_free when the object goes away.
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx_{EVP_MD_CTX_new(), EVP_MD_CTX_free};
};

// Used both after the download and in verify_package, for a wrong size as well as a wrong digest.
constexpr std::string_view DIGEST_MISMATCH = "the installer does not match the SHA-256 in the manifest";

// ---- Files

// Creates the download folder owner-only, and makes one of ours owner-only
// when it is not: a package there is run with our rights, so no other user
// may change it. A folder of another user, or anything else at its place, is
// refused with what to do about it.
Status prepare_download_folder(const std::filesystem::path& dir) {
  std::error_code ec;
  // The parents are made with the default mode; only `dir` itself is made private below.
  std::filesystem::create_directories(dir.parent_path(), ec);
  if (ec) return fail(platform::os_message(ec.value()));
  // An existing entry is accepted here; the checks that follow decide whether it can be used.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail(platform::os_message(errno));
  constexpr std::string_view REMOVE_IT = "; remove it and try again, a private folder is then made in its place";
  struct stat st {};
  // lstat rather than stat, so a link at this place is seen as a link and not followed.
  if (::lstat(dir.c_str(), &st) != 0) return fail(platform::os_message(errno));
  if (S_ISLNK(st.st_mode)) return fail("it is a link" + std::string(REMOVE_IT));
  if (!S_ISDIR(st.st_mode)) return fail("it is not a folder" + std::string(REMOVE_IT));
  // The folder as opened (never through a link) is the one whose owner and mode count.
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail(platform::os_message(errno));
  Status result;
  if (::fstat(fd, &st) != 0) {
    result = fail(platform::os_message(errno));
  } else if (st.st_uid != ::geteuid()) {
    result = fail("it belongs to another user; remove it, or give it to this user with access for its owner "
                  "only, and try again");
  } else if ((st.st_mode & 07777) != 0700 && ::fchmod(fd, 0700) != 0) {
    result = fail("other users have access to it and it cannot be made private: " + platform::os_message(errno));
  }
  ::close(fd);
  return result;
}

// The package file being written: closed when it goes away, and deleted then
// unless kept.
class PackageFile {
 public:
  // Takes over `fd`; `path` is the file it was opened on.
  PackageFile(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  ~PackageFile() {
    close();
    // Unless keep() was called, any early return that drops the object deletes the partial
    // package.
    if (!kept_) ::unlink(path_.c_str());
  }
  PackageFile(const PackageFile&) = delete;
  PackageFile& operator=(const PackageFile&) = delete;

  // Writes all of `bytes`; the error is the system's text.
  Status write(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      // Interrupted writes are retried, and short writes loop. For example, 70000 bytes might go
      // out as 65536 and then 4464.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return fail(platform::os_message(errno));
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }
  Status close() {
    if (fd_ < 0) return {};
    // fd_ becomes -1 before the close, so the destructor never closes it a second time, even if
    // this close failed.
    int rc = ::close(std::exchange(fd_, -1));
    if (rc != 0) return fail(platform::os_message(errno));
    return {};
  }
  void keep() { kept_ = true; }

 private:
  int fd_;
  std::filesystem::path path_;
  bool kept_ = false;
};

}  // namespace

Status verify_package(const std::filesystem::path& path, const AvailableUpdate& update) {
  // O_NOFOLLOW makes a link at `path` fail to open instead of being read through.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail("failed to read the installer: " + platform::os_message(errno));
  Sha256 hash;
  std::uint64_t total = 0;
  // The file is read in 64 KiB pieces, so a package of any size takes the same memory.
  std::vector<char> buffer(1 << 16);
  for (;;) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int error = errno;
      ::close(fd);
      return fail("failed to read the installer: " + platform::os_message(error));
    }
    if (n == 0) break;
    total += static_cast<std::uint64_t>(n);
    hash.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
  }
  ::close(fd);
  // A wrong size and a wrong digest give the same message; the expected digest is lower-cased
  // first.
  if (total != update.size || hash.hex() != to_lower_ascii(update.sha256)) return fail(std::string(DIGEST_MISMATCH));
  return {};
}

std::filesystem::path updates_dir() { return platform::data_directory() / "updates"; }

// Keeps the last path segment without its query or fragment, turns "%20" into a space, and drops
// every other character outside A-Z, a-z, 0-9, space, '-', '.' and '_'. For example,
// "…/My%20Setup(1).msi?x=1" gives "My Setup1.msi", and "%2F" leaves "2F". Slashes never survive,
// so the name stays inside the folder.
std::string package_file_name(std::string_view url) {
  // With no '/' at all, the whole URL is taken as the segment.
  std::string_view last = url.substr(url.rfind('/') == std::string_view::npos ? 0 : url.rfind('/') + 1);
  last = last.substr(0, last.find_first_of("?#"));
  std::string name;
  for (std::size_t i = 0; i < last.size(); ++i) {
    char c = last[i];
    if (last.substr(i).starts_with("%20")) {
      name.push_back(' ');
      i += 2;
      continue;
    }
    bool kept = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ' ' ||
                c == '-' || c == '.' || c == '_';
    if (kept) name.push_back(c);
  }
  // Leading dots are removed, so ".." becomes empty and falls back to the default, and ".x"
  // becomes "x".
  name.erase(0, name.find_first_not_of('.'));
  if (name.empty()) return std::string(DEFAULT_PACKAGE_NAME);
  return name;
}

Result<std::filesystem::path> Updater::download_package(const AvailableUpdate& update) const {
  // The URL is validated before anything touches the disk.
  if (auto ok = validate_package_url(update.url); !ok) return std::unexpected(ok.error());
  const auto dir = updates_dir();
  if (auto ok = prepare_download_folder(dir); !ok) {
    return fail("failed to create " + dir.string() + ": " + ok.error().message);
  }
  const auto path = dir / package_file_name(update.url);
  ::unlink(path.c_str());
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail("failed to create " + path.string() + ": " + platform::os_message(errno));
  // From here on, every return that does not reach keep() deletes the file.
  PackageFile file(fd, path);

  auto client = http_client();
  if (!client) return std::unexpected(client.error());
  Sha256 hash;
  std::uint64_t received = 0;
  std::optional<std::string> refusal;
  TransferHooks hooks;
  // The wait for the response head is bounded like the wait for each chunk.
  hooks.head_limit = options_.stall_limit;
  hooks.stall_limit = options_.stall_limit;
  // This stop is the one Updater::stop sets, so stopping the updater ends the download.
  hooks.stop = &transfer_stop();
  hooks.on_head = [&](unsigned status) {
    // Only 2xx is accepted. A redirect is refused here, since the client does not follow it.
    if (status >= 200 && status <= 299) return true;
    refusal = "the installer download returned " + http::status_text(status);
    return false;
  };
  hooks.on_chunk = [&](std::string_view chunk) {
    received += chunk.size();
    // The size is checked before hashing or writing, so at most update.size bytes reach the file.
    // For example, with a size of 1000, chunks of 600 and 600 reach 1200 and the second is refused
    // unwritten.
    if (received > update.size) {
      refusal = "the installer is larger than the manifest says";
      return false;
    }
    hash.update(chunk);
    if (auto written = file.write(chunk); !written) {
      refusal = "failed to write the installer: " + written.error().message;
      return false;
    }
    return true;
  };

  auto result = client->get(update.url, hooks);
  switch (result.end) {
    case TransferResult::End::complete:
      break;
    case TransferResult::End::stopped:
      // "stopped" comes only from a hook returning false, and both hooks set `refusal` before they
      // do.
      return fail(*refusal);
    case TransferResult::End::head_timed_out:
    case TransferResult::End::stalled:
    case TransferResult::End::took_too_long:  // (the download sets no overall limit)
      return fail("the installer download stalled");
    case TransferResult::End::abandoned:  // only stop() abandons a download
      return fail(std::string(STOPPING_ERROR));
    case TransferResult::End::failed:
      // Whether the head arrived separates not reaching the server from a transfer that broke off
      // mid-body.
      if (!result.head_received) return fail("failed to download the installer: " + result.error);
      return fail("the installer download failed: " + result.error);
  }
  // A larger body was already refused chunk by chunk; only a short one can reach this point.
  if (received != update.size) return fail("the installer is smaller than the manifest says");
  if (hash.hex() != to_lower_ascii(update.sha256)) return fail(std::string(DIGEST_MISMATCH));
  // The error from close is reported too, and the file is kept only once it has closed without
  // error.
  if (auto closed = file.close(); !closed) return fail("failed to write the installer: " + closed.error().message);
  file.keep();
  return path;
}

}  // namespace orvane::utility::updater
