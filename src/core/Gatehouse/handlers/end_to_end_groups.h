// End-to-end-group memberships: the mapping view (every active end group
// with the given end's active membership in it, or null), create, read, a
// change that only stamps updated_at, and revoke (no restore: a new POST puts
// the end back).
#pragma once

#include "Gatehouse/resource.h"

namespace orvane::gatehouse {

inline const Resource<EndToEndGroup, EndGroupForMapping> END_TO_END_GROUPS{
    .path = "/end-to-end-group",
    .table = "end_to_end_group",
    .key = "uuid",
    // The mapping view lists end groups.
    .plural = "end_groups",
    .roles = {CONSOLE_ACCESS, END_OPERATION},
    .messages = {.one = "Error fetching an End to End Group: ",
                 .count = "Error fetching End to End Groups count: ",
                 .rows = "Error fetching End Groups for Mapping: ",
                 .revoke = "Error revoking End to End Group: ",
                 .unrevoke = {},
                 .store = "Error storing End to End Group in database: "},
    .kind = "end-to-end-group",
    .create_columns = "uuid, end_uuid, end_group_uuid, revoked, created_at",
    .update = {.columns = "updated_at", .where_indent = 21},
    // Without `end_uuid` every mapping_uuid is null; the answer writes "200 OK".
    .mapping = {.owner_param = "end_uuid",
                .count_sql = END_GROUP_FOR_MAPPING_COUNT_SQL,
                .row_sql = END_GROUP_FOR_MAPPING_SQL,
                .no_owner = "",
                .logged = true},
};

}  // namespace orvane::gatehouse
