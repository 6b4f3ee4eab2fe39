// Base64url without padding (RFC 4648 section 5), as in compact web tokens.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace orvane {

// Standard base64 with "=" padding.
std::string base64_encode(std::string_view bytes);
// Strict standard base64: padding required, no white space, no other
// alphabet, no set padding bits. Fails with "Invalid base64 text".
Result<std::string> base64_decode(std::string_view text);

// URL-safe base64 ("-" and "_") without trailing "=": strict decoding.

// nullopt for characters outside the alphabet, padding, or a non-canonical end.
std::optional<std::string> base64url_decode(std::string_view text);
std::string base64url_encode(std::string_view bytes);

}  // namespace orvane
