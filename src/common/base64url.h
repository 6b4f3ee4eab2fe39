// Base64url without padding (RFC 4648 section 5), as in compact web tokens.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orvane {

// nullopt for characters outside the alphabet, padding, or a non-canonical end.
std::optional<std::string> base64url_decode(std::string_view text);
std::string base64url_encode(std::string_view bytes);

}  // namespace orvane
