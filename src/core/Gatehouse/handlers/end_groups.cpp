/*
 * Validates, stamps and stores end groups for the console. Create and update both run
 * end_group_input_error first and stop with an input error before any database work. On success
 * they bind the body's fields in the exact column order of their SQL text and run it through the
 * gatehouse pool. The execution result, the store error prefix, the success status and the body as
 * stamped then go to call.reply().changed. add_end_group_routes pairs these two writers with the
 * list, read and revoke routes built from END_GROUPS.
 */
#include "Gatehouse/handlers/end_groups.h"

#include "common/identifiers.h"

namespace orvane::gatehouse {

namespace {
constexpr std::string_view STORE_ERROR = "Error storing End Group in database: ";
}  // namespace

// Create and update share this check: id and name must each be 4 to 64 long, then the validity
// period order is checked; an empty optional lets the write go ahead.
std::optional<InputError> end_group_input_error(const EndGroup& body) {
  return first_failure({check_length("end_group_id", body.end_group_id, 4, 64),
                        check_length("end_group_name", body.end_group_name, 4, 64),
                        check_validity_order(body.valid_from, body.valid_to)});
}

http::Task<http::Response> create_end_group(Call& call, EndGroup body) {
  if (auto error = end_group_input_error(body)) co_return co_await call.reply().input_error(*error);
  // On failure the answer is a server error with that message and nothing is inserted.
  auto id = new_entity_id("end-group");
  if (!id) co_return co_await call.reply().server_error(id.error().message);
  // The server overrides any uuid, revoked or created_at the client sent, and the 201 body shows
  // these stamped values.
  body.uuid = std::move(*id);
  body.revoked = false;
  body.created_at = now_utc();
  // The eight values follow the INSERT column list one to one; reordering either side stores
  // fields in the wrong columns.
  const std::vector<db::Value> values = {bind_field(body.uuid),           bind_field(body.end_group_id),
                                         bind_field(body.end_group_name), bind_field(body.description),
                                         bind_field(body.revoked),        bind_field(body.created_at),
                                         bind_field(body.valid_from),     bind_field(body.valid_to)};
  auto done = co_await call.state.gatehouse->pool->co_execute(
      "INSERT INTO end_group (uuid, end_group_id, end_group_name, description, revoked, created_at, valid_from, "
      "valid_to)\n                VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
      values);
  co_return co_await call.reply().changed(done, STORE_ERROR, 201, to_ordered_json(body));
}

http::Task<http::Response> update_end_group(Call& call, EndGroup body) {
  if (auto error = end_group_input_error(body)) co_return co_await call.reply().input_error(*error);
  body.updated_at = now_utc();
  // The path identifier is bound last for WHERE uuid, so body.uuid is not used to pick the row,
  // and revoked and created_at are never written here.
  const std::vector<db::Value> values = {bind_field(body.end_group_id),
                                         bind_field(body.end_group_name),
                                         bind_field(body.description),
                                         bind_field(body.valid_from),
                                         bind_field(body.valid_to),
                                         bind_field(body.updated_at),
                                         db::bind(call.id())};
  auto done = co_await call.state.gatehouse->pool->co_execute(
      "UPDATE end_group set end_group_id = ?, end_group_name = ?, description = ?,\n"
      "                valid_from = ?, valid_to = ?, updated_at = ?\n"
      "                WHERE uuid = ?",
      values);
  co_return co_await call.reply().changed(done, STORE_ERROR, 200, to_ordered_json(body));
}

void add_end_group_routes(RouteTable& routes) {
  add_list_route(routes, END_GROUPS);
  add_write_route(routes, END_GROUPS, "POST", "", create_end_group);
  add_read_route(routes, END_GROUPS);
  add_write_route(routes, END_GROUPS, "PUT", "/{id}", update_end_group);
  // Passing false registers revocation without a restore route.
  add_revoke_routes(routes, END_GROUPS, /*with_unrevoke=*/false);
}

}  // namespace orvane::gatehouse
