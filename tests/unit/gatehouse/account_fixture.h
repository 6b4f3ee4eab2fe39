// The account routes' tests: a register seeded with a few users, user groups,
// roles and links beside the installation's own rows, and ways to look at
// what the tables hold.
#pragma once

#include <string>
#include <vector>

#include "support/gatehouse_fixture.h"

namespace orvane::gatehouse::testing {

// A fresh entity identifier of one kind: a version-4 UUID, the kind, the suffix.
inline std::string entity_id_pattern(const std::string& kind) {
  return "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\\." + kind + "\\.orvane\\.local";
}

inline const std::string NOT_FOUND_BODY = R"({"error_reason":"Not found"})";

class AccountRoutes : public GatehouseServer {
 protected:
  void SetUp() override {
    GatehouseServer::SetUp();
    ASSERT_TRUE(pool().execute_script(R"(
      INSERT INTO user (uuid, login_id, user_name, password_hash, created_at, revoked)
        VALUES ('u1', 'alice', 'Alice', 'stored-hash', '2025-01-01 10:00:00', 0),
               ('u2', 'bob', 'Bob', NULL, '2025-01-02 10:00:00', 1);
      INSERT INTO user_group (uuid, user_group_id, user_group_name, created_at, revoked)
        VALUES ('g1', 'ops1', 'Operators', '2025-01-01 10:00:00', 0),
               ('g2', 'aud1', 'Auditors', '2025-01-01 10:00:00', 0),
               ('g3', 'old1', 'Retired', '2025-01-01 10:00:00', 1);
      INSERT INTO role (id, role_name, description, created_at, revoked)
        VALUES ('r-read', 'Reader', 'Reads', '2025-01-01 10:00:00', 0),
               ('r-gone', 'Gone', NULL, '2025-01-01 10:00:00', 1);
      INSERT INTO user_to_user_group (uuid, user_uuid, user_group_uuid, created_at, revoked)
        VALUES ('m1', 'u1', 'g1', '2025-01-01 10:00:00', 0),
               ('m2', 'u1', 'g2', '2025-01-01 10:00:00', 1),
               ('m3', 'u1', 'g3', '2025-01-01 10:00:00', 0);
      INSERT INTO user_group_to_role (uuid, user_group_uuid, role_id, created_at, revoked)
        VALUES ('gr1', 'g1', 'r-read', '2025-01-01 10:00:00', 0),
               ('gr2', 'g1', 'console-access', '2025-01-01 10:00:00', 1),
               ('gr3', 'g1', 'r-gone', '2025-01-01 10:00:00', 0);
    )"));
  }

  // A token holding "console-access" alone.
  static std::string console_only() { return token({"console-access"}); }

  // Every row of `table` as text, in key order: compares the table before and after.
  std::string table_text(const std::string& table) {
    auto rows = pool().query("SELECT * FROM " + table + " ORDER BY 1");
    EXPECT_TRUE(rows) << rows.error().message;
    std::string out;
    for (const auto& row : rows.value_or(std::vector<db::Row>{})) {
      for (const auto& v : row.values()) {
        if (const auto* s = std::get_if<std::string>(&v)) out += *s;
        else if (const auto* i = std::get_if<std::int64_t>(&v)) out += std::to_string(*i);
        else out += "NULL";
        out += '|';
      }
      out += '\n';
    }
    return out;
  }

  // One column of the row whose `key` column is `id`, as text ("NULL" for
  // NULL, "" when there is no such row).
  std::string stored(const std::string& table, const std::string& key, const std::string& id,
                     const std::string& column) {
    auto row = pool().query_optional("SELECT " + column + " FROM " + table + " WHERE " + key + " = ?", {db::bind(id)});
    EXPECT_TRUE(row) << row.error().message;
    if (!row || !*row) return "";
    const auto& v = (**row).values()[0];
    if (const auto* s = std::get_if<std::string>(&v)) return *s;
    if (const auto* i = std::get_if<std::int64_t>(&v)) return std::to_string(*i);
    return "NULL";
  }

  // The one access line of the request just made, as a pattern to match.
  void expect_only_line(const std::string& method, const std::string& path, const std::string& status,
                        std::size_t size, const std::string& query = "") {
    EXPECT_THAT(record_bodies(), ::testing::ElementsAre(::testing::MatchesRegex(
                                     access_line_pattern(method, path, query, CALLER, status, size))));
  }
};

}  // namespace orvane::gatehouse::testing
