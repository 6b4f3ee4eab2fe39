// End groups: the console's list, create, read, change and revoke (no
// restore: a revoked end group stays revoked).
#pragma once

#include "Gatehouse/resource.h"

namespace orvane::gatehouse {

inline const Resource<EndGroup> END_GROUPS{
    .path = "/end-group", .table = "end_group", .key = "uuid", .plural = "end_groups",
    .list_columns = &list_columns::END_GROUP,
    .roles = {CONSOLE_ACCESS, END_OPERATION},
    .messages = messages_of({.fetch = "an End Group", .one = "End Group", .plural = "End Groups"}),
    .kind = "end-group",
    .create_columns = "uuid, end_group_id, end_group_name, description, revoked, created_at, valid_from, valid_to",
    .update = {.columns = "end_group_id, end_group_name, description,\nvalid_from, valid_to, updated_at"},
    .rules = {length_rule("end_group_id", 4, 64), length_rule("end_group_name", 4, 64), PERIOD_RULE},
};

}  // namespace orvane::gatehouse
