// Reading request bodies into the register records and EdgeAddressPortUpdate.
//
// A body is the object form (members matched by exact name; unknown members
// skipped; a known member given twice refused, also when the first was null)
// or an array of all fields in declared order. Values must have exactly the
// field's kind; date-times use the request date-time form. No field is
// required: which fields a route needs is its handler's decision.
#pragma once

#include <string>
#include <string_view>

#include "Gatehouse/records.h"
#include "common/strict_json.h"

namespace orvane::gatehouse {

using BodyError = strict_json::ReadError;

// One reader per record: read_body<User>(body), read_body<Edge>(body), ...
// The error's text() gives the message with line and column.
template <class R>
std::expected<R, BodyError> read_body(std::string_view body) {
  return strict_json::read_record<R>(body);
}

// The error body of PUT /registration/edge/{id} when a non-empty body fails
// to read (that route reads its raw body itself).
inline constexpr std::string_view INVALID_JSON_BODY = "Invalid JSON body";

// The records that request bodies are read into.
extern template std::expected<User, BodyError> read_body<User>(std::string_view);
extern template std::expected<UserGroup, BodyError> read_body<UserGroup>(std::string_view);
extern template std::expected<Role, BodyError> read_body<Role>(std::string_view);
extern template std::expected<UserToUserGroup, BodyError> read_body<UserToUserGroup>(std::string_view);
extern template std::expected<UserGroupToRole, BodyError> read_body<UserGroupToRole>(std::string_view);
extern template std::expected<End, BodyError> read_body<End>(std::string_view);
extern template std::expected<EndGroup, BodyError> read_body<EndGroup>(std::string_view);
extern template std::expected<EndToEndGroup, BodyError> read_body<EndToEndGroup>(std::string_view);
extern template std::expected<Edge, BodyError> read_body<Edge>(std::string_view);
extern template std::expected<ChannelAuthorization, BodyError> read_body<ChannelAuthorization>(std::string_view);
extern template std::expected<EdgeAddressPortUpdate, BodyError> read_body<EdgeAddressPortUpdate>(std::string_view);

}  // namespace orvane::gatehouse
