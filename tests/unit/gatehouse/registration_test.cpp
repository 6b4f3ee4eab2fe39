// End self-registration over HTTP: the bootstrap certificate and the
// enrollment code, the issued certificate and its renewal (checked with
// `openssl verify`), who may call, the input checks, revoked ends, and the
// failure paths with what reaches the log store and the register.
#include "Gatehouse/handlers/registration.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Gatehouse/bootstrap_certificates.h"
#include "common/crypto.h"
#include "support/client_certificate.h"
#include "support/gatehouse_fixture.h"
#include "support/process.h"

namespace orvane::gatehouse::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

class EndRegistration : public GatehouseServer {
 protected:
  static std::string console_token() { return token({"console-access", "end-operation"}); }
  std::string code() { return state_->protection_codes->current_code().value(); }

  // The bootstrap end certificate and the enrollment code.
  http::HeaderList bootstrap() {
    return test::with_client_certificate(EMBEDDED_END_CERTIFICATE, {{"X-Protection-Code", code()}});
  }

  http::ClientResponse register_end(const nlohmann::json& body, http::HeaderList headers,
                                    const std::string& bearer = "") {
    headers.emplace_back("Content-Type", "application/json");
    return call("POST", "/registration/end", bearer, std::move(headers), body.dump());
  }
  // GET or PUT /registration/end/{id} presenting `certificate`.
  http::ClientResponse as_node(const std::string& method, const std::string& id, std::string_view certificate) {
    return call(method, "/registration/end/" + id, "", test::with_client_certificate(certificate));
  }

  // A registered end: its answer as JSON.
  nlohmann::ordered_json enrol(const std::string& name = "front-door") {
    auto reply = register_end({{"end_name", name}}, bootstrap());
    EXPECT_EQ(reply.status, 201u) << reply.body;
    return reply.status == 201 ? nlohmann::ordered_json::parse(reply.body) : nlohmann::ordered_json::object();
  }

  std::int64_t count(const std::string& table, const std::string& where = "1") {
    auto row = pool().query_optional("SELECT count(*) AS n FROM " + table + " WHERE " + where);
    EXPECT_TRUE(row && *row);
    return row && *row ? std::get<std::int64_t>(*(*row)->get("n")) : -1;
  }

  // What `openssl verify -CAfile` says of `certificate` with `ca_bundle`.
  std::string openssl_verify(const std::string& ca_bundle, const std::string& certificate) {
    const auto ca = dir_ / "ca.pem";
    const auto leaf = dir_ / "leaf.pem";
    test::write_file(ca, ca_bundle);
    test::write_file(leaf, certificate);
    test::Process openssl({.program = "/usr/bin/openssl", .args = {"verify", "-CAfile", ca.string(), leaf.string()}});
    EXPECT_EQ(openssl.wait_exit(20s), 0) << openssl.stderr_text();
    return openssl.stdout_text();
  }

  // Whether the key belongs to the certificate.
  static bool key_matches(const std::string& certificate, const std::string& key) {
    auto cert = crypto::read_certificate_pem(certificate);
    auto pkey = crypto::read_private_key_pem(key);
    return cert && pkey && X509_check_private_key(cert->get(), pkey->get()) == 1;
  }

  // Replaces the register manager with one whose authority cannot sign.
  void break_authority() {
    const Gatehouse& g = *state_->gatehouse;
    Authority broken = g.current_authority;
    broken.private_key = "not a key";
    state_->gatehouse = std::make_shared<const Gatehouse>(g.pool, g.cert_manager, broken, g.ca_bundle);
  }
};

TEST_F(EndRegistration, TheRoadFromBootstrapToRenewal) {
  auto reply = register_end({{"end_name", "front-door"}, {"description", "lobby"}}, bootstrap());
  ASSERT_EQ(reply.status, 201u) << reply.body;
  auto created = nlohmann::ordered_json::parse(reply.body);
  std::vector<std::string> keys;
  for (auto it = created.begin(); it != created.end(); ++it) keys.push_back(it.key());
  EXPECT_THAT(keys, ElementsAre("end", "certificate", "private_key", "ca_certificates"));
  const std::string id = created["end"]["uuid"];
  EXPECT_THAT(
      id, MatchesRegex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\\.end\\.orvane\\.local"));
  EXPECT_EQ(created["ca_certificates"], state_->gatehouse->ca_bundle);
  const std::string certificate = created["certificate"];
  const std::string key = created["private_key"];
  EXPECT_THAT(certificate, StartsWith("-----BEGIN CERTIFICATE-----\r\n"));
  EXPECT_THAT(key, StartsWith("-----BEGIN PRIVATE KEY-----\r\n"));
  EXPECT_TRUE(key_matches(certificate, key));
  EXPECT_EQ(openssl_verify(created["ca_certificates"], certificate), (dir_ / "leaf.pem").string() + ": OK\n");
  EXPECT_THAT(record_bodies(),
              ElementsAre(MatchesRegex(access_line_pattern("POST", "/registration/end", "", "embedded-client-cert",
                                                           "201 Created", reply.body.size()))));
  // The row and one certificate row under the end's identifier; the key is stored nowhere.
  EXPECT_EQ(count("end", "uuid = '" + id + "' AND end_name = 'front-door' AND description = 'lobby' AND revoked = 0"),
            1);
  EXPECT_EQ(count("client_certificate", "common_name = '" + id + "'"), 1);
  EXPECT_EQ(count("client_certificate", "certificate LIKE '%PRIVATE KEY%'"), 0);

  // The end reads its record with its own certificate; no access line.
  log_store_.clear();
  auto read = as_node("GET", id, certificate);
  ASSERT_EQ(read.status, 200u) << read.body;
  auto record = nlohmann::ordered_json::parse(read.body);
  keys.clear();
  for (auto it = record.begin(); it != record.end(); ++it) keys.push_back(it.key());
  EXPECT_THAT(keys, ElementsAre("ca_certificates", "created_at", "description", "end_name", "name_confirmed", "revoked",
                                "updated_at", "uuid", "valid_from", "valid_to"));
  EXPECT_EQ(record["uuid"], id);
  EXPECT_EQ(record["name_confirmed"], false);  // the column default
  EXPECT_EQ(record["ca_certificates"], state_->gatehouse->ca_bundle);
  EXPECT_THAT(log_store_.records(), IsEmpty());

  // Renewal: one more certificate, which verifies too; the earlier one still works.
  auto renewal = as_node("PUT", id, certificate);
  ASSERT_EQ(renewal.status, 200u) << renewal.body;
  auto renewed = nlohmann::ordered_json::parse(renewal.body);
  const std::string second = renewed["certificate"];
  EXPECT_NE(second, certificate);
  EXPECT_TRUE(key_matches(second, renewed["private_key"]));
  EXPECT_EQ(openssl_verify(renewed["ca_certificates"], second), (dir_ / "leaf.pem").string() + ": OK\n");
  EXPECT_EQ(renewed["end"]["uuid"], id);
  EXPECT_FALSE(renewed["end"]["updated_at"].is_null());
  EXPECT_EQ(count("client_certificate", "common_name = '" + id + "'"), 2);
  EXPECT_THAT(record_bodies(),
              ElementsAre(MatchesRegex(access_line_pattern("PUT", "/registration/end/" + id, "", "cert:" + id, "200 OK",
                                                           renewal.body.size()))));
  EXPECT_EQ(as_node("GET", id, second).status, 200u);
  EXPECT_EQ(as_node("GET", id, certificate).status, 200u);
}

TEST_F(EndRegistration, RevokedEndIsRefusedUntilRestored) {
  auto created = enrol();
  const std::string id = created["end"]["uuid"];
  const std::string certificate = created["certificate"];
  const std::string revoked_body = R"({"error_reason":"End has been revoked"})";
  ASSERT_EQ(call("DELETE", "/end/" + id, console_token()).status, 204u);
  log_store_.clear();
  for (const char* method : {"GET", "PUT"}) {
    SCOPED_TRACE(method);
    auto refused = as_node(method, id, certificate);
    EXPECT_EQ(refused.status, 403u);
    EXPECT_EQ(refused.body, revoked_body);
  }
  // Nor may it register another end with its certificate and the code.
  auto again = register_end({{"end_name", "back-door"}},
                            test::with_client_certificate(certificate, {{"X-Protection-Code", code()}}));
  EXPECT_EQ(again.status, 403u);
  EXPECT_EQ(again.body, revoked_body);
  EXPECT_EQ(count("client_certificate", "common_name = '" + id + "'"), 1);
  EXPECT_EQ(count("end"), 1);
  EXPECT_THAT(log_store_.records(), IsEmpty());

  ASSERT_EQ(call("PATCH", "/end/" + id + "/unrevoke", console_token()).status, 204u);
  EXPECT_EQ(as_node("GET", id, certificate).status, 200u);
  EXPECT_EQ(as_node("PUT", id, certificate).status, 200u);
}

TEST_F(EndRegistration, WhoMayRegister) {
  // A console session needs no code; the access line names the user.
  auto console = register_end({{"end_name", "console-made"}}, {}, console_token());
  ASSERT_EQ(console.status, 201u) << console.body;
  EXPECT_THAT(record_bodies(), ElementsAre(MatchesRegex(access_line_pattern("POST", "/registration/end", "", CALLER,
                                                                            "201 Created", console.body.size()))));
  // An issued certificate needs the code as well.
  const std::string issued = nlohmann::json::parse(console.body)["certificate"];
  const std::string issued_id = nlohmann::json::parse(console.body)["end"]["uuid"];
  log_store_.clear();
  auto with_issued =
      register_end({{"end_name", "second"}}, test::with_client_certificate(issued, {{"X-Protection-Code", code()}}));
  EXPECT_EQ(with_issued.status, 201u) << with_issued.body;
  EXPECT_THAT(record_bodies(),
              ElementsAre(MatchesRegex(access_line_pattern("POST", "/registration/end", "", "cert:" + issued_id,
                                                           "201 Created", with_issued.body.size()))));
  log_store_.clear();

  struct Case {
    std::string name, bearer;
    http::HeaderList headers;
    unsigned status;
    std::string body;
  };
  const Case cases[] = {
      {"nothing", "", {}, 401, R"({"error_reason":"No valid session token or client certificate"})"},
      {"session without end-operation, certificate ignored", token({"console-access"}), bootstrap(), 403,
       R"({"error_reason":"Insufficient role permissions"})"},
      {"session without console-access",
       token({"end-operation"}),
       {},
       403,
       R"({"error_reason":"Insufficient role permissions"})"},
      {"bootstrap without code", "", test::with_client_certificate(EMBEDDED_END_CERTIFICATE), 401,
       R"({"error_reason":"X-Protection-Code header is required"})"},
      {"bootstrap with an empty code", "",
       test::with_client_certificate(EMBEDDED_END_CERTIFICATE, {{"X-Protection-Code", ""}}), 401,
       R"({"error_reason":"X-Protection-Code header is required"})"},
      {"bootstrap with a wrong code", "",
       test::with_client_certificate(EMBEDDED_END_CERTIFICATE, {{"X-Protection-Code", code() + "x"}}), 401,
       R"({"error_reason":"Invalid X-Protection-Code"})"},
      {"issued certificate without code", "", test::with_client_certificate(issued), 401,
       R"({"error_reason":"X-Protection-Code header is required"})"},
      {"edge bootstrap with code", "",
       test::with_client_certificate(EMBEDDED_EDGE_CERTIFICATE, {{"X-Protection-Code", code()}}), 201, ""},
      {"not base64",
       "",
       {{"X-Client-Certificate", "%%%"}, {"X-Protection-Code", code()}},
       400,
       R"({"error_reason":"Invalid certificate encoding"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log_store_.clear();
    auto reply = register_end({{"end_name", "some-end"}}, c.headers, c.bearer);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    if (c.status != 201) {
      EXPECT_EQ(reply.body, c.body);
      EXPECT_THAT(log_store_.records(), IsEmpty());
    }
  }
  // A body that is not JSON is the framework's 400, before any caller check.
  auto not_json = call("POST", "/registration/end", "", {{"Content-Type", "text/plain"}}, "{}");
  EXPECT_EQ(not_json.status, 400u);
  auto bad_field = register_end({{"end_name", 5}}, {});
  EXPECT_EQ(bad_field.status, 400u);
  EXPECT_THAT(log_store_.records(), IsEmpty());
}

TEST_F(EndRegistration, InputChecks) {
  const std::string two_byte = "\xC3\xA9";
  auto repeat = [](const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  const std::string name_error =
      R"({"field":"end_name","error_reason":"end_name is %s","minimum_length":4,"maximum_length":64})";
  auto name_body = [&](const char* rule) {
    std::string out = name_error;
    out.replace(out.find("%s"), 2, rule);
    return out;
  };
  const std::string order_error =
      R"({"field":"valid_from","error_reason":"valid_from is later than valid_to","minimum_length":null,"maximum_length":null})";
  struct Case {
    std::string name;
    nlohmann::json body;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {"absent", nlohmann::json::object(), name_body("required")},
      {"null", {{"end_name", nullptr}}, name_body("required")},
      {"empty", {{"end_name", ""}}, name_body("required")},
      {"3 bytes", {{"end_name", "abc"}}, name_body("too short")},
      {"4 bytes", {{"end_name", "abcd"}}, ""},
      {"64 bytes", {{"end_name", std::string(64, 'n')}}, ""},
      {"65 bytes", {{"end_name", std::string(65, 'n')}}, name_body("too long")},
      {"4 two-byte characters", {{"end_name", repeat(two_byte, 4)}}, ""},
      {"33 two-byte characters", {{"end_name", repeat(two_byte, 33)}}, name_body("too long")},
      {"name checked before validity",
       {{"end_name", "ab"}, {"valid_from", "2025-01-02T00:00:00"}, {"valid_to", "2025-01-01T00:00:00"}},
       name_body("too short")},
      {"from one second after to",
       {{"end_name", "abcd"}, {"valid_from", "2025-01-01T00:00:01"}, {"valid_to", "2025-01-01T00:00:00"}},
       order_error},
      {"equal bounds",
       {{"end_name", "abcd"}, {"valid_from", "2025-01-01T00:00:00"}, {"valid_to", "2025-01-01T00:00:00"}},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log_store_.clear();
    auto reply = register_end(c.body, bootstrap());
    if (c.error.empty()) {
      EXPECT_EQ(reply.status, 201u) << reply.body;
      continue;
    }
    EXPECT_EQ(reply.status, 400u);
    EXPECT_EQ(reply.body, c.error);
    EXPECT_THAT(record_bodies(),
                ElementsAre(MatchesRegex(access_line_pattern("POST", "/registration/end", "", "embedded-client-cert",
                                                             "400 Bad Request", c.error.size()))));
  }
  EXPECT_EQ(count("end"), 4);
}

TEST_F(EndRegistration, ServerValuesReplaceTheCallers) {
  const auto before = now_utc();
  auto reply = register_end({{"end_name", "replaced"},
                             {"uuid", "mine"},
                             {"created_at", "2000-01-01T00:00:00"},
                             {"valid_from", "2001-01-01T00:00:00"},
                             {"valid_to", "2002-01-01T00:00:00"},
                             {"revoked", true},
                             {"name_confirmed", true},
                             {"updated_at", "2003-01-01T00:00:00"}},
                            bootstrap());
  ASSERT_EQ(reply.status, 201u) << reply.body;
  auto end = nlohmann::ordered_json::parse(reply.body)["end"];
  std::vector<std::string> keys;
  for (auto it = end.begin(); it != end.end(); ++it) keys.push_back(it.key());
  EXPECT_THAT(keys, ElementsAre("uuid", "end_name", "name_confirmed", "description", "created_at", "updated_at",
                                "valid_from", "valid_to", "revoked"));
  EXPECT_NE(end["uuid"], "mine");
  EXPECT_EQ(end["revoked"], false);
  EXPECT_EQ(end["valid_to"], "2002-01-01T00:00:00");
  EXPECT_GE(parse_stored(end["valid_from"].get<std::string>())->seconds, before.seconds);
  EXPECT_GE(*parse_stored(end["created_at"].get<std::string>()), *parse_stored(end["valid_from"].get<std::string>()));
  // Shown as sent, not stored.
  EXPECT_EQ(end["name_confirmed"], true);
  EXPECT_EQ(end["updated_at"], "2003-01-01T00:00:00");
  const std::string where = "uuid = '" + end["uuid"].get<std::string>() + "'";
  EXPECT_EQ(count("end", where + " AND name_confirmed = 0 AND updated_at IS NULL AND revoked = 0 AND valid_to = "
                                 "'2002-01-01 00:00:00'"),
            1);
}

TEST_F(EndRegistration, OwnRoutesRefuseOtherCallers) {
  auto first = enrol("first-end");
  auto second = enrol("second-end");
  const std::string first_id = first["end"]["uuid"];
  const std::string second_certificate = second["certificate"];
  // A certificate whose common name names no end (here: an edge's identifier).
  const std::string stranger_id = "0e0e0e0e-0000-4000-8000-000000000000.edge.orvane.local";
  auto stranger = issue_certificate(CertificateKind::Server, state_->gatehouse->current_authority, stranger_id,
                                    SERVER_ACCOUNT, std::nullopt);
  ASSERT_TRUE(stranger);
  ASSERT_TRUE(store_certificate(pool(), *stranger));
  log_store_.clear();

  const std::string mismatch = R"({"error_reason":"Certificate CN does not match the requested End UUID"})";
  for (const char* method : {"GET", "PUT"}) {
    SCOPED_TRACE(method);
    auto other = as_node(method, first_id, second_certificate);
    EXPECT_EQ(other.status, 403u);
    EXPECT_EQ(other.body, mismatch);
    auto embedded = as_node(method, first_id, EMBEDDED_END_CERTIFICATE);
    EXPECT_EQ(embedded.status, 403u);
    EXPECT_EQ(embedded.body,
              R"({"error_reason":"The embedded certificate is accepted only for initial registration"})");
    auto none = call(method, "/registration/end/" + first_id, console_token());
    EXPECT_EQ(none.status, 401u);
    EXPECT_EQ(none.body, R"({"error_reason":"No valid session token or client certificate"})");
  }
  EXPECT_THAT(log_store_.records(), IsEmpty());

  // No end row: 404, and a renewal issues nothing.
  for (const char* method : {"GET", "PUT"}) {
    SCOPED_TRACE(method);
    log_store_.clear();
    auto missing = as_node(method, stranger_id, stranger->certificate.certificate);
    EXPECT_EQ(missing.status, 404u);
    EXPECT_EQ(missing.body, R"({"error_reason":"Not found"})");
    EXPECT_THAT(
        record_bodies(),
        ElementsAre(MatchesRegex(access_line_pattern(method, "/registration/end/" + stranger_id, "",
                                                     "cert:" + stranger_id, "404 Not Found", missing.body.size()))));
  }
  EXPECT_EQ(count("client_certificate", "common_name = '" + stranger_id + "'"), 0);
  EXPECT_EQ(count("client_certificate", "common_name = '" + first_id + "'"), 1);
}

TEST_F(EndRegistration, FailedIssueLeavesNoEnd) {
  break_authority();
  auto reply = register_end({{"end_name", "unlucky"}}, {}, console_token());
  expect_server_error(reply, CALLER, StartsWith("Failed to create client certificate for End: unlucky. Error: "),
                      access_line_pattern("POST", "/registration/end", "", CALLER, "500 Server Internal Error",
                                          SERVER_ERROR_BODY.size()));
  EXPECT_EQ(count("end"), 0);
  EXPECT_EQ(count("client_certificate"), 0);
}

TEST_F(EndRegistration, FailedCertificateRowLeavesNoEnd) {
  ASSERT_TRUE(pool().execute(
      "CREATE TRIGGER refuse BEFORE INSERT ON client_certificate BEGIN SELECT RAISE(ABORT, 'refused'); END"));
  auto reply = register_end({{"end_name", "unlucky"}}, {}, console_token());
  expect_server_error(
      reply, CALLER,
      ::testing::Eq("Failed to create client certificate for End: unlucky. Error: Error storing client certificate in "
                    "database: refused"),
      access_line_pattern("POST", "/registration/end", "", CALLER, "500 Server Internal Error",
                          SERVER_ERROR_BODY.size()));
  EXPECT_EQ(count("end"), 0);
  EXPECT_EQ(count("client_certificate"), 0);
}

TEST_F(EndRegistration, FailedEndRowAnswers500) {
  ASSERT_TRUE(pool().execute("CREATE TRIGGER refuse BEFORE INSERT ON end BEGIN SELECT RAISE(ABORT, 'refused'); END"));
  auto reply = register_end({{"end_name", "unlucky"}}, bootstrap());
  expect_server_error(reply, "embedded-client-cert", ::testing::Eq("Error storing end in database: refused"),
                      access_line_pattern("POST", "/registration/end", "", "embedded-client-cert",
                                          "500 Server Internal Error", SERVER_ERROR_BODY.size()));
  EXPECT_EQ(count("client_certificate"), 0);
}

TEST_F(EndRegistration, RenewalFailures) {
  auto created = enrol();
  const std::string id = created["end"]["uuid"];
  const std::string certificate = created["certificate"];
  const std::string line = access_line_pattern("PUT", "/registration/end/" + id, "", "cert:" + id,
                                               "500 Server Internal Error", SERVER_ERROR_BODY.size());

  // The stamp fails: nothing is issued; the record's user is empty.
  ASSERT_TRUE(pool().execute("CREATE TRIGGER refuse BEFORE UPDATE ON end BEGIN SELECT RAISE(ABORT, 'refused'); END"));
  log_store_.clear();
  expect_server_error(as_node("PUT", id, certificate), "", ::testing::Eq("Error updating end: refused"), line);
  EXPECT_EQ(count("client_certificate"), 1);
  ASSERT_TRUE(pool().execute("DROP TRIGGER refuse"));

  // The issue fails.
  break_authority();
  log_store_.clear();
  expect_server_error(as_node("PUT", id, certificate), "", StartsWith("Failed to renew client certificate: "), line);
  EXPECT_EQ(count("client_certificate"), 1);
}

TEST_F(EndRegistration, ReadFailureNamesTheCaller) {
  auto created = enrol();
  const std::string id = created["end"]["uuid"];
  ASSERT_TRUE(pool().execute("ALTER TABLE end RENAME TO end_gone"));
  log_store_.clear();
  expect_server_error(as_node("GET", id, created["certificate"].get<std::string>()), "cert:" + id,
                      ::testing::Eq("Error fetching end: no such table: end"),
                      access_line_pattern("GET", "/registration/end/" + id, "", "cert:" + id,
                                          "500 Server Internal Error", SERVER_ERROR_BODY.size()));
  log_store_.clear();
  expect_server_error(as_node("PUT", id, created["certificate"].get<std::string>()), "",
                      ::testing::Eq("Error fetching end: no such table: end"),
                      access_line_pattern("PUT", "/registration/end/" + id, "", "cert:" + id,
                                          "500 Server Internal Error", SERVER_ERROR_BODY.size()));
}

}  // namespace
}  // namespace orvane::gatehouse::testing
