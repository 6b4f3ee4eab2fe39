// Channel authorizations over HTTP: the list as the console, an edge and an
// end see it (end filters, the AND splice, paging, the end names per row),
// and the console's create, read, change, revoke and restore.
#include "Gatehouse/handlers/channel_authorizations.h"

#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include "node_fixture.h"

namespace orvane::gatehouse::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

// The generic 500 body; its length also appears in the access line that the failing list request
// writes.
const std::string SERVER_ERROR_BODY = R"({"error_reason":"A Server Error occurred"})";

// Seeds three ends and five authorizations that cover named, unnamed and unknown ends and revoked
// and expired rows, so that every list case below can be traced to the table in SetUp.
class ChannelList : public NodeServer {
 protected:
  void SetUp() override {
    NodeServer::SetUp();
    // e3 has no end_name, so rows that point at it show a present but null end name.
    struct EndSeed {
      const char* uuid;
      std::optional<std::string> name;
    };
    for (const EndSeed& e : {EndSeed{"e1", "alpha"}, EndSeed{"e2", "beta"}, EndSeed{"e3", std::nullopt}}) {
      End end;
      end.uuid = e.uuid;
      end.end_name = e.name;
      ASSERT_TRUE(insert(pool(), "end", end));
    }
    struct Seed {
      const char *uuid, *client, *resource;
      int protocol, port;
      bool revoked;
      std::optional<DateTime> valid_to;
    };
    // c3's resource "ghost" and c4's client "ghost2" name no end row. c2 is revoked and c3's
    // valid_to lies long in the past. c5 points at e2 on both sides, and c2 uses protocol 17 while
    // the others use 6.
    const Seed seeds[] = {
        {"c1", "e1", "e2", 6, 443, false, std::nullopt},
        {"c2", "e2", "e3", 17, 53, true, std::nullopt},
        {"c3", "e3", "ghost", 6, 22, false, DateTime::from_civil(2001, 1, 1, 0, 0, 0)},
        {"c4", "ghost2", "e1", 6, 8080, false, std::nullopt},
        {"c5", "e2", "e2", 6, 3389, false, std::nullopt},
    };
    for (const Seed& s : seeds) {
      ChannelAuthorization c;
      c.uuid = s.uuid;
      // Each channel_name is "channel " plus the uuid, for example "channel c1", as the row-shape
      // test expects.
      c.channel_name = std::string("channel ") + s.uuid;
      c.client = s.client;
      c.resource = s.resource;
      c.user = "u1";
      c.protocol = s.protocol;
      c.destination_port = s.port;
      c.revoked = s.revoked;
      c.valid_to = s.valid_to;
      c.authorized_by = "admin";
      c.authorizer_signature = "sig";
      ASSERT_TRUE(insert(pool(), "channel_authorization", c));
    }
    // Cleared after seeding so that every test's log assertions see only what its own requests
    // write.
    log_store_.clear();
  }

  // Both roles are needed; the refusal test shows that either one alone answers 403.
  static std::string console() { return token({"console-access", "channel-operation"}); }

  // Returns the uuids in response order plus total_count. total_count counts every match
  // regardless of limit and offset; for example, limit=2&offset=1 still reports 5.
  static std::pair<std::vector<std::string>, std::int64_t> listed(const http::ClientResponse& reply) {
    auto body = nlohmann::json::parse(reply.body);
    std::vector<std::string> uuids;
    for (const auto& c : body.at("channel_authorizations")) uuids.push_back(c.at("uuid"));
    return {uuids, body.at("total_count").get<std::int64_t>()};
  }
};

TEST_F(ChannelList, ByCallerKindAndQuery) {
  const std::vector<std::string> ALL = {"c1", "c2", "c3", "c4", "c5"};
  struct Case {
    // The part after the colon becomes the token subject. Without a colon, the fixture's CALLER is
    // used.
    std::string caller;  // "console", "edge", "end:<sub>", "edge+end:<sub>", "all:<sub>"
    std::string query;
    std::vector<std::string> expected;
    std::int64_t total;
    // Unordered cases are compared after sorting, because those queries request no order.
    bool ordered = false;
  };
  // Traces: valid=true drops c3 (expired) and revoked=false drops c2. An end caller sees rows
  // where it is client or resource, and its own uuid overrides end_uuid even with console roles
  // ("all:e3"). end_text is a case-insensitive LIKE on ids and end names with no added wildcard,
  // so "ghost%" matches both ghost and ghost2. Ports in descending order are 8080, 3389, 443…, so
  // offset 1 with limit 2 gives c5, c1. For end:e2, client asc puts c1 (e1) first, then the e2
  // ties by uuid desc: c5, c2.
  const Case cases[] = {
      {"console", "", ALL, 5},
      {"edge", "", ALL, 5},
      {"edge", "?revoked=false&valid=true", {"c1", "c4", "c5"}, 3},
      {"end:e1", "", {"c1", "c4"}, 2},
      {"end:e1", "?end_uuid=e3", {"c1", "c4"}, 2},  // an end sees only its own
      {"edge+end:e3", "", {"c2", "c3"}, 2},
      {"all:e3", "?end_uuid=e1", {"c2", "c3"}, 2},
      {"end:nobody", "", {}, 0},
      {"console", "?end_uuid=e2", {"c1", "c2", "c5"}, 3},
      {"console", "?end_uuid=", {}, 0},
      {"console", "?end_text=alpha", {"c1", "c4"}, 2},
      {"console", "?end_text=ALPHA", {"c1", "c4"}, 2},
      {"console", "?end_text=lph", {}, 0},  // no wildcard is added
      {"console", "?end_text=%25lph%25", {"c1", "c4"}, 2},
      {"console", "?end_text=ghost", {"c3"}, 1},
      {"console", "?end_text=ghost%25", {"c3", "c4"}, 2},
      {"console", "?end_uuid=e2&end_text=alpha", {"c1"}, 1},
      {"console", "?end_uuid=e2&protocol=6", {"c1", "c5"}, 2},
      {"console", "?end_uuid=e2&end_text=%25&revoked=false&destination_port=3389", {"c5"}, 1},
      {"console", "?end_text=beta&revoked=true", {"c2"}, 1},
      {"console", "?user=u%25&client=e%25", {"c1", "c2", "c3", "c5"}, 4},
      {"console", "?order_by=destination_port:desc&limit=2&offset=1", {"c5", "c1"}, 5, true},
      {"console", "?end_uuid=e2&order_by=uuid:desc&limit=2", {"c5", "c2"}, 3, true},
      {"end:e2", "?order_by=client:asc,uuid:desc", {"c1", "c5", "c2"}, 3, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.caller + " " + c.query);
    std::string bearer;
    const auto colon = c.caller.find(':');
    const std::string kind = c.caller.substr(0, colon);
    // The substr before the colon takes the whole string when find returns npos, so "console" and
    // "edge" parse as kinds with no subject.
    const std::string sub = colon == std::string::npos ? CALLER : c.caller.substr(colon + 1);
    if (kind == "console") bearer = console();
    if (kind == "edge") bearer = token({"edge"});
    if (kind == "end") bearer = token({"end"}, sub);
    if (kind == "edge+end") bearer = token({"edge", "end"}, sub);
    if (kind == "all") bearer = token({"console-access", "channel-operation", "edge", "end"}, sub);
    auto reply = get("/channel-authorization" + c.query, bearer);
    ASSERT_EQ(reply.status, 200u) << reply.body;
    auto [uuids, total] = listed(reply);
    if (!c.ordered) std::sort(uuids.begin(), uuids.end());
    EXPECT_EQ(uuids, c.expected);
    EXPECT_EQ(total, c.total);
  }
}

TEST_F(ChannelList, RowsCarryTheEndNames) {
  // Sorted by uuid, so rows[0..4] are c1..c5 in the checks below.
  auto reply = get("/channel-authorization?order_by=uuid:asc", token({"edge"}));
  ASSERT_EQ(reply.status, 200u);
  // Pins the exact serialization of c1: keys in alphabetical order, unset fields written as null,
  // and both end names inserted beside client and resource.
  EXPECT_THAT(reply.body, StartsWith(R"({"channel_authorizations":[{"authorized_by":"admin",)"
                                     R"("authorizer_signature":"sig","channel_name":"channel c1","client":"e1",)"
                                     R"("client_end_name":"alpha","created_at":null,"description":null,)"
                                     R"("destination_port":443,"protocol":6,"resource":"e2",)"
                                     R"("resource_end_name":"beta","revoked":false,"updated_at":null,"user":"u1",)"
                                     R"("uuid":"c1","valid_from":null,"valid_to":null},)"));
  // total_count follows the array, at the end of the body.
  EXPECT_THAT(reply.body, ::testing::EndsWith(R"(],"total_count":5})"));
  auto rows = nlohmann::json::parse(reply.body).at("channel_authorizations");
  // c2: the resource end has no name; c3: the resource names no end; c4: the client names no end.
  EXPECT_TRUE(rows[1].at("resource_end_name").is_null());
  EXPECT_EQ(rows[1].at("client_end_name"), "beta");
  // A missing end leaves out the name key entirely, while a nameless end gives null
  // (rows[2].client_end_name, from e3).
  EXPECT_FALSE(rows[2].contains("resource_end_name"));
  EXPECT_TRUE(rows[2].at("client_end_name").is_null());
  EXPECT_FALSE(rows[3].contains("client_end_name"));
  EXPECT_EQ(rows[3].at("resource_end_name"), "alpha");
  EXPECT_EQ(rows[4].at("client_end_name"), "beta");
  EXPECT_EQ(rows[4].at("resource_end_name"), "beta");
  // An end row that cannot be read is left out like a missing one.
  exec("UPDATE end SET created_at = 'not a time' WHERE uuid = 'e2'");
  rows = nlohmann::json::parse(get("/channel-authorization?uuid=c1", token({"edge"})).body)
             .at("channel_authorizations");
  EXPECT_EQ(rows[0].at("client_end_name"), "alpha");
  EXPECT_FALSE(rows[0].contains("resource_end_name"));
  // A revoked end still gives its name.
  exec("UPDATE end SET revoked = 1 WHERE uuid = 'e1'");
  rows = nlohmann::json::parse(get("/channel-authorization?uuid=c4", token({"edge"})).body)
             .at("channel_authorizations");
  EXPECT_EQ(rows[0].at("resource_end_name"), "alpha");
}

TEST_F(ChannelList, AccessLinesRefusalsAndFailures) {
  // An end caller filtering on another end still gets 200; the single access line records method,
  // path, query, subject, status and response size.
  auto reply = get("/channel-authorization?end_uuid=e2", token({"end"}, "e1"));
  EXPECT_THAT(record_bodies(), ElementsAre(MatchesRegex(access_line_pattern(
                                   "GET", "/channel-authorization", "end_uuid=e2", "e1", "200 OK",
                                   reply.body.size()))));
  log_store_.clear();
  // Only one of the two console roles, or no role at all, is refused with the same fixed body.
  for (const auto& roles : std::vector<std::vector<std::string>>{{"console-access"}, {"channel-operation"}, {}}) {
    auto refused = get("/channel-authorization", token(roles));
    EXPECT_EQ(refused.status, 403u);
    EXPECT_EQ(refused.body, R"({"error_reason":"Insufficient role permissions"})");
  }
  EXPECT_EQ(get("/channel-authorization", "").status, 401u);
  // Neither the 403s nor the 401 wrote any log record, not even an access line.
  EXPECT_TRUE(log_store_.records().empty());

  // A non-numeric limit fails in the database step. The 500 writes an error record naming the
  // subject, then the access line sized to the generic body.
  auto bad_limit = get("/channel-authorization?limit=ten", token({"edge"}, "edge-node"));
  EXPECT_EQ(bad_limit.status, 500u);
  EXPECT_EQ(bad_limit.body, SERVER_ERROR_BODY);
  auto records = log_store_.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].at("user"), "edge-node");
  EXPECT_THAT(records[0].at("body").get<std::string>(), StartsWith("Error fetching Channel Authorizations: "));
  EXPECT_THAT(record_bodies()[1], MatchesRegex(access_line_pattern("GET", "/channel-authorization", "limit=ten",
                                                                   "edge-node", "500 Server Internal Error",
                                                                   SERVER_ERROR_BODY.size())));
  log_store_.clear();
  // With the table gone, the first record logged is the count query's failure.
  exec("ALTER TABLE channel_authorization RENAME TO away");
  get("/channel-authorization", console());
  EXPECT_THAT(log_store_.records().at(0).at("body").get<std::string>(),
              StartsWith("Error fetching Channel Authorizations count: "));
}

TEST(ChannelListQuery, EndFiltersComeFirstAndTheRestIsJoinedWithAnd) {
  // The quote in "e'1" travels as a bound value, not as SQL text. end_uuid binds two values,
  // end_text four, revoked one and limit one, giving 8 row values. The count query has no LIMIT,
  // so it binds 7.
  auto q = compose_channel_list_query(
      {{"end_uuid", "e'1"}, {"end_text", "%a%"}, {"revoked", "true"}, {"order_by", "uuid:asc"}, {"limit", "5"}});
  EXPECT_EQ(q.row_statement,
            "SELECT * FROM channel_authorization WHERE (client = ? OR resource = ?) AND (client LIKE ? OR resource "
            "LIKE ? OR client IN (SELECT uuid FROM end WHERE end_name LIKE ?) OR resource IN (SELECT uuid FROM end "
            "WHERE end_name LIKE ?)) AND revoked = ? ORDER BY uuid asc LIMIT ?");
  // 51 is exactly the length of the count prefix.
  EXPECT_EQ(q.count_statement.substr(0, 51), "SELECT count(*) as count FROM channel_authorization");
  EXPECT_EQ(q.count_values.size(), 7u);
  EXPECT_EQ(q.row_values.size(), 8u);
  EXPECT_EQ(std::get<std::string>(q.row_values[0]), "e'1");
  EXPECT_EQ(std::get<std::string>(q.row_values[2]), "%a%");
  EXPECT_EQ(std::get<std::string>(q.row_values[7]), "5");
  // With only end_text, the end group opens the WHERE with no AND. Its IN subquery and the group
  // close with "))" right before ORDER BY, which the count statement also carries.
  auto text_only = compose_channel_list_query({{"end_text", "x"}, {"order_by", "uuid:asc"}});
  EXPECT_EQ(text_only.count_statement.find(" AND"), std::string::npos);
  EXPECT_NE(text_only.count_statement.find(" WHERE (client LIKE ?"), std::string::npos);
  EXPECT_NE(text_only.count_statement.find(")) ORDER BY uuid asc"), std::string::npos);
}

// Starts with an empty authorization table. stored() reads back through the single-record GET and
// expects 200.
class ChannelChanges : public NodeServer {
 protected:
  static std::string console() { return token({"console-access", "channel-operation"}); }
  nlohmann::json stored(const std::string& id) {
    auto reply = get("/channel-authorization/" + id, console());
    EXPECT_EQ(reply.status, 200u) << reply.body;
    return nlohmann::json::parse(reply.body);
  }
};

TEST_F(ChannelChanges, CreateRequiresTheAuthorizerFieldsOnly) {
  struct Case {
    nlohmann::json body;
    std::string field;
  };
  // An explicit null counts as absent, and authorized_by is checked before authorizer_signature,
  // so an empty body reports authorized_by.
  const Case cases[] = {
      {nlohmann::json::object(), "authorized_by"},
      {{{"authorizer_signature", "s"}, {"authorized_by", nullptr}}, "authorized_by"},
      {{{"authorized_by", "a"}}, "authorizer_signature"},
  };
  for (const auto& c : cases) {
    log_store_.clear();
    auto reply = send_json("POST", "/channel-authorization", c.body, console());
    // Validation errors carry the field name and null length limits.
    const std::string expected = R"({"field":")" + c.field + R"(","error_reason":")" + c.field +
                                 R"( is required","minimum_length":null,"maximum_length":null})";
    EXPECT_EQ(reply.status, 400u);
    EXPECT_EQ(reply.body, expected);
    EXPECT_THAT(record_bodies(), ElementsAre(MatchesRegex(access_line_pattern(
                                     "POST", "/channel-authorization", "", CALLER, "400 Bad Request",
                                     expected.size()))));
  }
  // None of the rejected bodies left a row behind.
  EXPECT_EQ(count("SELECT count(*) FROM channel_authorization"), 0);
}

TEST_F(ChannelChanges, CreateReadChangeRevokeRestore) {
  log_store_.clear();
  // Accepted despite an unknown client end, valid_from later than valid_to, and empty authorizer
  // strings; presence alone satisfies the check.
  auto created = send_json("POST", "/channel-authorization",
                           {{"uuid", "mine"},
                            {"channel_name", "rdp"},
                            {"client", "no-such-end"},
                            {"user", "u1"},
                            {"resource", "e2"},
                            {"protocol", 6},
                            {"destination_port", 3389},
                            {"description", "not stored"},
                            {"valid_from", "2025-02-01T00:00:00"},
                            {"valid_to", "2025-01-01T00:00:00"},
                            {"revoked", true},
                            {"created_at", "2000-01-01T00:00:00"},
                            {"authorized_by", ""},
                            {"authorizer_signature", ""}},
                           console());
  ASSERT_EQ(created.status, 201u) << created.body;
  EXPECT_THAT(record_bodies(), ElementsAre(MatchesRegex(access_line_pattern(
                                   "POST", "/channel-authorization", "", CALLER, "201 Created",
                                   created.body.size()))));
  // ordered_json keeps the reply's key order, so the key sequence below can be compared exactly.
  auto body = nlohmann::ordered_json::parse(created.body);
  // The sent "mine" is replaced by a generated identifier, revoked is forced to false and
  // created_at is set by the server.
  const std::string id = body.at("uuid");
  EXPECT_THAT(id, ::testing::EndsWith(".channel-authorization.orvane.local"));
  EXPECT_EQ(body.at("revoked"), false);
  EXPECT_NE(body.at("created_at"), "2000-01-01T00:00:00");
  // The reply echoes description, but the stored row keeps it null.
  EXPECT_EQ(body.at("description"), "not stored");
  std::vector<std::string> keys;
  for (const auto& [key, value] : body.items()) keys.push_back(key);
  EXPECT_THAT(keys, ElementsAre("uuid", "channel_name", "client", "user", "resource", "protocol", "destination_port",
                                "description", "created_at", "updated_at", "valid_from", "valid_to", "revoked",
                                "authorized_by", "authorizer_signature"));
  auto row = stored(id);
  EXPECT_TRUE(row.at("description").is_null());
  EXPECT_EQ(row.at("client"), "no-such-end");
  EXPECT_EQ(row.at("created_at"), body.at("created_at"));

  // The reply echoes the body's client and uuid, yet the stored client stays "no-such-end". Fields
  // not sent, such as protocol and valid_from, are stored as null.
  auto changed = send_json("PUT", "/channel-authorization/" + id,
                           {{"channel_name", "ssh"}, {"destination_port", 22}, {"client", "other"}, {"uuid", "x"}},
                           console());
  ASSERT_EQ(changed.status, 200u) << changed.body;
  auto answer = nlohmann::json::parse(changed.body);
  EXPECT_EQ(answer.at("client"), "other");
  EXPECT_EQ(answer.at("uuid"), "x");
  EXPECT_FALSE(answer.at("updated_at").is_null());
  row = stored(id);
  EXPECT_EQ(row.at("channel_name"), "ssh");
  EXPECT_TRUE(row.at("protocol").is_null());
  EXPECT_TRUE(row.at("valid_from").is_null());
  EXPECT_EQ(row.at("client"), "no-such-end");
  EXPECT_EQ(row.at("updated_at"), answer.at("updated_at"));

  // DELETE only sets revoked. A second DELETE on an already revoked row still answers 204.
  EXPECT_EQ(call("DELETE", "/channel-authorization/" + id, console()).status, 204u);
  EXPECT_EQ(stored(id).at("revoked"), true);
  EXPECT_EQ(call("DELETE", "/channel-authorization/" + id, console()).status, 204u);
  EXPECT_EQ(call("PATCH", "/channel-authorization/" + id + "/unrevoke", console()).status, 204u);
  EXPECT_EQ(stored(id).at("revoked"), false);
  // updated_at still holds the PUT's value after revoke and unrevoke.
  EXPECT_EQ(stored(id).at("updated_at"), answer.at("updated_at"));  // revocation does not touch it

  // Unknown identifiers: changes and revocations answer as for a known one; the read answers 404.
  EXPECT_EQ(send_json("PUT", "/channel-authorization/none", {{"channel_name", "n"}}, console()).status, 200u);
  EXPECT_EQ(call("DELETE", "/channel-authorization/none", console()).status, 204u);
  EXPECT_EQ(call("PATCH", "/channel-authorization/none/unrevoke", console()).status, 204u);
  auto missing = get("/channel-authorization/none", console());
  EXPECT_EQ(missing.status, 404u);
  EXPECT_EQ(missing.body, R"({"error_reason":"Not found"})");
  // Nodes do not reach the single-record routes.
  for (const std::string role : {"edge", "end"}) {
    EXPECT_EQ(get("/channel-authorization/" + id, token({role})).status, 403u);
  }
}

// Renaming the table makes every route fail in its database step. Each failure answers the generic
// 500 and logs an error record with the caller, then the access line.
TEST_F(ChannelChanges, DatabaseFailuresNameTheCaller) {
  exec("ALTER TABLE channel_authorization RENAME TO away");
  struct Case {
    std::string method, target, prefix;
  };
  const Case cases[] = {
      {"POST", "/channel-authorization", "Error storing Channel Authorization in database: "},
      {"PUT", "/channel-authorization/x", "Error storing Channel Authorization in database: "},
      {"GET", "/channel-authorization/x", "Error fetching authority: "},
      {"DELETE", "/channel-authorization/x", "Error revoking Channel Authorization: "},
      {"PATCH", "/channel-authorization/x/unrevoke", "Error unrevoking Channel Authorization: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    log_store_.clear();
    // Both authorizer fields are sent, so POST and PUT pass validation and reach the database.
    auto reply = call(c.method, c.target, console(), {{"Content-Type", "application/json"}},
                      R"({"authorized_by":"a","authorizer_signature":"s"})");
    EXPECT_EQ(reply.status, 500u);
    EXPECT_EQ(reply.body, SERVER_ERROR_BODY);
    auto records = log_store_.records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].at("user"), CALLER);
    EXPECT_THAT(records[0].at("body").get<std::string>(), StartsWith(c.prefix));
  }
}

}  // namespace
}  // namespace orvane::gatehouse::testing
