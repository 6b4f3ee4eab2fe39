/*
 * Turns each route's CallerCheck into an established caller or a finished refusal, and registers
 * open routes. establish_caller picks a helper by the check's access kind. Each helper checks a
 * session token, a client certificate, or either one, then builds a Session holding the claims and
 * a Reply for the access log. Certificate callers get claims with only `sub` set, through
 * identity_session.
 */
#include "Gatehouse/route_table.h"

#include "Gatehouse/client_cert.h"

namespace orvane::gatehouse {

namespace {

using Established = std::expected<Session, http::Response>;

// The refusal response goes on the error side, so the caller can return it as it stands.
Established refused(const AuthError& error) { return std::unexpected(refusal(error)); }

// A header's first value as the checks take it; `value` must outlive the view.
std::optional<std::string_view> view(const std::optional<std::string>& value) {
  // A missing header stays nullopt rather than an empty view, so the checks can tell an absent
  // header from an empty one.
  if (!value) return std::nullopt;
  return std::string_view(*value);
}

// A caller known by `identity` alone.
Session identity_session(const AppState& state, const http::Request& request, const std::string& identity) {
  JwtClaims claims;
  claims.sub = identity;
  Reply reply(request, identity, *state.access_log);
  return Session{std::move(claims), std::move(reply)};
}

// An empty role list passes at once, so an empty alternative admits any valid session token.
bool holds_all(const JwtClaims& claims, const Roles& roles) {
  for (std::string_view role : roles) {
    if (!check_role(claims, role)) return false;
  }
  return true;
}

Established any_session(const CallerCheck& check, const AppState& state, const http::Request& request) {
  auto claims = validate_session_token(session_request(request), state.session_key);
  if (!claims) return refused(claims.error());
  bool allowed = false;
  // Alternatives are tried in order, and `||` skips the rest once one matches. For example, with
  // {A, B} and {C}, a token holding only C fails the first and passes the second.
  for (const Roles& roles : check.alternatives) allowed = allowed || holds_all(*claims, roles);
  if (!allowed) return refused(AuthError{403, std::string(INSUFFICIENT_ROLE_PERMISSIONS)});
  Reply reply(request, claims->sub, *state.access_log);
  return Session{std::move(*claims), std::move(reply)};
}

http::Task<Established> own_certificate(const CallerCheck& check, const AppState& state, const http::Request& request,
                                        const http::RouteParams& params) {
  const auto header = request.header(CLIENT_CERTIFICATE_HEADER);
  auto identity = co_await co_validate_client_cert(view(header), /*allow_embedded=*/false, *state.cert_auth_pool);
  if (!identity) co_return refused(identity.error());
  // Exact match only: for path id "n1" the identity must be the prefix followed by "n1", or the
  // route's own mismatch text answers 403.
  if (*identity != std::string(CERTIFICATE_IDENTITY_PREFIX) + params.at("id")) {
    co_return refused(AuthError{403, std::string(check.mismatch)});
  }
  co_return identity_session(state, request, *identity);
}

http::Task<Established> edge_caller(const CallerCheck& check, const AppState& state, const http::Request& request) {
  const auto header = request.header(CLIENT_CERTIFICATE_HEADER);
  // The certificate rows are awaited here because validate_edge_auth is a plain call that takes
  // the finished check built from them.
  const CertificateRows read = co_await read_certificate_rows(view(header), *state.cert_auth_pool);
  auto identity = validate_edge_auth(session_request(request), state.session_key, check.allow_embedded,
                                     client_cert_check(view(header), read));
  if (!identity) co_return refused(identity.error());
  co_return identity_session(state, request, *identity);
}

http::Task<Established> registration_caller(const CallerCheck& check, const AppState& state,
                                            const http::Request& request) {
  const auto certificate = request.header(CLIENT_CERTIFICATE_HEADER);
  const CertificateRows read = co_await read_certificate_rows(view(certificate), *state.cert_auth_pool);
  auto identity = validate_session_or_certificate(session_request(request), state.session_key, check.roles.at(0),
                                                  /*allow_embedded=*/true, client_cert_check(view(certificate), read));
  if (!identity) co_return refused(identity.error());
  // Only certificate callers must also send a valid protection code; session callers skip this
  // check.
  if (is_certificate_identity(*identity)) {
    const auto code = request.header(PROTECTION_CODE_HEADER);
    if (auto checked = check_protection_code(state.protection_codes.get(), view(code)); !checked) {
      co_return refused(checked.error());
    }
  }
  co_return identity_session(state, request, *identity);
}

}  // namespace

http::Task<Established> establish_caller(const CallerCheck& check, const AppState& state,
                                         const http::Request& request, const http::RouteParams& params) {
  switch (check.access) {
    case Access::open: co_return identity_session(state, request, "");
    case Access::session: co_return authorize(request, state, check.roles);
    case Access::session_any: co_return any_session(check, state, request);
    case Access::certificate: co_return co_await own_certificate(check, state, request, params);
    case Access::edge_check: co_return co_await edge_caller(check, state, request);
    case Access::session_or_certificate: co_return co_await registration_caller(check, state, request);
  }
  // Reached only for an Access value outside the listed cases, which is then handled like an open
  // route.
  co_return identity_session(state, request, "");
}

RouteTable::RouteTable(std::shared_ptr<const AppState> state) : state_(std::move(state)) {}

void RouteTable::open(std::string method, std::string pattern, http::Handler handler, http::RouteOptions options) {
  // The entry is built from copies before method and pattern are moved into the router. The
  // handler is added unwrapped, so no body read or caller check runs.
  entries_.push_back({method, pattern, Access::open, {}, {}});
  router_.add(std::move(method), std::move(pattern), std::move(handler), options);
}

}  // namespace orvane::gatehouse
