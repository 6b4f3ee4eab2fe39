/*
 * Stores roles for the console. Create and update bind values in the column order of
 * INSERT_ROLE_SQL and UPDATE_ROLE_SQL, run them through the gatehouse pool and pass the result to
 * call.reply().changed with a role-specific error prefix. add_role_routes adds the shared list,
 * read and revoke routes from ROLES, without restoration.
 */
#include "Gatehouse/handlers/roles.h"

namespace orvane::gatehouse {

namespace {

constexpr std::string_view INSERT_ROLE_SQL =
    "INSERT INTO role (id, role_name, description, revoked, created_at)\n"
    "                VALUES (?, ?, ?, ?, ?)";
constexpr std::string_view UPDATE_ROLE_SQL =
    "UPDATE role set role_name = ?, description = ?, updated_at = ?\n"
    "                WHERE id = ?";

}  // namespace

http::Task<http::Response> create_role(Call& call, Role body) {
  mark_created(body);
  // The role id comes from the body, not from a generated identifier, and it fills the first
  // placeholder.
  const std::vector<db::Value> values = {db::bind(body.id), db::bind(body.role_name), db::bind(body.description),
                                         db::bind(body.revoked), bind_field(body.created_at)};
  auto done = co_await call.state.gatehouse->pool->co_execute(INSERT_ROLE_SQL, values);
  co_return co_await call.reply().changed(done, "Error storing Role in database: ", 201, to_ordered_json(body));
}

http::Task<http::Response> update_role(Call& call, Role body) {
  body.updated_at = now_utc();
  // The path id fills WHERE id last; revoked and created_at are untouched by the update.
  const std::vector<db::Value> values = {db::bind(body.role_name), db::bind(body.description),
                                         bind_field(body.updated_at), db::bind(call.id())};
  auto done = co_await call.state.gatehouse->pool->co_execute(UPDATE_ROLE_SQL, values);
  co_return co_await call.reply().changed(done, "Error updating Role in database: ", 200, to_ordered_json(body));
}

void add_role_routes(RouteTable& routes) {
  add_list_route(routes, ROLES);
  add_write_route<Role>(routes, ROLES, "POST", "", create_role);
  add_read_route(routes, ROLES);
  add_write_route<Role>(routes, ROLES, "PUT", "/{id}", update_role);
  add_revoke_routes(routes, ROLES, /*with_unrevoke=*/false);
}

}  // namespace orvane::gatehouse
