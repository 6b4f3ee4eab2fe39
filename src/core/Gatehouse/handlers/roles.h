// Roles: the list, creation, one role by identifier, its change and its
// revocation (there is no restoration). Every route needs "console-access"
// only; a role's `id` is chosen by its creator.
#pragma once

#include "Gatehouse/resource.h"

namespace orvane::gatehouse {

inline const Resource<Role> ROLES{
    .path = "/role",
    .table = "role",
    .key = "id",
    .plural = "roles",
    .list_columns = &list_columns::ROLE,
    .roles = {CONSOLE_ACCESS},
    .messages = {.one = "Error fetching a Role: ",
                 .count = "Error fetching Roles count: ",
                 .rows = "Error fetching Roles: ",
                 .revoke = "Error revoking Role: ",
                 .unrevoke = ""},
};

// POST /role: the body's id, role_name and description as sent, created now,
// not revoked; 201 with the role (an updated_at of the body echoed, not stored).
// No check: the table decides on an absent or repeated id (the 500 path).
http::Task<http::Response> create_role(Call& call, Role body);
// PUT /role/{id}: replaces role_name and description; 200 with the body, its
// updated_at the time stored.
http::Task<http::Response> update_role(Call& call, Role body);

// GET and POST /role, GET, PUT and DELETE /role/{id}, in that order.
void add_role_routes(RouteTable& routes);

}  // namespace orvane::gatehouse
