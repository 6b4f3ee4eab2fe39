#include "Gatehouse/app.h"
#include "Gatehouse/bootstrap_certificates.h"
#include "Gatehouse/handlers/channel_authorizations.h"
#include "Gatehouse/handlers/edge_registration.h"
#include "Gatehouse/handlers/edges.h"
#include "Gatehouse/handlers/end_groups.h"
#include "Gatehouse/handlers/end_to_end_groups.h"
#include "Gatehouse/handlers/ends.h"
#include "Gatehouse/handlers/memberships.h"
#include "Gatehouse/handlers/protection_code_routes.h"
#include "Gatehouse/handlers/registration.h"
#include "Gatehouse/handlers/roles.h"
#include "Gatehouse/handlers/user_groups.h"
#include "Gatehouse/handlers/users.h"
#include "Gatehouse/route_table.h"

namespace orvane::gatehouse {

namespace {

http::Response health_check(const http::Request&, const http::RouteParams&) {
  http::Response response;
  response.status = 200;
  response.body = "It works!";
  return response;
}

}  // namespace

RouteTable build_route_table(std::shared_ptr<const AppState> state) {
  RouteTable routes(state);
  routes.open("GET", "/health_check", health_check);
  routes.open("GET", "/internal/client-cert-trust", [state](const http::Request&, const http::RouteParams&) {
    return http::Response::json(200, client_cert_trust_body(state->gatehouse->ca_bundle));
  });
  add_resource_routes(routes, CHANNEL_AUTHORIZATIONS);
  add_resource_routes(routes, ENDS);
  add_protection_code_routes(routes);
  add_end_registration_routes(routes);
  add_resource_routes(routes, END_GROUPS);
  add_resource_routes(routes, END_TO_END_GROUPS);
  add_edge_routes(routes);
  add_edge_registration_routes(routes);
  routes.session("GET", "/account", {CONSOLE_ACCESS}, get_account);
  add_resource_routes(routes, USERS);
  add_resource_routes(routes, USER_GROUPS);
  add_resource_routes(routes, USER_TO_USER_GROUPS);
  add_resource_routes(routes, ROLES);
  add_resource_routes(routes, USER_GROUP_TO_ROLES);
  routes.open("GET", "/oauth2/login", oauth2_login(*state->oauth));
  routes.open_async("GET", "/oauth2/callback", oauth2_callback(*state->oauth), TAKES_QUERY);
  return routes;
}

http::Router build_router(std::shared_ptr<const AppState> state) { return build_route_table(std::move(state)).take_router(); }

Result<std::shared_ptr<AppState>> make_app_state(AppSettings settings) {
  auto state = std::make_shared<AppState>();
  auto gatehouse = Gatehouse::create(settings.database_address);
  if (!gatehouse) return std::unexpected(gatehouse.error());
  state->gatehouse = std::move(*gatehouse);
  state->session_key = std::move(settings.session_key);
  state->protection_codes = std::make_shared<ProtectionCodeManager>(settings.config_path);
  state->cert_auth_pool = std::move(settings.cert_auth_pool);
  // After Gatehouse::create: the client secret may come from the ".env" file.
  state->oauth = std::make_shared<OAuthLogin>(settings.oauth ? std::move(*settings.oauth)
                                                             : OAuthSettings::from_environment());
  state->access_log = std::move(settings.access_log);
  return state;
}

}  // namespace orvane::gatehouse
