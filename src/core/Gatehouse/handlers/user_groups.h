// User groups: the list, creation, one group by identifier, its change,
// revocation and restoration.
#pragma once

#include "Gatehouse/resource.h"

namespace orvane::gatehouse {

inline const Resource<UserGroup> USER_GROUPS{
    .path = "/user-group",
    .table = "user_group",
    .key = "uuid",
    .plural = "user_groups",
    .list_columns = &list_columns::USER_GROUP,
    .roles = {CONSOLE_ACCESS, USER_OPERATION},
    .messages = {.one = "Error fetching an User Group: ",
                 .count = "Error fetching User Groups count: ",
                 .rows = "Error fetching User Groups: ",
                 .revoke = "Error revoking User Group: ",
                 .unrevoke = "Error unrevoking User Group: "},
};

// The error record prefix of a failed creation or change.
inline constexpr std::string_view USER_GROUP_STORE_ERROR = "Error storing User Group in database: ";

// The field checks of a creation or change, in order: user_group_id and
// user_group_name (4 to 64 bytes each), then the order of the validity bounds.
std::optional<InputError> check_user_group(const UserGroup& group);

// POST /user-group: a new identifier "<uuid>.user-group.<suffix>", created
// now, not revoked; 201 with the group (an updated_at of the body echoed, not stored).
http::Task<http::Response> create_user_group(Call& call, UserGroup body);
// PUT /user-group/{id}: replaces the two names, description and validity
// period; 200 with the body, its updated_at the time stored.
http::Task<http::Response> update_user_group(Call& call, UserGroup body);

// GET and POST /user-group, GET, PUT and DELETE /user-group/{id}, PATCH
// /user-group/{id}/unrevoke, in that order.
void add_user_group_routes(RouteTable& routes);

}  // namespace orvane::gatehouse
