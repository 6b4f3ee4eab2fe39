// Creation, change, reading and revocation of users, user groups and roles
// over HTTP: field checks, identifiers, what answers echo and what the tables
// keep, unknown identifiers, failing statements and who may call.
#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <regex>

#include "Gatehouse/handlers/memberships.h"
#include "Gatehouse/handlers/roles.h"
#include "Gatehouse/handlers/user_groups.h"
#include "Gatehouse/handlers/users.h"
#include "account_fixture.h"

namespace orvane::gatehouse::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

using Json = nlohmann::ordered_json;

// Concatenates `unit` `times` times, so a zero or negative count gives an empty string; the length
// tests use it to build values of an exact byte length from multibyte characters.
std::string repeat(const std::string& unit, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += unit;
  return out;
}

// A route with two length-checked fields and a validity period.
struct CheckedRoute {
  // The request to send, and the table whose full text must be the same before and after a refused
  // body.
  std::string method, target, table;
  // Status expected for an accepted body: 201 for the POST creations and 200 for the PUT changes.
  unsigned success;
  // A body that passes every check; each case copies it and alters only one field.
  Json valid_body;
  std::string first, second;  // the fields in check order
  // Byte maximums for `first` and `second`. A refusal also echoes the maximum as maximum_length.
  int first_max, second_max;
};

// Creation and change for users and user groups. The PUT targets are the seeded rows u1 and g1, so
// accepted bodies in these tests rewrite those rows.
const CheckedRoute CHECKED_ROUTES[] = {
    {"POST", "/user", "user", 201, {{"user_name", "Carol"}, {"login_id", "carol"}}, "user_name", "login_id", 64, 256},
    {"PUT", "/user/u1", "user", 200, {{"user_name", "Alice"}, {"login_id", "alice"}}, "user_name", "login_id", 64,
     256},
    {"POST", "/user-group", "user_group", 201, {{"user_group_id", "dev1"}, {"user_group_name", "Developers"}},
     "user_group_id", "user_group_name", 64, 64},
    {"PUT", "/user-group/g1", "user_group", 200, {{"user_group_id", "ops1"}, {"user_group_name", "Operators"}},
     "user_group_id", "user_group_name", 64, 64},
};

// Adds a refusal check and an acceptance check to the seeded account fixture.
class FieldChecks : public AccountRoutes {
 protected:
  // A refused body: the InputError, its access line, nothing written.
  void expect_refused(const CheckedRoute& route, const Json& body, const std::string& field, const std::string& rule,
                      std::optional<int> max) {
    // A snapshot taken before the request, compared at the end to show that a refused body wrote
    // nothing.
    const std::string before = table_text(route.table);
    // Cleared so that expect_only_line sees only the record of this one request.
    log_store_.clear();
    auto reply = send_json(route.method, route.target, body);
    // The reason joins the field and the rule. For example, user_name with "too short" gives
    // "user_name is too short".
    Json expected = {{"field", field}, {"error_reason", field + " is " + rule}};
    // A length refusal carries minimum_length 4 and the field's maximum; the validity-period
    // refusal passes no max, and both keys are null. Because Json is ordered, the dump must match
    // key order too: field, error_reason, minimum_length, maximum_length.
    expected["minimum_length"] = max ? Json(4) : Json(nullptr);
    expected["maximum_length"] = max ? Json(*max) : Json(nullptr);
    EXPECT_EQ(reply.status, 400u);
    EXPECT_EQ(reply.body, expected.dump());
    // The single access line carries the 400 status and the byte size of the error body.
    expect_only_line(route.method, route.target, "400 Bad Request", reply.body.size());
    EXPECT_EQ(table_text(route.table), before);
  }
  // Only the status is checked; the body is printed when the status differs.
  void expect_accepted(const CheckedRoute& route, const Json& body) {
    auto reply = send_json(route.method, route.target, body);
    EXPECT_EQ(reply.status, route.success) << reply.body;
  }
};

// Runs every length rule on both fields of every checked route, so one failure is traced to its
// route and field.
TEST_F(FieldChecks, LengthsCountUtf8Bytes) {
  for (const auto& route : CHECKED_ROUTES) {
    // Pairs each field with its own maximum: 64/256 for users, 64/64 for user groups.
    for (const auto& [field, max] : {std::pair{route.first, route.first_max}, {route.second, route.second_max}}) {
      SCOPED_TRACE(route.method + " " + route.target + " " + field);
      // Copies the valid body and replaces just `field`, so any refusal can come only from that
      // field.
      auto with = [&](Json value) {
        Json body = route.valid_body;
        body[field] = std::move(value);
        return body;
      };
      // A missing key gets the same "required" answer as an explicit null or an empty string.
      Json absent = route.valid_body;
      absent.erase(field);
      expect_refused(route, absent, field, "required", max);
      expect_refused(route, with(nullptr), field, "required", max);
      expect_refused(route, with(""), field, "required", max);
      expect_refused(route, with("abc"), field, "too short", max);
      // 'é' is two bytes, so with "a" the value is 3 bytes, below the minimum of 4; the minimum
      // counts bytes.
      expect_refused(route, with("\xC3\xA9" "a"), field, "too short", max);           // 2 characters, 3 bytes
      // Four-byte characters, max/4 times, plus "a": 16 × 4 + 1 = 65 for a maximum of 64, and 64 ×
      // 4 + 1 = 257 for 256.
      expect_refused(route, with(repeat("\xF0\x9F\x98\x80", max / 4) + "a"), field, "too long", max);  // max + 1
      // For the maximum of 256 this is 86 × 3 = 258 bytes.
      expect_refused(route, with(repeat("\xE3\x81\x82", max / 3 + 1)), field, "too long", max);  // 22 x 3 = 66
      // Exactly the 4-byte minimum, although only two characters long.
      expect_accepted(route, with("\xC3\xA9\xC3\xA9"));                                // 2 characters, 4 bytes
      // Four spaces are 4 bytes and pass, so the minimum is checked on the raw value.
      expect_accepted(route, with("    "));                                            // nothing is trimmed
      // Both maximums divide by 4: 16 × 4 = 64 and 64 × 4 = 256.
      expect_accepted(route, with(repeat("\xF0\x9F\x98\x80", max / 4)));                // exactly max bytes
      // (64 − 1)/3 = 21 gives 63 bytes plus "a" = 64; (256 − 1)/3 = 85 gives 255 + 1 = 256. The
      // last byte is ASCII, so the boundary is not inside a character.
      expect_accepted(route, with(repeat("\xE3\x81\x82", (max - 1) / 3) + "a"));       // max bytes, ends in ASCII
    }
  }
}

// Checks that a refusal names one field only, that length checks come before the period check, and
// how valid_from and valid_to are compared.
TEST_F(FieldChecks, FirstFailureOnlyAndValidityOrder) {
  for (const auto& route : CHECKED_ROUTES) {
    SCOPED_TRACE(route.method + " " + route.target);
    // Both fields are missing, but the answer names only the first.
    expect_refused(route, Json::object(), route.first, "required", route.first_max);
    Json body = route.valid_body;
    // "x" is 1 byte, too short, and the period below is also reversed.
    body[route.second] = "x";
    body["valid_from"] = "2025-05-01T00:00:01";
    // valid_to is one second before valid_from.
    body["valid_to"] = "2025-05-01T00:00:00";
    expect_refused(route, body, route.second, "too short", route.second_max);  // checked before the period
    // Restores the second field, so only the reversed period remains wrong.
    body[route.second] = route.valid_body[route.second];
    // No length limits apply, so minimum_length and maximum_length are expected as null.
    expect_refused(route, body, "valid_from", "later than valid_to", std::nullopt);
    body["valid_from"] = "2025-05-01T00:00:00";
    expect_accepted(route, body);  // equal bounds pass
    body["valid_from"] = "2030-01-01T00:00:00";
    body.erase("valid_to");
    expect_accepted(route, body);  // a single bound is never compared
  }
}

// Each creating POST ignores the body's uuid "mine" and generates its own identifier.
TEST_F(AccountRoutes, NewIdentifiers) {
  struct Case {
    std::string target, kind;
    Json body;
  };
  // The link bodies reuse the seeded u1, g2 and r-read. Posting the same body twice still gives
  // two created rows, each with its own identifier.
  const Case cases[] = {
      {"/user", "user", {{"user_name", "Carol"}, {"login_id", "carol"}, {"uuid", "mine"}}},
      {"/user-group", "user-group", {{"user_group_id", "dev1"}, {"user_group_name", "Developers"}, {"uuid", "mine"}}},
      {"/user-to-user-group", "user-to-user-group", {{"user_uuid", "u1"}, {"user_group_uuid", "g2"}, {"uuid", "mine"}}},
      {"/user-group-to-role", "user-group-to-role", {{"user_group_uuid", "g2"}, {"role_id", "r-read"}, {"uuid", "mine"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    std::set<std::string> seen;
    for (int i = 0; i < 2; ++i) {
      auto reply = send_json("POST", c.target, c.body);
      ASSERT_EQ(reply.status, 201u) << reply.body;
      // at() throws if the answer lacks uuid, which fails the test.
      const std::string id = Json::parse(reply.body).at("uuid");
      EXPECT_THAT(id, MatchesRegex(entity_id_pattern(c.kind)));
      seen.insert(id);
    }
    // Two entries in the set prove the two generated identifiers differ.
    EXPECT_EQ(seen.size(), 2u);
  }
  // A role keeps the identifier its creator chose.
  auto role = send_json("POST", "/role", {{"id", "r-mine"}, {"role_name", "Mine"}}, console_only());
  EXPECT_EQ(role.status, 201u);
  EXPECT_EQ(Json::parse(role.body).at("id"), "r-mine");
  // Reads the table to show that the chosen id was stored, not just echoed.
  EXPECT_EQ(stored("role", "id", "r-mine", "role_name"), "Mine");
}

// A creation answers the body with a fresh identifier, the creation time and
// revoked false; an updated_at of the body comes back although none is stored.
TEST_F(AccountRoutes, CreationEchoRules) {
  struct Case {
    std::string target, table, key;
    // Fields sent in every body to see which ones the server replaces and which it echoes.
    Json body, expected;  // expected: the answer without uuid/id and created_at
  };
  // Server-kept fields sent in every body: the answer replaces uuid and created_at, resets revoked
  // to false, but echoes updated_at.
  const Json stamp = {{"uuid", "mine"}, {"created_at", "2000-01-01T00:00:00"}, {"updated_at", "2024-02-03T04:05:06"},
                      {"revoked", true}};
  // Adds or overwrites the stamp keys on a copy of the body.
  auto with_stamp = [&](Json body) {
    for (const auto& [k, v] : stamp.items()) body[k] = v;
    return body;
  };
  // The user answer shows password null although the body sent "pw12". Missing optional fields
  // come back as null.
  const Case cases[] = {
      {"/user", "user", "uuid",
       with_stamp({{"login_id", "carol"}, {"user_name", "Carol"}, {"description", "d"}, {"password", "pw12"}}),
       Json::parse(R"({"login_id":"carol","user_name":"Carol","password":null,"description":"d",)"
                   R"("updated_at":"2024-02-03T04:05:06","valid_from":null,"valid_to":null,"revoked":false})")},
      {"/user-group", "user_group", "uuid",
       with_stamp({{"user_group_id", "dev1"}, {"user_group_name", "Developers"}, {"valid_to", "2030-01-01T00:00:00"}}),
       Json::parse(R"({"user_group_id":"dev1","user_group_name":"Developers","description":null,)"
                   R"("updated_at":"2024-02-03T04:05:06","valid_from":null,"valid_to":"2030-01-01T00:00:00",)"
                   R"("revoked":false})")},
      {"/role", "role", "id", with_stamp({{"id", "r-new"}, {"role_name", "New"}}),
       Json::parse(R"({"role_name":"New","description":null,"updated_at":"2024-02-03T04:05:06","revoked":false})")},
      {"/user-to-user-group", "user_to_user_group", "uuid", with_stamp({{"user_uuid", "u2"}, {"user_group_uuid", "g2"}}),
       Json::parse(R"({"user_uuid":"u2","user_group_uuid":"g2","updated_at":"2024-02-03T04:05:06","revoked":false})")},
      {"/user-group-to-role", "user_group_to_role", "uuid",
       with_stamp({{"user_group_uuid", "g2"}, {"role_id", "r-read"}}),
       Json::parse(R"({"user_group_uuid":"g2","role_id":"r-read","updated_at":"2024-02-03T04:05:06","revoked":false})")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    log_store_.clear();
    auto reply = send_json("POST", c.target, c.body);
    ASSERT_EQ(reply.status, 201u) << reply.body;
    Json answer = Json::parse(reply.body);
    const std::string id = answer.at(c.key);
    // Only uuid-keyed records get a generated identifier; a role keeps the id from its body
    // ("r-new").
    if (c.key == "uuid") EXPECT_NE(id, "mine");
    // created_at is the time stored, in the answer form.
    std::string created = stored(c.table, c.key, id, "created_at");
    // Stored times use a space between date and time, and answers use 'T'. For example,
    // "2025-01-01 10:00:00" becomes "2025-01-01T10:00:00".
    std::replace(created.begin(), created.end(), ' ', 'T');
    EXPECT_EQ(answer.at("created_at"), created);
    // Despite revoked true and an updated_at in the body, the row holds revoked 0 and updated_at
    // NULL.
    EXPECT_EQ(stored(c.table, c.key, id, "revoked"), "0");
    EXPECT_EQ(stored(c.table, c.key, id, "updated_at"), "NULL");
    // The identifier and creation time differ on each run, so they are removed before comparing
    // the whole answer.
    answer.erase(c.key);
    answer.erase("created_at");
    EXPECT_EQ(answer, c.expected);  // ordered: the record's own key order
    // Checks the raw text, so password_hash cannot appear anywhere in the answer.
    EXPECT_EQ(reply.body.find("password_hash"), std::string::npos);
    expect_only_line("POST", c.target, "201 Created", reply.body.size());
  }
}

// A change answers the body with updated_at the time stored; uuid, created_at
// and revoked of the answer are the body's, the row's stay as they were.
TEST_F(AccountRoutes, ChangeEchoRules) {
  struct Case {
    std::string target, table, key, id;
    Json body;
    // Column values expected in the row after the change, as text in the form returned by
    // stored().
    std::vector<std::pair<std::string, std::string>> columns;  // stored afterwards
  };
  // The user body sends uuid "other" and revoked true, yet the row keeps revoked 0, its created_at
  // and its password_hash. The user-group body's created_at is likewise only echoed.
  const Case cases[] = {
      {"/user/u1", "user", "uuid", "u1",
       {{"uuid", "other"}, {"login_id", "alice2"}, {"user_name", "Alice Two"}, {"revoked", true}},
       {{"login_id", "alice2"}, {"user_name", "Alice Two"}, {"description", "NULL"}, {"revoked", "0"},
        {"created_at", "2025-01-01 10:00:00"}, {"password_hash", "stored-hash"}}},
      {"/user-group/g1", "user_group", "uuid", "g1",
       {{"user_group_id", "ops2"}, {"user_group_name", "Operators 2"}, {"created_at", "2000-01-01T00:00:00"}},
       {{"user_group_id", "ops2"}, {"description", "NULL"}, {"created_at", "2025-01-01 10:00:00"}, {"revoked", "0"}}},
      {"/role/r-read", "role", "id", "r-read", {{"role_name", "Reader 2"}},
       {{"role_name", "Reader 2"}, {"description", "NULL"}, {"revoked", "0"}}},  // description cleared
      {"/user-to-user-group/m2", "user_to_user_group", "uuid", "m2", {{"user_uuid", "u2"}, {"user_group_uuid", "g3"}},
       {{"user_uuid", "u1"}, {"user_group_uuid", "g2"}, {"revoked", "1"}}},  // only updated_at changes
      {"/user-group-to-role/gr1", "user_group_to_role", "uuid", "gr1", Json::object(),
       {{"user_group_uuid", "g1"}, {"role_id", "r-read"}, {"revoked", "0"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    log_store_.clear();
    auto reply = send_json("PUT", c.target, c.body);
    ASSERT_EQ(reply.status, 200u) << reply.body;
    Json answer = Json::parse(reply.body);
    // The change must have set a stored updated_at, and the answer repeats it in 'T' form.
    std::string updated = stored(c.table, c.key, c.id, "updated_at");
    ASSERT_NE(updated, "NULL");
    std::replace(updated.begin(), updated.end(), ' ', 'T');
    EXPECT_EQ(answer.at("updated_at"), updated);
    // Every other answer key equals the body's value, or null when the body lacks it. For example,
    // the user answer carries uuid "other" and description null. The password key is left out of
    // this comparison.
    for (const auto& [k, v] : answer.items()) {
      if (k == "updated_at" || k == "password") continue;
      EXPECT_EQ(v, c.body.contains(k) ? c.body.at(k) : Json(nullptr)) << k;
    }
    // The stored columns show what the change wrote and what it left alone.
    for (const auto& [column, value] : c.columns) EXPECT_EQ(stored(c.table, c.key, c.id, column), value) << column;
    expect_only_line("PUT", c.target, "200 OK", reply.body.size());
  }
}

// Unknown identifiers: reads answer 404, while changes answer as if they had written.
TEST_F(AccountRoutes, UnknownIdentifiers) {
  // Reads: 404 with its access line and no ERROR record.
  for (const std::string target : {"/user/nobody", "/user-group/nobody", "/role/nobody", "/user-to-user-group/nobody",
                                   "/user-group-to-role/nobody"}) {
    SCOPED_TRACE(target);
    log_store_.clear();
    auto reply = get(target);
    EXPECT_EQ(reply.status, 404u);
    EXPECT_EQ(reply.body, NOT_FOUND_BODY);
    // The access line records the size of the fixed not-found body.
    expect_only_line("GET", target, "404 Not Found", NOT_FOUND_BODY.size());
  }
  // Changes and revocations keep their answers, and write nothing.
  struct Change {
    std::string method, target, table;
    Json body;
    unsigned status;
  };
  // Roles and links have no unrevoke case here; the revocation test shows that those routes answer
  // 404.
  const Change changes[] = {
      {"PUT", "/user/nobody", "user", {{"user_name", "Nobody"}, {"login_id", "nobody"}}, 200},
      {"DELETE", "/user/nobody", "user", nullptr, 204},
      {"PATCH", "/user/nobody/unrevoke", "user", nullptr, 204},
      {"PUT", "/user-group/nobody", "user_group", {{"user_group_id", "none"}, {"user_group_name", "None"}}, 200},
      {"DELETE", "/user-group/nobody", "user_group", nullptr, 204},
      {"PATCH", "/user-group/nobody/unrevoke", "user_group", nullptr, 204},
      {"PUT", "/role/nobody", "role", {{"role_name", "None"}}, 200},
      {"DELETE", "/role/nobody", "role", nullptr, 204},
      {"PUT", "/user-to-user-group/nobody", "user_to_user_group", Json::object(), 200},
      {"DELETE", "/user-to-user-group/nobody", "user_to_user_group", nullptr, 204},
      {"PUT", "/user-group-to-role/nobody", "user_group_to_role", Json::object(), 200},
      {"DELETE", "/user-group-to-role/nobody", "user_group_to_role", nullptr, 204},
  };
  for (const auto& c : changes) {
    SCOPED_TRACE(c.method + " " + c.target);
    // Snapshot of the whole table, so the success status can be checked against an unchanged
    // table.
    const std::string before = table_text(c.table);
    log_store_.clear();
    // A null body means no body: the request is made with the admin token. An empty object is
    // still sent as JSON.
    auto reply = c.body.is_null() ? call(c.method, c.target, admin_token()) : send_json(c.method, c.target, c.body);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    // The status text is chosen from the expected status: 200 gives "200 OK", anything else "204
    // No Content".
    expect_only_line(c.method, c.target, c.status == 200 ? "200 OK" : "204 No Content", reply.body.size());
    EXPECT_EQ(table_text(c.table), before);
  }
}

// Reads of existing records, all of them revoked, answer 200 with the full record, and write no
// access line.
TEST_F(AccountRoutes, ReadsByIdentifierWriteNoAccessLine) {
  struct Case {
    std::string target, expected;
  };
  const Case cases[] = {
      {"/user-group/g3",
       R"({"uuid":"g3","user_group_id":"old1","user_group_name":"Retired","description":null,)"
       R"("created_at":"2025-01-01T10:00:00","updated_at":null,"valid_from":null,"valid_to":null,"revoked":true})"},
      {"/role/r-gone",
       R"({"id":"r-gone","role_name":"Gone","description":null,"created_at":"2025-01-01T10:00:00",)"
       R"("updated_at":null,"revoked":true})"},
      {"/user-to-user-group/m2",
       R"({"uuid":"m2","user_uuid":"u1","user_group_uuid":"g2","created_at":"2025-01-01T10:00:00",)"
       R"("updated_at":null,"revoked":true})"},
      {"/user-group-to-role/gr2",
       R"({"uuid":"gr2","user_group_uuid":"g1","role_id":"console-access","created_at":"2025-01-01T10:00:00",)"
       R"("updated_at":null,"revoked":true})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto reply = get(c.target);
    EXPECT_EQ(reply.status, 200u);
    EXPECT_EQ(reply.body, c.expected);
  }
  // The log is not cleared first, so nothing may have been recorded since setup, not even for
  // these 200 answers.
  EXPECT_TRUE(log_store_.records().empty());
}

// Every statement failing (its table gone) takes the 500 path with the
// route's ERROR record, never the written 200 or 204.
TEST_F(AccountRoutes, FailingStatements) {
  // Dropping all five account tables makes every statement of every route fail.
  ASSERT_TRUE(pool().execute_script("DROP TABLE user; DROP TABLE user_group; DROP TABLE role; "
                                    "DROP TABLE user_to_user_group; DROP TABLE user_group_to_role;"));
  struct Case {
    std::string method, target;
    Json body;
    std::string message;
  };
  // One user body with a password and one without, so both PUT variants reach the failing
  // statement.
  const Json user = {{"user_name", "Carol"}, {"login_id", "carol"}, {"password", "pw"}};
  const Json group = {{"user_group_id", "dev1"}, {"user_group_name", "Developers"}};
  // The count messages of the two link lists name user_group and role, not their own tables; these
  // lines are matched exactly as given.
  const Case cases[] = {
      {"POST", "/user", user, "Error storing user in database: no such table: user"},
      {"PUT", "/user/u1", user, "Error storing user in database: no such table: user"},
      {"PUT", "/user/u1", {{"user_name", "Carol"}, {"login_id", "carol"}},
       "Error storing user in database: no such table: user"},
      {"DELETE", "/user/u1", nullptr, "Error revoking user: no such table: user"},
      {"PATCH", "/user/u1/unrevoke", nullptr, "Error unrevoking user: no such table: user"},
      {"GET", "/user-group", nullptr, "Error fetching User Groups count: no such table: user_group"},
      {"POST", "/user-group", group, "Error storing User Group in database: no such table: user_group"},
      {"GET", "/user-group/g1", nullptr, "Error fetching an User Group: no such table: user_group"},
      {"PUT", "/user-group/g1", group, "Error storing User Group in database: no such table: user_group"},
      {"DELETE", "/user-group/g1", nullptr, "Error revoking User Group: no such table: user_group"},
      {"PATCH", "/user-group/g1/unrevoke", nullptr, "Error unrevoking User Group: no such table: user_group"},
      {"GET", "/user-to-user-group?user_uuid=u1", nullptr,
       "Error fetching User to User Groups count: no such table: user_group"},
      {"POST", "/user-to-user-group", Json::object(),
       "Error storing User to User Group in database: no such table: user_to_user_group"},
      {"GET", "/user-to-user-group/m1", nullptr,
       "Error fetching an User to User Group: no such table: user_to_user_group"},
      {"PUT", "/user-to-user-group/m1", Json::object(),
       "Error storing User to User Group in database: no such table: user_to_user_group"},
      {"DELETE", "/user-to-user-group/m1", nullptr,
       "Error revoking User to User Group: no such table: user_to_user_group"},
      {"GET", "/role", nullptr, "Error fetching Roles count: no such table: role"},
      {"POST", "/role", {{"id", "r-x"}}, "Error storing Role in database: no such table: role"},
      {"GET", "/role/r-read", nullptr, "Error fetching a Role: no such table: role"},
      {"PUT", "/role/r-read", Json::object(), "Error updating Role in database: no such table: role"},
      {"DELETE", "/role/r-read", nullptr, "Error revoking Role: no such table: role"},
      {"GET", "/user-group-to-role", nullptr, "Error fetching User Group to Roles count: no such table: role"},
      {"POST", "/user-group-to-role", Json::object(),
       "Error storing User Group to Role in database: no such table: user_group_to_role"},
      {"GET", "/user-group-to-role/gr1", nullptr,
       "Error fetching a User Group to Role: no such table: user_group_to_role"},
      {"PUT", "/user-group-to-role/gr1", Json::object(),
       "Error updating User Group to Role in database: no such table: user_group_to_role"},
      {"DELETE", "/user-group-to-role/gr1", nullptr,
       "Error revoking User Group to Role: no such table: user_group_to_role"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    log_store_.clear();
    auto reply = c.body.is_null() ? call(c.method, c.target, admin_token()) : send_json(c.method, c.target, c.body);
    // Splits the target into path and query for the access line.
    // "/user-to-user-group?user_uuid=u1" gives the path "/user-to-user-group" and the query
    // "user_uuid=u1". With no '?', substr(0, npos) is the whole target and the query is empty.
    const auto q = c.target.find('?');
    // The ERROR record must equal the message exactly, and the access line must show the 500
    // status with the size of the fixed server-error body.
    expect_server_error(reply, "", ::testing::Eq(c.message),
                        access_line_pattern(c.method, c.target.substr(0, q),
                                            q == std::string::npos ? "" : c.target.substr(q + 1), CALLER,
                                            "500 Server Internal Error", SERVER_ERROR_BODY.size()));
  }
}

TEST_F(AccountRoutes, RoleRefusals) {
  expect_declared_refusals();
  // Granting a role needs user-operation; every other role-mapping route and
  // every role route needs console-access alone.
  struct Case {
    std::string method, target;
    Json body;
    unsigned status;
  };
  // The 403 cases also cover creating a user group and changing or revoking a membership, all with
  // the same user-operation message.
  const Case cases[] = {
      {"POST", "/user-group-to-role", {{"user_group_uuid", "g2"}, {"role_id", "console-access"}}, 403},
      {"GET", "/user-group-to-role?user_group_uuid=g1", nullptr, 200},
      {"GET", "/user-group-to-role/gr1", nullptr, 200},
      {"PUT", "/user-group-to-role/gr1", Json::object(), 200},
      {"DELETE", "/user-group-to-role/gr1", nullptr, 204},
      {"GET", "/role", nullptr, 200},
      {"POST", "/role", {{"id", "r-2"}}, 201},
      {"GET", "/role/r-read", nullptr, 200},
      {"PUT", "/role/r-read", Json::object(), 200},
      {"DELETE", "/role/r-read", nullptr, 204},
      {"DELETE", "/user-to-user-group/m1", nullptr, 403},
      {"PUT", "/user-to-user-group/m1", Json::object(), 403},
      {"POST", "/user-group", nullptr, 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    // Calls without a body still send a JSON content type and "{}", so a refusal cannot come from
    // a missing body.
    auto reply = c.body.is_null() ? call(c.method, c.target, console_only(), {{"Content-Type", "application/json"}},
                                         "{}")
                                  : send_json(c.method, c.target, c.body, console_only());
    EXPECT_EQ(reply.status, c.status) << reply.body;
    if (c.status == 403) {
      EXPECT_EQ(reply.body, R"({"error_reason":"Insufficient permissions: 'user-operation' role required"})");
    }
  }
  // stored() gives "" when there is no row: no mapping for g2 exists, so the refused grant wrote
  // nothing.
  EXPECT_EQ(stored("user_group_to_role", "user_group_uuid", "g2", "role_id"), "");  // nothing granted
}

// Revocation and restoration change the flag alone: no updated_at, no links.
TEST_F(AccountRoutes, RevocationTouchesTheFlagOnly) {
  struct Case {
    std::string method, target, table, key, id, revoked;
  };
  // Order matters: u1 is revoked twice and then restored, while u2, g3 and m2 start revoked in the
  // seed.
  const Case cases[] = {
      {"DELETE", "/user/u1", "user", "uuid", "u1", "1"},
      {"DELETE", "/user/u1", "user", "uuid", "u1", "1"},  // twice: still 204
      {"PATCH", "/user/u2/unrevoke", "user", "uuid", "u2", "0"},
      {"PATCH", "/user/u1/unrevoke", "user", "uuid", "u1", "0"},
      {"DELETE", "/user-group/g1", "user_group", "uuid", "g1", "1"},
      {"PATCH", "/user-group/g3/unrevoke", "user_group", "uuid", "g3", "0"},
      {"DELETE", "/role/r-read", "role", "id", "r-read", "1"},
      {"DELETE", "/user-to-user-group/m1", "user_to_user_group", "uuid", "m1", "1"},
      {"DELETE", "/user-group-to-role/gr1", "user_group_to_role", "uuid", "gr1", "1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    log_store_.clear();
    // Revocation and restoration send no body.
    auto reply = call(c.method, c.target, admin_token());
    EXPECT_EQ(reply.status, 204u);
    EXPECT_EQ(reply.body, "");
    EXPECT_EQ(stored(c.table, c.key, c.id, "revoked"), c.revoked);
    // The seeded rows have updated_at NULL, and these routes leave it that way.
    EXPECT_EQ(stored(c.table, c.key, c.id, "updated_at"), "NULL");
    // The 204 answer has an empty body, so the access line records size 0.
    expect_only_line(c.method, c.target, "204 No Content", 0);
  }
  // Revoking group g1 left its membership m1 (revoked by its own route) and mapping gr3 alone.
  EXPECT_EQ(stored("user_group_to_role", "uuid", "gr3", "revoked"), "0");
  // Links are never restored, and roles neither.
  EXPECT_EQ(call("PATCH", "/role/r-read/unrevoke", admin_token()).status, 404u);
  // Unrevoke routes for roles and links answer 404, as for an unknown route.
  EXPECT_EQ(call("PATCH", "/user-to-user-group/m1/unrevoke", admin_token()).status, 404u);
}

TEST_F(AccountRoutes, UserGroupList) {
  auto all = get("/user-group");
  ASSERT_EQ(all.status, 200u);
  // Without filters, every row is counted, revoked rows included.
  EXPECT_EQ(Json::parse(all.body).at("total_count"), 4);  // the installation's group and three seeded
  // "%251" decodes to "%1". total_count is 2 while limit=1 returns one record: the count covers
  // every match, not the page. Descending order puts ops1 first.
  auto page = get("/user-group?revoked=false&user_group_id=%251&order_by=user_group_id:desc&limit=1");
  EXPECT_EQ(page.body,
            R"({"total_count":2,"user_groups":[{"created_at":"2025-01-01T10:00:00","description":null,)"
            R"("revoked":false,"updated_at":null,"user_group_id":"ops1","user_group_name":"Operators",)"
            R"("uuid":"g1","valid_from":null,"valid_to":null}]})");
  // The second access line records the query as it was sent, still percent-encoded.
  EXPECT_THAT(record_bodies(),
              ElementsAre(MatchesRegex(access_line_pattern("GET", "/user-group", "", CALLER, "200 OK", all.body.size())),
                          MatchesRegex(access_line_pattern(
                              "GET", "/user-group", "revoked=false&user_group_id=%251&order_by=user_group_id:desc&limit=1",
                              CALLER, "200 OK", page.body.size()))));
  // Every list route refuses a query that cannot be decoded, before the session check.
  log_store_.clear();
  for (const std::string path : {"/user-group", "/role", "/user-to-user-group", "/user-group-to-role"}) {
    SCOPED_TRACE(path);
    // Sent with an empty token, the request still gets 400 because the query is decoded before the
    // session is checked; the empty log afterwards shows that no access line is written.
    auto undecodable = call("GET", path + "?x=%zz", "");
    EXPECT_EQ(undecodable.status, 400u);
    EXPECT_THAT(undecodable.body, StartsWith("Query deserialize error: "));
  }
  EXPECT_TRUE(log_store_.records().empty());
}

TEST_F(AccountRoutes, RoleListAndTableDecisions) {
  // "Read%25" decodes to "Read%", which the answer shows matching "Reader"; revoked=false keeps
  // r-gone out.
  auto page = get("/role?role_name=Read%25&revoked=false", console_only());
  EXPECT_EQ(page.body,
            R"({"roles":[{"created_at":"2025-01-01T10:00:00","description":"Reads","id":"r-read","revoked":false,)"
            R"("role_name":"Reader","updated_at":null}],"total_count":1})");
  auto sorted = Json::parse(get("/role?order_by=id:desc&limit=2&offset=1", console_only()).body);
  EXPECT_EQ(sorted.at("total_count"), 9);  // seven installation roles and two seeded
  ASSERT_EQ(sorted.at("roles").size(), 2u);  // after user-operation
  // In descending id order, "r-read" comes before "r-gone" because 'r' sorts after 'g'.
  EXPECT_EQ(sorted.at("roles")[0].at("id"), "r-read");
  EXPECT_EQ(sorted.at("roles")[1].at("id"), "r-gone");
  // Roles have no validity period: the composed filter names columns the table lacks.
  log_store_.clear();
  // The filter is built but fails on the role table, taking the 500 path at the count statement.
  auto valid = get("/role?valid=true", console_only());
  EXPECT_EQ(valid.status, 500u);
  ASSERT_FALSE(log_store_.records().empty());
  EXPECT_THAT(log_store_.records()[0].at("body").get<std::string>(), StartsWith("Error fetching Roles count: "));
  // The table refuses a repeated or absent key: the 500 path.
  const std::pair<Json, std::string> refused[] = {
      {{{"id", "r-read"}, {"role_name", "Again"}}, "UNIQUE constraint failed: role.id"},
      {{{"role_name", "Keyless"}}, "NOT NULL constraint failed: role.id"},
  };
  for (const auto& [body, reason] : refused) {
    SCOPED_TRACE(body.dump());
    log_store_.clear();
    expect_server_error(send_json("POST", "/role", body, console_only()), "",
                        ::testing::Eq("Error storing Role in database: " + reason),
                        access_line_pattern("POST", "/role", "", CALLER, "500 Server Internal Error",
                                            SERVER_ERROR_BODY.size()));
  }
  // The duplicate insert left the existing r-read row as seeded.
  EXPECT_EQ(stored("role", "id", "r-read", "role_name"), "Reader");
}

}  // namespace
}  // namespace orvane::gatehouse::testing
