// Roles: the list, creation, one role by identifier, its change and its
// revocation (there is no restoration). Every route needs "console-access"
// only; a role's `id` is chosen by its creator and nothing is checked: the
// table decides on an absent or repeated id (the 500 path).
#pragma once

#include "Gatehouse/resource.h"

namespace orvane::gatehouse {

inline const Resource<Role> ROLES{
    .path = "/role", .table = "role", .key = "id", .plural = "roles",
    .list_columns = &list_columns::ROLE,
    .roles = {CONSOLE_ACCESS},
    .messages = messages_of({.fetch = "a Role", .one = "Role", .plural = "Roles", .updating = true}),
    .create_columns = "id, role_name, description, revoked, created_at",
    .update = {.columns = "role_name, description, updated_at"},
};

}  // namespace orvane::gatehouse
