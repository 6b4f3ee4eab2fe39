#include "Gatehouse/handlers/users.h"

#include "common/identifiers.h"

namespace orvane::gatehouse {

namespace {

// Nothing but the statement: "<text>\n<20 blanks>WHERE uuid = ?".
constexpr std::string_view UPDATE_USER_SQL =
    "UPDATE user set login_id = ?, user_name = ?, description = ?, updated_at = ?, valid_from = ?, valid_to = ?\n"
    "                    WHERE uuid = ?";
constexpr std::string_view UPDATE_USER_WITH_HASH_SQL =
    "UPDATE user set login_id = ?, user_name = ?, password_hash = ?, description = ?, updated_at = ?, "
    "valid_from = ?, valid_to = ?\n"
    "                    WHERE uuid = ?";
constexpr std::string_view INSERT_USER_SQL =
    "INSERT INTO user (uuid, login_id, user_name, password_hash, description, created_at, valid_from, valid_to, "
    "revoked)\n"
    "                VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)";

// A non-empty password replaces any hash the body carried, hashed over `id`.
void hash_password(User& user, std::string_view id) {
  if (user.password && !user.password->empty()) user.password_hash = password_hash(id, *user.password);
}

}  // namespace

std::optional<InputError> check_user(const User& user) {
  return first_failure({check_length("user_name", user.user_name, 4, 64),
                        check_length("login_id", user.login_id, 4, 256),
                        check_validity_order(user.valid_from, user.valid_to)});
}

http::Task<http::Response> get_all_users(Call& call) {
  const QueryParams params = query_params(call.request);
  auto page = co_await call.state.gatehouse->listup_users(params);
  co_return co_await list_answer(call.reply(), USERS.plural, page);
}

http::Task<http::Response> get_account(Call& call) {
  const std::string& sub = call.session.claims.sub;
  auto found = co_await call.state.gatehouse->get_user_by_uuid(sub);
  co_return co_await call.reply().row(found, /*log_success=*/true, sub);
}

http::Task<http::Response> create_user(Call& call, User body) {
  if (auto error = check_user(body)) co_return co_await call.reply().input_error(*error);
  auto id = new_entity_id("user");
  if (!id) co_return co_await call.reply().server_error(id.error().message);
  body.uuid = std::move(*id);
  mark_created(body);
  hash_password(body, *body.uuid);
  const std::vector<db::Value> values = {db::bind(body.uuid),          db::bind(body.login_id),
                                         db::bind(body.user_name),     db::bind(body.password_hash),
                                         db::bind(body.description),   bind_field(body.created_at),
                                         bind_field(body.valid_from),  bind_field(body.valid_to),
                                         db::bind(body.revoked)};
  auto done = co_await call.state.gatehouse->pool->co_execute(INSERT_USER_SQL, values);
  co_return co_await call.reply().changed(done, USER_STORE_ERROR, 201, to_ordered_json(body));
}

http::Task<http::Response> update_user(Call& call, User body) {
  if (auto error = check_user(body)) co_return co_await call.reply().input_error(*error);
  body.updated_at = now_utc();
  hash_password(body, call.id());
  auto& pool = *call.state.gatehouse->pool;
  std::string_view sql = UPDATE_USER_SQL;
  std::vector<db::Value> values = {db::bind(body.login_id), db::bind(body.user_name)};
  if (body.password_hash) {
    sql = UPDATE_USER_WITH_HASH_SQL;
    values.push_back(db::bind(body.password_hash));
  }
  for (db::Value v : {db::bind(body.description), bind_field(body.updated_at), bind_field(body.valid_from),
                      bind_field(body.valid_to), db::bind(call.id())}) {
    values.push_back(std::move(v));
  }
  auto done = co_await pool.co_execute(sql, values);
  co_return co_await call.reply().changed(done, USER_STORE_ERROR, 200, to_ordered_json(body));
}

void add_user_routes(RouteTable& routes) {
  routes.session("GET", "/account", {CONSOLE_ACCESS}, get_account);
  routes.session("GET", "/user", USERS.roles, get_all_users, TAKES_QUERY);
  add_write_route<User>(routes, USERS, "POST", "", create_user);
  add_read_route(routes, USERS);
  add_write_route<User>(routes, USERS, "PUT", "/{id}", update_user);
  add_revoke_routes(routes, USERS, /*with_unrevoke=*/true);
}

}  // namespace orvane::gatehouse
