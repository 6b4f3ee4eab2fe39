/*
 * Explicitly instantiates read_body once for each record that a request body can be read into.
 * These match the extern template declarations in the header, so other translation units use these
 * instances instead of instantiating strict_json::read_record themselves.
 */
#include "Gatehouse/request_bodies.h"

namespace orvane::gatehouse {

template std::expected<User, BodyError> read_body<User>(std::string_view);
template std::expected<UserGroup, BodyError> read_body<UserGroup>(std::string_view);
template std::expected<Role, BodyError> read_body<Role>(std::string_view);
template std::expected<UserToUserGroup, BodyError> read_body<UserToUserGroup>(std::string_view);
template std::expected<UserGroupToRole, BodyError> read_body<UserGroupToRole>(std::string_view);
template std::expected<End, BodyError> read_body<End>(std::string_view);
template std::expected<EndGroup, BodyError> read_body<EndGroup>(std::string_view);
template std::expected<EndToEndGroup, BodyError> read_body<EndToEndGroup>(std::string_view);
template std::expected<Edge, BodyError> read_body<Edge>(std::string_view);
template std::expected<ChannelAuthorization, BodyError> read_body<ChannelAuthorization>(std::string_view);
// A record added to the header's extern list needs a matching line here, or its callers fail to
// link.
template std::expected<EdgeAddressPortUpdate, BodyError> read_body<EdgeAddressPortUpdate>(std::string_view);

}  // namespace orvane::gatehouse
