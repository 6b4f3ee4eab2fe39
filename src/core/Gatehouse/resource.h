// The resource kit: one description per register resource, and the generic
// pieces it drives (the list, the read by identifier, revocation and
// restoration, the write routes). A resource's routes are then its
// description plus the few functions that really differ:
//
//   inline const Resource<UserGroup> USER_GROUPS{
//       .path = "/user-group", .table = "user_group", .key = "uuid", .plural = "user_groups",
//       .list_columns = &list_columns::USER_GROUP, .roles = {CONSOLE_ACCESS, USER_OPERATION},
//       .messages = {.one = "Error fetching User Group: ", ...}};
//
//   add_list_route(routes, USER_GROUPS);
//   add_read_route(routes, USER_GROUPS);
//   add_write_route(routes, USER_GROUPS, "POST", "", create_user_group);
//   add_revoke_routes(routes, USER_GROUPS, /*with_unrevoke=*/true);
#pragma once

#include <string>
#include <type_traits>
#include <string_view>

#include "Gatehouse/list_answer.h"
#include "Gatehouse/query_compose.h"
#include "Gatehouse/register_queries.h"
#include "Gatehouse/route_table.h"

namespace orvane::gatehouse {

// The prefixes of the error records of the generic pieces; the database's text follows.
struct ResourceMessages {
  std::string_view one;       // read by identifier, e.g. "Error fetching user: "
  std::string_view count;     // list count, e.g. "Error fetching Users count: "
  std::string_view rows;      // list rows, e.g. "Error fetching Users: "
  std::string_view revoke;    // revocation, e.g. "Error revoking user: "
  std::string_view unrevoke;  // restoration, e.g. "Error unrevoking user: "
};

template <class R>
struct Resource {
  std::string_view path;    // "/user-group"
  std::string_view table;   // "user_group"
  std::string_view key;     // the identifier column: "uuid" ("id" for roles)
  std::string_view plural;  // the rows' key in list answers: "user_groups"
  // The composer's column lists; nullptr where the list composes its own statements.
  const ListColumns* list_columns = nullptr;
  Roles roles;  // of every route of the resource, in order
  ResourceMessages messages;
  // Whether the ERROR records of the generic pieces name the caller (else
  // their user is empty).
  bool records_name_caller = false;

  // The user of an ERROR record written on behalf of `call`.
  std::string record_user(const Call& call) const {
    return records_name_caller ? call.reply().caller() : std::string();
  }
};

// One page of the resource's rows from the list composer.
template <class R>
db::Task<Result<Page<R>>> list(const Resource<R>& resource, db::Pool& pool, const QueryParams& params) {
  const ComposedQuery q = compose_where_order_limit(params, *resource.list_columns);
  const std::string count_sql = count_statement(resource.table, q);
  const std::string row_sql = row_statement(resource.table, q);
  const std::vector<db::Value> values = row_values(q);
  const PageStatements statements{count_sql, q.filter_values, resource.messages.count,
                                  row_sql,   values,          resource.messages.rows};
  co_return co_await fetch_page<R>(pool, statements);
}

// "SELECT * FROM <table> WHERE <key> = ?": the row, or nothing when no row has the identifier.
template <class R>
db::Task<Result<std::optional<R>>> find(const Resource<R>& resource, db::Pool& pool, std::string_view id) {
  const std::string sql = "SELECT * FROM " + std::string(resource.table) + " WHERE " + std::string(resource.key) +
                          " = ?";
  const std::vector<db::Value> values = {db::bind(id)};
  co_return co_await fetch_optional<R>(pool, resource.messages.one, sql, values);
}

// 200 with the list answer after "200 OK", or the database-failure path
// (its ERROR record naming `record_user`).
template <class R>
http::Task<http::Response> list_answer(const Reply& reply, std::string_view plural, const Result<Page<R>>& page,
                                       std::string record_user = "") {
  if (!page) co_return co_await reply.server_error(page.error().message, std::move(record_user));
  co_return co_await reply.logged_text(200, list_body(plural, page->total_count, page->rows));
}

// GET <path>: the composed list.
template <class R>
void add_list_route(RouteTable& routes, const Resource<R>& resource) {
  routes.session(
      "GET", std::string(resource.path), resource.roles,
      [&resource](Call& call) -> http::Task<http::Response> {
        const QueryParams params = query_params(call.request);
        auto page = co_await list(resource, *call.state.gatehouse->pool, params);
        co_return co_await list_answer(call.reply(), resource.plural, page, resource.record_user(call));
      },
      TAKES_QUERY);
}

// GET <path>/{id}: the row as the whole body without an access line; 404
// when no row has the identifier.
template <class R>
void add_read_route(RouteTable& routes, const Resource<R>& resource) {
  routes.session("GET", std::string(resource.path) + "/{id}", resource.roles,
                 [&resource](Call& call) -> http::Task<http::Response> {
                   auto found = co_await find(resource, *call.state.gatehouse->pool, call.id());
                   co_return co_await call.reply().row(found, /*log_success=*/false, resource.record_user(call));
                 });
}

// "UPDATE <table> SET revoked = ? WHERE <key> = ?" with `revoked` and the
// identifier; 204 whether or not a row matched, the database-failure path
// when the statement fails.
template <class R>
http::Task<http::Response> set_revoked(const Resource<R>& resource, Call& call, bool revoked) {
  const std::string sql =
      "UPDATE " + std::string(resource.table) + " SET revoked = ? WHERE " + std::string(resource.key) + " = ?";
  const std::vector<db::Value> values = {db::bind(revoked), db::bind(call.id())};
  auto done = co_await call.state.gatehouse->pool->co_execute(sql, values);
  co_return co_await call.reply().changed(done, revoked ? resource.messages.revoke : resource.messages.unrevoke,
                                          resource.record_user(call));
}

// DELETE <path>/{id}, and with `with_unrevoke` PATCH <path>/{id}/unrevoke.
template <class R>
void add_revoke_routes(RouteTable& routes, const Resource<R>& resource, bool with_unrevoke) {
  routes.session("DELETE", std::string(resource.path) + "/{id}", resource.roles,
                 [&resource](Call& call) { return set_revoked(resource, call, true); });
  if (with_unrevoke) {
    routes.session("PATCH", std::string(resource.path) + "/{id}/unrevoke", resource.roles,
                   [&resource](Call& call) { return set_revoked(resource, call, false); });
  }
}

// What every creation sets whatever the body held: `created_at` now and
// `revoked` false (the identifier is the resource's own affair).
template <class R>
void mark_created(R& record) {
  record.created_at = now_utc();
  record.revoked = false;
}

// <method> <path><suffix> with the body read as R and handed to `handler`
// (suffix "" for creations, "/{id}" for changes).
template <class R>
void add_write_route(RouteTable& routes, const Resource<R>& resource, std::string method, std::string_view suffix,
                     std::type_identity_t<BodyHandler<R>> handler) {
  routes.session_with_body<R>(std::move(method), std::string(resource.path) + std::string(suffix), resource.roles,
                              std::move(handler));
}

}  // namespace orvane::gatehouse
