// Edges over HTTP: registration with the bootstrap certificates and the
// enrollment code (one active edge, also under concurrent registrations),
// the edge's own reads, address reports and renewals, and the console's
// management routes.
#include "Gatehouse/handlers/edge_registration.h"

#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <future>
#include <latch>
#include <thread>

#include "node_fixture.h"

namespace orvane::gatehouse::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

const std::string ONE_EDGE = "Only one edge is allowed in this version";

class EdgeRegistration : public NodeServer {};

TEST_F(EdgeRegistration, BootstrapCertificateAndCodeRegisterAnEdge) {
  auto reply = register_edge({{"uuid", "chosen"},
                              {"edge_name", "edge-one"},
                              {"name_confirmed", true},
                              {"updated_at", "2025-01-02T03:04:05"},
                              {"edge_port", 443},
                              {"revoked", true}});
  ASSERT_EQ(reply.status, 201u) << reply.body;
  const auto body = nlohmann::ordered_json::parse(reply.body);
  std::vector<std::string> keys;
  for (const auto& [key, value] : body.items()) keys.push_back(key);
  EXPECT_THAT(keys, ElementsAre("edge", "certificate", "private_key", "ca_certificates"));
  const auto& edge = body.at("edge");
  const std::string id = edge.at("uuid");
  EXPECT_THAT(id, EndsWith(".edge.orvane.local"));
  EXPECT_EQ(id.size(), 36 + std::string(".edge.orvane.local").size());
  EXPECT_EQ(edge.at("revoked"), false);
  EXPECT_FALSE(edge.at("created_at").is_null());
  // Echoed from the request but not stored.
  EXPECT_EQ(edge.at("name_confirmed"), true);
  EXPECT_EQ(edge.at("updated_at"), "2025-01-02T03:04:05");
  EXPECT_EQ(count("SELECT count(*) FROM edge WHERE name_confirmed = 0 AND updated_at IS NULL AND edge_port = 443"), 1);

  EXPECT_EQ(body.at("ca_certificates"), state_->gatehouse->ca_bundle);
  EXPECT_TRUE(signed_by(body.at("certificate"), body.at("ca_certificates")));
  EXPECT_THAT(body.at("private_key").get<std::string>(), StartsWith("-----BEGIN PRIVATE KEY-----\r\n"));
  EXPECT_EQ(count("SELECT count(*) FROM server_certificate WHERE common_name = '" + id + "'"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM client_certificate"), 0);

  EXPECT_THAT(record_bodies(), ElementsAre(MatchesRegex(access_line_pattern(
                                   "POST", "/registration/edge", "", "embedded-client-cert", "201 Created",
                                   reply.body.size()))));
}

TEST_F(EdgeRegistration, WhoMayRegister) {
  struct Case {
    std::string name;
    std::function<http::ClientResponse()> send;
    unsigned status;
    std::string body_prefix;
  };
  const nlohmann::json edge = {{"edge_name", "edge-one"}};
  const std::string json = edge.dump();
  const Case cases[] = {
      {"end bootstrap certificate", [&] { return register_edge(edge, EMBEDDED_END_CERTIFICATE); }, 201, "{"},
      {"no code", [&] { return register_edge(edge, EMBEDDED_EDGE_CERTIFICATE, false); }, 401,
       R"({"error_reason":"X-Protection-Code header is required"})"},
      {"wrong code",
       [&] {
         return as_node("POST", "/registration/edge", EMBEDDED_EDGE_CERTIFICATE, json,
                        {{"Content-Type", "application/json"}, {"X-Protection-Code", std::string(32, 'A')}});
       },
       401, R"({"error_reason":"Invalid X-Protection-Code"})"},
      {"console session without code",
       [&] { return send_json("POST", "/registration/edge", edge, console_edge_token()); }, 201, "{"},
      {"console session without edge-operation",
       [&] { return send_json("POST", "/registration/edge", edge, token({"console-access"})); }, 403,
       R"({"error_reason":"Insufficient role permissions"})"},
      {"nothing", [&] { return send_json("POST", "/registration/edge", edge, ""); }, 401,
       R"({"error_reason":"No valid session token or client certificate"})"},
      {"body not JSON, no caller",
       [&] { return call("POST", "/registration/edge", "", {{"Content-Type", "text/plain"}}, json); }, 400, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    exec("UPDATE edge SET revoked = 1");
    log_store_.clear();
    auto reply = c.send();
    EXPECT_EQ(reply.status, c.status) << reply.body;
    EXPECT_THAT(reply.body, StartsWith(c.body_prefix));
    // Only a registration writes an access line.
    EXPECT_EQ(log_store_.records().size(), c.status == 201 ? 1u : 0u);
  }
}

TEST_F(EdgeRegistration, FieldRules) {
  const std::string four_byte_chars = [] {
    std::string s;
    for (int i = 0; i < 20; ++i) s += "\xF0\x9F\x98\x80";
    return s;
  }();
  struct Case {
    std::string name;
    nlohmann::json body;
    std::string error;  // empty: accepted
  };
  const std::string required = R"({"field":"edge_name","error_reason":"edge_name is required",)"
                               R"("minimum_length":4,"maximum_length":64})";
  const Case cases[] = {
      {"absent", nlohmann::json::object(), required},
      {"null", {{"edge_name", nullptr}}, required},
      {"empty", {{"edge_name", ""}}, required},
      {"3 bytes", {{"edge_name", "abc"}},
       R"({"field":"edge_name","error_reason":"edge_name is too short","minimum_length":4,"maximum_length":64})"},
      {"4 bytes", {{"edge_name", "abcd"}}, ""},
      {"64 bytes", {{"edge_name", std::string(64, 'e')}}, ""},
      {"65 bytes", {{"edge_name", std::string(65, 'e')}},
       R"({"field":"edge_name","error_reason":"edge_name is too long","minimum_length":4,"maximum_length":64})"},
      {"20 four-byte characters", {{"edge_name", four_byte_chars}},
       R"({"field":"edge_name","error_reason":"edge_name is too long","minimum_length":4,"maximum_length":64})"},
      {"from after to",
       {{"edge_name", "edge"}, {"valid_from", "2025-01-02T00:00:00"}, {"valid_to", "2025-01-01T00:00:00"}},
       R"({"field":"valid_from","error_reason":"valid_from is later than valid_to","minimum_length":null,)"
       R"("maximum_length":null})"},
      {"from equal to", {{"edge_name", "edge"}, {"valid_from", "2025-01-01T00:00:00"},
                         {"valid_to", "2025-01-01T00:00:00"}}, ""},
      {"only from", {{"edge_name", "edge"}, {"valid_from", "2999-01-01T00:00:00"}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    exec("UPDATE edge SET revoked = 1");
    log_store_.clear();
    auto reply = register_edge(c.body);
    if (c.error.empty()) {
      EXPECT_EQ(reply.status, 201u) << reply.body;
      continue;
    }
    EXPECT_EQ(reply.status, 400u);
    EXPECT_EQ(reply.body, c.error);
    EXPECT_THAT(record_bodies(), ElementsAre(MatchesRegex(access_line_pattern(
                                     "POST", "/registration/edge", "", "embedded-client-cert", "400 Bad Request",
                                     c.error.size()))));
  }
}

TEST_F(EdgeRegistration, AnActiveEdgeRefusesTheNextBeforeItsFields) {
  enrol_edge("first");
  log_store_.clear();
  auto reply = register_edge({{"edge_name", "x"}});
  EXPECT_EQ(reply.status, 409u);
  EXPECT_EQ(reply.body, ONE_EDGE);
  std::string content_type;
  for (const auto& [name, value] : reply.headers) {
    if (http::iequals(name, "Content-Type")) content_type = value;
  }
  EXPECT_THAT(content_type, StartsWith("text/plain"));
  EXPECT_THAT(record_bodies(), ElementsAre(MatchesRegex(access_line_pattern(
                                   "POST", "/registration/edge", "", "embedded-client-cert", "409 Conflict", 40))));
  exec("UPDATE edge SET revoked = 1");
  enrol_edge("second");
  EXPECT_EQ(count("SELECT count(*) FROM edge"), 2);
  EXPECT_EQ(count("SELECT count(*) FROM edge WHERE revoked = 0"), 1);
}

TEST_F(EdgeRegistration, ConcurrentRegistrationsLeaveExactlyOneActiveEdge) {
  // More workers than the fixture's, so that registrations really overlap.
  http::Server wide(build_router(state_), http::ServerOptions{.threads = 8, .allow_any_origin = true});
  ASSERT_TRUE(wide.start());
  const std::string url = "http://127.0.0.1:" + std::to_string(wide.port()) + "/registration/edge";
  const std::string enrollment_code = code();
  constexpr int ROUNDS = 4;
  for (int round = 0; round < ROUNDS; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    exec("UPDATE edge SET revoked = 1");
    std::vector<std::future<unsigned>> replies;
    std::latch start(20);
    for (int i = 0; i < 20; ++i) {
      replies.push_back(std::async(std::launch::async, [&, i] {
        start.arrive_and_wait();
        http::ClientRequest request;
        request.method = "POST";
        request.url = url;
        request.headers = test::with_client_certificate(
            EMBEDDED_EDGE_CERTIFICATE, {{"Content-Type", "application/json"}, {"X-Protection-Code", enrollment_code}});
        request.body = nlohmann::json{{"edge_name", "edge-" + std::to_string(i)}}.dump();
        auto reply = http::send(request);
        return reply ? reply->status : 0u;
      }));
    }
    std::map<unsigned, int> statuses;
    for (auto& r : replies) ++statuses[r.get()];
    EXPECT_EQ(statuses, (std::map<unsigned, int>{{201, 1}, {409, 19}}));
    EXPECT_EQ(count("SELECT count(*) FROM edge"), round + 1);
    EXPECT_EQ(count("SELECT count(*) FROM edge WHERE revoked = 0"), 1);
  }
  wide.stop();
  // One certificate per edge, none without its edge.
  EXPECT_EQ(count("SELECT count(*) FROM server_certificate"), ROUNDS);
  EXPECT_EQ(count("SELECT count(*) FROM server_certificate WHERE common_name NOT IN (SELECT uuid FROM edge)"), 0);
}

TEST_F(EdgeRegistration, FailedCertificateLeavesNoEdgeRow) {
  exec("ALTER TABLE server_certificate RENAME TO server_certificate_away");
  auto reply = register_edge({{"edge_name", "edge-one"}});
  EXPECT_EQ(reply.status, 500u);
  EXPECT_EQ(reply.body, R"({"error_reason":"A Server Error occurred"})");
  auto records = log_store_.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].at("level"), "ERROR");
  EXPECT_EQ(records[0].at("user"), "");
  EXPECT_THAT(records[0].at("body").get<std::string>(),
              StartsWith("Failed to create server certificate for Edge: edge-one. Error: Error storing server "
                         "certificate in database: "));
  EXPECT_EQ(count("SELECT count(*) FROM edge"), 0);
  exec("ALTER TABLE server_certificate_away RENAME TO server_certificate");
  enrol_edge("edge-one");
}

class EdgeOwnRoutes : public NodeServer {
 protected:
  void SetUp() override {
    NodeServer::SetUp();
    edge_ = enrol_edge("edge-one");
    exec("UPDATE edge SET edge_address_or_hostname = 'old.example', edge_port = 443");
    log_store_.clear();
  }
  nlohmann::json stored() {
    auto reply = as_node("GET", "/registration/edge/" + edge_.id, edge_.certificate);
    EXPECT_EQ(reply.status, 200u) << reply.body;
    return reply.status == 200 ? nlohmann::json::parse(reply.body) : nlohmann::json();
  }
  Node edge_;
};

TEST_F(EdgeOwnRoutes, ReadsItsRecordWithTheCaBundle) {
  auto reply = as_node("GET", "/registration/edge/" + edge_.id, edge_.certificate);
  ASSERT_EQ(reply.status, 200u) << reply.body;
  auto body = nlohmann::json::parse(reply.body);
  EXPECT_EQ(body.at("ca_certificates"), state_->gatehouse->ca_bundle);
  EXPECT_EQ(body.at("uuid"), edge_.id);
  EXPECT_EQ(body.size(), 12u);
  EXPECT_THAT(reply.body, StartsWith(R"({"ca_certificates":)"));  // generic object: sorted keys
  EXPECT_TRUE(log_store_.records().empty());
}

TEST_F(EdgeOwnRoutes, WhoMayCallTheOwnRoutes) {
  const Node other = make_end("an-end");
  struct Case {
    std::string name, target, certificate;
    unsigned status;
    std::string body;
  };
  const std::string own = "/registration/edge/" + edge_.id;
  const Case cases[] = {
      {"edge bootstrap", own, std::string(EMBEDDED_EDGE_CERTIFICATE), 403,
       R"({"error_reason":"The embedded certificate is accepted only for initial registration"})"},
      {"end bootstrap", own, std::string(EMBEDDED_END_CERTIFICATE), 403,
       R"({"error_reason":"The embedded certificate is accepted only for initial registration"})"},
      {"another node's certificate", own, other.certificate, 403,
       R"({"error_reason":"Certificate CN does not match the requested Edge UUID"})"},
      // The end's certificate matches its own identifier, but no edge has it.
      {"an end at its own identifier", "/registration/edge/" + other.id, other.certificate, 404,
       R"({"error_reason":"Not found"})"},
  };
  for (const auto& c : cases) {
    for (const std::string method : {"GET", "PUT"}) {
      SCOPED_TRACE(c.name + " " + method);
      auto reply = as_node(method, c.target, c.certificate);
      EXPECT_EQ(reply.status, c.status);
      EXPECT_EQ(reply.body, c.body);
    }
  }
  auto anonymous = call("GET", own, "");
  EXPECT_EQ(anonymous.status, 401u);
  // Nothing was issued for the end's identifier.
  EXPECT_EQ(count("SELECT count(*) FROM server_certificate"), 1);
}

TEST_F(EdgeOwnRoutes, AddressAndPortBodies) {
  struct Case {
    std::string name, body;
    unsigned status;
    std::string error;  // 400 body
    std::optional<std::string> address;
    std::optional<int> port;
  };
  const std::string invalid = R"({"error_reason":"Invalid JSON body"})";
  const std::string neither =
      R"({"error_reason":"Body must include edge_address_or_hostname and/or edge_port"})";
  const Case cases[] = {
      {"empty object", "{}", 400, neither, "old.example", 443},
      {"both null", R"({"edge_address_or_hostname":null,"edge_port":null})", 400, neither, "old.example", 443},
      {"one blank", " ", 400, invalid, "old.example", 443},
      {"not JSON", "address", 400, invalid, "old.example", 443},
      {"port above 65535", R"({"edge_port":65536})", 400, invalid, "old.example", 443},
      {"negative port", R"({"edge_port":-1})", 400, invalid, "old.example", 443},
      {"port as text", R"({"edge_port":"80"})", 400, invalid, "old.example", 443},
      {"port twice", R"({"edge_port":1,"edge_port":2})", 400, invalid, "old.example", 443},
      {"only the port", R"({"edge_port":8443})", 200, "", "old.example", 8443},
      {"only the address", R"({"edge_address_or_hostname":"edge.example"})", 200, "", "edge.example", 8443},
      {"both, unknown keys ignored", R"({"edge_address_or_hostname":"10.0.0.1","edge_port":65535,"x":[1]})", 200,
       "", "10.0.0.1", 65535},
      {"empty address and port 0", R"({"edge_address_or_hostname":"","edge_port":0})", 200, "", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log_store_.clear();
    // The body is read whatever its content type.
    auto reply = as_node("PUT", "/registration/edge/" + edge_.id, edge_.certificate, c.body,
                         {{"Content-Type", "text/plain"}});
    EXPECT_EQ(reply.status, c.status) << reply.body;
    if (c.status == 400) {
      EXPECT_EQ(reply.body, c.error);
      EXPECT_TRUE(log_store_.records().empty());
    } else {
      auto edge = nlohmann::ordered_json::parse(reply.body);
      EXPECT_EQ(edge.begin().key(), "uuid");  // the Edge in its own key order
      EXPECT_EQ(edge.at("edge_address_or_hostname"), *c.address);
      EXPECT_FALSE(edge.at("updated_at").is_null());
      EXPECT_THAT(record_bodies(), ElementsAre(MatchesRegex(access_line_pattern(
                                       "PUT", "/registration/edge/" + edge_.id, "", "cert:" + edge_.id, "200 OK",
                                       reply.body.size()))));
    }
    auto now = stored();
    EXPECT_EQ(now.at("edge_address_or_hostname"), *c.address);
    EXPECT_EQ(now.at("edge_port"), *c.port);
  }
}

TEST_F(EdgeOwnRoutes, EmptyBodyRenewsTheCertificate) {
  auto reply = as_node("PUT", "/registration/edge/" + edge_.id, edge_.certificate);
  ASSERT_EQ(reply.status, 200u) << reply.body;
  auto body = nlohmann::json::parse(reply.body);
  EXPECT_NE(body.at("certificate"), edge_.certificate);
  EXPECT_TRUE(signed_by(body.at("certificate"), body.at("ca_certificates")));
  EXPECT_EQ(body.at("edge").at("uuid"), edge_.id);
  EXPECT_EQ(body.at("edge").at("edge_address_or_hostname"), "old.example");
  EXPECT_FALSE(body.at("edge").at("updated_at").is_null());
  EXPECT_EQ(count("SELECT count(*) FROM server_certificate WHERE revoked = 0"), 2);
  EXPECT_THAT(record_bodies(), ElementsAre(MatchesRegex(access_line_pattern(
                                   "PUT", "/registration/edge/" + edge_.id, "", "cert:" + edge_.id, "200 OK",
                                   reply.body.size()))));
  // Both the renewed and the earlier certificate are accepted.
  EXPECT_EQ(as_node("GET", "/registration/edge/" + edge_.id, body.at("certificate").get<std::string>()).status, 200u);
  EXPECT_EQ(as_node("GET", "/registration/edge/" + edge_.id, edge_.certificate).status, 200u);
}

TEST_F(EdgeOwnRoutes, RevokedEdgeIsRefusedUntilRestored) {
  EXPECT_EQ(call("DELETE", "/edge/" + edge_.id, console_edge_token()).status, 204u);
  for (const std::string method : {"GET", "PUT"}) {
    auto reply = as_node(method, "/registration/edge/" + edge_.id, edge_.certificate);
    EXPECT_EQ(reply.status, 403u) << method;
    EXPECT_EQ(reply.body, R"({"error_reason":"The edge has been revoked"})");
  }
  EXPECT_EQ(count("SELECT count(*) FROM server_certificate"), 1);
  EXPECT_EQ(call("PATCH", "/edge/" + edge_.id + "/unrevoke", console_edge_token()).status, 204u);
  EXPECT_EQ(as_node("GET", "/registration/edge/" + edge_.id, edge_.certificate).status, 200u);
}

class EdgeManagement : public NodeServer {
 protected:
  void SetUp() override {
    NodeServer::SetUp();
    first_ = enrol_edge("edge-one");
    exec("UPDATE edge SET revoked = 1, description = 'old', edge_address_or_hostname = 'a.example', edge_port = 1");
    second_ = enrol_edge("edge-two");
    log_store_.clear();
  }
  Node first_, second_;
};

TEST_F(EdgeManagement, ReadsByConsoleAndNodes) {
  const std::string readers[] = {console_edge_token(), token({"edge"}), token({"end"})};
  for (const auto& bearer : readers) {
    auto all = get("/edge?order_by=edge_name:asc", bearer);
    ASSERT_EQ(all.status, 200u) << all.body;
    auto body = nlohmann::json::parse(all.body);
    EXPECT_EQ(body.at("total_count"), 2);
    EXPECT_EQ(body.at("edges").at(0).at("uuid"), first_.id);
    auto active = nlohmann::json::parse(get("/edge?revoked=false&limit=1", bearer).body);
    EXPECT_EQ(active.at("total_count"), 1);
    EXPECT_EQ(active.at("edges").at(0).at("uuid"), second_.id);
    auto one = get("/edge/" + first_.id, bearer);
    EXPECT_EQ(one.status, 200u);
    EXPECT_EQ(nlohmann::json::parse(one.body).at("description"), "old");
  }
  // Three lists per reader, each with its access line; the reads by identifier have none.
  EXPECT_EQ(log_store_.records().size(), 6u);
  auto missing = get("/edge/nothing", token({"edge"}));
  EXPECT_EQ(missing.status, 404u);
  EXPECT_EQ(missing.body, R"({"error_reason":"Not found"})");
  for (const auto& roles : std::vector<std::vector<std::string>>{{"console-access"}, {"edge-operation"}, {}}) {
    for (const std::string& target : std::vector<std::string>{"/edge", "/edge/" + first_.id}) {
      auto refused = get(target, token(roles));
      EXPECT_EQ(refused.status, 403u);
      EXPECT_EQ(refused.body, R"({"error_reason":"Insufficient role permissions"})");
    }
  }
  EXPECT_EQ(get("/edge", "").status, 401u);
}

TEST_F(EdgeManagement, ConsoleChangeReplacesNameDescriptionAndValidity) {
  auto reply = send_json("PUT", "/edge/" + first_.id,
                         {{"edge_name", "renamed"}, {"uuid", "ignored"}, {"edge_port", 9}, {"revoked", false}},
                         console_edge_token());
  ASSERT_EQ(reply.status, 200u) << reply.body;
  auto body = nlohmann::ordered_json::parse(reply.body);
  EXPECT_EQ(body.at("uuid"), first_.id);
  EXPECT_EQ(body.at("edge_name"), "renamed");
  for (const char* key : {"description", "name_confirmed", "edge_address_or_hostname", "edge_port", "created_at",
                          "revoked", "valid_from", "valid_to"}) {
    EXPECT_TRUE(body.at(key).is_null()) << key;
  }
  EXPECT_EQ(count("SELECT count(*) FROM edge WHERE edge_name = 'renamed' AND description IS NULL AND "
                  "edge_address_or_hostname = 'a.example' AND edge_port = 1 AND revoked = 1 AND updated_at IS NOT "
                  "NULL"),
            1);
  // valid_from after valid_to is accepted here; unknown identifiers change nothing.
  auto later = send_json("PUT", "/edge/nothing",
                         {{"edge_name", "name"}, {"valid_from", "2025-02-01T00:00:00"},
                          {"valid_to", "2025-01-01T00:00:00"}},
                         console_edge_token());
  EXPECT_EQ(later.status, 200u);
  log_store_.clear();
  auto short_name = send_json("PUT", "/edge/" + first_.id, {{"edge_name", "abc"}}, console_edge_token());
  EXPECT_EQ(short_name.status, 400u);
  EXPECT_EQ(short_name.body,
            R"({"field":"edge_name","error_reason":"edge_name is too short","minimum_length":4,"maximum_length":64})");
  EXPECT_TRUE(log_store_.records().empty());
  auto refused = send_json("PUT", "/edge/" + first_.id, {{"edge_name", "name"}}, token({"edge"}));
  EXPECT_EQ(refused.body, R"({"error_reason":"Insufficient permissions: 'console-access' role required"})");
}

TEST_F(EdgeManagement, RevocationByTheEdgeItselfOrTheConsole) {
  const Node end = make_end("an-end");
  struct Case {
    std::string name, certificate, bearer;
    unsigned status;
    std::string body;
  };
  const Case cases[] = {
      {"bootstrap certificate", std::string(EMBEDDED_EDGE_CERTIFICATE), "", 403,
       R"({"error_reason":"The embedded certificate is accepted only for initial registration"})"},
      {"another edge", first_.certificate, "", 403,
       R"({"error_reason":"Certificate CN does not match the requested Edge UUID"})"},
      {"an end", end.certificate, "", 403,
       R"({"error_reason":"Certificate CN does not match the requested Edge UUID"})"},
      {"console without edge-operation", "", token({"console-access"}), 403,
       R"({"error_reason":"Insufficient role permissions"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http::HeaderList headers;
    if (!c.certificate.empty()) headers = test::with_client_certificate(c.certificate);
    auto reply = call("DELETE", "/edge/" + second_.id, c.bearer, headers);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.body);
  }
  EXPECT_TRUE(log_store_.records().empty());
  auto own = as_node("DELETE", "/edge/" + second_.id, second_.certificate);
  EXPECT_EQ(own.status, 204u);
  EXPECT_THAT(record_bodies(), ElementsAre(MatchesRegex(access_line_pattern(
                                   "DELETE", "/edge/" + second_.id, "", "cert:" + second_.id, "204 No Content", 0))));
  EXPECT_EQ(count("SELECT count(*) FROM edge WHERE revoked = 0"), 0);
  EXPECT_EQ(call("DELETE", "/edge/nothing", console_edge_token()).status, 204u);
}

TEST_F(EdgeManagement, RestoringWhileAnotherEdgeIsActiveIsRefused) {
  log_store_.clear();
  auto refused = call("PATCH", "/edge/" + first_.id + "/unrevoke", console_edge_token());
  EXPECT_EQ(refused.status, 409u);
  EXPECT_EQ(refused.body, ONE_EDGE);
  EXPECT_THAT(record_bodies(), ElementsAre(MatchesRegex(access_line_pattern(
                                   "PATCH", "/edge/" + first_.id + "/unrevoke", "", CALLER, "409 Conflict", 40))));
  EXPECT_EQ(count("SELECT count(*) FROM edge WHERE revoked = 0"), 1);
  // The active edge itself and unknown identifiers answer as before.
  EXPECT_EQ(call("PATCH", "/edge/" + second_.id + "/unrevoke", console_edge_token()).status, 204u);
  EXPECT_EQ(call("PATCH", "/edge/nothing/unrevoke", console_edge_token()).status, 204u);
  EXPECT_EQ(call("DELETE", "/edge/" + second_.id, console_edge_token()).status, 204u);
  EXPECT_EQ(call("PATCH", "/edge/" + first_.id + "/unrevoke", console_edge_token()).status, 204u);
  EXPECT_EQ(count("SELECT count(*) FROM edge WHERE revoked = 0"), 1);
  EXPECT_EQ(register_edge({{"edge_name", "edge-three"}}).status, 409u);
}

}  // namespace
}  // namespace orvane::gatehouse::testing
