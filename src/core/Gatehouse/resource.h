// The resource kit: one description per register resource, and the generic
// pieces it drives (the list, the read by identifier, creation, change,
// revocation and restoration). A resource is its description plus the few
// special functions that really differ:
//
//   inline const Resource<UserGroup> USER_GROUPS{
//       .path = "/user-group", .table = "user_group", .key = "uuid", .plural = "user_groups",
//       .list_columns = &list_columns::USER_GROUP, .roles = {CONSOLE_ACCESS, USER_OPERATION},
//       .messages = {.one = "Error fetching User Group: ", ...},
//       .kind = "user-group",
//       .create_columns = "uuid, user_group_id, ...",
//       .update = {.columns = "user_group_id, ..."},
//       .rules = {length_rule("user_group_id", 4, 64), PERIOD_RULE}};
//
//   add_resource_routes(routes, USER_GROUPS);
//
// builds GET <path>, POST <path>, GET/PUT/DELETE <path>/{id} and PATCH
// <path>/{id}/unrevoke from it, each only where the description gives what
// it needs.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "Gatehouse/link_routes.h"
#include "Gatehouse/list_answer.h"
#include "Gatehouse/query_compose.h"
#include "Gatehouse/register_queries.h"
#include "Gatehouse/register_statements.h"
#include "Gatehouse/route_table.h"
#include "common/identifiers.h"

namespace orvane::gatehouse {

// The prefixes of the error records of the generic pieces; the database's text follows.
struct ResourceMessages {
  std::string one;       // read by identifier, e.g. "Error fetching user: "
  std::string count;     // list count, e.g. "Error fetching Users count: "
  std::string rows;      // list rows, e.g. "Error fetching Users: "
  std::string revoke;    // revocation, e.g. "Error revoking user: "
  std::string unrevoke;  // restoration; empty: the resource has none
  std::string store{};   // creation (and change), e.g. "Error storing user in database: "
  std::string update{};  // change, where it differs from `store`
};

// What the error texts of a resource are made of.
struct ResourceNames {
  std::string_view fetch;   // "an User Group": "Error fetching an User Group: "
  std::string_view one;     // "User Group": "Error revoking User Group: ", "Error storing User Group in database: "
  std::string_view plural;  // "User Groups": "Error fetching User Groups count: ", "Error fetching User Groups: "
  bool restores = false;    // with "Error unrevoking <one>: "
  std::string_view rows{};  // the list rows where not `plural`: "Error fetching <rows>: "
  bool updating = false;    // a change fails with "Error updating <one> in database: "
};

inline ResourceMessages messages_of(const ResourceNames& n) {
  const std::string one(n.one);
  const std::string plural(n.plural);
  return ResourceMessages{
      .one = "Error fetching " + std::string(n.fetch) + ": ",
      .count = "Error fetching " + plural + " count: ",
      .rows = "Error fetching " + (n.rows.empty() ? plural : std::string(n.rows)) + ": ",
      .revoke = "Error revoking " + one + ": ",
      .unrevoke = n.restores ? "Error unrevoking " + one + ": " : std::string(),
      .store = "Error storing " + one + " in database: ",
      .update = n.updating ? "Error updating " + one + " in database: " : std::string(),
  };
}

// One field check of a creation or change (checks run in order, the first
// failure answers 400).
struct FieldRule {
  enum class Kind { length, present, period };
  Kind kind;
  std::string_view field;
  std::int64_t min = 0;
  std::int64_t max = 0;
};
// check_length: required, `min` to `max` bytes.
constexpr FieldRule length_rule(std::string_view field, std::int64_t min, std::int64_t max) {
  return {FieldRule::Kind::length, field, min, max};
}
// check_present: present (an empty text passes).
constexpr FieldRule present_rule(std::string_view field) { return {FieldRule::Kind::present, field}; }
// check_validity_order of valid_from and valid_to.
inline constexpr FieldRule PERIOD_RULE{FieldRule::Kind::period, "valid_from"};

// R: the record of the table; L: the rows of its list (a mapping view lists
// the targets).
template <class R, class L = R>
struct Resource {
  std::string_view path;    // "/user-group"
  std::string_view table;   // "user_group"
  std::string_view key;     // the identifier column: "uuid" ("id" for roles)
  std::string_view plural;  // the rows' key in list answers: "user_groups"
  // The composer's column lists; nullptr where the list is not composed.
  const ListColumns* list_columns = nullptr;
  Roles roles;  // of every route of the resource, in order
  ResourceMessages messages;
  // Whether the ERROR records of the generic pieces name the caller (else
  // their user is empty).
  bool records_name_caller = false;

  // ---- Creation: POST <path> where `create_columns` is given.
  // The kind of a new identifier "<uuid>.<kind>.<suffix>"; empty: the body's own.
  std::string_view kind{};
  std::string_view create_columns{};// bound from the record, in order
  Roles create_roles{};             // empty: `roles`
  // ---- Change: PUT <path>/{id} where `update.columns` is given; the path
  // identifier is bound last.
  UpdateShape update{};
  // The field checks of creation, and of change unless `update_unchecked`.
  std::vector<FieldRule> rules{};
  bool update_unchecked = false;
  // ---- The list: `list` where given, else the mapping view where it has an
  // owner, else the composed list where `list_columns` is given.
  MappingView mapping{};
  CallHandler list{};
  // A special list is also open to a session holding every role of one of these.
  std::vector<Roles> list_alternatives{};
  // ---- Special functions.
  // Run on the record before it is stored, with its identifier (users: the password hash).
  std::function<void(R&, std::string_view id)> before_write{};
  // A change of its own instead of the generic one.
  BodyHandler<R> update_handler{};

  // The user of an ERROR record written on behalf of `call`.
  std::string record_user(const Call& call) const {
    return records_name_caller ? call.reply().caller() : std::string();
  }
  std::string_view update_error() const { return messages.update.empty() ? messages.store : messages.update; }
};

// One page of the resource's rows from the list composer.
template <class R, class L>
db::Task<Result<Page<R>>> list(const Resource<R, L>& resource, db::Pool& pool, const QueryParams& params) {
  const ComposedQuery q = compose_where_order_limit(params, *resource.list_columns);
  const std::string count_sql = count_statement(resource.table, q);
  const std::string row_sql = row_statement(resource.table, q);
  const std::vector<db::Value> values = row_values(q);
  const PageStatements statements{count_sql, q.filter_values, resource.messages.count,
                                  row_sql,   values,          resource.messages.rows};
  co_return co_await fetch_page<R>(pool, statements);
}

// find_statement: the row, or nothing when no row has the identifier.
template <class R, class L>
db::Task<Result<std::optional<R>>> find(const Resource<R, L>& resource, db::Pool& pool, std::string_view id) {
  const std::string sql = find_statement(resource.table, resource.key);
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

// The mapping view's answer: 200 {"total_count", "<plural>"} (sorted keys),
// with an access line where the view is logged.
template <class R, class L>
http::Task<http::Response> mapping_answer(const Resource<R, L>& resource, Call& call) {
  const QueryParams params = query_params(call.request);
  const ResourceMessages& m = resource.messages;
  auto page = co_await mapping_page<L>(*call.state.gatehouse->pool, resource.mapping, params, m.count, m.rows);
  if (resource.mapping.logged || !page) co_return co_await list_answer(call.reply(), resource.plural, page);
  co_return http::Response::json(200, list_body(resource.plural, page->total_count, page->rows));
}

// GET <path>: the composed list.
template <class R, class L>
void add_list_route(RouteTable& routes, const Resource<R, L>& resource) {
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
template <class R, class L>
void add_read_route(RouteTable& routes, const Resource<R, L>& resource) {
  routes.session("GET", std::string(resource.path) + "/{id}", resource.roles,
                 [&resource](Call& call) -> http::Task<http::Response> {
                   auto found = co_await find(resource, *call.state.gatehouse->pool, call.id());
                   co_return co_await call.reply().row(found, /*log_success=*/false, resource.record_user(call));
                 });
}

// "UPDATE <table> SET revoked = ? WHERE <key> = ?" with `revoked` and the
// identifier; 204 whether or not a row matched, the database-failure path
// when the statement fails.
template <class R, class L>
http::Task<http::Response> set_revoked(const Resource<R, L>& resource, Call& call, bool revoked) {
  const std::string sql = set_one_statement(resource.table, "revoked", resource.key);
  const std::vector<db::Value> values = {db::bind(revoked), db::bind(call.id())};
  auto done = co_await call.state.gatehouse->pool->co_execute(sql, values);
  co_return co_await call.reply().changed(done, revoked ? resource.messages.revoke : resource.messages.unrevoke,
                                          resource.record_user(call));
}

// DELETE <path>/{id}, and with `with_unrevoke` PATCH <path>/{id}/unrevoke.
template <class R, class L>
void add_revoke_routes(RouteTable& routes, const Resource<R, L>& resource, bool with_unrevoke) {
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

// The text field of `record` named `name`; nullptr when it has none.
template <class R>
const Text* text_field(const R& record, std::string_view name) {
  const Text* found = nullptr;
  for_each_field<R>([&](const auto& f) {
    if constexpr (std::is_same_v<typename std::decay_t<decltype(f)>::Type, Text>) {
      if (f.name == name) found = &(record.*(f.member));
    }
  });
  return found;
}

// The first failure of the resource's field checks.
template <class R, class L>
std::optional<InputError> field_error(const Resource<R, L>& resource, const R& body) {
  for (const FieldRule& rule : resource.rules) {
    std::optional<InputError> error;
    if (rule.kind == FieldRule::Kind::period) {
      if constexpr (requires { body.valid_from; }) error = check_validity_order(body.valid_from, body.valid_to);
    } else if (const Text* value = text_field(body, rule.field)) {
      error = rule.kind == FieldRule::Kind::length ? check_length(rule.field, *value, rule.min, rule.max)
                                                   : check_present(rule.field, *value);
    }
    if (error) return error;
  }
  return std::nullopt;
}

// POST <path>: the field checks, a new identifier of the resource's kind
// (where it has one), created now and not revoked, then the insert; 201
// with the record as inserted (an updated_at of the body echoed, not stored).
template <class R, class L>
http::Task<http::Response> create_row(const Resource<R, L>& resource, Call& call, R body) {
  if (auto error = field_error(resource, body)) co_return co_await call.reply().input_error(*error);
  if (!resource.kind.empty()) {
    auto id = new_entity_id(resource.kind);
    if (!id) co_return co_await call.reply().server_error(id.error().message);
    if constexpr (requires { body.uuid; }) body.uuid = std::move(*id);
  }
  mark_created(body);
  if (resource.before_write) {
    const std::string id = text_field(body, resource.key)->value_or("");
    resource.before_write(body, id);
  }
  const std::string sql = insert_statement(resource.table, resource.create_columns);
  const std::vector<db::Value> values = bind_columns(body, resource.create_columns);
  auto done = co_await call.state.gatehouse->pool->co_execute(sql, values);
  co_return co_await call.reply().changed(done, resource.messages.store, 201, to_ordered_json(body),
                                          resource.record_user(call));
}

// The change `shape` of the row named by the path, `updated_at` now; 200
// with the body and that time, whether or not a row matched.
template <class R, class L>
http::Task<http::Response> store_update(const Resource<R, L>& resource, Call& call, R body, const UpdateShape& shape) {
  const std::string sql = update_statement(resource.table, shape, resource.key);
  const std::vector<db::Value> values = bind_columns(body, shape.columns, {db::bind(call.id())});
  auto done = co_await call.state.gatehouse->pool->co_execute(sql, values);
  co_return co_await call.reply().changed(done, resource.update_error(), 200, to_ordered_json(body),
                                          resource.record_user(call));
}

// PUT <path>/{id}: the field checks (unless `update_unchecked`), then store_update.
template <class R, class L>
http::Task<http::Response> update_row(const Resource<R, L>& resource, Call& call, R body) {
  if (!resource.update_unchecked) {
    if (auto error = field_error(resource, body)) co_return co_await call.reply().input_error(*error);
  }
  body.updated_at = now_utc();
  if (resource.before_write) resource.before_write(body, call.id());
  co_return co_await store_update(resource, call, std::move(body), resource.update);
}

// <method> <path><suffix> with the body read as R and handed to `handler`
// (suffix "" for creations, "/{id}" for changes).
template <class R, class L>
void add_write_route(RouteTable& routes, const Resource<R, L>& resource, std::string method, std::string_view suffix,
                     std::type_identity_t<BodyHandler<R>> handler) {
  routes.session_with_body<R>(std::move(method), std::string(resource.path) + std::string(suffix), resource.roles,
                              std::move(handler));
}

// Every route the description gives, in the order list, create, read,
// change, revoke, restore.
template <class R, class L>
void add_resource_routes(RouteTable& routes, const Resource<R, L>& resource) {
  const std::string path(resource.path);
  if (resource.list && !resource.list_alternatives.empty()) {
    std::vector<Roles> alternatives{resource.roles};
    alternatives.insert(alternatives.end(), resource.list_alternatives.begin(), resource.list_alternatives.end());
    routes.add("GET", path, caller::any_session(std::move(alternatives)), resource.list, TAKES_QUERY);
  } else if (resource.list) {
    routes.session("GET", path, resource.roles, resource.list, TAKES_QUERY);
  } else if (!resource.mapping.owner_param.empty()) {
    routes.session("GET", path, resource.roles, [&resource](Call& call) { return mapping_answer(resource, call); },
                   TAKES_QUERY);
  } else if (resource.list_columns) {
    add_list_route(routes, resource);
  }
  if (!resource.create_columns.empty()) {
    const Roles& roles = resource.create_roles.empty() ? resource.roles : resource.create_roles;
    routes.session_with_body<R>("POST", path, roles, [&resource](Call& call, R body) {
      return create_row(resource, call, std::move(body));
    });
  }
  add_read_route(routes, resource);
  if (resource.update_handler) {
    add_write_route(routes, resource, "PUT", "/{id}", resource.update_handler);
  } else if (!resource.update.columns.empty()) {
    add_write_route(routes, resource, "PUT", "/{id}",
                    [&resource](Call& call, R body) { return update_row(resource, call, std::move(body)); });
  }
  add_revoke_routes(routes, resource, !resource.messages.unrevoke.empty());
}

}  // namespace orvane::gatehouse
