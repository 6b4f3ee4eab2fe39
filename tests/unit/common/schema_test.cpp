// The installation's register schema and seed rows, loaded into a fresh
// database and used through the pool the servers use.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <map>
#include <set>

#include "common/identifiers.h"
#include "common/sqlite_pool.h"
#include "support/paths.h"

namespace orvane::db {
namespace {

namespace fs = std::filesystem;

class SchemaTest : public ::testing::Test {
 protected:
  // Creates the database file with raw SQLite, runs the schema script and then the seed script
  // (the seed inserts into tables the schema creates), and closes the handle before the pool opens
  // the same file. sqlite3_exec runs every statement in a script. EXPECT rather than ASSERT lets
  // the seed still run and report its own error if the schema fails. sqlite3_free on a null error
  // pointer does nothing.
  void SetUp() override {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(path_.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr), SQLITE_OK);
    for (const char* file : {"install/schema.sql", "install/seed.sql"}) {
      std::string script = test::read_file(test::source_dir() / file);
      char* err = nullptr;
      int rc = sqlite3_exec(db, script.c_str(), nullptr, nullptr, &err);
      EXPECT_EQ(rc, SQLITE_OK) << file << ": " << (err ? err : "");
      sqlite3_free(err);
    }
    sqlite3_close(db);
    // The pool is reached through a "sqlite:" prefixed path. A failed open stops the test, because
    // every query below goes through pool_.
    auto pool = Pool::open("sqlite:" + path_.string());
    ASSERT_TRUE(pool) << pool.error().message;
    pool_ = *pool;
  }

  // Runs a query and records any failure against the statement's text. The error message is read
  // only when the check fails, so a successful result is never asked for its error. On failure it
  // returns no rows, so loops over the result simply skip.
  std::vector<Row> rows(std::string_view sql, const std::vector<Value>& params = {}) {
    auto r = pool_->query(sql, params);
    EXPECT_TRUE(r) << sql << ": " << r.error().message;
    return r ? *r : std::vector<Row>{};
  }

  // Yields the string value, or the marker "<not text>" when the column is missing or holds a
  // non-string. A mismatch then fails a comparison instead of throwing from std::get.
  static std::string text(const Row& row, std::string_view column) {
    const Value* v = row.get(column);
    return v && std::holds_alternative<std::string>(*v) ? std::get<std::string>(*v) : "<not text>";
  }

  // dir_ must stay declared before path_: members initialise in declaration order, and path_ is
  // built from dir_.
  test::TempDir dir_;
  fs::path path_ = dir_ / "register.db";
  std::shared_ptr<Pool> pool_;
};

// The seed defines exactly seven roles, none revoked, each named, stamped at creation and never
// updated; one console administrator group exists, unrevoked and with no end to its validity.
TEST_F(SchemaTest, SeedRolesAndConsoleAdministrators) {
  std::set<std::string> ids;
  for (const auto& row : rows("SELECT * FROM role")) {
    ids.insert(text(row, "id"));
    EXPECT_EQ(*row.get("revoked"), Value{std::int64_t{0}}) << text(row, "id");
    EXPECT_NE(text(row, "role_name"), "<not text>");
    EXPECT_EQ(text(row, "created_at").size(), 19u);  // "YYYY-MM-DD HH:MM:SS"
    EXPECT_EQ(*row.get("updated_at"), Value{Null{}});
  }
  EXPECT_EQ(ids, (std::set<std::string>{"console-access", "user-operation", "end-operation", "edge-operation",
                                        "channel-operation", "end", "edge"}));

  auto group = rows("SELECT * FROM user_group WHERE uuid = ?", {bind(CONSOLE_ADMIN_USER_GROUP)});
  ASSERT_EQ(group.size(), 1u);
  EXPECT_EQ(*group[0].get("revoked"), Value{std::int64_t{0}});
  EXPECT_EQ(*group[0].get("valid_to"), Value{Null{}});

  // The group holds every console role through the mapping view the API reads.
  auto view = rows(
      "SELECT a.id, a.role_name, (select uuid from user_group_to_role where user_group_uuid = ? and role_id = a.id "
      "and revoked = false limit 1) as mapping_uuid FROM role a where a.revoked = false",
      {bind(CONSOLE_ADMIN_USER_GROUP)});
  // A role counts as mapped when the subquery finds an unrevoked group-to-role row for the admin
  // group. The seeded "end" and "edge" roles must come back with a null mapping_uuid.
  std::set<std::string> mapped;
  for (const auto& row : view) {
    if (!std::holds_alternative<Null>(*row.get("mapping_uuid"))) mapped.insert(text(row, "id"));
  }
  EXPECT_EQ(mapped, (std::set<std::string>{"console-access", "user-operation", "end-operation", "edge-operation",
                                           "channel-operation"}));
}

// Compares each table's declared columns and types, as name:type strings, against a fixed list,
// and checks which column forms the primary key.
TEST_F(SchemaTest, EveryRecordColumnWithItsKind) {
  const std::vector<std::string> period = {"created_at:TEXT", "updated_at:TEXT", "valid_from:TEXT", "valid_to:TEXT",
                                           "revoked:BOOLEAN"};
  const std::vector<std::string> link = {"created_at:TEXT", "updated_at:TEXT", "revoked:BOOLEAN"};
  // Appends tail to a copy of head. For example, role gets its 3 own columns plus the 3 link
  // columns, 6 in all; channel_authorization nests it twice, 8 + 5 + 2 = 15.
  auto with = [](std::vector<std::string> head, const std::vector<std::string>& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  const std::vector<std::string> certificate = {
      "uuid:TEXT",        "authority_uuid:TEXT", "common_name:TEXT", "algorithm:TEXT",
      "certificate:TEXT", "serial_number:TEXT",  "valid_from:TEXT",  "valid_to:TEXT",
      "revoked:BOOLEAN",  "created_at:TEXT",     "created_by:TEXT",  "previous_uuid:TEXT"};
  const std::map<std::string, std::vector<std::string>> tables = {
      {"user", with({"uuid:TEXT", "login_id:TEXT", "user_name:TEXT", "password_hash:TEXT", "description:TEXT"}, period)},
      {"user_group", with({"uuid:TEXT", "user_group_id:TEXT", "user_group_name:TEXT", "description:TEXT"}, period)},
      {"role", with({"id:TEXT", "role_name:TEXT", "description:TEXT"}, link)},
      {"user_to_user_group", with({"uuid:TEXT", "user_uuid:TEXT", "user_group_uuid:TEXT"}, link)},
      {"user_group_to_role", with({"uuid:TEXT", "user_group_uuid:TEXT", "role_id:TEXT"}, link)},
      {"end", with({"uuid:TEXT", "end_name:TEXT", "name_confirmed:BOOLEAN", "description:TEXT"}, period)},
      {"end_group", with({"uuid:TEXT", "end_group_id:TEXT", "end_group_name:TEXT", "description:TEXT"}, period)},
      {"end_to_end_group", with({"uuid:TEXT", "end_uuid:TEXT", "end_group_uuid:TEXT"}, link)},
      {"edge", with({"uuid:TEXT", "edge_name:TEXT", "name_confirmed:BOOLEAN", "description:TEXT",
                     "edge_address_or_hostname:TEXT", "edge_port:INTEGER"},
                    period)},
      {"channel_authorization",
       with(with({"uuid:TEXT", "channel_name:TEXT", "client:TEXT", "user:TEXT", "resource:TEXT", "protocol:INTEGER",
                  "destination_port:INTEGER", "description:TEXT"},
                 period),
            {"authorized_by:TEXT", "authorizer_signature:TEXT"})},
      {"authority",
       {"uuid:TEXT", "common_name:TEXT", "algorithm:TEXT", "private_key:TEXT", "certificate:TEXT",
        "serial_number:TEXT", "valid_from:TEXT", "valid_to:TEXT", "revoked:BOOLEAN", "created_at:TEXT",
        "created_by:TEXT", "revoked_at:TEXT", "revoked_by:TEXT", "previous_uuid:TEXT"}},
      {"client_certificate", certificate},
      {"server_certificate", certificate},
  };
  // Any table beyond the 13 listed, or any missing, changes this count.
  auto all = rows("SELECT name FROM sqlite_schema WHERE type = 'table'");
  EXPECT_EQ(all.size(), tables.size());
  for (const auto& [table, expected] : tables) {
    std::set<std::string> want(expected.begin(), expected.end()), have;
    std::string key;
    for (const auto& col : rows("SELECT name, type, pk, \"notnull\" FROM pragma_table_info(?)", {bind(table)})) {
      have.insert(text(col, "name") + ":" + text(col, "type"));
      if (*col.get("pk") == Value{std::int64_t{1}}) {
        key = text(col, "name");
        EXPECT_EQ(*col.get("notnull"), Value{std::int64_t{1}}) << table;
      }
    }
    EXPECT_EQ(have, want) << table;
    // A table without a primary key leaves key empty and fails here. role is keyed by id; every
    // other table is keyed by uuid.
    EXPECT_EQ(key, table == "role" ? "id" : "uuid") << table;
  }
}

// What the tables accept and refuse, written the way the servers and the
// utility write their statements.
TEST_F(SchemaTest, StatementsOfTheServersRun) {
  // ok is whether execute is expected to succeed for that statement.
  struct Case {
    std::string what;
    std::string sql;
    std::vector<Value> params;
    bool ok;
  } cases[] = {
      {"utility's first administrator",
       "INSERT INTO user (uuid, login_id, user_name, password_hash, description, created_at, valid_from, valid_to, "
       "revoked) VALUES (?, ?, ?, ?, ?, ?, ?, NULL, FALSE)",
       {bind("u1.user.orvane.local"), bind("admin"), bind("admin"), bind("h"), bind("Initial administrator"),
        bind("2025-01-01 00:00:00"), bind("2025-01-01 00:00:00")},
       true},
      {"second user with the same login id",
       "INSERT INTO user (uuid, login_id, user_name, created_at, revoked) VALUES (?, ?, ?, ?, ?)",
       {bind("u2.user.orvane.local"), bind("admin"), bind("admin"), bind("2025-01-01 00:00:00"), bind(false)},
       true},
      {"utility's membership",
       "INSERT INTO user_to_user_group (uuid, user_uuid, user_group_uuid, created_at, revoked) VALUES (?, ?, ?, ?, "
       "FALSE)",
       {bind("m1.user-to-user-group.orvane.local"), bind("u1.user.orvane.local"), bind(CONSOLE_ADMIN_USER_GROUP),
        bind("2025-01-01 00:00:00")},
       true},
      {"the same membership again",
       "INSERT INTO user_to_user_group (uuid, user_uuid, user_group_uuid, revoked, created_at)\n"
       "                VALUES (?, ?, ?, ?, ?)",
       {bind("m2.user-to-user-group.orvane.local"), bind("u1.user.orvane.local"), bind(CONSOLE_ADMIN_USER_GROUP),
        bind(false), bind("2025-01-01 00:00:00")},
       true},
      {"role with an existing id",
       "INSERT INTO role (id, role_name, description, revoked, created_at)\n                VALUES (?, ?, ?, ?, ?)",
       {bind("end"), bind("x"), Value{Null{}}, bind(false), bind("2025-01-01 00:00:00")},
       false},
      {"role without id",
       "INSERT INTO role (id, role_name, description, revoked, created_at)\n                VALUES (?, ?, ?, ?, ?)",
       {Value{Null{}}, bind("x"), Value{Null{}}, bind(false), bind("2025-01-01 00:00:00")},
       false},
      {"end registration",
       "INSERT INTO end (uuid, end_name, description, created_at, revoked, valid_from, valid_to)\n"
       "                VALUES (?, ?, ?, ?, ?, ?, ?)",
       {bind("e1.end.orvane.local"), bind("12345"), Value{Null{}}, bind("2025-01-01 00:00:00"), bind(false),
        Value{Null{}}, Value{Null{}}},
       true},
      {"edge registration",
       "INSERT INTO edge (uuid, edge_name, description, edge_address_or_hostname, edge_port, created_at, revoked, "
       "valid_from, valid_to) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
       {bind("g1.edge.orvane.local"), bind("edge"), Value{Null{}}, bind("edge.example"), bind(443),
        bind("2025-01-01 00:00:00"), bind(false), Value{Null{}}, Value{Null{}}},
       true},
      {"two certificates for one node",
       "INSERT INTO client_certificate (uuid, authority_uuid, common_name, algorithm, certificate, serial_number, "
       "valid_from, valid_to, revoked, created_at, created_by, previous_uuid) SELECT column1, 'ca', "
       "'e1.end.orvane.local', 'PKCS_ECDSA_P256_SHA256', 'pem', '00:00:00:00:00:00:27:0f', '2025-01-01T00:00:00', "
       "'2026-01-01T00:00:00', FALSE, '2025-01-01T00:00:00', 'login-user', NULL FROM (VALUES ('c1'), ('c2'))",
       {},
       true},
  };
  // Cases run in array order and build on each other. The memberships refer to the user u1
  // inserted first, and the end row is read back below. Expected outcomes show that login_id and
  // the user/group pair accept duplicates. A role reusing the seeded id "end", or a null id, is
  // refused by the role key. The INSERT … SELECT over a two-row VALUES list writes two
  // certificates, c1 and c2, with the same common name.
  for (const auto& c : cases) {
    auto r = pool_->execute(c.sql, c.params);
    EXPECT_EQ(bool(r), c.ok) << c.what << (r ? "" : ": " + r.error().message);
  }

  // A registered end starts unconfirmed; a number bound into a text column
  // reads back as text; the list filter's "1"/"0" texts match the flags.
  auto end = rows("SELECT * FROM end WHERE uuid = ?", {bind("e1.end.orvane.local")});
  // Only the end registration case inserted into end, so exactly one row matches.
  ASSERT_EQ(end.size(), 1u);
  // name_confirmed was not supplied on insert, yet it reads 0.
  EXPECT_EQ(*end[0].get("name_confirmed"), Value{std::int64_t{0}});
  // The text "12345" is kept as text, not turned into a number.
  EXPECT_EQ(*end[0].get("end_name"), Value{std::string("12345")});
  // With TEXT affinity, the integer 42 bound into end_name is stored, and read back, as the string
  // "42".
  ASSERT_TRUE(pool_->execute("UPDATE end set end_name = ? WHERE uuid = ?", {bind(42), bind("e1.end.orvane.local")}));
  EXPECT_EQ(text(rows("SELECT end_name FROM end")[0], "end_name"), "42");
  // Binding true stores the flag that the "1"/"0" filters below compare against.
  ASSERT_TRUE(pool_->execute("UPDATE end SET revoked = ? WHERE uuid = ?", {bind(true), bind("e1.end.orvane.local")}));
  // The BOOLEAN column's numeric affinity converts the bound text "1" to 1 before comparing, so
  // the revoked row matches. "0" then matches nothing.
  EXPECT_EQ(rows("SELECT * FROM end WHERE revoked = ?", {bind("1")}).size(), 1u);
  EXPECT_EQ(rows("SELECT * FROM end WHERE revoked = ?", {bind("0")}).size(), 0u);
  // edge_port is declared INTEGER, so the 443 bound in the edge case reads back as a 64-bit
  // integer.
  EXPECT_EQ(*rows("SELECT edge_port FROM edge")[0].get("edge_port"), Value{std::int64_t{443}});
  // Both certificates from the two-row insert share the end's common name.
  EXPECT_EQ(rows("SELECT * FROM client_certificate WHERE common_name = ?", {bind("e1.end.orvane.local")}).size(), 2u);
}

}  // namespace
}  // namespace orvane::db
