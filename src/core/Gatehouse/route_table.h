// The route table of the authorization server as data: every route with its
// method, path, access kind and the roles it requires, so the session and role
// checks are run by the table rather than by each handler, and a test can walk
// the table to check every refusal.
//
// A session route's handler gets a Call: the shared items, the request, the
// path parameters and the caller that passed the checks.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Gatehouse/app.h"
#include "Gatehouse/handler_support.h"
#include "Gatehouse/request_bodies.h"
#include "common/http_server.h"

namespace orvane::gatehouse {

using Roles = std::vector<std::string_view>;

// Routes that read the query string: one that cannot be decoded is refused with 400.
inline const http::RouteOptions TAKES_QUERY{.takes_query = true};

struct Call {
  const AppState& state;
  const http::Request& request;
  const http::RouteParams& params;
  Session session;

  const Reply& reply() const { return session.reply; }
  // The "{id}" path segment, percent-decoded.
  const std::string& id() const { return params.at("id"); }
};

using CallHandler = std::function<http::Task<http::Response>(Call&)>;
template <class R>
using BodyHandler = std::function<http::Task<http::Response>(Call&, R)>;

// How a route establishes its caller.
enum class Access {
  open,     // no check
  session,  // a console session token, then each role in order
  // A session token holding every role of at least one of `alternatives`
  // (node reads); otherwise 403 "Insufficient role permissions".
  session_any,
  // The node's own issued certificate: the caller identity must be "cert:"
  // followed by the {id} of the path.
  certificate,
  // validate_edge_auth: a console session with console-access and
  // edge-operation, or else a client certificate.
  edge_check,
};

struct RouteEntry {
  std::string method;
  std::string pattern;
  Access access = Access::open;
  Roles roles;
  std::vector<Roles> alternatives;  // session_any only
};

// The reader's 400 for a body that is not sent as JSON or does not form R
// (no access line); nothing when it reads.
template <class R>
std::optional<http::Response> body_refusal(const http::Request& request) {
  auto text = http::json_body_text(request);
  if (!text) return std::move(text.error());
  auto body = read_body<R>(*text);
  if (!body) return http::json_error_response(body.error().text());
  return std::nullopt;
}

class RouteTable {
 public:
  explicit RouteTable(std::shared_ptr<const AppState> state);

  const AppState& state() const { return *state_; }
  std::shared_ptr<const AppState> shared_state() const { return state_; }

  // A route with no caller check.
  void open(std::string method, std::string pattern, http::Handler handler, http::RouteOptions options = {});
  void open_async(std::string method, std::string pattern, http::AsyncHandler handler,
                  http::RouteOptions options = {});

  // A console route: validate_session_token, then check_role for each role in
  // order; a refusal answers 401/403 with no access line and the handler does
  // not run.
  void session(std::string method, std::string pattern, Roles roles, CallHandler handler,
               http::RouteOptions options = {});

  // A console route with a JSON body read as R before the caller is checked: a
  // body that is not sent as JSON or does not form R answers the reader's 400
  // (no access line).
  template <class R>
  void session_with_body(std::string method, std::string pattern, Roles roles, BodyHandler<R> handler) {
    auto shared = std::make_shared<const BodyHandler<R>>(std::move(handler));
    add_session(std::move(method), std::move(pattern), std::move(roles),
                [shared](Call& call) { return run_with_body(*shared, call); }, {}, body_refusal<R>);
  }

  // A route whose caller check its handler makes itself (node_routes.h);
  // `entry` records the method, pattern, kind and roles for the table.
  void add(RouteEntry entry, http::AsyncHandler handler, http::RouteOptions options = {});

  // Every route in registration order.
  const std::vector<RouteEntry>& entries() const { return entries_; }

  // The table as the HTTP server takes it.
  http::Router take_router() { return std::move(router_); }

 private:
  using Precheck = std::function<std::optional<http::Response>(const http::Request&)>;
  void add_session(std::string method, std::string pattern, Roles roles, CallHandler handler,
                   http::RouteOptions options, Precheck precheck);

  template <class R>
  static http::Task<http::Response> run_with_body(const BodyHandler<R>& handler, Call& call) {
    // Read once more: the check before the session already proved it reads.
    auto body = read_body<R>(call.request.body);
    co_return co_await handler(call, std::move(*body));
  }

  std::shared_ptr<const AppState> state_;
  http::Router router_;
  std::vector<RouteEntry> entries_;
};

}  // namespace orvane::gatehouse
