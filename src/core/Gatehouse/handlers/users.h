// Console users: the list, creation, one user by identifier, its change,
// revocation and restoration, and the caller's own account.
#pragma once

#include "Gatehouse/resource.h"

namespace orvane::gatehouse {

inline const Resource<User> USERS{
    .path = "/user",
    .table = "user",
    .key = "uuid",
    .plural = "users",
    // The user list composes its own statements (Gatehouse::listup_users).
    .list_columns = nullptr,
    .roles = {CONSOLE_ACCESS, USER_OPERATION},
    .messages = {.one = "Error fetching user: ",
                 .count = "Error fetching Users count: ",
                 .rows = "Error fetching Users: ",
                 .revoke = "Error revoking user: ",
                 .unrevoke = "Error unrevoking user: "},
};

// The error record prefix of a failed creation or change.
inline constexpr std::string_view USER_STORE_ERROR = "Error storing user in database: ";

// GET /account: session("console-access"); the user whose uuid is the token's sub, access line "200 OK";
// ERROR records name the caller.
http::Task<http::Response> get_account(Call& call);
// GET /user: 200 {"total_count", "users"}, access line "200 OK".
http::Task<http::Response> get_all_users(Call& call);

// The field checks of a creation or change, in order: user_name (4 to 64
// bytes), login_id (4 to 256 bytes), then the order of the validity bounds.
std::optional<InputError> check_user(const User& user);

// POST /user: a new identifier "<uuid>.user.<suffix>", created now, not
// revoked; a non-empty `password` is stored as its hash over the new
// identifier, otherwise the body's `password_hash` as sent. 201 with the user.
http::Task<http::Response> create_user(Call& call, User body);
// PUT /user/{id}: replaces login_id, user_name, description and the validity
// period of the row named by the path, and the hash (over the path id) when a
// non-empty password or a password_hash is given. 200 with the body, its
// updated_at the time stored, whether or not a row matched.
http::Task<http::Response> update_user(Call& call, User body);

// GET /account, GET /user, POST /user, GET /user/{id} (200 with the user, no
// access line; 404 when no row has the identifier), PUT /user/{id}, DELETE
// /user/{id} and PATCH /user/{id}/unrevoke, in that order.
void add_user_routes(RouteTable& routes);

}  // namespace orvane::gatehouse
