// Text encodings used on the web side: form encoding of query strings and
// request bodies, base64 in its standard and URL-safe forms.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvane {

// application/x-www-form-urlencoded form of one name or value: ASCII letters,
// digits and "*-._" stay, a blank becomes "+", every other byte "%XX" (upper case).
std::string form_encode(std::string_view text);

// "name=value&name=value..." with both sides form-encoded, in the order given.
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& fields);

// Standard base64 with "=" padding.
std::string base64_encode(std::string_view bytes);

// URL-safe base64 ("-" and "_") without trailing "=".
std::string base64url_encode(std::string_view bytes);

}  // namespace orvane
