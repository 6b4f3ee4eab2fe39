// The console's end routes over HTTP against a seeded register: the list
// table (filters, sorting, paging, revoked), exact bodies, the change, the
// revocation and restoration, and what reaches the log store.
#include "Gatehouse/handlers/ends.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "support/gatehouse_fixture.h"
#include "support/await.h"

namespace orvane::gatehouse::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;

class EndRoutes : public GatehouseServer {
 protected:
  // Each route test uses a token carrying the console-access and end-operation roles, with the
  // caller subject that the access lines expect.
  static std::string console() { return token({"console-access", "end-operation"}); }

  // Seeds six ends straight into the register so every route test starts from the same rows: e3
  // and e5 are revoked, e4 has no validity bounds, and only e1 has a description.
  void SetUp() override {
    GatehouseServer::SetUp();
    // A null description leaves the field unset, so it reads back as JSON null.
    struct Seed {
      const char *uuid, *name, *description;
      std::optional<DateTime> valid_from, valid_to;
      bool revoked;
    };
    const Seed seeds[] = {
        {"e1", "abc-lobby", "first", DateTime::from_civil(2025, 1, 1, 0, 0, 0),
         DateTime::from_civil(2099, 1, 1, 0, 0, 0), false},
        {"e2", "xabcx-door", nullptr, DateTime::from_civil(2025, 2, 1, 0, 0, 0),
         DateTime::from_civil(2025, 3, 1, 0, 0, 0), false},
        {"e3", "gate-abc", nullptr, DateTime::from_civil(2099, 1, 1, 0, 0, 0), std::nullopt, true},
        {"e4", "ABC-upper", nullptr, std::nullopt, std::nullopt, false},
        {"e5", "yard", nullptr, DateTime::from_civil(2024, 6, 1, 0, 0, 0), DateTime::from_civil(2098, 1, 1, 0, 0, 0),
         true},
        {"e6", "abc-hall", nullptr, DateTime::from_civil(2025, 5, 1, 0, 0, 0),
         DateTime::from_civil(2097, 1, 1, 0, 0, 0), false},
    };
    for (const auto& s : seeds) {
      End end;
      end.uuid = s.uuid;
      end.end_name = s.name;
      // Every seed starts with name_confirmed false, which the list and the exact bodies show as
      // false rather than null.
      end.name_confirmed = false;
      if (s.description) end.description = s.description;
      // All rows share one creation time with a 123 ms fraction, which the exact bodies render as
      // .123.
      end.created_at = DateTime::from_civil(2025, 1, 1, 10, 0, 0, 123'000'000);
      end.valid_from = s.valid_from;
      end.valid_to = s.valid_to;
      end.revoked = s.revoked;
      // The rows go in through the pool rather than through the routes, so seeding writes nothing
      // to the log store.
      ASSERT_TRUE(insert(pool(), "end", end));
    }
  }

  // Reads an end back through the gatehouse, not over HTTP. The test fails only when the lookup
  // itself errors; an absent end comes back as nullopt, which is what the ghost checks rely on.
  std::optional<End> stored(const std::string& id) {
    auto end = test::await(state_->gatehouse->get_end_by_uuid(id));
    EXPECT_TRUE(end);
    return end ? *end : std::nullopt;
  }
};

// Each row gives a query, the uuids expected, a flag that is true exactly in the rows that fix an
// order, and the total count. The seeds give worked results. valid_from keeps rows on or after
// 2025-02-01, so e2, e3 and e6 pass while e4 with no bound is dropped. valid_to keeps rows on or
// before 2098-01-01. uuid=e_ matches all six because _ matches one character. Sorting is
// case-sensitive, so ABC-upper comes last in descending order, and nulls come first when
// ascending. A revoked value of yes lists like false.
TEST_F(EndRoutes, ListTable) {
  const std::vector<std::string> ALL = {"e1", "e2", "e3", "e4", "e5", "e6"};
  const std::vector<std::string> LIVE = {"e1", "e2", "e4", "e6"};
  expect_lists("/end", "ends", "uuid", console(),
               {
                   {"", ALL, false, 6},
                   {"?revoked=true", {"e3", "e5"}, false, 2},
                   {"?revoked=false", LIVE, false, 4},
                   {"?revoked=yes", LIVE, false, 4},
                   {"?end_name=%25abc%25", {"e1", "e2", "e3", "e4", "e6"}, false, 5},  // like ignores ASCII case
                   {"?end_name=abc%25", {"e1", "e4", "e6"}, false, 3},
                   {"?uuid=e_", ALL, false, 6},
                   {"?end_name=%25abc%25&revoked=true", {"e3"}, false, 1},
                   {"?valid_from=2025-02-01%2000:00:00", {"e2", "e3", "e6"}, false, 3},
                   {"?valid_to=2098-01-01%2000:00:00", {"e2", "e5", "e6"}, false, 3},
                   {"?valid=true", {"e1", "e4", "e5", "e6"}, false, 4},
                   {"?valid=false", {"e2", "e3"}, false, 2},
                   {"?description=first&name_confirmed=true", ALL, false, 6},  // not filterable
                   {"?order_by=end_name:desc", {"e5", "e2", "e3", "e1", "e6", "e4"}, true, 6},
                   {"?order_by=description:asc,uuid:desc", {"e6", "e5", "e4", "e3", "e2", "e1"}, true, 6},
                   {"?order_by=valid_to:asc,uuid:asc", {"e3", "e4", "e2", "e6", "e5", "e1"}, true, 6},
                   {"?end_name=%25abc%25&order_by=uuid:asc&limit=2&offset=2", {"e3", "e4"}, true, 5},
                   {"?order_by=uuid:asc&offset=4", ALL, true, 6},  // offset without limit is ignored
               });
}

// The list body sorts its keys alphabetically and wraps the rows with total_count. The
// single-record body keeps column order instead, and times without a fraction carry no decimals.
TEST_F(EndRoutes, ExactBodiesAndAccessLines) {
  auto list = get("/end?uuid=e1", console());
  EXPECT_EQ(list.body,
            R"({"ends":[{"created_at":"2025-01-01T10:00:00.123","description":"first","end_name":"abc-lobby",)"
            R"("name_confirmed":false,"revoked":false,"updated_at":null,"uuid":"e1",)"
            R"("valid_from":"2025-01-01T00:00:00","valid_to":"2099-01-01T00:00:00"}],"total_count":1})");
  auto one = get("/end/e1", console());
  EXPECT_EQ(one.status, 200u);
  EXPECT_EQ(one.body, R"({"uuid":"e1","end_name":"abc-lobby","name_confirmed":false,"description":"first",)"
                      R"("created_at":"2025-01-01T10:00:00.123","updated_at":null,"valid_from":"2025-01-01T00:00:00",)"
                      R"("valid_to":"2099-01-01T00:00:00","revoked":false})");
  // The read by identifier writes no access line.
  EXPECT_THAT(
      record_bodies(),
      ElementsAre(MatchesRegex(access_line_pattern("GET", "/end", "uuid=e1", CALLER, "200 OK", list.body.size()))));
  log_store_.clear();
  // An identifier with no record still writes an access line, unlike the successful read by
  // identifier.
  auto missing = get("/end/nobody", console());
  EXPECT_EQ(missing.status, 404u);
  EXPECT_EQ(missing.body, R"({"error_reason":"Not found"})");
  EXPECT_THAT(record_bodies(), ElementsAre(MatchesRegex(access_line_pattern("GET", "/end/nobody", "", CALLER,
                                                                            "404 Not Found", missing.body.size()))));
}

// A 64-byte name is the longest accepted. The uuid and created_at sent in the body are ignored,
// and revoked is not taken from the body either.
TEST_F(EndRoutes, ChangeReplacesTheSixColumns) {
  const auto before = now_utc();
  auto reply = send_json("PUT", "/end/e3",
                         {{"uuid", "ignored"},
                          {"end_name", std::string(64, 'n')},
                          {"name_confirmed", true},
                          {"valid_from", "2030-01-01T00:00:00"},
                          {"valid_to", "2029-01-01T00:00:00"},  // later than valid_to: accepted here
                          {"created_at", "2000-01-01T00:00:00"},
                          {"revoked", false}},
                         console());
  ASSERT_EQ(reply.status, 200u) << reply.body;
  // Ordered parsing keeps the reply's key order, so the key list below checks column order.
  auto body = nlohmann::ordered_json::parse(reply.body);
  std::vector<std::string> keys;
  for (auto it = body.begin(); it != body.end(); ++it) keys.push_back(it.key());
  EXPECT_THAT(keys, ElementsAre("uuid", "end_name", "name_confirmed", "description", "created_at", "updated_at",
                                "valid_from", "valid_to", "revoked"));
  EXPECT_EQ(body["uuid"], "e3");
  // The reply echoes only what the change built, so created_at, revoked and description are null
  // even though the stored row keeps its creation time and revocation.
  EXPECT_TRUE(body["created_at"].is_null());
  EXPECT_TRUE(body["revoked"].is_null());
  EXPECT_TRUE(body["description"].is_null());
  EXPECT_THAT(
      record_bodies(),
      ElementsAre(MatchesRegex(access_line_pattern("PUT", "/end/e3", "", CALLER, "200 OK", reply.body.size()))));
  auto end = stored("e3");
  ASSERT_TRUE(end);
  EXPECT_EQ(end->end_name, std::string(64, 'n'));
  EXPECT_EQ(end->name_confirmed, true);
  EXPECT_FALSE(end->description);
  EXPECT_EQ(end->valid_from, DateTime::from_civil(2030, 1, 1, 0, 0, 0));
  EXPECT_EQ(end->valid_to, DateTime::from_civil(2029, 1, 1, 0, 0, 0));
  EXPECT_EQ(end->revoked, true);  // the change leaves the flag alone
  EXPECT_EQ(end->created_at, DateTime::from_civil(2025, 1, 1, 10, 0, 0, 123'000'000));
  ASSERT_TRUE(end->updated_at);
  // updated_at is set by the server at or after the moment the test began, and the reply carries
  // the same value.
  EXPECT_GE(end->updated_at->seconds, before.seconds);
  EXPECT_EQ(body["updated_at"], format_json(*end->updated_at));

  // Without description and valid_to: both become empty.
  ASSERT_EQ(send_json("PUT", "/end/e1", {{"end_name", "abc-lobby"}}, console()).status, 200u);
  end = stored("e1");
  ASSERT_TRUE(end);
  EXPECT_FALSE(end->description);
  EXPECT_FALSE(end->valid_to);
  EXPECT_FALSE(end->valid_from);
  EXPECT_EQ(end->name_confirmed, std::nullopt);

  // An identifier that names no end: 200 with the record as built, nothing stored.
  auto ghost = send_json("PUT", "/end/ghost", {{"end_name", "ghost-end"}}, console());
  EXPECT_EQ(ghost.status, 200u);
  EXPECT_EQ(nlohmann::json::parse(ghost.body)["uuid"], "ghost");
  EXPECT_FALSE(stored("ghost"));
}

// Empty text counts as required, and length is checked from 4 to 64 bytes, so abc (3 bytes) is too
// short and 65 bytes is too long. Every 400 body names both limits.
TEST_F(EndRoutes, ChangeNameChecksWriteNoAccessLine) {
  struct Case {
    nlohmann::json body;
    std::string rule;
  };
  const Case cases[] = {{nlohmann::json::object(), "required"},
                        {{{"end_name", ""}}, "required"},
                        {{{"end_name", "abc"}}, "too short"},
                        {{{"end_name", std::string(65, 'n')}}, "too long"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.dump());
    auto reply = send_json("PUT", "/end/e1", c.body, console());
    EXPECT_EQ(reply.status, 400u);
    EXPECT_EQ(reply.body, R"({"field":"end_name","error_reason":"end_name is )" + c.rule +
                              R"(","minimum_length":4,"maximum_length":64})");
  }
  // No case reaches the log store, and the stored name stays unchanged.
  EXPECT_THAT(log_store_.records(), IsEmpty());
  EXPECT_EQ(stored("e1")->end_name, "abc-lobby");
}

TEST_F(EndRoutes, RevokeAndRestore) {
  // Each step is repeated, so revoking a revoked end and restoring a live one both still answer
  // 204. An unknown identifier also answers 204.
  const std::pair<std::string, bool> steps[] = {{"DELETE /end/e1", true},
                                                {"DELETE /end/e1", true},
                                                {"PATCH /end/e1/unrevoke", false},
                                                {"PATCH /end/e1/unrevoke", false},
                                                {"DELETE /end/ghost", true}};
  for (const auto& [step, revoked] : steps) {
    SCOPED_TRACE(step);
    // The store is cleared on every step, so each step must write exactly one access line, with a
    // response size of 0.
    log_store_.clear();
    // Splits the step text at its first space into the method and the path.
    const auto blank = step.find(' ');
    const std::string method = step.substr(0, blank), path = step.substr(blank + 1);
    auto reply = call(method, path, console());
    EXPECT_EQ(reply.status, 204u);
    EXPECT_EQ(reply.body, "");
    EXPECT_THAT(record_bodies(),
                ElementsAre(MatchesRegex(access_line_pattern(method, path, "", CALLER, "204 No Content", 0))));
    // Only e1 steps check the stored flag; the ghost step has no row to read and is checked once
    // after the loop.
    if (path.find("ghost") == std::string::npos) {
      EXPECT_EQ(stored("e1")->revoked, revoked);
    }
  }
  EXPECT_FALSE(stored("ghost"));
}

// Renaming the table makes every route's query fail, and each route logs its own message carrying
// the caller, followed by a 500 access line.
TEST_F(EndRoutes, DatabaseFailuresNameTheCaller) {
  ASSERT_TRUE(pool().execute("ALTER TABLE end RENAME TO end_gone"));
  struct Case {
    std::string method, path, query, record;
  };
  const Case cases[] = {
      {"GET", "/end", "", "Error fetching Ends count: no such table: end"},
      {"GET", "/end/e1", "", "Error fetching end: no such table: end"},
      {"PUT", "/end/e1", "", "Error storing end in database: no such table: end"},
      {"DELETE", "/end/e1", "", "Error revoking end: no such table: end"},
      {"PATCH", "/end/e1/unrevoke", "", "Error unrevoking end: no such table: end"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    log_store_.clear();
    // Every case sends the same four-byte name, which passes the 4-byte minimum, so the PUT gets
    // past the name checks and reaches the database.
    auto reply = call(c.method, c.path, console(), {{"Content-Type", "application/json"}}, R"({"end_name":"abcd"})");
    expect_server_error(
        reply, CALLER, ::testing::Eq(c.record),
        access_line_pattern(c.method, c.path, c.query, CALLER, "500 Server Internal Error", SERVER_ERROR_BODY.size()));
  }
  // With the table restored, the count succeeds and the non-numeric limit fails the row query with
  // a datatype mismatch, logged under the list's own message.
  ASSERT_TRUE(pool().execute("ALTER TABLE end_gone RENAME TO end"));
  log_store_.clear();
  expect_server_error(
      get("/end?limit=abc", console()), CALLER, ::testing::Eq("Error fetching Ends: datatype mismatch"),
      access_line_pattern("GET", "/end", "limit=abc", CALLER, "500 Server Internal Error", SERVER_ERROR_BODY.size()));
}

}  // namespace
}  // namespace orvane::gatehouse::testing
