#include "Gatehouse/route_table.h"

namespace orvane::gatehouse {

namespace {

struct SessionRoute {
  std::shared_ptr<const AppState> state;
  Roles roles;
  CallHandler handler;
  std::function<std::optional<http::Response>(const http::Request&)> precheck;
};

http::Task<http::Response> run_session(std::shared_ptr<const SessionRoute> route, const http::Request& request,
                                       const http::RouteParams& params) {
  if (route->precheck) {
    if (auto refused = route->precheck(request)) co_return std::move(*refused);
  }
  auto session = authorize(request, *route->state, route->roles);
  if (!session) co_return std::move(session.error());
  Call call{*route->state, request, params, std::move(*session)};
  co_return co_await route->handler(call);
}

}  // namespace

RouteTable::RouteTable(std::shared_ptr<const AppState> state) : state_(std::move(state)) {}

void RouteTable::open(std::string method, std::string pattern, http::Handler handler, http::RouteOptions options) {
  entries_.push_back({method, pattern, Access::open, {}});
  router_.add(std::move(method), std::move(pattern), std::move(handler), options);
}

void RouteTable::open_async(std::string method, std::string pattern, http::AsyncHandler handler,
                            http::RouteOptions options) {
  entries_.push_back({method, pattern, Access::open, {}});
  router_.add_async(std::move(method), std::move(pattern), std::move(handler), options);
}

void RouteTable::session(std::string method, std::string pattern, Roles roles, CallHandler handler,
                         http::RouteOptions options) {
  add_session(std::move(method), std::move(pattern), std::move(roles), std::move(handler), options, {});
}

void RouteTable::add(RouteEntry entry, http::AsyncHandler handler, http::RouteOptions options) {
  std::string method = entry.method;
  std::string pattern = entry.pattern;
  entries_.push_back(std::move(entry));
  router_.add_async(std::move(method), std::move(pattern), std::move(handler), options);
}

void RouteTable::add_session(std::string method, std::string pattern, Roles roles, CallHandler handler,
                             http::RouteOptions options, Precheck precheck) {
  entries_.push_back({method, pattern, Access::session, roles});
  auto route = std::make_shared<const SessionRoute>(
      SessionRoute{state_, std::move(roles), std::move(handler), std::move(precheck)});
  router_.add_async(
      std::move(method), std::move(pattern),
      [route](const http::Request& request, const http::RouteParams& params) {
        return run_session(route, request, params);
      },
      options);
}

}  // namespace orvane::gatehouse
