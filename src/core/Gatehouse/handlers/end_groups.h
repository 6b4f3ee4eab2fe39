// End groups: the console's list, create, read, change and revoke (no
// restore: a revoked end group stays revoked).
#pragma once

#include <optional>

#include "Gatehouse/resource.h"

namespace orvane::gatehouse {

inline const Resource<EndGroup> END_GROUPS{
    .path = "/end-group",
    .table = "end_group",
    .key = "uuid",
    .plural = "end_groups",
    .list_columns = &list_columns::END_GROUP,
    .roles = {CONSOLE_ACCESS, END_OPERATION},
    .messages = {.one = "Error fetching an End Group: ",
                 .count = "Error fetching End Groups count: ",
                 .rows = "Error fetching End Groups: ",
                 .revoke = "Error revoking End Group: ",
                 .unrevoke = {}},
};

// The input rules of POST and PUT, first failure wins: end_group_id and
// end_group_name each required, 4 to 64 bytes; then the validity order.
std::optional<InputError> end_group_input_error(const EndGroup& body);

// POST /end-group: 201 with the record as inserted (new uuid, revoked false,
// created_at now; updated_at as the body gave it, not stored).
http::Task<http::Response> create_end_group(Call& call, EndGroup body);
// PUT /end-group/{id}: code, name, description and validity replaced; 200
// with the body and its new updated_at.
http::Task<http::Response> update_end_group(Call& call, EndGroup body);

// GET /end-group, POST /end-group, GET, PUT and DELETE /end-group/{id}, in that order.
void add_end_group_routes(RouteTable& routes);

}  // namespace orvane::gatehouse
