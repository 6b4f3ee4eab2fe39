/*
 * Matches a request's method and path against the routes and produces the answer for a request
 * read whole. Patterns and paths are split into segments the same way, so a route matches only
 * when the segment counts agree. The answer comes from the first-run checks, then a 404 when
 * nothing matched, then the route's input decoding, its `prepare` and its handler. A Match points
 * into `routes_` or `otherwise_`, so routes should all be added before matching.
 */
#include <utility>  // before Asio: its awaitable.hpp uses std::exchange without including it

// g++ 12 misreads Asio's coroutine frame allocator as a new/delete mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "common/http_router.h"

#include <memory>

#include "common/content_coding.h"
#include "common/utf8.h"

namespace orvane::http {

namespace {

constexpr std::string_view BAD_ENCODING_TEXT = "Can not decode content-encoding.";

// Drops one leading slash, and every slash yields a segment: "/a//b/" gives "a", "", "b", "", and
// "/" gives one empty segment.
std::vector<std::string> split_path(std::string_view path) {
  if (path.starts_with('/')) path.remove_prefix(1);
  std::vector<std::string> out;
  for (;;) {
    std::size_t slash = path.find('/');
    out.emplace_back(path.substr(0, slash));
    if (slash == std::string_view::npos) return out;
    path.remove_prefix(slash + 1);
  }
}

// "{}" also counts, as a parameter with an empty name.
bool is_param(const std::string& segment) {
  return segment.size() >= 2 && segment.front() == '{' && segment.back() == '}';
}

// The inputs the route takes, decoded; the answer to send instead when one cannot be.
std::optional<Response> take_inputs(Request& req, const Router::Match& match) {
  const RouteOptions& options = match.route->options;
  for (const auto& [name, value] : match.params) {
    if (!is_valid_utf8(value)) return Response::text(400, "Path deserialize error: {" + name + "} is not UTF-8 text");
  }
  if (options.takes_query && !req.query_error.empty())
    return Response::text(400, "Query deserialize error: " + req.query_error);
  // The coding is left in place and the Content-Encoding header kept.
  if (options.body_as_sent) return std::nullopt;
  auto coding = req.headers.get("Content-Encoding");
  if (coding && iequals(*coding, "zstd")) {
    // The limit here applies to the decoded size; the wire limit the reader applied may be larger.
    auto decoded = decode_body(ContentCoding::zstd, req.body, options.body_limit);
    if (!decoded && decoded.error() == DecodeFailure::too_large)
      return Response::text(413, std::string(BODY_TOO_LARGE_TEXT));
    if (!decoded) return Response::text(400, std::string(BAD_ENCODING_TEXT));
    req.body = std::move(*decoded);
    // The body no longer carries that coding, so the header must not claim it.
    req.headers.remove("Content-Encoding");
  }
  return std::nullopt;
}

}  // namespace

void Router::add(std::string method, std::string pattern, Handler handler, RouteOptions options) {
  routes_.push_back(Route{std::move(method), split_path(pattern), std::move(handler), std::move(options)});
}

void Router::check_first(Check check) { checks_.push_back(std::move(check)); }

void Router::otherwise(Handler handler, RouteOptions options) {
  otherwise_ = Route{{}, {}, std::move(handler), std::move(options)};
}

std::optional<Router::Match> Router::match(std::string_view method, std::string_view path) const {
  // Decoded once for all routes; a non-empty segment never decodes to an empty one.
  std::vector<std::string> segments = split_path(path);
  // Splitting comes before decoding, so an encoded slash stays inside its segment.
  for (std::string& segment : segments) segment = percent_decode(segment);
  for (const Route& route : routes_) {
    if (route.method != method || route.segments.size() != segments.size()) continue;
    RouteParams params;
    bool ok = true;
    for (std::size_t i = 0; ok && i < segments.size(); ++i) {
      const std::string& want = route.segments[i];
      if (is_param(want)) {
        // A parameter never matches an empty segment, so "/users/" does not match "/users/{id}".
        ok = !segments[i].empty();
        if (ok) params[want.substr(1, want.size() - 2)] = segments[i];
      } else {
        ok = want == segments[i];
      }
    }
    if (ok) return Match{&route, std::move(params)};
  }
  // The fallback takes any method and path, with no parameters.
  if (otherwise_) return Match{&*otherwise_, {}};
  return std::nullopt;
}

Task<Response> Router::respond(Request& request, const std::optional<Match>& match) const {
  try {
    for (const Check& check : checks_) {
      if (auto answer = check(request)) co_return std::move(*answer);
    }
    // The checks run before this, so they see unknown paths too.
    if (!match) co_return Response::empty(404);
    if (auto refused = take_inputs(request, *match)) co_return std::move(*refused);
    const Route& route = *match->route;
    if (route.options.prepare) {
      if (auto answer = route.options.prepare(request)) co_return std::move(*answer);
    }
    co_return co_await route.handler(request, match->params);
  } catch (...) {
  }
  // Reached only when something above threw.
  co_return Response::empty(500);
}

}  // namespace orvane::http
