// Link resources: rows that join an owner to a target (a user to a user
// group, a user group to a role). Beside the generic routes of resource.h
// they have a mapping view, which lists every non-revoked target with the
// owner's active link to it, and a change that only renews `updated_at`.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "Gatehouse/resource.h"
#include "common/identifiers.h"

namespace orvane::gatehouse {

// The owner bound when the query names none: no row has this identifier, so
// every mapping comes out null.
inline constexpr std::string_view NO_OWNER = "N/A";

// The mapping view of one owner: a fixed count statement without values and a
// fixed row statement whose one "?" is the owner's identifier.
struct MappingView {
  std::string_view owner_param;  // the query key naming the owner, e.g. "user_uuid"
  std::string_view count_sql;
  std::string_view count_error;  // e.g. "Error fetching User to User Groups count: "
  std::string_view row_sql;
  std::string_view row_error;    // e.g. "Error fetching User Groups for Mapping: "
  std::string_view plural;       // the rows' key in the answer, e.g. "user_groups"
};

// The count and the rows of the view for the owner that `params` names.
template <class M>
db::Task<Result<Page<M>>> mapping_page(db::Pool& pool, const MappingView& view, const QueryParams& params) {
  const auto owner = params.find(view.owner_param);
  const std::vector<db::Value> no_values;
  const std::vector<db::Value> owner_value{
      db::bind(owner == params.end() ? NO_OWNER : std::string_view(owner->second))};
  const PageStatements statements{view.count_sql, no_values,   view.count_error,
                                  view.row_sql,   owner_value, view.row_error};
  co_return co_await fetch_page<M>(pool, statements);
}

// GET <path>: 200 {"total_count", "<plural>"} (sorted keys) without an access
// line; a failing statement takes the database-failure path.
template <class M>
void add_mapping_view_route(RouteTable& routes, std::string path, Roles roles, const MappingView& view) {
  routes.session(
      "GET", std::move(path), std::move(roles),
      [&view](Call& call) -> http::Task<http::Response> {
        const QueryParams params = query_params(call.request);
        auto page = co_await mapping_page<M>(*call.state.gatehouse->pool, view, params);
        if (!page) co_return co_await call.reply().server_error(page.error().message);
        co_return http::Response::json(200, list_body(view.plural, page->total_count, page->rows));
      },
      TAKES_QUERY);
}

// The columns of a new link, in the order its insert binds them after `uuid`:
// "INSERT INTO <table> (uuid, <owner>, <target>, revoked, created_at)\n<16
// blanks>VALUES (?, ?, ?, ?, ?)".
template <class R>
struct LinkSides {
  std::string_view owner_column;
  Text R::*owner;
  std::string_view target_column;
  Text R::*target;
};

// A new link: identifier "<uuid>.<kind>.<suffix>", created now, not revoked,
// the two sides as the body gave them (absent ones NULL, nothing checked);
// 201 with the record (an updated_at of the body echoed, not stored).
template <class R>
http::Task<http::Response> create_link(const Resource<R>& resource, std::string_view kind, const LinkSides<R>& sides,
                                       Call& call, R body, std::string_view error_prefix) {
  auto id = new_entity_id(kind);
  if (!id) co_return co_await call.reply().server_error(id.error().message);
  body.uuid = std::move(*id);
  mark_created(body);
  const std::string sql = "INSERT INTO " + std::string(resource.table) + " (uuid, " +
                          std::string(sides.owner_column) + ", " + std::string(sides.target_column) +
                          ", revoked, created_at)\n" + std::string(16, ' ') + "VALUES (?, ?, ?, ?, ?)";
  const std::vector<db::Value> values = {db::bind(body.uuid), db::bind(body.*(sides.owner)),
                                         db::bind(body.*(sides.target)), db::bind(body.revoked),
                                         bind_field(body.created_at)};
  auto done = co_await call.state.gatehouse->pool->co_execute(sql, values);
  co_return co_await call.reply().changed(done, error_prefix, 201, to_ordered_json(body));
}

// "UPDATE <table> set updated_at = ?\n<16 blanks>WHERE <key> = ?" with the
// current time and the path identifier; 200 with the body echoed and its
// `updated_at` set, whether or not a row matched. No field of the body is
// stored.
template <class R>
http::Task<http::Response> touch(const Resource<R>& resource, Call& call, R body, std::string_view error_prefix) {
  body.updated_at = now_utc();
  const std::string sql = "UPDATE " + std::string(resource.table) + " set updated_at = ?\n" + std::string(16, ' ') +
                          "WHERE " + std::string(resource.key) + " = ?";
  const std::vector<db::Value> values = {bind_field(body.updated_at), db::bind(call.id())};
  auto done = co_await call.state.gatehouse->pool->co_execute(sql, values);
  co_return co_await call.reply().changed(done, error_prefix, 200, to_ordered_json(body));
}

// PUT <path>/{id}: touch().
template <class R>
void add_touch_route(RouteTable& routes, const Resource<R>& resource, std::string_view error_prefix) {
  add_write_route<R>(routes, resource, "PUT", "/{id}", [&resource, error_prefix](Call& call, R body) {
    return touch(resource, call, std::move(body), error_prefix);
  });
}

}  // namespace orvane::gatehouse
