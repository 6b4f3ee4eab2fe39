/*
 * Serves end-to-end-group memberships: a mapping page of end groups for one end, creation and a
 * change that only stamps updated_at. The page is read through fetch_page with a count statement
 * and a row statement built from END_TO_END_GROUPS. Writers bind their values in SQL column order
 * and hand the result to call.reply().changed. add_end_to_end_group_routes registers the page
 * route directly, then the shared write, read and revoke routes.
 */
#include "Gatehouse/handlers/end_to_end_groups.h"

#include "common/identifiers.h"

namespace orvane::gatehouse {

namespace {
constexpr std::string_view STORE_ERROR = "Error storing End to End Group in database: ";
}  // namespace

db::Task<Result<Page<EndGroupForMapping>>> listup_end_to_end_groups(const Gatehouse& gatehouse,
                                                                    const QueryParams& params) {
  // An absent end_uuid binds an empty string as the owner rather than failing the request.
  const auto end = params.find("end_uuid");
  const std::vector<db::Value> owner = {db::bind(end == params.end() ? std::string() : end->second)};
  const std::vector<db::Value> none;
  const ResourceMessages& m = END_TO_END_GROUPS.messages;
  // The count statement takes no parameters while only the row statement receives the owner, so
  // the total does not depend on end_uuid.
  const PageStatements statements{END_GROUP_FOR_MAPPING_COUNT_SQL, none,  m.count,
                                  END_GROUP_FOR_MAPPING_SQL,       owner, m.rows};
  co_return co_await fetch_page<EndGroupForMapping>(*gatehouse.pool, statements);
}

http::Task<http::Response> get_all_end_to_end_groups(Call& call) {
  const QueryParams params = query_params(call.request);
  auto page = co_await listup_end_to_end_groups(*call.state.gatehouse, params);
  co_return co_await list_answer(call.reply(), END_TO_END_GROUPS.plural, page);
}

http::Task<http::Response> create_end_to_end_group(Call& call, EndToEndGroup body) {
  // No field of the body is checked before this insert; end_uuid and end_group_uuid are stored as
  // sent.
  auto id = new_entity_id("end-to-end-group");
  if (!id) co_return co_await call.reply().server_error(id.error().message);
  body.uuid = std::move(*id);
  body.revoked = false;
  body.created_at = now_utc();
  const std::vector<db::Value> values = {bind_field(body.uuid), bind_field(body.end_uuid),
                                         bind_field(body.end_group_uuid), bind_field(body.revoked),
                                         bind_field(body.created_at)};
  auto done = co_await call.state.gatehouse->pool->co_execute(
      "INSERT INTO end_to_end_group (uuid, end_uuid, end_group_uuid, revoked, created_at)\n"
      "                VALUES (?, ?, ?, ?, ?)",
      values);
  co_return co_await call.reply().changed(done, STORE_ERROR, 201, to_ordered_json(body));
}

http::Task<http::Response> update_end_to_end_group(Call& call, EndToEndGroup body) {
  // Only updated_at is written; every other field of the body is echoed in the 200 answer without
  // being stored.
  body.updated_at = now_utc();
  const std::vector<db::Value> values = {bind_field(body.updated_at), db::bind(call.id())};
  auto done = co_await call.state.gatehouse->pool->co_execute(
      "UPDATE end_to_end_group set updated_at = ?\n                     WHERE uuid = ?", values);
  co_return co_await call.reply().changed(done, STORE_ERROR, 200, to_ordered_json(body));
}

void add_end_to_end_group_routes(RouteTable& routes) {
  // The page route is registered by hand with TAKES_QUERY so the handler gets the query string
  // that carries end_uuid.
  routes.session("GET", std::string(END_TO_END_GROUPS.path), END_TO_END_GROUPS.roles, get_all_end_to_end_groups,
                 TAKES_QUERY);
  add_write_route(routes, END_TO_END_GROUPS, "POST", "", create_end_to_end_group);
  add_read_route(routes, END_TO_END_GROUPS);
  add_write_route(routes, END_TO_END_GROUPS, "PUT", "/{id}", update_end_to_end_group);
  // False means a revoked membership has no restore route.
  add_revoke_routes(routes, END_TO_END_GROUPS, /*with_unrevoke=*/false);
}

}  // namespace orvane::gatehouse
