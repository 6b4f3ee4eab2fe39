// The register records, each with its description beside it
// (common/record_fields.h). The description drives the row reader
// (row_reader.h), the JSON answer forms (record_json.h) and the request-body
// reader; this header brings all three.
//
// Every field of a register record is optional: a NULL column reads as
// absent, an absent field is bound as NULL and written as null.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>

#include "Gatehouse/record_json.h"
#include "Gatehouse/row_reader.h"
#include "common/datetime.h"
#include "common/record_fields.h"

namespace orvane::gatehouse {

namespace detail {
// The closing fields shared by the link records and the records with a period.
template <class R>
constexpr auto link_tail() {
  // The three closing fields of link records. Each record using them needs created_at, updated_at
  // and revoked members. The tuple is appended after the record's own fields, so these keys come
  // last in to_ordered_json.
  return std::make_tuple(field("created_at", &R::created_at), field("updated_at", &R::updated_at),
                         field("revoked", &R::revoked));
}
template <class R>
constexpr auto period_tail() {
  // Like link_tail, but valid_from and valid_to sit between updated_at and revoked; this order is
  // the key order of the ordered JSON form.
  return std::make_tuple(field("created_at", &R::created_at), field("updated_at", &R::updated_at),
                         field("valid_from", &R::valid_from), field("valid_to", &R::valid_to),
                         field("revoked", &R::revoked));
}
}  // namespace detail

using Text = std::optional<std::string>;
using Flag = std::optional<bool>;
using Time = std::optional<DateTime>;

// Fields are listed in describe_record order, which decides the JSON key order, not the member
// order.
struct User {
  Text uuid, login_id, user_name;
  Text password;       // from request bodies only; no column, always null in answers
  Text password_hash;  // read when the result has the column; never in answers
  Text description;
  Time created_at, updated_at, valid_from, valid_to;
  Flag revoked;
};
constexpr auto describe_record(std::type_identity<User>) {
  using R = User;
  // Password sits between user_name and description in answers, always as null because of
  // Answer::Null. password_hash is left out entirely because of Answer::Never.
  return description("User", std::tuple_cat(
      std::make_tuple(field("uuid", &R::uuid), field("login_id", &R::login_id),
                      field("user_name", &R::user_name),
                      field("password", &R::password, Column::None, Answer::Null),
                      field("password_hash", &R::password_hash, Column::Optional, Answer::Never),
                      field("description", &R::description)),
      detail::period_tail<R>()));
}

// The same shape as EndGroup, with a period tail so that valid_from and valid_to can be filtered
// and sorted.
struct UserGroup {
  Text uuid, user_group_id, user_group_name, description;
  Time created_at, updated_at, valid_from, valid_to;
  Flag revoked;
};
constexpr auto describe_record(std::type_identity<UserGroup>) {
  using R = UserGroup;
  return description("UserGroup", std::tuple_cat(
      std::make_tuple(field("uuid", &R::uuid), field("user_group_id", &R::user_group_id),
                      field("user_group_name", &R::user_group_name), field("description", &R::description)),
      detail::period_tail<R>()));
}

// Role is keyed by `id`, not `uuid`, and has no validity period, so it uses link_tail; this
// matches ROLE in query_compose, which has no bound columns.
struct Role {
  Text id, role_name, description;
  Time created_at, updated_at;
  Flag revoked;
};
constexpr auto describe_record(std::type_identity<Role>) {
  using R = Role;
  return description("Role", std::tuple_cat(
      std::make_tuple(field("id", &R::id), field("role_name", &R::role_name),
                      field("description", &R::description)),
      detail::link_tail<R>()));
}

// A link record joining a user to a user group by their uuids; the three link_tail fields follow
// its own fields.
struct UserToUserGroup {
  Text uuid, user_uuid, user_group_uuid;
  Time created_at, updated_at;
  Flag revoked;
};
constexpr auto describe_record(std::type_identity<UserToUserGroup>) {
  using R = UserToUserGroup;
  return description("UserToUserGroup", std::tuple_cat(
      std::make_tuple(field("uuid", &R::uuid), field("user_uuid", &R::user_uuid),
                      field("user_group_uuid", &R::user_group_uuid)),
      detail::link_tail<R>()));
}

// A link record joining a user group to a role; the role is referred to by role_id, matching
// Role's `id` key.
struct UserGroupToRole {
  Text uuid, user_group_uuid, role_id;
  Time created_at, updated_at;
  Flag revoked;
};
constexpr auto describe_record(std::type_identity<UserGroupToRole>) {
  using R = UserGroupToRole;
  return description("UserGroupToRole", std::tuple_cat(
      std::make_tuple(field("uuid", &R::uuid), field("user_group_uuid", &R::user_group_uuid),
                      field("role_id", &R::role_id)),
      detail::link_tail<R>()));
}

// name_confirmed is an optional bool; an absent value is written as null.
struct End {
  Text uuid, end_name;
  Flag name_confirmed;
  Text description;
  Time created_at, updated_at, valid_from, valid_to;
  Flag revoked;
};
constexpr auto describe_record(std::type_identity<End>) {
  using R = End;
  return description("End", std::tuple_cat(
      std::make_tuple(field("uuid", &R::uuid), field("end_name", &R::end_name),
                      field("name_confirmed", &R::name_confirmed), field("description", &R::description)),
      detail::period_tail<R>()));
}

// Its link to End is kept in EndToEndGroup, not in either record.
struct EndGroup {
  Text uuid, end_group_id, end_group_name, description;
  Time created_at, updated_at, valid_from, valid_to;
  Flag revoked;
};
constexpr auto describe_record(std::type_identity<EndGroup>) {
  using R = EndGroup;
  return description("EndGroup", std::tuple_cat(
      std::make_tuple(field("uuid", &R::uuid), field("end_group_id", &R::end_group_id),
                      field("end_group_name", &R::end_group_name), field("description", &R::description)),
      detail::period_tail<R>()));
}

// A link record joining an end to an end group by their uuids.
struct EndToEndGroup {
  Text uuid, end_uuid, end_group_uuid;
  Time created_at, updated_at;
  Flag revoked;
};
constexpr auto describe_record(std::type_identity<EndToEndGroup>) {
  using R = EndToEndGroup;
  return description("EndToEndGroup", std::tuple_cat(
      std::make_tuple(field("uuid", &R::uuid), field("end_uuid", &R::end_uuid),
                      field("end_group_uuid", &R::end_group_uuid)),
      detail::link_tail<R>()));
}

// edge_port uses the optional uint16_t overload of json_value, so a present port is written as a
// JSON number.
struct Edge {
  Text uuid, edge_name;
  Flag name_confirmed;
  Text description, edge_address_or_hostname;
  // A 16-bit port; an absent value is written as null.
  std::optional<std::uint16_t> edge_port;
  Time created_at, updated_at, valid_from, valid_to;
  Flag revoked;
};
constexpr auto describe_record(std::type_identity<Edge>) {
  using R = Edge;
  return description("Edge", std::tuple_cat(
      std::make_tuple(field("uuid", &R::uuid), field("edge_name", &R::edge_name),
                      field("name_confirmed", &R::name_confirmed), field("description", &R::description),
                      field("edge_address_or_hostname", &R::edge_address_or_hostname),
                      field("edge_port", &R::edge_port)),
      detail::period_tail<R>()));
}

// client, user, resource, protocol and destination_port are also the like-filterable and sortable
// columns of CHANNEL_AUTHORIZATION.
struct ChannelAuthorization {
  Text uuid, channel_name, client, user, resource;
  // Both are optional int32 values, written as JSON numbers or null.
  std::optional<std::int32_t> protocol, destination_port;
  Text description;
  Time created_at, updated_at, valid_from, valid_to;
  Flag revoked;
  Text authorized_by, authorizer_signature;
};
constexpr auto describe_record(std::type_identity<ChannelAuthorization>) {
  using R = ChannelAuthorization;
  // authorized_by and authorizer_signature are added after the period tail, so they are the last
  // keys of the ordered form.
  return description("ChannelAuthorization", std::tuple_cat(
      std::make_tuple(field("uuid", &R::uuid), field("channel_name", &R::channel_name),
                      field("client", &R::client), field("user", &R::user), field("resource", &R::resource),
                      field("protocol", &R::protocol), field("destination_port", &R::destination_port),
                      field("description", &R::description)),
      detail::period_tail<R>(),
      std::make_tuple(field("authorized_by", &R::authorized_by),
                      field("authorizer_signature", &R::authorizer_signature))));
}

// Mapping views: every non-revoked row of a table with the owner's active link.
struct RoleForMapping {
  // Only these three fields are described, so the view carries no timestamps or revoked flag.
  Text id, role_name, mapping_uuid;
};
constexpr auto describe_record(std::type_identity<RoleForMapping>) {
  using R = RoleForMapping;
  return description("RoleForMapping", std::make_tuple(field("id", &R::id), field("role_name", &R::role_name),
                                                 field("mapping_uuid", &R::mapping_uuid)));
}
struct EndGroupForMapping {
  // Same shape as UserGroupForMapping, with the end group's key and names plus mapping_uuid.
  Text uuid, end_group_id, end_group_name, mapping_uuid;
};
constexpr auto describe_record(std::type_identity<EndGroupForMapping>) {
  using R = EndGroupForMapping;
  return description("EndGroupForMapping", std::make_tuple(field("uuid", &R::uuid), field("end_group_id", &R::end_group_id),
                      field("end_group_name", &R::end_group_name), field("mapping_uuid", &R::mapping_uuid)));
}
struct UserGroupForMapping {
  // A user group key and names plus mapping_uuid, all optional texts.
  Text uuid, user_group_id, user_group_name, mapping_uuid;
};
constexpr auto describe_record(std::type_identity<UserGroupForMapping>) {
  using R = UserGroupForMapping;
  return description("UserGroupForMapping", std::make_tuple(field("uuid", &R::uuid), field("user_group_id", &R::user_group_id),
                      field("user_group_name", &R::user_group_name), field("mapping_uuid", &R::mapping_uuid)));
}

// The column "count" of a count statement; NULL reads as 0. No JSON form.
struct Count {
  // A plain int64, not optional, so it uses the non-optional int64 overload and starts at 0 before
  // any read.
  std::int64_t count = 0;
};
constexpr auto describe_record(std::type_identity<Count>) {
  using R = Count;
  return description("Count", std::make_tuple(field("count", &R::count)));
}

// Creation answers of the registration routes (written only).
struct CreateEndResponse {
  // end is a described record, so json_value writes it as a nested object built by the same
  // write_record. The other three are non-optional strings and always come out as JSON strings.
  End end;
  std::string certificate, private_key, ca_certificates;
};
constexpr auto describe_record(std::type_identity<CreateEndResponse>) {
  using R = CreateEndResponse;
  // Every field is marked Column::None, like password, which has no column.
  return description("CreateEndResponse", std::make_tuple(field("end", &R::end, Column::None), field("certificate", &R::certificate, Column::None),
                      field("private_key", &R::private_key, Column::None),
                      field("ca_certificates", &R::ca_certificates, Column::None)));
}
struct CreateEdgeResponse {
  // edge is written as a nested object, using the same key order as a plain Edge answer.
  Edge edge;
  std::string certificate, private_key, ca_certificates;
};
constexpr auto describe_record(std::type_identity<CreateEdgeResponse>) {
  using R = CreateEdgeResponse;
  // All four fields are Column::None; the certificate and key texts are written exactly as held.
  return description("CreateEdgeResponse", std::make_tuple(field("edge", &R::edge, Column::None), field("certificate", &R::certificate, Column::None),
                      field("private_key", &R::private_key, Column::None),
                      field("ca_certificates", &R::ca_certificates, Column::None)));
}

// The body of PUT /registration/edge/{id} (read only).
struct EdgeAddressPortUpdate {
  // Both fields are optional, so a body may give either one, both or neither.
  Text edge_address_or_hostname;
  std::optional<std::uint16_t> edge_port;
};
constexpr auto describe_record(std::type_identity<EdgeAddressPortUpdate>) {
  using R = EdgeAddressPortUpdate;
  // Both fields are Column::None: this record is only read from a request body.
  return description("EdgeAddressPortUpdate", std::make_tuple(
      field("edge_address_or_hostname", &R::edge_address_or_hostname, Column::None),
      field("edge_port", &R::edge_port, Column::None)));
}

}  // namespace orvane::gatehouse
