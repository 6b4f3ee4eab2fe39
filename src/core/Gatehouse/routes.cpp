#include "Gatehouse/app.h"
#include "Gatehouse/bootstrap_certificates.h"
#include "Gatehouse/handler_support.h"
#include "Gatehouse/handlers/protection_code_routes.h"
#include "Gatehouse/handlers/users.h"

namespace orvane::gatehouse {

namespace {

// Routes that read the query string: one that cannot be decoded is refused with 400.
const http::RouteOptions QUERY{.takes_query = true};

http::Response health_check(const http::Request&, const http::RouteParams&) {
  http::Response response;
  response.status = 200;
  response.body = "It works!";
  return response;
}

}  // namespace

http::Router build_router(std::shared_ptr<const AppState> state) {
  http::Router router;
  router.add("GET", "/health_check", health_check);
  router.add("GET", "/internal/client-cert-trust", [state](const http::Request&, const http::RouteParams&) {
    return http::Response::json(200, client_cert_trust_body(state->gatehouse->ca_bundle));
  });
  // Channel authorizations and ends go here.
  router.add("GET", "/protection-code", with_state(state, get_protection_code));
  router.add("POST", "/protection-code/regenerate", with_state(state, regenerate_protection_code));
  // Node registration, end groups and edges go here.
  router.add("GET", "/account", with_state(state, get_account));
  router.add("GET", "/user", with_state(state, get_all_users), QUERY);
  // POST /user goes here.
  router.add("GET", "/user/{id}", with_state(state, get_user_by_id));
  // User changes, user groups, roles and memberships go here.
  router.add("GET", "/oauth2/login", oauth2_login(*state->oauth));
  router.add("GET", "/oauth2/callback", oauth2_callback(*state->oauth), QUERY);
  return router;
}

}  // namespace orvane::gatehouse
