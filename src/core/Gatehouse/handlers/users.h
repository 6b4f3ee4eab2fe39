// Console users: the list, one user by identifier, and the caller's own account.
#pragma once

#include "Gatehouse/handler_support.h"

namespace orvane::gatehouse {

// GET /user: session("console-access", "user-operation"); 200 {"total_count", "users"}, access line "200 OK".
http::Response get_all_users(const AppState& state, const http::Request& request, const http::RouteParams& params);
// GET /user/{id}: same roles; 200 with the user (no access line), 404 when no row has the identifier.
http::Response get_user_by_id(const AppState& state, const http::Request& request, const http::RouteParams& params);
// GET /account: session("console-access"); the user whose uuid is the token's sub, access line "200 OK";
// ERROR records name the caller.
http::Response get_account(const AppState& state, const http::Request& request, const http::RouteParams& params);

}  // namespace orvane::gatehouse
