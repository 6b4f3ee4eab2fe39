// Channel authorizations: the list that the console, edges and ends read
// (an end sees only those in which it is the client or the resource), with
// the names of the client and resource ends, and the console's create, read,
// change, revoke and restore. Every ERROR record names the caller.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Gatehouse/node_routes.h"
#include "Gatehouse/resource.h"

namespace orvane::gatehouse {

inline const Resource<ChannelAuthorization> CHANNEL_AUTHORIZATIONS{
    .path = "/channel-authorization",
    .table = "channel_authorization",
    .key = "uuid",
    .plural = "channel_authorizations",
    // The composer's columns; the list puts its end filters before them (compose_channel_list_query).
    .list_columns = &list_columns::CHANNEL_AUTHORIZATION,
    .roles = {CONSOLE_ACCESS, CHANNEL_OPERATION},
    .messages = {.one = "Error fetching authority: ",
                 .count = "Error fetching Channel Authorizations count: ",
                 .rows = "Error fetching Channel Authorizations: ",
                 .revoke = "Error revoking Channel Authorization: ",
                 .unrevoke = "Error unrevoking Channel Authorization: "},
    .records_name_caller = true,
};

// The list's two statements. `end_uuid` keeps the rows whose client or
// resource equals it; `end_text` those whose client or resource, or the name
// of either end, matches it as a LIKE pattern; both come first, then the
// composer's conditions joined to them by " AND", its ORDER BY (in both
// statements) and its paging (in the row statement). Values are only bound.
struct ChannelListQuery {
  std::string count_statement;
  std::string row_statement;
  std::vector<db::Value> count_values;
  std::vector<db::Value> row_values;
};
ChannelListQuery compose_channel_list_query(QueryParams params);

db::Task<Result<Page<ChannelAuthorization>>> listup_channel_authorizations(const Gatehouse& gatehouse,
                                                                           QueryParams params);

// The ends that the rows name as client or resource: identifier → end_name
// (nullopt for an end without a name). An end that is missing, or whose row
// does not read, is left out; so is everything when the lookup fails.
db::Task<std::map<std::string, std::optional<std::string>, std::less<>>> end_names(
    db::Pool& pool, const std::vector<ChannelAuthorization>& rows);

// The list answer: each row as a generic object with `client_end_name` and
// `resource_end_name` where `names` holds the end.
std::string channel_list_body(const Page<ChannelAuthorization>& page,
                              const std::map<std::string, std::optional<std::string>, std::less<>>& names);

// GET /channel-authorization: console-access with channel-operation, or the
// role "edge", or the role "end" (then `end_uuid` is the token's subject
// whatever the query says); else 403 "Insufficient role permissions".
http::Task<http::Response> get_all_channel_authorizations(Call& call);
// POST /channel-authorization: authorized_by and authorizer_signature must be
// present (empty texts pass); 201 with the record as inserted.
http::Task<http::Response> create_channel_authorization(Call& call, ChannelAuthorization body);
// PUT /channel-authorization/{id}: name, protocol, port and validity
// replaced; 200 with the request's record and its new updated_at.
http::Task<http::Response> update_channel_authorization(Call& call, ChannelAuthorization body);

// The list, POST, GET/PUT/DELETE {id} and PATCH {id}/unrevoke, in that order.
void add_channel_authorization_routes(RouteTable& routes);

}  // namespace orvane::gatehouse
