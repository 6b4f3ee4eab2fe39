#include "Gatehouse/app.h"
#include "Gatehouse/bootstrap_certificates.h"

namespace orvane::gatehouse {

namespace {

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
  // Handlers of the other resources are added here in the table's order.
  router.add("GET", "/oauth2/login", oauth2_login(*state->oauth));
  router.add("GET", "/oauth2/callback", oauth2_callback(*state->oauth));
  return router;
}

}  // namespace orvane::gatehouse
