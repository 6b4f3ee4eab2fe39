// Memberships of users in user groups and role mappings of user groups: the
// mapping view of one owner, creation, one link by identifier, its touch and
// its revocation (links are never restored).
#pragma once

#include "Gatehouse/link_routes.h"

namespace orvane::gatehouse {

inline const Resource<UserToUserGroup> USER_TO_USER_GROUPS{
    .path = "/user-to-user-group",
    .table = "user_to_user_group",
    .key = "uuid",
    .plural = "user_groups",
    .roles = {CONSOLE_ACCESS, USER_OPERATION},
    .messages = {.one = "Error fetching an User to User Group: ",
                 .count = "Error fetching User to User Groups count: ",
                 .rows = "Error fetching User Groups for Mapping: ",
                 .revoke = "Error revoking User to User Group: ",
                 .unrevoke = ""},
};

inline const Resource<UserGroupToRole> USER_GROUP_TO_ROLES{
    .path = "/user-group-to-role",
    .table = "user_group_to_role",
    .key = "uuid",
    .plural = "roles",
    .roles = {CONSOLE_ACCESS},
    .messages = {.one = "Error fetching a User Group to Role: ",
                 .count = "Error fetching User Group to Roles count: ",
                 .rows = "Error fetching Roles for Mapping: ",
                 .revoke = "Error revoking User Group to Role: ",
                 .unrevoke = ""},
};

// Granting a role is user administration: a console session alone could
// otherwise grant itself any role.
inline const Roles GRANT_ROLE_ROLES{CONSOLE_ACCESS, USER_OPERATION};

// GET, POST /user-to-user-group; GET, PUT, DELETE /user-to-user-group/{id}.
void add_user_to_user_group_routes(RouteTable& routes);
// GET, POST /user-group-to-role; GET, PUT, DELETE /user-group-to-role/{id}.
void add_user_group_to_role_routes(RouteTable& routes);

}  // namespace orvane::gatehouse
