#include "Gatehouse/handlers/users.h"

namespace orvane::gatehouse {

http::Task<http::Response> get_all_users(Call& call) {
  auto page = call.state.gatehouse->listup_users(query_params(call.request));
  co_return co_await list_answer(call.reply(), USERS.plural, page);
}

http::Task<http::Response> get_account(Call& call) {
  const std::string& sub = call.session.claims.sub;
  co_return co_await call.reply().row(call.state.gatehouse->get_user_by_uuid(sub), /*log_success=*/true, sub);
}

void add_user_routes(RouteTable& routes) {
  routes.session("GET", "/account", {CONSOLE_ACCESS}, get_account);
  routes.session("GET", "/user", USERS.roles, get_all_users, TAKES_QUERY);
  // POST /user goes here.
  add_read_route(routes, USERS);
}

}  // namespace orvane::gatehouse
