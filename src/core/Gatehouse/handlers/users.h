// Console users: the list, one user by identifier, and the caller's own account.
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

// GET /account: session("console-access"); the user whose uuid is the token's sub, access line "200 OK";
// ERROR records name the caller.
http::Task<http::Response> get_account(Call& call);
// GET /user: 200 {"total_count", "users"}, access line "200 OK".
http::Task<http::Response> get_all_users(Call& call);

// GET /account, GET /user and GET /user/{id} (200 with the user, no access
// line; 404 when no row has the identifier), in that order.
void add_user_routes(RouteTable& routes);

}  // namespace orvane::gatehouse
