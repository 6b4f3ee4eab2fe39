// An empty file table, until the browser application is embedded: every path
// is answered as a table without "index.html" answers it.
#include "utility/embedded_assets.h"

namespace orvane::utility::api_server {

http::Response serve_embedded(std::string_view) {
  http::Response res = http::Response::empty(404);
  res.body = "Not Found";
  return res;
}

}  // namespace orvane::utility::api_server
