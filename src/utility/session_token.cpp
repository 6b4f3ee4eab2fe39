/*
 * Creates, hands over and checks the local server's session token. load_auth_token either
 * generates a token or reads one from a file and then unlinks it, so the token rests on disk only
 * until it is loaded; write_token_file is the writing side. File access goes through raw
 * descriptors opened with O_NOFOLLOW, and the Fd holder closes them on every return path.
 */
#include "utility/session_token.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "common/crypto.h"
#include "common/utf8.h"
#include "utility/fatal.h"

namespace orvane::utility::api_server {

namespace {

std::string random_hex_or_die() {
  auto hex = crypto::random_hex(32);
  // fatal_error ends the process, so *hex is read only when a value is present.
  if (!hex) fatal_error("Failed to generate a random token");
  return std::move(*hex);
}

struct Fd {
  int fd;
  ~Fd() {
    // Closes on scope exit; write_token_file sets fd to -1 after its own close, so the descriptor
    // is never closed twice.
    if (fd >= 0) ::close(fd);
  }
};

// The whole file, refusing a symbolic link in the last component.
Result<std::string> read_no_follow(const std::string& path) {
  Fd file{::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)};
  if (file.fd < 0) return fail(std::strerror(errno));
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(file.fd, buf, sizeof buf);
    if (n < 0) {
      // A read interrupted by a signal is retried instead of failing.
      if (errno == EINTR) continue;
      return fail(std::strerror(errno));
    }
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace

std::string generate_token() { return random_hex_or_die(); }

Result<std::filesystem::path> write_token_file(std::string_view token) {
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
  if (ec) return fail(ec.message());
  std::filesystem::path path = dir / fmt::format("orvane-utility-{}.token", random_hex_or_die());
  // Other users share the temporary directory: a new file only, readable by us alone.
  Fd file{::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)};
  if (file.fd < 0) return fail(std::strerror(errno));
  std::string_view rest = token;
  while (!rest.empty()) {
    ssize_t n = ::write(file.fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(std::strerror(errno));
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  // close is checked because a write error may first appear there. exchange stops the destructor
  // from closing again.
  if (::close(std::exchange(file.fd, -1)) != 0) return fail(std::strerror(errno));
  return path;
}

Result<LoadedToken> load_auth_token(const std::optional<std::string>& token_file) {
  if (!token_file) return LoadedToken{generate_token(), true};
  const std::string& path = *token_file;
  auto text = read_no_follow(path);
  // Invalid UTF-8 joins the read errors, so such a file is kept, as on any read failure.
  if (text && !is_valid_utf8(*text)) text = fail("stream did not contain valid UTF-8");
  if (!text) return fail(fmt::format("Failed to read token file '{}': {}", path, text.error().message));
  ::unlink(path.c_str());
  std::string_view token = trim_unicode_space(*text);
  // Counted in bytes after trimming: a 31-byte token is refused, a 32-byte one accepted.
  if (token.size() < MIN_TOKEN_BYTES) return fail(fmt::format("Token file '{}' does not contain a valid token", path));
  return LoadedToken{std::string(token), false};
}

bool constant_time_eq(std::string_view a, std::string_view b) { return crypto::constant_time_equals(a, b); }

std::string handshake_proof(std::string_view token, std::string_view nonce, std::uint16_t port) {
  return crypto::hmac_sha256_hex(token, fmt::format("{}:{}", nonce, port));
}

}  // namespace orvane::utility::api_server
