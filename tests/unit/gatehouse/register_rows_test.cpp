// Records and list clauses against the installation's schema and seed rows.
#include <sqlite3.h>

#include <gtest/gtest.h>

#include <map>

#include "Gatehouse/query_compose.h"
#include "Gatehouse/records.h"
#include "Gatehouse/register_statements.h"
#include "support/list_rules.h"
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

TEST_F(RegisterRows, EndListFollowsTheListRules) {
  for (const test::ListRow& row : test::list_rows()) {
    ASSERT_TRUE(pool_->execute(
        "INSERT INTO \"end\" (uuid, end_name, valid_from, valid_to, revoked) VALUES (?, ?, ?, ?, ?)",
        {db::bind(row.id), db::bind(row.name), db::bind(row.valid_from), db::bind(row.valid_to),
         db::bind(row.revoked)}));
  }
  test::check_list_rules("end_name", test::ListRules::common, [&](const test::ListParams& params) {
    const auto q = compose_where_order_limit(params, list_columns::END);
    test::ListOutcome out;
    auto count = pool_->query_optional(count_statement("end", q), q.filter_values);
    EXPECT_TRUE(count && *count);
    auto rows = pool_->query(row_statement("end", q), row_values(q));
    if (!count || !*count || !rows) {
      out.failed = true;
      return out;
    }
    out.total = read_row<Count>(**count)->count;
    auto ends = read_rows<End>(*rows);
    EXPECT_TRUE(ends) << ends.error().message;
    if (ends) {
      for (const auto& e : *ends) out.rows.push_back(*e.uuid);
    }
    return out;
  });
}

TEST_F(RegisterRows, RoleListWithValidFailsAtTheCount) {
  for (const char* valid : {"true", "false"}) {
    const auto q = compose_where_order_limit({{"valid", valid}}, list_columns::ROLE);
    auto count = pool_->query_optional(count_statement("role", q), q.filter_values);
    ASSERT_FALSE(count) << valid;
    EXPECT_NE(count.error().message.find("valid_"), std::string::npos) << count.error().message;
  }
}

TEST_F(RegisterRows, MappingViewsNameOneActiveLink) {
  for (const char* sql :
       {"INSERT INTO end_group (uuid, end_group_id, end_group_name, revoked) VALUES ('g1', 'one', 'One', 0), "
        "('g2', 'two', 'Two', 0), ('g3', 'three', 'Three', 1)",
        "INSERT INTO end_to_end_group (uuid, end_uuid, end_group_uuid, revoked) VALUES ('l1', 'e1', 'g1', 1), "
        "('l2', 'e1', 'g1', 0), ('l3', 'e1', 'g1', 0), ('l4', 'e1', 'g2', 1), ('l5', 'e2', 'g2', 0), "
        "('l6', 'e1', 'g3', 0)",
        "INSERT INTO user_to_user_group (uuid, user_uuid, user_group_uuid, revoked) VALUES "
        "('m1', 'u1', 'console-admin.user-group.orvane.local', 0)"}) {
    ASSERT_TRUE(pool_->execute(sql)) << sql;
  }
  auto ends = pool_->query(END_GROUP_FOR_MAPPING_SQL, {db::bind("e1")});
  ASSERT_TRUE(ends) << ends.error().message;
  auto groups = read_rows<EndGroupForMapping>(*ends);
  ASSERT_TRUE(groups) << groups.error().message;
  std::map<std::string, std::optional<std::string>> by_group;
  for (const auto& g : *groups) by_group[*g.uuid] = g.mapping_uuid;
  ASSERT_EQ(by_group.size(), 2u);  // the revoked group is not listed
  ASSERT_TRUE(by_group["g1"]);
  EXPECT_TRUE(*by_group["g1"] == "l2" || *by_group["g1"] == "l3") << *by_group["g1"];
  EXPECT_FALSE(by_group["g2"]);  // only a revoked link, and another end's link
  auto count = pool_->query_optional(END_GROUP_FOR_MAPPING_COUNT_SQL);
  ASSERT_TRUE(count && *count);
  EXPECT_EQ(read_row<Count>(**count)->count, 2);

  auto users = pool_->query(USER_GROUP_FOR_MAPPING_SQL, {db::bind("u1")});
  ASSERT_TRUE(users);
  auto user_groups = read_rows<UserGroupForMapping>(*users);
  ASSERT_TRUE(user_groups && user_groups->size() == 1u);
  EXPECT_EQ(user_groups->front().mapping_uuid, "m1");
  EXPECT_EQ(dump(to_json(user_groups->front())),
            R"({"mapping_uuid":"m1","user_group_id":"console-admin","user_group_name":"Console administrators",)"
            R"("uuid":"console-admin.user-group.orvane.local"})");

  auto roles = pool_->query(ROLE_FOR_MAPPING_SQL, {db::bind("console-admin.user-group.orvane.local")});
  ASSERT_TRUE(roles);
  auto mapped = read_rows<RoleForMapping>(*roles);
  ASSERT_TRUE(mapped);
  for (const auto& r : *mapped) {
    const bool node_role = *r.id == "end" || *r.id == "edge";
    EXPECT_EQ(r.mapping_uuid.has_value(), !node_role) << *r.id;
  }
}

}  // namespace
}  // namespace orvane::gatehouse
