// What the local server's routes read from a request besides the path: the
// query string of GET "/" and GET "/handshake", and the JSON bodies of the
// routes that take one.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/http_types.h"

namespace orvane::utility::api_server {

// Largest JSON body, counted after its content coding is removed.
inline constexpr std::size_t BODY_LIMIT = 2'097'152;
// Longest body read from the wire: the limit plus what the content codings
// may add to data that does not compress.
inline constexpr std::size_t WIRE_BODY_LIMIT = BODY_LIMIT + BODY_LIMIT / 64 + 65'536;

// The fields `names` of a form-encoded query ("+" is a blank, percent escapes
// decoded; other names are ignored). A name given twice makes the query
// unreadable: the answer is then the 400 refusal with a plain-text reason
// ("Query deserialize error: duplicate field `token`").
std::expected<std::map<std::string, std::string>, http::Response> read_query(
    std::string_view raw_query, std::initializer_list<std::string_view> names);

// The 400 refusal of a query that lacks the required field `name`.
http::Response missing_query_field(std::string_view name);

// Checks and decodes the body of a route that reads JSON. Refusals, in this
// order: a content type whose subtype is not "json" and does not end in
// "+json" (400); a declared length or a body on the wire beyond the limits
// (413); a content coding (gzip, deflate, br, zstd) that does not decode (400);
// a decoded body over BODY_LIMIT (413). Each refusal has a plain-text reason.
// On success `request.body` holds the decoded bytes and Content-Encoding is removed.
std::optional<http::Response> prepare_json_body(http::Request& request, bool body_too_large);

}  // namespace orvane::utility::api_server
