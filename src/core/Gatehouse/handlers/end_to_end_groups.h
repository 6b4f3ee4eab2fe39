// End-to-end-group memberships: the mapping view (every active end group
// with the given end's active membership in it, or null), create, read, a
// change that only stamps updated_at, and revoke (no restore: a new POST puts
// the end back).
#pragma once

#include "Gatehouse/resource.h"

namespace orvane::gatehouse {

inline const Resource<EndToEndGroup> END_TO_END_GROUPS{
    .path = "/end-to-end-group",
    .table = "end_to_end_group",
    .key = "uuid",
    // The mapping view lists end groups.
    .plural = "end_groups",
    .list_columns = nullptr,
    .roles = {CONSOLE_ACCESS, END_OPERATION},
    .messages = {.one = "Error fetching an End to End Group: ",
                 .count = "Error fetching End to End Groups count: ",
                 .rows = "Error fetching End Groups for Mapping: ",
                 .revoke = "Error revoking End to End Group: ",
                 .unrevoke = {}},
};

// The mapping view for `end_uuid` (the empty text when absent: then every
// mapping_uuid is null); the count is that of the active end groups.
db::Task<Result<Page<EndGroupForMapping>>> listup_end_to_end_groups(const Gatehouse& gatehouse,
                                                                    const QueryParams& params);

// GET /end-to-end-group: 200 {"end_groups", "total_count"} with the access line "200 OK".
http::Task<http::Response> get_all_end_to_end_groups(Call& call);
// POST /end-to-end-group: no field checked; 201 with the record as inserted.
http::Task<http::Response> create_end_to_end_group(Call& call, EndToEndGroup body);
// PUT /end-to-end-group/{id}: only updated_at changes; 200 with the body and it.
http::Task<http::Response> update_end_to_end_group(Call& call, EndToEndGroup body);

// GET /end-to-end-group, POST, GET, PUT and DELETE /end-to-end-group/{id}, in that order.
void add_end_to_end_group_routes(RouteTable& routes);

}  // namespace orvane::gatehouse
