/*
 * Validates and stores user groups. Create and update both run check_user_group and answer an
 * input error before any database work. Creation generates a uuid, marks the body created and
 * inserts it; update stamps updated_at and writes by the path id. Both bind values in their
 * statement's column order and reply through call.reply().changed with USER_GROUP_STORE_ERROR.
 * add_user_group_routes also registers list, read, and revoke with restore.
 */
#include "Gatehouse/handlers/user_groups.h"

#include "common/identifiers.h"

namespace orvane::gatehouse {

namespace {

constexpr std::string_view INSERT_USER_GROUP_SQL =
    "INSERT INTO user_group (uuid, user_group_id, user_group_name, description, revoked, created_at, valid_from, "
    "valid_to)\n"
    "                VALUES (?, ?, ?, ?, ?, ?, ?, ?)";
constexpr std::string_view UPDATE_USER_GROUP_SQL =
    "UPDATE user_group set user_group_id = ?, user_group_name = ?, description = ?,\n"
    "                updated_at = ?, valid_from = ?, valid_to = ?\n"
    "                WHERE uuid = ?";

}  // namespace

// Checks id and name lengths (4 to 64 each) and then the validity order; an empty optional passes.
std::optional<InputError> check_user_group(const UserGroup& group) {
  return first_failure({check_length("user_group_id", group.user_group_id, 4, 64),
                        check_length("user_group_name", group.user_group_name, 4, 64),
                        check_validity_order(group.valid_from, group.valid_to)});
}

http::Task<http::Response> create_user_group(Call& call, UserGroup body) {
  if (auto error = check_user_group(body)) co_return co_await call.reply().input_error(*error);
  auto id = new_entity_id("user-group");
  // A failed identifier stops creation with a server error and nothing is inserted.
  if (!id) co_return co_await call.reply().server_error(id.error().message);
  body.uuid = std::move(*id);
  mark_created(body);
  const std::vector<db::Value> values = {
      db::bind(body.uuid),    db::bind(body.user_group_id), db::bind(body.user_group_name), db::bind(body.description),
      db::bind(body.revoked), bind_field(body.created_at),  bind_field(body.valid_from),    bind_field(body.valid_to)};
  auto done = co_await call.state.gatehouse->pool->co_execute(INSERT_USER_GROUP_SQL, values);
  co_return co_await call.reply().changed(done, USER_GROUP_STORE_ERROR, 201, to_ordered_json(body));
}

http::Task<http::Response> update_user_group(Call& call, UserGroup body) {
  if (auto error = check_user_group(body)) co_return co_await call.reply().input_error(*error);
  body.updated_at = now_utc();
  const std::vector<db::Value> values = {db::bind(body.user_group_id), db::bind(body.user_group_name),
                                         db::bind(body.description),   bind_field(body.updated_at),
                                         bind_field(body.valid_from),  bind_field(body.valid_to),
                                         db::bind(call.id())};
  auto done = co_await call.state.gatehouse->pool->co_execute(UPDATE_USER_GROUP_SQL, values);
  co_return co_await call.reply().changed(done, USER_GROUP_STORE_ERROR, 200, to_ordered_json(body));
}

void add_user_group_routes(RouteTable& routes) {
  add_list_route(routes, USER_GROUPS);
  add_write_route<UserGroup>(routes, USER_GROUPS, "POST", "", create_user_group);
  add_read_route(routes, USER_GROUPS);
  add_write_route<UserGroup>(routes, USER_GROUPS, "PUT", "/{id}", update_user_group);
  // True adds the restore route next to revocation.
  add_revoke_routes(routes, USER_GROUPS, /*with_unrevoke=*/true);
}

}  // namespace orvane::gatehouse
