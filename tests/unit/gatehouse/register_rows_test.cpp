// Records and list clauses against the installation's schema and seed rows.
#include <sqlite3.h>

#include <gtest/gtest.h>

#include "Gatehouse/query_compose.h"
#include "Gatehouse/records.h"
#include "support/paths.h"

namespace orvane::gatehouse {
namespace {

class RegisterRows : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto path = dir_ / "register.db";
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr), SQLITE_OK);
    for (const char* file : {"install/schema.sql", "install/seed.sql"}) {
      const std::string script = test::read_file(test::source_dir() / file);
      ASSERT_EQ(sqlite3_exec(db, script.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << file;
    }
    sqlite3_close(db);
    auto pool = db::Pool::open("sqlite:" + path.string());
    ASSERT_TRUE(pool) << pool.error().message;
    pool_ = *pool;
  }

  void add_end(const std::string& uuid, const std::string& name, bool revoked, db::Value created_at) {
    ASSERT_TRUE(pool_->execute("INSERT INTO \"end\" (uuid, end_name, created_at, revoked) VALUES (?, ?, ?, ?)",
                               {db::bind(uuid), db::bind(name), created_at, db::bind(revoked)}));
  }

  test::TempDir dir_;
  std::shared_ptr<db::Pool> pool_;
};

TEST_F(RegisterRows, EndListThroughComposedClauses) {
  add_end("e1", "gw-east", false, db::bind(format_stored(*DateTime::from_civil(2025, 3, 1, 10, 0, 0, 5'000'000))));
  add_end("e2", "GW-west", false, db::bind("1970-01-01T00:00:00+09:00"));
  add_end("e3", "gw-old", true, db::Null{});
  add_end("e4", "server", false, db::Null{});

  const auto q = compose_where_order_limit(
      {{"end_name", "%gw%"}, {"revoked", "false"}, {"valid", "true"}, {"order_by", "end_name:asc,bad"},
       {"limit", "20"}, {"offset", "0"}},
      list_columns::END);
  auto count = pool_->query_optional(count_statement("end", q), q.filter_values);
  ASSERT_TRUE(count) << count.error().message;
  EXPECT_EQ(read_row<Count>(**count)->count, 2);
  auto rows = pool_->query(row_statement("end", q), row_values(q));
  ASSERT_TRUE(rows) << rows.error().message;
  auto ends = read_rows<End>(*rows);
  ASSERT_TRUE(ends) << ends.error().message;
  ASSERT_EQ(ends->size(), 2u);
  EXPECT_EQ((*ends)[0].end_name, "GW-west");  // LIKE ignores ASCII case; ORDER BY does not
  EXPECT_EQ(format_json(*(*ends)[0].created_at), "1970-01-01T00:00:00");
  EXPECT_EQ(format_json(*(*ends)[1].created_at), "2025-03-01T10:00:00.005");
  EXPECT_EQ((*ends)[1].revoked, false);

  // Text columns turn bound numbers into text, so the numeric forms come from expressions.
  auto all = pool_->query(
      "SELECT uuid, end_name, name_confirmed, description, julianday('2025-03-01 12:00:00') AS created_at, "
      "unixepoch('2025-03-02 00:00:00') AS updated_at, valid_from, valid_to, revoked FROM \"end\" WHERE uuid = 'e3'");
  ASSERT_TRUE(all);
  auto e3 = read_row<End>(all->front());
  ASSERT_TRUE(e3) << e3.error().message;
  EXPECT_EQ(format_stored(*e3->created_at), "2025-03-01 12:00:00");
  EXPECT_EQ(format_stored(*e3->updated_at), "2025-03-02 00:00:00");
}

TEST_F(RegisterRows, LimitThatIsNotANumberFailsOnlyTheRowStatement) {
  const auto q = compose_where_order_limit({{"limit", "abc"}}, list_columns::END);
  EXPECT_TRUE(pool_->query(count_statement("end", q), q.filter_values));
  EXPECT_FALSE(pool_->query(row_statement("end", q), row_values(q)));
}

TEST_F(RegisterRows, SeedRowsReadAndMappingViewsRun) {
  auto roles = pool_->query("SELECT * FROM role");
  ASSERT_TRUE(roles) << roles.error().message;
  auto read = read_rows<Role>(*roles);
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_FALSE(read->empty());
  auto view = pool_->query(ROLE_FOR_MAPPING_SQL, {db::bind("no-such-group")});
  ASSERT_TRUE(view) << view.error().message;
  auto mapped = read_rows<RoleForMapping>(*view);
  ASSERT_TRUE(mapped);
  for (const auto& m : *mapped) EXPECT_FALSE(m.mapping_uuid);
  auto groups = pool_->query("SELECT * FROM user_group");
  ASSERT_TRUE(groups);
  EXPECT_TRUE(read_rows<UserGroup>(*groups));
  auto users = pool_->query("SELECT * FROM user");
  ASSERT_TRUE(users);
  EXPECT_TRUE(read_rows<User>(*users));
}

}  // namespace
}  // namespace orvane::gatehouse
