// Every route of the authorization server, in the order the table lists
// them: method, path, caller check, body type and handler. A resource line
// gives the routes its description holds (resource.h), in the order list,
// create, read, change, revoke, restore.
#include "Gatehouse/route_handlers.h"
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
  const CallerCheck console = caller::session({CONSOLE_ACCESS});
  const CallerCheck edge_console = caller::session(EDGES.roles);
  const CallerCheck node_readers = caller::any_session({EDGES.roles, {EDGE_ROLE}, {END_ROLE}});

  RouteTable routes(state);
  routes.open("GET", "/health_check", health_check);
  routes.open("GET", "/internal/client-cert-trust", [state](const http::Request&, const http::RouteParams&) {
    return http::Response::json(200, client_cert_trust_body(state->gatehouse->ca_bundle));
  });
  // GET (console, edge or end sessions), POST, GET/PUT/DELETE {id}, PATCH {id}/unrevoke.
  add_resource_routes(routes, CHANNEL_AUTHORIZATIONS);
  // GET, GET/PUT/DELETE {id}, PATCH {id}/unrevoke.
  add_resource_routes(routes, ENDS);
  routes.add("GET", "/protection-code", console, get_protection_code);
  routes.add("POST", "/protection-code/regenerate", console, regenerate_protection_code);
  routes.add_with_body<End>("POST", "/registration/end", caller::session_or_certificate(END_OPERATION), create_end);
  routes.add("GET", "/registration/end/{id}", caller::own_certificate(END_CERTIFICATE_MISMATCH),
             get_end_by_id_registration);
  routes.add("PUT", "/registration/end/{id}", caller::own_certificate(END_CERTIFICATE_MISMATCH), update_end);
  // GET, POST, GET/PUT/DELETE {id}.
  add_resource_routes(routes, END_GROUPS);
  add_resource_routes(routes, END_TO_END_GROUPS);
  routes.add("GET", "/edge", node_readers, get_all_edges, TAKES_QUERY);
  routes.add("GET", "/edge/{id}", node_readers, get_edge_by_id);
  routes.add_with_body<Edge>("PUT", "/edge/{id}", edge_console, update_edge_portal);
  routes.add("DELETE", "/edge/{id}", caller::edge(/*allow_embedded=*/false), delete_edge);
  routes.add("PATCH", "/edge/{id}/unrevoke", edge_console, unrevoke_edge);
  routes.add_with_body<Edge>("POST", "/registration/edge", caller::edge(/*allow_embedded=*/true),
                             create_edge_registration);
  routes.add("GET", "/registration/edge/{id}", caller::own_certificate(EDGE_CN_MISMATCH), get_edge_by_id_registration);
  routes.add("PUT", "/registration/edge/{id}", caller::own_certificate(EDGE_CN_MISMATCH), update_edge);
  routes.add("GET", "/account", console, get_account);
  // GET, POST, GET/PUT/DELETE {id}, PATCH {id}/unrevoke.
  add_resource_routes(routes, USERS);
  add_resource_routes(routes, USER_GROUPS);
  // GET (the mapping view), POST, GET/PUT/DELETE {id}.
  add_resource_routes(routes, USER_TO_USER_GROUPS);
  add_resource_routes(routes, ROLES);
  add_resource_routes(routes, USER_GROUP_TO_ROLES);
  routes.open("GET", "/oauth2/login", oauth2_login(*state->oauth));
  routes.open("GET", "/oauth2/callback", oauth2_callback(*state->oauth), TAKES_QUERY);
  return routes;
}

http::Router build_router(std::shared_ptr<const AppState> state) {
  return build_route_table(std::move(state)).take_router();
}

}  // namespace orvane::gatehouse
