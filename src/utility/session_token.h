// The session token of the local server: its generation, the token file by
// which the desktop process hands it to the `serve` process, the constant-time
// comparison every check of it uses, and the handshake proof.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace orvane::utility::api_server {

// A token generated here is 64 lower-case hex digits; a token read from a
// token file is any text of at least this many bytes after trimming.
inline constexpr std::size_t MIN_TOKEN_BYTES = 32;

// 32 bytes from the operating system's random generator as 64 lower-case hex
// digits. When the generator fails the process ends with exit code 101
// ("Failed to generate a random token"); a token is never made otherwise.
std::string generate_token();

// Writes `token` (its bytes alone) to a new file "orvane-utility-<64 hex>.token"
// in the system temporary directory, whose name comes from 32 further random
// bytes. The file is created new with mode 0600 and never through a symbolic
// link. Returns its path, or the system's error text; a file created before a
// failed write is left where it is.
Result<std::filesystem::path> write_token_file(std::string_view token);

struct LoadedToken {
  std::string token;
  bool generated = false;  // made here because no token file was given
};

// No path: a new token from generate_token(), generated true. A path: reads
// the file as UTF-8 text (never through a symbolic link), deletes it (a
// failure to delete is ignored), trims white space at both ends and returns
// the rest. Errors (the path as given):
//   "Failed to read token file '<path>': <system text>"  (the file is kept)
//   "Token file '<path>' does not contain a valid token"  (under 32 bytes; the file is gone)
Result<LoadedToken> load_auth_token(const std::optional<std::string>& token_file);

// Equality in time that depends only on the lengths.
bool constant_time_eq(std::string_view a, std::string_view b);

// HMAC-SHA256 under the token's bytes of "<nonce>:<port>" (the nonce exactly
// as received), as 64 lower-case hex digits.
std::string handshake_proof(std::string_view token, std::string_view nonce, std::uint16_t port);

}  // namespace orvane::utility::api_server
