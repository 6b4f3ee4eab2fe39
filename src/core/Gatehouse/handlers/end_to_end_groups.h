// End-to-end-group memberships: the mapping view (every active end group
// with the given end's active membership in it, or null), create, read, a
// change that only stamps updated_at, and revoke (no restore: a new POST puts
// the end back).
#pragma once

#include "Gatehouse/resource.h"

namespace orvane::gatehouse {

inline const Resource<EndToEndGroup, EndGroupForMapping> END_TO_END_GROUPS{
    // The mapping view lists end groups.
    .path = "/end-to-end-group", .table = "end_to_end_group", .key = "uuid", .plural = "end_groups",
    .roles = {CONSOLE_ACCESS, END_OPERATION},
    .messages = messages_of({.fetch = "an End to End Group", .one = "End to End Group", .plural = "End to End Groups",
                             .rows = "End Groups for Mapping"}),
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
