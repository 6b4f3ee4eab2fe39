// The route table of the authorization server: every route with its method,
// path, caller check and body type, enforced by the table itself, so a
// handler starts with its caller established and its body read, and a test
// can walk the table to check every refusal.
//
// A route runs in this order: the body read as its type (a body that is not
// sent as JSON or does not form it answers the reader's 400, no access line),
// then the caller check (a refusal answers 401/403, no access line), then the
// handler with a Call: the shared items, the request, the path parameters,
// the caller and its Reply.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "Gatehouse/app.h"
#include "Gatehouse/handler_support.h"
#include "Gatehouse/request_bodies.h"
#include "common/http_server.h"

namespace orvane::gatehouse {

using Roles = std::vector<std::string_view>;

// Roles of the nodes' session tokens.
inline constexpr std::string_view EDGE_ROLE = "edge";
inline constexpr std::string_view END_ROLE = "end";
// The 403 text of a session that holds none of a route's role alternatives.
inline constexpr std::string_view INSUFFICIENT_ROLE_PERMISSIONS = "Insufficient role permissions";

// Routes that read the query string: one that cannot be decoded is refused with 400.
inline const http::RouteOptions TAKES_QUERY{.takes_query = true};

// How a route establishes its caller.
enum class Access {
  open,     // no check
  session,  // a console session token, then each role in order (check_role's texts)
  // A session token holding every role of at least one of `alternatives`;
  // otherwise 403 "Insufficient role permissions".
  session_any,
  // The node's own issued certificate (bootstrap certificates refused): the
  // identity must be "cert:" followed by the {id} of the path, else 403 `mismatch`.
  certificate,
  // validate_edge_auth: a console session with console-access and
  // edge-operation, or else a client certificate.
  edge_check,
  // validate_session_or_certificate with the operation role (bootstrap
  // certificates accepted); a certificate caller must also send the
  // enrollment code.
  session_or_certificate,
};

struct CallerCheck {
  Access access = Access::open;
  Roles roles{};                      // session: in order; session_or_certificate: the operation role
  std::vector<Roles> alternatives{};  // session_any
  std::string_view mismatch{};        // certificate
  bool allow_embedded = false;        // edge_check
};

namespace caller {
inline CallerCheck session(Roles roles) { return {.access = Access::session, .roles = std::move(roles)}; }
inline CallerCheck any_session(std::vector<Roles> alternatives) {
  return {.access = Access::session_any, .alternatives = std::move(alternatives)};
}
inline CallerCheck own_certificate(std::string_view mismatch) {
  return {.access = Access::certificate, .mismatch = mismatch};
}
inline CallerCheck edge(bool allow_embedded) {
  return {.access = Access::edge_check, .roles = {CONSOLE_ACCESS, EDGE_OPERATION}, .allow_embedded = allow_embedded};
}
inline CallerCheck session_or_certificate(std::string_view operation_role) {
  return {.access = Access::session_or_certificate, .roles = {operation_role}};
}
}  // namespace caller

struct Call {
  const AppState& state;
  const http::Request& request;
  const http::RouteParams& params;
  // For a caller known by a certificate, claims carry only `sub` (the identity).
  Session session;

  const Reply& reply() const { return session.reply; }
  // The "{id}" path segment, percent-decoded.
  const std::string& id() const { return params.at("id"); }
};

using CallHandler = std::function<http::Task<http::Response>(Call&)>;
template <class R>
using BodyHandler = std::function<http::Task<http::Response>(Call&, R)>;

// The caller `check` establishes for the request, or the finished refusal.
http::Task<std::expected<Session, http::Response>> establish_caller(const CallerCheck& check, const AppState& state,
                                                                    const http::Request& request,
                                                                    const http::RouteParams& params);

// The request body read as R: a body that is not sent as JSON or does not
// form R gives the reader's 400 answer (no access line) as the error.
template <class R>
std::expected<R, http::Response> read_json_body(const http::Request& request) {
  auto text = http::json_body_text(request);
  if (!text) return std::unexpected(std::move(text.error()));
  auto body = read_body<R>(*text);
  if (!body) return std::unexpected(http::json_error_response(body.error().text()));
  return std::move(*body);
}

struct RouteEntry {
  std::string method;
  std::string pattern;
  Access access = Access::open;
  Roles roles;
  std::vector<Roles> alternatives;  // session_any only
  std::string_view body{};          // the body's record type; empty: none read
};

class RouteTable {
 public:
  explicit RouteTable(std::shared_ptr<const AppState> state);

  const AppState& state() const { return *state_; }

  // A route with no caller check and no Call.
  void open(std::string method, std::string pattern, http::Handler handler, http::RouteOptions options = {});

  // A route without a body.
  void add(std::string method, std::string pattern, CallerCheck check, CallHandler handler,
           http::RouteOptions options = {}) {
    add_route<NoBody>(std::move(method), std::move(pattern), std::move(check), std::move(handler), options);
  }
  // A route whose JSON body is read as R, once, before the caller check.
  template <class R>
  void add_with_body(std::string method, std::string pattern, CallerCheck check, BodyHandler<R> handler) {
    add_route<R>(std::move(method), std::move(pattern), std::move(check), std::move(handler), {});
  }

  // The console routes: caller::session(roles).
  void session(std::string method, std::string pattern, Roles roles, CallHandler handler,
               http::RouteOptions options = {}) {
    add(std::move(method), std::move(pattern), caller::session(std::move(roles)), std::move(handler), options);
  }
  template <class R>
  void session_with_body(std::string method, std::string pattern, Roles roles, BodyHandler<R> handler) {
    add_with_body<R>(std::move(method), std::move(pattern), caller::session(std::move(roles)), std::move(handler));
  }

  // Every route in registration order.
  const std::vector<RouteEntry>& entries() const { return entries_; }

  // The table as the HTTP server takes it.
  http::Router take_router() { return std::move(router_); }

 private:
  struct NoBody {};
  template <class R>
  using Handler = std::conditional_t<std::is_same_v<R, NoBody>, CallHandler, BodyHandler<R>>;

  template <class R>
  struct Route {
    std::shared_ptr<const AppState> state;
    CallerCheck check;
    Handler<R> handler;
  };

  template <class R>
  static http::Task<http::Response> run(std::shared_ptr<const Route<R>> route, const http::Request& request,
                                        const http::RouteParams& params) {
    if constexpr (std::is_same_v<R, NoBody>) {
      auto session = co_await establish_caller(route->check, *route->state, request, params);
      if (!session) co_return std::move(session.error());
      Call call{*route->state, request, params, std::move(*session)};
      co_return co_await route->handler(call);
    } else {
      auto body = read_json_body<R>(request);
      if (!body) co_return std::move(body.error());
      auto session = co_await establish_caller(route->check, *route->state, request, params);
      if (!session) co_return std::move(session.error());
      Call call{*route->state, request, params, std::move(*session)};
      co_return co_await route->handler(call, std::move(*body));
    }
  }

  template <class R>
  void add_route(std::string method, std::string pattern, CallerCheck check, Handler<R> handler,
                 http::RouteOptions options) {
    std::string_view body;
    if constexpr (!std::is_same_v<R, NoBody>) body = Describe<R>::name;
    entries_.push_back({method, pattern, check.access, check.roles, check.alternatives, body});
    auto route = std::make_shared<const Route<R>>(Route<R>{state_, std::move(check), std::move(handler)});
    router_.add(
        std::move(method), std::move(pattern),
        [route](const http::Request& request, const http::RouteParams& params) {
          return run<R>(route, request, params);
        },
        options);
  }

  std::shared_ptr<const AppState> state_;
  http::Router router_;
  std::vector<RouteEntry> entries_;
};

}  // namespace orvane::gatehouse
