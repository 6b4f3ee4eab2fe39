// Text encodings used on the web side: form encoding of query strings and
// request bodies.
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

}  // namespace orvane
