// User groups: the list, creation, one group by identifier, its change,
// revocation and restoration.
#pragma once

#include "Gatehouse/resource.h"

namespace orvane::gatehouse {

// The update columns list updated_at before the validity period, the same order as
// UPDATE_USER_GROUP_SQL. The rules repeat the limits of check_user_group. restores matches the
// with_unrevoke true used in add_user_group_routes.
inline const Resource<UserGroup> USER_GROUPS{
    .path = "/user-group", .table = "user_group", .key = "uuid", .plural = "user_groups",
    .list_columns = &list_columns::USER_GROUP,
    .roles = {CONSOLE_ACCESS, USER_OPERATION},
    .messages = messages_of({.fetch = "an User Group", .one = "User Group", .plural = "User Groups", .restores = true}),
    .kind = "user-group",
    .create_columns =
        "uuid, user_group_id, user_group_name, description, revoked, created_at, valid_from, valid_to",
    .update = {.columns = "user_group_id, user_group_name, description,\nupdated_at, valid_from, valid_to"},
    .rules = {length_rule("user_group_id", 4, 64), length_rule("user_group_name", 4, 64), PERIOD_RULE},
};

}  // namespace orvane::gatehouse
