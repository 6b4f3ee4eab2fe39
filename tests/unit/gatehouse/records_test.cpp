/*
 * Tests the record layer that decodes database rows into typed records and writes records as JSON.
 * read_row<T> looks each field of T's description up by column name, checks the value's storage
 * class and range, and fails with a message naming the column; read_rows does the same for a list
 * of rows and stops at the first failing one. to_ordered_json writes fields in description order,
 * to_json in sorted key order, and dump turns either into text. A record supplies its description
 * through describe_record, as the local Required record shows.
 */
#include "Gatehouse/records.h"

#include <gtest/gtest.h>

#include <limits>

namespace orvane::gatehouse {
namespace {

// Builds a row whose column names sit in their own shared vector, so rows built here never share
// one.
db::Row row(std::vector<std::string> columns, std::vector<db::Value> values) {
  return db::Row(std::make_shared<const std::vector<std::string>>(std::move(columns)), std::move(values));
}

// The user table's ten columns hold password_hash but no password column.
const std::vector<std::string> USER_COLUMNS = {"uuid", "login_id", "user_name", "password_hash", "description",
                                               "created_at", "updated_at", "valid_from", "valid_to", "revoked"};

// Every User member accepts NULL; the JSON has a password key but no password_hash key.
TEST(Records, UserRowReadsAllNullAndWritesNulls) {
  auto u = read_row<User>(row(USER_COLUMNS, std::vector<db::Value>(10, db::Null{})));
  ASSERT_TRUE(u) << u.error().message;
  EXPECT_EQ(dump(to_ordered_json(*u)),
            R"({"uuid":null,"login_id":null,"user_name":null,"password":null,"description":null,)"
            R"("created_at":null,"updated_at":null,"valid_from":null,"valid_to":null,"revoked":null})");
}

// Even with both set, password is written as null and password_hash not at all. created_at is
// written without a zone, to milliseconds: 120,000,000 ns shows as .120. to_json gives the same
// keys sorted.
TEST(Records, UserNeverWritesItsPasswords) {
  User u;
  u.uuid = "u1";
  u.password = "secret";
  u.password_hash = "abc";
  u.created_at = DateTime::from_civil(2025, 3, 1, 10, 0, 0, 120'000'000);
  u.revoked = false;
  EXPECT_EQ(dump(to_ordered_json(u)),
            R"({"uuid":"u1","login_id":null,"user_name":null,"password":null,"description":null,)"
            R"("created_at":"2025-03-01T10:00:00.120","updated_at":null,"valid_from":null,"valid_to":null,"revoked":false})");
  EXPECT_EQ(dump(to_json(u)),
            R"({"created_at":"2025-03-01T10:00:00.120","description":null,"login_id":null,"password":null,)"
            R"("revoked":false,"updated_at":null,"user_name":null,"uuid":"u1","valid_from":null,"valid_to":null})");
}

// Dropping password_hash, the fourth column, still decodes; a present hash fills password_hash and
// leaves password empty.
TEST(Records, UserPasswordHashColumnIsOptional) {
  std::vector<std::string> cols = USER_COLUMNS;
  cols.erase(cols.begin() + 3);
  EXPECT_TRUE(read_row<User>(row(cols, std::vector<db::Value>(9, db::Null{}))));
  auto with = read_row<User>(row(USER_COLUMNS, {db::Null{}, db::Null{}, db::Null{}, std::string("h"), db::Null{},
                                                db::Null{}, db::Null{}, db::Null{}, db::Null{}, db::Null{}}));
  ASSERT_TRUE(with);
  EXPECT_EQ(with->password_hash, "h");
  EXPECT_FALSE(with->password);
}

// Role's members in order are id, role_name, description, created_at, updated_at and revoked;
// ordered output follows them, to_json sorts them.
TEST(Records, RoleOwnOrderAndSortedOrder) {
  Role r{"admin", "Admin", std::nullopt, std::nullopt, std::nullopt, true};
  EXPECT_EQ(dump(to_ordered_json(r)),
            R"({"id":"admin","role_name":"Admin","description":null,"created_at":null,"updated_at":null,"revoked":true})");
  EXPECT_EQ(dump(to_json(r)),
            R"({"created_at":null,"description":null,"id":"admin","revoked":true,"role_name":"Admin","updated_at":null})");
}

TEST(Records, ColumnStorageClasses) {
  struct Case {
    const char* column;
    db::Value value;
    bool ok;
  };
  // Columns of the edge table, each case changing one value from NULL.
  const std::vector<std::string> cols = {"uuid", "edge_name", "name_confirmed", "description",
                                         "edge_address_or_hostname", "edge_port", "created_at", "updated_at",
                                         "valid_from", "valid_to", "revoked"};
  // uuid takes only text; name_confirmed takes any integer but not text; edge_port takes 0 to
  // 65535; created_at takes integers within a range, the real shown but not 1e18, and text with a
  // time but not a bare date; a blob fails in each column tried.
  const Case cases[] = {
      {"uuid", std::string("5"), true},
      {"uuid", std::int64_t{5}, false},
      {"uuid", 1.5, false},
      {"uuid", db::Blob{1}, false},
      {"name_confirmed", std::int64_t{2}, true},
      {"name_confirmed", std::int64_t{-1}, true},
      {"name_confirmed", std::string("1"), false},
      {"edge_port", std::int64_t{65535}, true},
      {"edge_port", std::int64_t{65536}, false},
      {"edge_port", std::int64_t{-1}, false},
      {"created_at", std::int64_t{0}, true},
      {"created_at", std::int64_t{-62135596800}, true},  // 0001-01-01
      {"created_at", std::numeric_limits<std::int64_t>::max(), false},
      {"created_at", std::numeric_limits<std::int64_t>::min(), false},
      {"created_at", 1e18, false},
      {"created_at", 2460736.0, true},
      {"created_at", std::string("2025-03-01 10:00"), true},
      {"created_at", std::string("2025-03-01"), false},
      {"created_at", db::Blob{1}, false},
  };
  for (const auto& c : cases) {
    std::vector<db::Value> values(cols.size(), db::Null{});
    // Position of the case's column, where its value replaces NULL.
    const auto at = std::find(cols.begin(), cols.end(), c.column) - cols.begin();
    values[at] = c.value;
    auto e = read_row<Edge>(row(cols, values));
    // The variant index shows which kind of value was tried.
    EXPECT_EQ(e.has_value(), c.ok) << c.column << " #" << c.value.index();
    if (!e) {
      // A refusal names the column it failed on.
      EXPECT_NE(e.error().message.find(c.column), std::string::npos) << e.error().message;
    }
  }
  // Integer 2 reads as true, and created_at 0 is the epoch, which format_stored writes as date and
  // time joined by a space.
  std::vector<db::Value> values(cols.size(), db::Null{});
  values[2] = std::int64_t{2};
  values[6] = std::int64_t{0};
  auto e = read_row<Edge>(row(cols, values));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->name_confirmed, true);
  EXPECT_EQ(format_stored(*e->created_at), "1970-01-01 00:00:00");
}

// protocol, index 5, holds signed 32-bit values: both limits decode and one past the maximum
// fails.
TEST(Records, ChannelAuthorizationIntegerRanges) {
  const std::vector<std::string> cols = {"uuid", "channel_name", "client", "user", "resource", "protocol",
                                         "destination_port", "description", "created_at", "updated_at",
                                         "valid_from", "valid_to", "revoked", "authorized_by",
                                         "authorizer_signature"};
  for (auto [value, ok] : {std::pair{std::int64_t{2147483647}, true}, std::pair{std::int64_t{2147483648}, false},
                           std::pair{std::int64_t{-2147483648LL}, true}}) {
    std::vector<db::Value> values(cols.size(), db::Null{});
    values[5] = value;
    EXPECT_EQ(read_row<ChannelAuthorization>(row(cols, values)).has_value(), ok) << value;
  }
}

// A missing description column fails naming it; extra columns are ignored and columns are matched
// by name, not position.
TEST(Records, MissingColumnFailsAndExtraColumnsAreIgnored) {
  auto missing = read_row<UserGroup>(row({"uuid", "user_group_id", "user_group_name", "created_at", "updated_at",
                                          "valid_from", "valid_to", "revoked"},
                                         std::vector<db::Value>(8, db::Null{})));
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message.find("description"), std::string::npos);
  auto view = read_row<RoleForMapping>(row({"extra", "mapping_uuid", "role_name", "id"},
                                           {std::int64_t{1}, db::Null{}, std::string("R"), std::string("r")}));
  ASSERT_TRUE(view);
  EXPECT_EQ(dump(to_json(*view)), R"({"id":"r","mapping_uuid":null,"role_name":"R"})");
}

// Records with plain (non-optional) members: a NULL there fails, naming the column.
struct Required {
  std::string name;
  bool flag = false;
  std::optional<std::string> note;
};
// The names given to field() are the column names read_row looks up for this record.
constexpr auto describe_record(std::type_identity<Required>) {
  return description("Required", std::make_tuple(field("name", &Required::name), field("flag", &Required::flag),
                                                 field("note", &Required::note)));
}

// Integer 1 decodes to true for a plain bool. The messages differ: a NULL in a plain member reads
// "unexpected null", an absent column "no column found".
TEST(Records, RequiredFieldsRefuseNull) {
  const std::vector<std::string> columns = {"name", "flag", "note"};
  auto ok = read_row<Required>(row(columns, {std::string("n"), std::int64_t{1}, db::Null{}}));
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(ok->name, "n");
  EXPECT_TRUE(ok->flag);
  EXPECT_FALSE(ok->note);
  auto null_name = read_row<Required>(row(columns, {db::Null{}, std::int64_t{1}, db::Null{}}));
  ASSERT_FALSE(null_name);
  EXPECT_EQ(null_name.error().message, "error decoding column \"name\": unexpected null");
  auto null_flag = read_row<Required>(row(columns, {std::string("n"), db::Null{}, db::Null{}}));
  ASSERT_FALSE(null_flag);
  EXPECT_EQ(null_flag.error().message, "error decoding column \"flag\": unexpected null");
  auto missing = read_row<Required>(row({"name", "flag"}, {std::string("n"), std::int64_t{0}}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "no column found for name: note");
}

// Rows read together: the places of the columns are found once per column
// set (rows of one statement share theirs; a row with another set is read by
// its own names); copying and moving the texts out give the same records.
TEST(Records, ReadRowsFollowsEachRowsColumns) {
  // The first two rows share this column list; the third has its own order plus an extra column.
  const auto shared = std::make_shared<const std::vector<std::string>>(std::vector<std::string>{"name", "flag", "note"});
  // A 100-character text, checked to arrive whole whether rows are copied or moved.
  const std::string long_text(100, 'x');
  auto make_rows = [&] {
    std::vector<db::Row> rows;
    rows.emplace_back(shared, std::vector<db::Value>{std::string("a"), std::int64_t{1}, long_text});
    rows.emplace_back(shared, std::vector<db::Value>{std::string("b"), std::int64_t{0}, db::Null{}});
    // The third row lists note first, so its name comes from the fourth value and its flag from
    // integer 1.
    rows.push_back(row({"note", "extra", "flag", "name"}, {std::string("n"), std::int64_t{7}, std::int64_t{1}, long_text}));
    return rows;
  };
  const auto rows = make_rows();
  // read_rows takes rows both as a const lvalue and as a temporary; both results must match.
  auto copied = read_rows<Required>(rows);
  auto moved = read_rows<Required>(make_rows());
  for (auto* read : {&copied, &moved}) {
    ASSERT_TRUE(*read) << read->error().message;
    ASSERT_EQ((*read)->size(), 3u);
    const auto& r = **read;
    EXPECT_EQ(r[0].name, "a");
    EXPECT_TRUE(r[0].flag);
    EXPECT_EQ(r[0].note, long_text);
    EXPECT_EQ(r[1].name, "b");
    EXPECT_FALSE(r[1].flag);
    EXPECT_FALSE(r[1].note);
    EXPECT_EQ(r[2].name, long_text);
    EXPECT_TRUE(r[2].flag);
    EXPECT_EQ(r[2].note, "n");
  }
  // The first failing row ends the read with its text, either way.
  auto failing = [&] {
    auto rows = make_rows();
    // A row with a NULL name after three good ones.
    rows.emplace_back(shared, std::vector<db::Value>{db::Null{}, std::int64_t{1}, db::Null{}});
    return rows;
  };
  const auto bad = failing();
  EXPECT_EQ(read_rows<Required>(bad).error().message, "error decoding column \"name\": unexpected null");
  EXPECT_EQ(read_rows<Required>(failing()).error().message, "error decoding column \"name\": unexpected null");
}

// A NULL count reads as 0, an integer as is, and text fails.
TEST(Records, CountReadsNullAsZero) {
  EXPECT_EQ(read_row<Count>(row({"count"}, {db::Null{}}))->count, 0);
  EXPECT_EQ(read_row<Count>(row({"count"}, {std::int64_t{42}}))->count, 42);
  EXPECT_FALSE(read_row<Count>(row({"count"}, {std::string("42")})));
}

// The nested end record is written in its own member order, then the three text fields follow.
TEST(Records, CreationAnswerNestsOwnOrder) {
  CreateEndResponse r;
  r.end.uuid = "e1";
  r.certificate = "C";
  r.private_key = "K";
  r.ca_certificates = "A";
  EXPECT_EQ(dump(to_ordered_json(r)),
            R"({"end":{"uuid":"e1","end_name":null,"name_confirmed":null,"description":null,"created_at":null,)"
            R"("updated_at":null,"valid_from":null,"valid_to":null,"revoked":null},)"
            R"("certificate":"C","private_key":"K","ca_certificates":"A"})");
}

// The 0xFF byte comes out as the UTF-8 replacement character rather than making dump throw.
TEST(Records, InvalidUtf8IsReplacedNotThrown) {
  Role r;
  r.id = std::string("a\xff");
  EXPECT_EQ(dump(to_ordered_json(r)).substr(0, 12), "{\"id\":\"a\xef\xbf\xbd\"");
}

}  // namespace
}  // namespace orvane::gatehouse
