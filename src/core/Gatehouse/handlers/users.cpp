/*
 * Handles console users: the list, the caller's own account and the change of one user. The list
 * handler passes the query parameters to Gatehouse::listup_users. The update checks fields against
 * USERS, stamps the time and hashes any new password over the path id. It then picks the update
 * shape that includes password_hash only when a hash is present.
 */
#include "Gatehouse/handlers/users.h"

namespace orvane::gatehouse {

void hash_password(User& user, std::string_view id) {
  // An absent or empty password leaves password_hash as the body carried it.
  if (user.password && !user.password->empty()) user.password_hash = password_hash(id, *user.password);
}

http::Task<http::Response> get_all_users(Call& call) {
  const QueryParams params = query_params(call.request);
  auto page = co_await call.state.gatehouse->listup_users(params);
  co_return co_await list_answer(call.reply(), USERS.plural, page);
}

http::Task<http::Response> get_account(Call& call) {
  const std::string& sub = call.session.claims.sub;
  // The account is looked up by the session token's sub, not by a path id.
  auto found = co_await call.state.gatehouse->get_user_by_uuid(sub);
  co_return co_await call.reply().row(found, /*log_success=*/true, sub);
}

http::Task<http::Response> update_user(Call& call, User body) {
  if (auto error = field_error(USERS, body)) co_return co_await call.reply().input_error(*error);
  body.updated_at = now_utc();
  hash_password(body, call.id());
  // The shape is chosen after hashing, so a password_hash sent in the body also selects the shape
  // that writes the hash.
  const UpdateShape& shape = body.password_hash ? UPDATE_USER_WITH_HASH : USERS.update;
  co_return co_await store_update(USERS, call, std::move(body), shape);
}

}  // namespace orvane::gatehouse
