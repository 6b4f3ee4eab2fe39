// Memberships of users in user groups and role mappings of user groups: the
// mapping view of one owner, creation, one link by identifier, its touch and
// its revocation (links are never restored).
#pragma once

#include "Gatehouse/resource.h"

namespace orvane::gatehouse {

inline const Resource<UserToUserGroup, UserGroupForMapping> USER_TO_USER_GROUPS{
    .path = "/user-to-user-group", .table = "user_to_user_group", .key = "uuid", .plural = "user_groups",
    .roles = {CONSOLE_ACCESS, USER_OPERATION},
    .messages = messages_of({.fetch = "an User to User Group", .one = "User to User Group",
                             .plural = "User to User Groups", .rows = "User Groups for Mapping"}),
    .kind = "user-to-user-group",
    .create_columns = "uuid, user_uuid, user_group_uuid, revoked, created_at",
    .update = {.columns = "updated_at"},
    .mapping = {.owner_param = "user_uuid",
                .count_sql = USER_GROUP_FOR_MAPPING_COUNT_SQL,
                .row_sql = USER_GROUP_FOR_MAPPING_SQL},
};

// Granting a role is user administration: a console session alone could
// otherwise grant itself any role.
inline const Roles GRANT_ROLE_ROLES{CONSOLE_ACCESS, USER_OPERATION};

inline const Resource<UserGroupToRole, RoleForMapping> USER_GROUP_TO_ROLES{
    .path = "/user-group-to-role", .table = "user_group_to_role", .key = "uuid", .plural = "roles",
    .roles = {CONSOLE_ACCESS},
    .messages = messages_of({.fetch = "a User Group to Role", .one = "User Group to Role",
                             .plural = "User Group to Roles", .rows = "Roles for Mapping", .updating = true}),
    .kind = "user-group-to-role",
    .create_columns = "uuid, user_group_uuid, role_id, revoked, created_at",
    .create_roles = GRANT_ROLE_ROLES,
    .update = {.columns = "updated_at"},
    .mapping = {.owner_param = "user_group_uuid",
                .count_sql = ROLE_FOR_MAPPING_COUNT_SQL,
                .row_sql = ROLE_FOR_MAPPING_SQL},
};

}  // namespace orvane::gatehouse
