/*
 * Reads the caller from a request: session_request gathers the cookie and authorization headers,
 * and authorize validates the session token against the application's session key, then each
 * required role. A passed check yields the claims with a Reply bound to the token's subject;
 * query_params copies the query string for the list composers.
 */
#include "Gatehouse/handler_support.h"

namespace orvane::gatehouse {

SessionRequest session_request(const http::Request& request) {
  SessionRequest out;
  // Every Cookie header is kept in order; only the first Authorization header counts, and the form
  // as sent is preferred when the request kept it.
  for (const auto& [name, value] : request.headers.fields()) {
    if (http::iequals(name, "Cookie")) {
      out.cookie_headers.emplace_back(value);
    } else if (!out.authorization && http::iequals(name, "Authorization")) {
      // "Bearer " with nothing after it is an empty token, not a missing one.
      out.authorization = std::string_view(request.authorization_as_sent ? *request.authorization_as_sent : value);
    }
  }
  return out;
}

std::expected<Session, http::Response> authorize(const http::Request& request, const AppState& state,
                                                 std::span<const std::string_view> roles) {
  auto claims = validate_session_token(session_request(request), state.session_key);
  if (!claims) return std::unexpected(refusal(claims.error()));
  for (std::string_view role : roles) {
    if (auto granted = check_role(*claims, role); !granted) return std::unexpected(refusal(granted.error()));
  }
  Reply reply(request, claims->sub, *state.access_log);
  return Session{std::move(*claims), std::move(reply)};
}

QueryParams query_params(const http::Request& request) { return QueryParams(request.query.begin(), request.query.end()); }

}  // namespace orvane::gatehouse
