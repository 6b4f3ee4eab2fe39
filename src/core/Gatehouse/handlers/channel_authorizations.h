// Channel authorizations: the list that the console, edges and ends read
// (an end sees only those in which it is the client or the resource), with
// the names of the client and resource ends, and the console's create, read,
// change, revoke and restore. Every ERROR record names the caller.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Gatehouse/resource.h"

namespace orvane::gatehouse {

// The ends that rows name as client or resource: identifier → end_name
// (nullopt for an end without a name).
using EndNames = std::map<std::string, std::optional<std::string>, std::less<>>;

// The page and its count; with `names`, also the names of the page's ends
// (end_names), all in one read transaction.
db::Task<Result<Page<ChannelAuthorization>>> listup_channel_authorizations(const Gatehouse& gatehouse,
                                                                           QueryParams params,
                                                                           EndNames* names = nullptr);

// The ends of `rows`. An end that is missing, or whose row does not read, is
// left out; so is everything when the lookup fails.
EndNames end_names(db::Pool::Snapshot& read, const std::vector<ChannelAuthorization>& rows);

// The list answer: each row as a generic object with `client_end_name` and
// `resource_end_name` where `names` holds the end.
std::string channel_list_body(const Page<ChannelAuthorization>& page, const EndNames& names);

// GET /channel-authorization: console-access with channel-operation, or the
// role "edge", or the role "end" (then `end_uuid` is the token's subject
// whatever the query says); else 403 "Insufficient role permissions".
http::Task<http::Response> get_all_channel_authorizations(Call& call);
inline const Resource<ChannelAuthorization> CHANNEL_AUTHORIZATIONS{
    .path = "/channel-authorization", .table = "channel_authorization", .key = "uuid",
    .plural = "channel_authorizations",
    // The composer's columns; the list puts its end filters before them (compose_channel_list_query).
    .list_columns = &list_columns::CHANNEL_AUTHORIZATION,
    .roles = {CONSOLE_ACCESS, CHANNEL_OPERATION},
    .messages = messages_of({.fetch = "authority", .one = "Channel Authorization",
                             .plural = "Channel Authorizations", .restores = true}),
    .records_name_caller = true,
    .kind = "channel-authorization",
    .create_columns = "uuid, channel_name, client, user, resource,\n"
                      "protocol, destination_port, valid_from, valid_to, revoked, created_at,\n"
                      "authorized_by, authorizer_signature",
    .update = {.columns = "channel_name, valid_from, valid_to,\nprotocol, destination_port, updated_at",
               .set_word = "SET"},
    // authorized_by and authorizer_signature must be present (empty texts
    // pass) on creation; a change checks nothing.
    .rules = {present_rule("authorized_by"), present_rule("authorizer_signature")},
    .update_unchecked = true,
    .list = get_all_channel_authorizations,
    .list_alternatives = {{EDGE_ROLE}, {END_ROLE}},
};


}  // namespace orvane::gatehouse
