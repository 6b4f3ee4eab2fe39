// The guard in front of every request of the local server: the request must
// name the loopback host, a browser origin (when sent) must be the server's
// own, and every path under "/api/" needs the session cookie.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/http_types.h"

namespace orvane::utility::api_server {

inline constexpr std::string_view SESSION_COOKIE = "orvane_utility_token";

// An answer whose body is `body` alone, with no content type (the guard's
// refusals and the plain answers of GET "/" and GET "/handshake").
http::Response bare_text(unsigned status, std::string body);

// The request path as route matching sees it: percent escapes decoded, except
// those of "/", "%" and "+", which stay as they were sent; an incomplete or
// invalid escape stays as it is. The guard and the router both use this form.
std::string route_path(std::string_view raw_path);

// The value of the first "orvane_utility_token" cookie among the Cookie
// headers (pieces split at ";", trimmed, "name=value", percent-decoded), or
// nothing when there is none or a Cookie header cannot be read (not UTF-8, a
// piece without "=" or without a name).
std::optional<std::string> session_cookie(const http::Headers& headers);

// Nothing when the request may go on to the routes; otherwise the refusal:
// 403 "Forbidden" (no content type) for a Host that is not 127.0.0.1 or
// localhost (any port), or an Origin other than "http://" + that Host; 401
// {"error":"Unauthorized","success":false} for a path under "/api/" without the
// session cookie holding `token`. `path` is route_path() of the request's path.
std::optional<http::Response> check_request(const http::Request& request, std::string_view path,
                                            std::string_view token);

}  // namespace orvane::utility::api_server
