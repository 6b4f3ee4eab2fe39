// The register's write statements as data. A statement names its table and
// its columns in the order it binds them; the texts below are built from
// that and nothing else, so two statements of the same shape cannot drift
// apart:
//
//   insert_statement("role", "id, role_name, description, revoked, created_at")
//     == "INSERT INTO role (id, role_name, description, revoked, created_at)\n"
//        "                VALUES (?, ?, ?, ?, ?)"
//   update_statement("role", {.columns = "role_name, description, updated_at"}, "id")
//     == "UPDATE role set role_name = ?, description = ?, updated_at = ?\n"
//        "                WHERE id = ?"
//
// A line break after a comma in `columns` breaks the statement's text there.
// The values are the record's fields of the same names (bind_columns).
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "Gatehouse/register_queries.h"

namespace orvane::gatehouse {

// The SET part of an UPDATE and where its WHERE stands.
struct UpdateShape {
  std::string_view columns{};         // "a, b,\nc": each set to "?"
  std::string_view set_word = "set";  // "set" or "SET"
  // Blanks before WHERE on a line of its own; NO_LINE_BREAK: after a blank on the same line.
  int where_indent = 16;
};
inline constexpr int NO_LINE_BREAK = -1;

// The names of `columns` in order, without blanks and line breaks.
std::vector<std::string_view> column_names(std::string_view columns);

// "INSERT INTO <table> (<columns>)\n<16 blanks>VALUES (?, ...)"; a line break
// in `columns` continues after 20 blanks.
std::string insert_statement(std::string_view table, std::string_view columns);
// "UPDATE <table> <set> <c> = ?, ...<where>WHERE <key> = ?"; a line break in
// the columns continues after 16 blanks.
std::string update_statement(std::string_view table, const UpdateShape& shape, std::string_view key);
// "UPDATE <table> SET <column> = ? WHERE <key> = ?".
std::string set_one_statement(std::string_view table, std::string_view column, std::string_view key);
// "SELECT * FROM <table> WHERE <key> = ?".
std::string find_statement(std::string_view table, std::string_view key);

// The record's fields named by `columns`, in order, as bind_field binds them;
// then `extra` (the identifier of an UPDATE's WHERE).
template <class R>
std::vector<db::Value> bind_columns(const R& record, std::string_view columns, std::vector<db::Value> extra = {}) {
  std::vector<db::Value> values;
  for (std::string_view name : column_names(columns)) {
    for_each_field<R>([&](const auto& f) {
      if constexpr (requires { bind_field(record.*(f.member)); }) {
        if (f.name == name) values.push_back(bind_field(record.*(f.member)));
      }
    });
  }
  for (db::Value& v : extra) values.push_back(std::move(v));
  return values;
}

// ---- Fixed statements.
// The mapping views: every non-revoked target with the owner's active link
// to it ("?" is the owner), and the count of those targets.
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

// ---- Transactions.
inline constexpr std::string_view BEGIN_IMMEDIATE = "BEGIN IMMEDIATE";
inline constexpr std::string_view COMMIT = "COMMIT";

// ---- Ends and edges.
inline constexpr std::string_view END_CREATE_COLUMNS =
    "uuid, end_name, description, created_at, revoked, valid_from, valid_to";
inline constexpr UpdateShape END_CHANGE{
    .columns = "end_name, name_confirmed, description, updated_at, valid_from, valid_to", .where_indent = 21};
inline const std::string UPDATE_END_SQL = update_statement("end", END_CHANGE, "uuid");
inline const std::string STAMP_END_SQL = set_one_statement("end", "updated_at", "uuid");
inline const std::string STAMP_EDGE_SQL = set_one_statement("edge", "updated_at", "uuid");
inline constexpr UpdateShape EDGE_CHANGE{
    .columns = "edge_name, name_confirmed, description, updated_at, valid_from, valid_to",
    .set_word = "SET",
    .where_indent = NO_LINE_BREAK};
inline constexpr std::string_view INSERT_EDGE_SQL =
    "INSERT INTO edge (uuid, edge_name, description, edge_address_or_hostname, edge_port, created_at, revoked, "
    "valid_from, valid_to) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)";
inline constexpr std::string_view UPDATE_EDGE_ADDRESS_PORT_SQL =
    "UPDATE edge SET edge_address_or_hostname = COALESCE(?, edge_address_or_hostname), edge_port = COALESCE(?, "
    "edge_port), updated_at = ? WHERE uuid = ?";
inline constexpr std::string_view ACTIVE_EDGES_SQL = "SELECT COUNT(*) AS count FROM edge WHERE revoked = 0";
inline constexpr std::string_view EDGE_COUNT_SQL = "SELECT COUNT(*) AS count FROM edge WHERE uuid = ?";
inline constexpr std::string_view OTHER_ACTIVE_EDGES_SQL =
    "SELECT COUNT(*) AS count FROM edge WHERE revoked = 0 AND uuid <> ?";
// "SELECT * FROM end WHERE uuid IN (?, ...)" with `count` marks.
std::string ends_by_uuid_statement(std::size_t count);

// ---- Certificate authorities and issued certificates.
// The columns of an authority's row, and of a row of client_certificate or
// server_certificate (insert_statement).
inline constexpr std::string_view AUTHORITY_COLUMNS =
    "uuid, common_name, algorithm, private_key, certificate, serial_number, valid_from, valid_to, revoked, "
    "created_at, created_by, previous_uuid";
inline constexpr std::string_view CERTIFICATE_COLUMNS =
    "uuid, authority_uuid, common_name, algorithm, certificate, serial_number, valid_from, valid_to, revoked, "
    "created_at, created_by, previous_uuid";
inline constexpr std::string_view SELECT_CURRENT_AUTHORITY =
    "SELECT * FROM authority WHERE revoked = FALSE ORDER BY created_at DESC LIMIT 1";
inline constexpr std::string_view SELECT_ACTIVE_AUTHORITIES =
    "SELECT * FROM authority WHERE revoked = FALSE ORDER BY created_at DESC";

// The rows of one common name in each certificate table, with the
// certificate of their issuing authority; revoked authorities drop out.
inline constexpr std::array<std::string_view, 2> CERTIFICATE_ROWS_SQL = {
    "SELECT c.revoked AS revoked, c.valid_from AS valid_from, c.valid_to AS valid_to, "
    "a.certificate AS ca_certificate, c.certificate AS certificate FROM server_certificate c "
    "INNER JOIN authority a ON a.uuid = c.authority_uuid WHERE c.common_name = ? AND a.revoked = FALSE",
    "SELECT c.revoked AS revoked, c.valid_from AS valid_from, c.valid_to AS valid_to, "
    "a.certificate AS ca_certificate, c.certificate AS certificate FROM client_certificate c "
    "INNER JOIN authority a ON a.uuid = c.authority_uuid WHERE c.common_name = ? AND a.revoked = FALSE",
};

}  // namespace orvane::gatehouse
