// The browser application's files, compiled into the program, and their
// delivery by the last route of the local server.
#pragma once

#include <string_view>

#include "common/http_types.h"

namespace orvane::utility::api_server {

// Handler of GET "/{path:.*}". `path` is the request path after its leading
// "/", decoded as route matching decodes it, without the query. Answers the
// embedded file of that name, or the page "index.html" for a name the table
// does not hold (an empty path and "/" also give the page); 404 "Not Found"
// when the table has no page.
http::Response serve_embedded(std::string_view path);

}  // namespace orvane::utility::api_server
