// The route table of our HTTP servers: exact-path routes with "{name}"
// segments, an optional route for everything else, checks run on every request
// before its route is looked up, and the answer to a request read whole.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/http_types.h"

namespace orvane::http {

// The 413 text of the layer: a body over its route's limit.
inline constexpr std::string_view BODY_TOO_LARGE_TEXT = "A payload reached size limit.";

// A step run on a request before its handler: nothing lets the request go on;
// an answer is sent in the handler's place. It may change the request (decode
// its body, say).
using Check = std::function<std::optional<Response>(Request& request)>;

struct RouteOptions {
  // Largest body (after decoding) the route takes; beyond it the answer is 413.
  std::size_t body_limit = DEFAULT_BODY_LIMIT;
  // The handler reads the decoded query: a query string that cannot be decoded
  // is answered 400 before the handler runs.
  bool takes_query = false;
  // The route takes the body as it came on the wire: its content coding is not
  // removed (nor are several codings refused), and `body_limit` counts the bytes
  // on the wire. A longer body is not read and not refused either: the route
  // runs with Request::body_too_large set, and the connection closes after its answer.
  bool body_as_sent = false;
  // Run after the layer's own input checks, just before the handler.
  Check prepare{};
};

// The route table. Paths are exact (no trailing-slash or case folding); a segment
// written "{name}" matches any one non-empty segment and hands it, percent-decoded,
// to the handler under that name (a segment that does not decode to UTF-8 text is
// answered 400 before the handler runs). Routes are tried in the order they were added;
// the first whose method and path both match is taken.
//
// A request is answered in this order: the checks added with check_first, in
// their order, for every request (unknown paths included) that the server
// does not refuse itself (see http_server.h); no route: 404 with no body; the
// route's input checks (path segments, query, content coding); its `prepare`;
// its handler. A check, a `prepare` or a handler that throws answers 500.
class Router {
 public:
  void add(std::string method, std::string pattern, Handler handler, RouteOptions options = {});
  // A check run on every request before its route is looked up.
  void check_first(Check check);
  // The route of every request (any method, any path) that no added route takes.
  void otherwise(Handler handler, RouteOptions options = {});

  struct Route {
    std::string method;                // empty for the `otherwise` route
    std::vector<std::string> segments;  // pattern split at "/"
    Handler handler;
    RouteOptions options;
  };
  struct Match {
    const Route* route;
    RouteParams params;
  };
  // The route for a method and a raw (not decoded) path, if any: the first
  // added that matches, else the `otherwise` route when there is one.
  std::optional<Match> match(std::string_view method, std::string_view path) const;

  // The answer to a request read whole (see the order above), for its match.
  // The request and the match must outlive the answer's making.
  Task<Response> respond(Request& request, const std::optional<Match>& match) const;

 private:
  std::vector<Route> routes_;
  std::optional<Route> otherwise_;
  std::vector<Check> checks_;
};

}  // namespace orvane::http
