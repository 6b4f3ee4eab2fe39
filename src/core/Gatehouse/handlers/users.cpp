#include "Gatehouse/handlers/users.h"

namespace orvane::gatehouse {

http::Response get_all_users(const AppState& state, const http::Request& request, const http::RouteParams&) {
  auto session = authorize(request, state, {CONSOLE_ACCESS, USER_OPERATION});
  if (!session) return session.error();
  auto page = state.gatehouse->listup_users(query_params(request));
  if (!page) return session->reply.server_error(page.error().message);
  return session->reply.logged(200, list_body("users", page->total_count, page->rows));
}

http::Response get_user_by_id(const AppState& state, const http::Request& request, const http::RouteParams& params) {
  auto session = authorize(request, state, {CONSOLE_ACCESS, USER_OPERATION});
  if (!session) return session.error();
  return session->reply.row(state.gatehouse->get_user_by_uuid(params.at("id")), /*log_success=*/false);
}

http::Response get_account(const AppState& state, const http::Request& request, const http::RouteParams&) {
  auto session = authorize(request, state, {CONSOLE_ACCESS});
  if (!session) return session.error();
  const std::string& sub = session->claims.sub;
  return session->reply.row(state.gatehouse->get_user_by_uuid(sub), /*log_success=*/true, sub);
}

}  // namespace orvane::gatehouse
