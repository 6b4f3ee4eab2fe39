// Base64 text forms (RFC 4648): the standard alphabet with "=" padding, and the
// URL-safe alphabet without padding used by compact web tokens.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace orvane {

// Standard base64 with "=" padding.
std::string base64_encode(std::string_view bytes);
// Strict standard base64: padding required, no white space, no other
// alphabet, no set padding bits. Fails with "Invalid base64 text".
Result<std::string> base64_decode(std::string_view text);

// URL-safe base64 ("-" and "_" in place of "+" and "/") without trailing "=".
std::string base64url_encode(std::string_view bytes);
// Strict decoding of that form: nullopt for characters outside the alphabet,
// padding, a single leftover character or set padding bits.
std::optional<std::string> base64url_decode(std::string_view text);

}  // namespace orvane
