// Console users: the caller's own account, the list, creation, one user by
// identifier, its change, revocation and restoration.
#pragma once

#include "Gatehouse/resource.h"

namespace orvane::gatehouse {

// GET /account: session("console-access"); the user whose uuid is the token's sub, access line "200 OK";
// ERROR records name the caller.
http::Task<http::Response> get_account(Call& call);
// GET /user: 200 {"total_count", "users"}, access line "200 OK".
http::Task<http::Response> get_all_users(Call& call);
// PUT /user/{id}: replaces login_id, user_name, description and the validity
// period of the row named by the path, and the hash (over the path id) when a
// non-empty password or a password_hash is given. 200 with the body, its
// updated_at the time stored, whether or not a row matched.
http::Task<http::Response> update_user(Call& call, User body);
// A non-empty password replaces any hash the body carried, hashed over `id`.
void hash_password(User& user, std::string_view id);

// The error record prefix of a failed creation or change.
inline constexpr std::string_view USER_STORE_ERROR = "Error storing user in database: ";

// POST /user: a new identifier "<uuid>.user.<suffix>", created now, not
// revoked; a non-empty `password` is stored as its hash over the new
// identifier, otherwise the body's `password_hash` as sent. 201 with the user.
inline const Resource<User> USERS{
    .path = "/user", .table = "user", .key = "uuid", .plural = "users",
    .roles = {CONSOLE_ACCESS, USER_OPERATION},
    // Its store error is USER_STORE_ERROR.
    .messages = messages_of({.fetch = "user", .one = "user", .plural = "Users", .restores = true}),
    .kind = "user",
    .create_columns =
        "uuid, login_id, user_name, password_hash, description, created_at, valid_from, valid_to, revoked",
    .update = {.columns = "login_id, user_name, description, updated_at, valid_from, valid_to", .where_indent = 20},
    .rules = {length_rule("user_name", 4, 64), length_rule("login_id", 4, 256), PERIOD_RULE},
    // The user list composes its own statements (Gatehouse::listup_users).
    .list = get_all_users,
    .before_write = hash_password,
    .update_handler = update_user,
};

// The change of a user whose hash is replaced.
inline constexpr UpdateShape UPDATE_USER_WITH_HASH{
    .columns = "login_id, user_name, password_hash, description, updated_at, valid_from, valid_to",
    .where_indent = 20};

}  // namespace orvane::gatehouse
