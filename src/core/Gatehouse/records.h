// The register records: one description per record (common/record_fields.h)
// drives its row reader, its JSON answer forms and its request-body reader.
//
// Every field of a row record is optional: a NULL column reads as absent, an
// absent field is bound as NULL and written as null.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include <nlohmann/json.hpp>

#include "common/datetime.h"
#include "common/error.h"
#include "common/record_fields.h"
#include "common/sqlite_pool.h"

namespace orvane::gatehouse {

using Text = std::optional<std::string>;
using Flag = std::optional<bool>;
using Time = std::optional<DateTime>;

struct User {
  Text uuid, login_id, user_name;
  Text password;       // from request bodies only; no column, always null in answers
  Text password_hash;  // read when the result has the column; never in answers
  Text description;
  Time created_at, updated_at, valid_from, valid_to;
  Flag revoked;
};

struct UserGroup {
  Text uuid, user_group_id, user_group_name, description;
  Time created_at, updated_at, valid_from, valid_to;
  Flag revoked;
};

struct Role {
  Text id, role_name, description;
  Time created_at, updated_at;
  Flag revoked;
};

struct UserToUserGroup {
  Text uuid, user_uuid, user_group_uuid;
  Time created_at, updated_at;
  Flag revoked;
};

struct UserGroupToRole {
  Text uuid, user_group_uuid, role_id;
  Time created_at, updated_at;
  Flag revoked;
};

struct End {
  Text uuid, end_name;
  Flag name_confirmed;
  Text description;
  Time created_at, updated_at, valid_from, valid_to;
  Flag revoked;
};

struct EndGroup {
  Text uuid, end_group_id, end_group_name, description;
  Time created_at, updated_at, valid_from, valid_to;
  Flag revoked;
};

struct EndToEndGroup {
  Text uuid, end_uuid, end_group_uuid;
  Time created_at, updated_at;
  Flag revoked;
};

struct Edge {
  Text uuid, edge_name;
  Flag name_confirmed;
  Text description, edge_address_or_hostname;
  std::optional<std::uint16_t> edge_port;
  Time created_at, updated_at, valid_from, valid_to;
  Flag revoked;
};

struct ChannelAuthorization {
  Text uuid, channel_name, client, user, resource;
  std::optional<std::int32_t> protocol, destination_port;
  Text description;
  Time created_at, updated_at, valid_from, valid_to;
  Flag revoked;
  Text authorized_by, authorizer_signature;
};

// Mapping views: every non-revoked row of a table with the owner's active link.
struct RoleForMapping {
  Text id, role_name, mapping_uuid;
};
struct EndGroupForMapping {
  Text uuid, end_group_id, end_group_name, mapping_uuid;
};
struct UserGroupForMapping {
  Text uuid, user_group_id, user_group_name, mapping_uuid;
};

// The column "count" of a count statement; NULL reads as 0. No JSON form.
struct Count {
  std::int64_t count = 0;
};

// Creation answers of the registration routes (written only).
struct CreateEndResponse {
  End end;
  std::string certificate, private_key, ca_certificates;
};
struct CreateEdgeResponse {
  Edge edge;
  std::string certificate, private_key, ca_certificates;
};

// The body of PUT /registration/edge/{id} (read only).
struct EdgeAddressPortUpdate {
  Text edge_address_or_hostname;
  std::optional<std::uint16_t> edge_port;
};

// The fixed statements of the mapping views; the parameter is the owner's identifier.
inline constexpr std::string_view ROLE_FOR_MAPPING_SQL =
    "SELECT a.id, a.role_name, (select uuid from user_group_to_role where user_group_uuid = ? and role_id = a.id and revoked = false limit 1) as mapping_uuid FROM role a where a.revoked = false";
inline constexpr std::string_view END_GROUP_FOR_MAPPING_SQL =
    "SELECT a.uuid, a.end_group_id, a.end_group_name, (select uuid from end_to_end_group where end_uuid = ? and end_group_uuid = a.uuid and revoked = false limit 1) as mapping_uuid FROM end_group a where a.revoked = false";
inline constexpr std::string_view USER_GROUP_FOR_MAPPING_SQL =
    "SELECT a.uuid, a.user_group_id, a.user_group_name, (select uuid from user_to_user_group where user_uuid = ? and user_group_uuid = a.uuid and revoked = false limit 1) as mapping_uuid FROM user_group a where a.revoked = false";
inline constexpr std::string_view ROLE_FOR_MAPPING_COUNT_SQL =
    "SELECT count(*) as count FROM role where revoked = false";
inline constexpr std::string_view END_GROUP_FOR_MAPPING_COUNT_SQL =
    "SELECT count(*) as count FROM end_group where revoked = false";
inline constexpr std::string_view USER_GROUP_FOR_MAPPING_COUNT_SQL =
    "SELECT count(*) as count FROM user_group where revoked = false";

}  // namespace orvane::gatehouse

namespace orvane {

namespace gatehouse::detail {
template <class R>
constexpr auto link_tail() {
  return std::make_tuple(field("created_at", &R::created_at), field("updated_at", &R::updated_at),
                         field("revoked", &R::revoked));
}
template <class R>
constexpr auto period_tail() {
  return std::make_tuple(field("created_at", &R::created_at), field("updated_at", &R::updated_at),
                         field("valid_from", &R::valid_from), field("valid_to", &R::valid_to),
                         field("revoked", &R::revoked));
}
}  // namespace gatehouse::detail

#define ORVANE_RECORD(Type) \
  template <>               \
  struct Describe<gatehouse::Type> { \
    using R = gatehouse::Type;       \
    static constexpr std::string_view name = #Type;

ORVANE_RECORD(User)
  static constexpr auto fields = std::tuple_cat(
      std::make_tuple(field("uuid", &R::uuid), field("login_id", &R::login_id),
                      field("user_name", &R::user_name),
                      field("password", &R::password, Column::None, Answer::Null),
                      field("password_hash", &R::password_hash, Column::Optional, Answer::Never),
                      field("description", &R::description)),
      gatehouse::detail::period_tail<R>());
};
ORVANE_RECORD(UserGroup)
  static constexpr auto fields = std::tuple_cat(
      std::make_tuple(field("uuid", &R::uuid), field("user_group_id", &R::user_group_id),
                      field("user_group_name", &R::user_group_name), field("description", &R::description)),
      gatehouse::detail::period_tail<R>());
};
ORVANE_RECORD(Role)
  static constexpr auto fields = std::tuple_cat(
      std::make_tuple(field("id", &R::id), field("role_name", &R::role_name),
                      field("description", &R::description)),
      gatehouse::detail::link_tail<R>());
};
ORVANE_RECORD(UserToUserGroup)
  static constexpr auto fields = std::tuple_cat(
      std::make_tuple(field("uuid", &R::uuid), field("user_uuid", &R::user_uuid),
                      field("user_group_uuid", &R::user_group_uuid)),
      gatehouse::detail::link_tail<R>());
};
ORVANE_RECORD(UserGroupToRole)
  static constexpr auto fields = std::tuple_cat(
      std::make_tuple(field("uuid", &R::uuid), field("user_group_uuid", &R::user_group_uuid),
                      field("role_id", &R::role_id)),
      gatehouse::detail::link_tail<R>());
};
ORVANE_RECORD(End)
  static constexpr auto fields = std::tuple_cat(
      std::make_tuple(field("uuid", &R::uuid), field("end_name", &R::end_name),
                      field("name_confirmed", &R::name_confirmed), field("description", &R::description)),
      gatehouse::detail::period_tail<R>());
};
ORVANE_RECORD(EndGroup)
  static constexpr auto fields = std::tuple_cat(
      std::make_tuple(field("uuid", &R::uuid), field("end_group_id", &R::end_group_id),
                      field("end_group_name", &R::end_group_name), field("description", &R::description)),
      gatehouse::detail::period_tail<R>());
};
ORVANE_RECORD(EndToEndGroup)
  static constexpr auto fields = std::tuple_cat(
      std::make_tuple(field("uuid", &R::uuid), field("end_uuid", &R::end_uuid),
                      field("end_group_uuid", &R::end_group_uuid)),
      gatehouse::detail::link_tail<R>());
};
ORVANE_RECORD(Edge)
  static constexpr auto fields = std::tuple_cat(
      std::make_tuple(field("uuid", &R::uuid), field("edge_name", &R::edge_name),
                      field("name_confirmed", &R::name_confirmed), field("description", &R::description),
                      field("edge_address_or_hostname", &R::edge_address_or_hostname),
                      field("edge_port", &R::edge_port)),
      gatehouse::detail::period_tail<R>());
};
ORVANE_RECORD(ChannelAuthorization)
  static constexpr auto fields = std::tuple_cat(
      std::make_tuple(field("uuid", &R::uuid), field("channel_name", &R::channel_name),
                      field("client", &R::client), field("user", &R::user), field("resource", &R::resource),
                      field("protocol", &R::protocol), field("destination_port", &R::destination_port),
                      field("description", &R::description)),
      gatehouse::detail::period_tail<R>(),
      std::make_tuple(field("authorized_by", &R::authorized_by),
                      field("authorizer_signature", &R::authorizer_signature)));
};
ORVANE_RECORD(RoleForMapping)
  static constexpr auto fields = std::make_tuple(field("id", &R::id), field("role_name", &R::role_name),
                                                 field("mapping_uuid", &R::mapping_uuid));
};
ORVANE_RECORD(EndGroupForMapping)
  static constexpr auto fields =
      std::make_tuple(field("uuid", &R::uuid), field("end_group_id", &R::end_group_id),
                      field("end_group_name", &R::end_group_name), field("mapping_uuid", &R::mapping_uuid));
};
ORVANE_RECORD(UserGroupForMapping)
  static constexpr auto fields =
      std::make_tuple(field("uuid", &R::uuid), field("user_group_id", &R::user_group_id),
                      field("user_group_name", &R::user_group_name), field("mapping_uuid", &R::mapping_uuid));
};
ORVANE_RECORD(Count)
  static constexpr auto fields = std::make_tuple(field("count", &R::count));
};
ORVANE_RECORD(CreateEndResponse)
  static constexpr auto fields =
      std::make_tuple(field("end", &R::end, Column::None), field("certificate", &R::certificate, Column::None),
                      field("private_key", &R::private_key, Column::None),
                      field("ca_certificates", &R::ca_certificates, Column::None));
};
ORVANE_RECORD(CreateEdgeResponse)
  static constexpr auto fields =
      std::make_tuple(field("edge", &R::edge, Column::None), field("certificate", &R::certificate, Column::None),
                      field("private_key", &R::private_key, Column::None),
                      field("ca_certificates", &R::ca_certificates, Column::None));
};
ORVANE_RECORD(EdgeAddressPortUpdate)
  static constexpr auto fields = std::make_tuple(
      field("edge_address_or_hostname", &R::edge_address_or_hostname, Column::None),
      field("edge_port", &R::edge_port, Column::None));
};

#undef ORVANE_RECORD

}  // namespace orvane

namespace orvane::gatehouse {

// ---- Row reading. Columns are found by name (the first of that name);
// further columns are ignored; fields are read in declaration order and the
// first failure ends the read with a message naming the column.

namespace detail {
const db::Value* find_column(const db::Row& row, std::string_view column);
Status read_column(const db::Value& v, std::string_view column, std::optional<std::string>& out);
Status read_column(const db::Value& v, std::string_view column, std::optional<bool>& out);
Status read_column(const db::Value& v, std::string_view column, std::optional<std::uint16_t>& out);
Status read_column(const db::Value& v, std::string_view column, std::optional<std::int32_t>& out);
Status read_column(const db::Value& v, std::string_view column, std::optional<DateTime>& out);
Status read_column(const db::Value& v, std::string_view column, std::int64_t& out);
std::string column_not_found(std::string_view column);
}  // namespace detail

template <class R>
Result<R> read_row(const db::Row& row) {
  R out{};
  Status status;
  all_fields<R>([&](const auto& f) {
    if (f.column == Column::None) return true;
    const db::Value* v = detail::find_column(row, f.name);
    if (v == nullptr) {
      if (f.column == Column::Optional) return true;
      status = fail(detail::column_not_found(f.name));
      return false;
    }
    status = detail::read_column(*v, f.name, out.*(f.member));
    return status.has_value();
  });
  if (!status) return std::unexpected(status.error());
  return out;
}

template <class R>
Result<std::vector<R>> read_rows(const std::vector<db::Row>& rows) {
  std::vector<R> out;
  out.reserve(rows.size());
  for (const auto& row : rows) {
    auto r = read_row<R>(row);
    if (!r) return std::unexpected(r.error());
    out.push_back(std::move(*r));
  }
  return out;
}

// ---- JSON forms. to_ordered_json: the record's own key order (whole answer
// bodies, members of creation answers). to_json: a generic object whose keys
// come out in ascending byte order (rows inside list answers and objects with
// keys added beside a record's fields).

namespace detail {
template <class J>
J json_value(const std::optional<std::string>& v) { return v ? J(*v) : J(nullptr); }
template <class J>
J json_value(const std::string& v) { return J(v); }
template <class J>
J json_value(const std::optional<bool>& v) { return v ? J(*v) : J(nullptr); }
template <class J>
J json_value(const std::optional<std::uint16_t>& v) { return v ? J(*v) : J(nullptr); }
template <class J>
J json_value(const std::optional<std::int32_t>& v) { return v ? J(*v) : J(nullptr); }
template <class J>
J json_value(const std::int64_t& v) { return J(v); }
template <class J>
J json_value(const std::optional<DateTime>& v) { return v ? J(format_json(*v)) : J(nullptr); }
template <class J, class R>
  requires is_described<R>
J json_value(const R& record);

template <class J, class R>
J write_record(const R& record) {
  J out = J::object();
  for_each_field<R>([&](const auto& f) {
    if (f.answer == Answer::Never) return;
    out[std::string(f.name)] = f.answer == Answer::Null ? J(nullptr) : json_value<J>(record.*(f.member));
  });
  return out;
}
template <class J, class R>
  requires is_described<R>
J json_value(const R& record) {
  return write_record<J>(record);
}
}  // namespace detail

template <class R>
nlohmann::ordered_json to_ordered_json(const R& record) {
  return detail::write_record<nlohmann::ordered_json>(record);
}
template <class R>
nlohmann::json to_json(const R& record) {
  return detail::write_record<nlohmann::json>(record);
}
template <class R>
nlohmann::json to_json_array(const std::vector<R>& records) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& r : records) out.push_back(to_json(r));
  return out;
}

// Compact JSON text; invalid UTF-8 in texts is replaced, never an error.
std::string dump(const nlohmann::json& j);
std::string dump(const nlohmann::ordered_json& j);

}  // namespace orvane::gatehouse
