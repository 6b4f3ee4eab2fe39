/*
 * Registers routes whose caller is checked in one of three ways: a session holding one of several
 * role sets, a node's client certificate bound to the path's id, or the edge check that takes a
 * session or a certificate. Each add_* function builds a RouteEntry naming the access kind and a
 * NodeRoute with the shared state, the handler and the settings its check reads. add_node_route
 * freezes that NodeRoute in a shared_ptr captured by the route's lambda, so every request runs the
 * chosen runner against the same settings. A runner that refuses returns at once without calling
 * the handler; otherwise it builds a Call and awaits the handler.
 */
#include "Gatehouse/node_routes.h"

#include "Gatehouse/client_cert.h"

namespace orvane::gatehouse {

namespace {

// Settings of one route, read by every request; each add_* function fills only the fields its
// runner uses, as the trailing comments mark, and leaves the rest at their defaults.
struct NodeRoute {
  std::shared_ptr<const AppState> state;
  CallHandler handler;
  std::vector<Roles> alternatives;  // session_any
  std::string mismatch;             // certificate
  bool allow_embedded = false;      // edge_check
  RequestCheck precheck;            // edge_check
};

// Gives a role or identity mismatch the same refusal form as a failed token or certificate check.
http::Response refused(int status, std::string_view reason) {
  return refusal(AuthError{status, std::string(reason)});
}

// The call of a caller known by `identity` alone.
Call identity_call(const AppState& state, const http::Request& request, const http::RouteParams& params,
                   const std::string& identity) {
  // Only `sub` is set, so these claims carry the caller identity and no roles; the reply is tied
  // to that same identity.
  JwtClaims claims;
  claims.sub = identity;
  Reply reply(request, identity, *state.access_log);
  return Call{state, request, params, Session{std::move(claims), std::move(reply)}};
}

// Passes only if check_role accepts every role listed; an empty Roles passes.
bool holds_all(const JwtClaims& claims, const Roles& roles) {
  for (std::string_view role : roles) {
    if (!check_role(claims, role)) return false;
  }
  return true;
}

http::Task<http::Response> run_session_any(std::shared_ptr<const NodeRoute> route, const http::Request& request,
                                           const http::RouteParams& params) {
  // `route` is held by value in the coroutine frame, so this reference stays valid across the
  // awaits below.
  const AppState& state = *route->state;
  auto claims = validate_session_token(session_request(request), state.session_key);
  if (!claims) co_return refusal(claims.error());
  bool allowed = false;
  // Once one alternative passes, `||` skips holds_all for the rest; with no alternatives `allowed`
  // stays false and the answer is 403.
  for (const Roles& roles : route->alternatives) allowed = allowed || holds_all(*claims, roles);
  if (!allowed) co_return refused(403, INSUFFICIENT_ROLE_PERMISSIONS);
  // The reply reads `claims->sub` here, before the next line moves the claims into the Session.
  Reply reply(request, claims->sub, *state.access_log);
  Call call{state, request, params, Session{std::move(*claims), std::move(reply)}};
  co_return co_await route->handler(call);
}

http::Task<http::Response> run_certificate(std::shared_ptr<const NodeRoute> route, const http::Request& request,
                                           const http::RouteParams& params) {
  const AppState& state = *route->state;
  const auto header = request.header(CLIENT_CERTIFICATE_HEADER);
  // An absent header becomes nullopt, which the validator then refuses.
  const std::optional<std::string_view> presented = header ? std::optional<std::string_view>(*header) : std::nullopt;
  auto identity = co_await co_validate_client_cert(presented, /*allow_embedded=*/false, *state.cert_auth_pool);
  if (!identity) co_return refusal(identity.error());
  // Exact byte comparison: a path id of "n7" accepts only CERTIFICATE_IDENTITY_PREFIX followed by
  // "n7".
  if (*identity != std::string(CERTIFICATE_IDENTITY_PREFIX) + params.at("id")) {
    co_return refused(403, route->mismatch);
  }
  Call call = identity_call(state, request, params, *identity);
  co_return co_await route->handler(call);
}

http::Task<http::Response> run_edge_check(std::shared_ptr<const NodeRoute> route, const http::Request& request,
                                          const http::RouteParams& params) {
  // The precheck answers first, so its refusal (for example a bad body) comes before any
  // certificate lookup.
  if (route->precheck) {
    if (auto answered = route->precheck(request)) co_return std::move(*answered);
  }
  const AppState& state = *route->state;
  const auto header = request.header(CLIENT_CERTIFICATE_HEADER);
  const std::optional<std::string_view> presented = header ? std::optional<std::string_view>(*header) : std::nullopt;
  // The rows are read even when a session token alone would pass, because validate_edge_auth is
  // called without awaiting and takes the certificate check as a ready value.
  const CertificateRows read = co_await read_certificate_rows(presented, *state.cert_auth_pool);
  auto identity = validate_edge_auth(session_request(request), state.session_key, route->allow_embedded,
                                     client_cert_check(presented, read));
  if (!identity) co_return refusal(identity.error());
  Call call = identity_call(state, request, params, *identity);
  co_return co_await route->handler(call);
}

using Runner = http::Task<http::Response> (*)(std::shared_ptr<const NodeRoute>, const http::Request&,
                                              const http::RouteParams&);

// Each request copies the shared_ptr into the runner, so the settings outlive any request still in
// flight.
void add_node_route(RouteTable& routes, RouteEntry entry, NodeRoute route, Runner run,
                    http::RouteOptions options = {}) {
  auto shared = std::make_shared<const NodeRoute>(std::move(route));
  routes.add(
      std::move(entry),
      [shared, run](const http::Request& request, const http::RouteParams& params) {
        return run(shared, request, params);
      },
      options);
}

}  // namespace

void add_session_any_route(RouteTable& routes, std::string method, std::string pattern,
                           std::vector<Roles> alternatives, CallHandler handler, http::RouteOptions options) {
  // The entry copies `alternatives` here; it is moved into the NodeRoute only afterwards, so both
  // hold the full list.
  RouteEntry entry{std::move(method), std::move(pattern), Access::session_any, {}, alternatives};
  add_node_route(routes, std::move(entry),
                 NodeRoute{.state = routes.shared_state(), .handler = std::move(handler),
                           .alternatives = std::move(alternatives)},
                 run_session_any, options);
}

// Certificate routes take no RouteOptions and are registered with the defaults.
void add_certificate_route(RouteTable& routes, std::string method, std::string pattern, std::string_view mismatch,
                           CallHandler handler) {
  RouteEntry entry{std::move(method), std::move(pattern), Access::certificate, {}, {}};
  add_node_route(routes, std::move(entry),
                 NodeRoute{.state = routes.shared_state(), .handler = std::move(handler),
                           .mismatch = std::string(mismatch)},
                 run_certificate);
}

void add_edge_check_route(RouteTable& routes, std::string method, std::string pattern, bool allow_embedded,
                          CallHandler handler, RequestCheck precheck) {
  // The entry records CONSOLE_ACCESS and EDGE_OPERATION in the route table; run_edge_check itself
  // does not read the entry.
  RouteEntry entry{std::move(method), std::move(pattern), Access::edge_check, {CONSOLE_ACCESS, EDGE_OPERATION}, {}};
  add_node_route(routes, std::move(entry),
                 NodeRoute{.state = routes.shared_state(), .handler = std::move(handler),
                           .allow_embedded = allow_embedded, .precheck = std::move(precheck)},
                 run_edge_check);
}

}  // namespace orvane::gatehouse
