// Issuing node certificates: the profile, the stored rows, the returned key,
// storing inside a caller's transaction, and the chain as OpenSSL sees it.
#include <gtest/gtest.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <regex>
#include <set>

#include "Gatehouse/certificate_manager.h"
#include "certificate_authority_fixture.h"
#include "common/crypto.h"
#include "support/process.h"
#include "support/await.h"

namespace orvane::gatehouse {
namespace {

using testing::CertificateAuthorityFixture;

constexpr std::int64_t DAY = 86400;
constexpr const char* NODE = "6f1c2b9e-4d3a-4c1e-9b7a-2e5d8c0f1a34.end.orvane.local";

std::set<int> extension_nids(X509* cert) {
  std::set<int> nids;
  for (int i = 0; i < X509_get_ext_count(cert); ++i) {
    nids.insert(OBJ_obj2nid(X509_EXTENSION_get_object(X509_get_ext(cert, i))));
  }
  return nids;
}

std::string only_dns_name(X509* cert) {
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  std::string out = "<none>";
  if (names != nullptr && sk_GENERAL_NAME_num(names) == 1) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, 0);
    if (name->type == GEN_DNS) {
      out.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(name->d.dNSName)),
                 static_cast<std::size_t>(ASN1_STRING_length(name->d.dNSName)));
    }
  }
  GENERAL_NAMES_free(names);
  return out;
}

std::int64_t seconds_of(const ASN1_TIME* t) {
  struct tm parts {};
  EXPECT_EQ(ASN1_TIME_to_tm(t, &parts), 1);
  return static_cast<std::int64_t>(timegm(&parts));
}

std::string serial_of(X509* cert) {
  std::uint64_t serial = 0;
  EXPECT_EQ(ASN1_INTEGER_get_uint64(&serial, X509_get0_serialNumber(cert)), 1);
  return serial_text(serial);
}

// Every line of the PEM text ends with CR LF.
bool crlf_lines(const std::string& pem) {
  return std::regex_match(pem, std::regex("(-----BEGIN [A-Z ]+-----\r\n)([A-Za-z0-9+/=]{1,64}\r\n)+"
                                          "-----END [A-Z ]+-----\r\n"));
}

class CertificateIssueTest : public CertificateAuthorityFixture {
 protected:
  // Makes inserts into `table` fail with the text "refused".
  void refuse_inserts(std::string_view table) {
    exec("CREATE TRIGGER refuse_" + std::string(table) + " BEFORE INSERT ON " + std::string(table) +
         " BEGIN SELECT RAISE(ABORT, 'refused'); END");
  }
  std::int64_t count(std::string_view table) {
    auto r = pool_->query_optional("SELECT count(*) AS n FROM " + std::string(table));
    EXPECT_TRUE(r && *r) << (r ? "no row" : r.error().message);
    return r && *r ? std::get<std::int64_t>(*(**r).get("n")) : -1;
  }
};

TEST_F(CertificateIssueTest, IssuedCertificateProfileRowAndKey) {
  const DateTime before = now_utc();
  auto issued = test::await(manager_->create_client_certificate(authority(), NODE, SERVER_ACCOUNT, std::nullopt));
  ASSERT_TRUE(issued) << issued.error().message;
  const ClientCertificate& c = *issued;

  EXPECT_EQ(c.authority_uuid, authority().uuid);
  EXPECT_EQ(c.common_name, NODE);
  EXPECT_EQ(c.algorithm, "PKCS_ECDSA_P256_SHA256");
  EXPECT_EQ(c.created_by, "login-user");
  EXPECT_FALSE(c.revoked);
  EXPECT_FALSE(c.revoked_at || c.revoked_by || c.previous_uuid);
  EXPECT_TRUE(std::regex_match(c.uuid, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  EXPECT_EQ(c.valid_from.nanos, 0u);
  EXPECT_GE(c.valid_from.seconds, before.seconds);
  EXPECT_EQ(c.valid_to.seconds, c.valid_from.seconds + 365 * DAY);
  EXPECT_EQ(c.created_at, c.valid_from);
  EXPECT_TRUE(crlf_lines(c.certificate)) << c.certificate;
  EXPECT_TRUE(crlf_lines(c.private_key)) << c.private_key;
  EXPECT_TRUE(c.private_key.starts_with("-----BEGIN PRIVATE KEY-----\r\n"));

  auto cert = crypto::read_certificate_pem(c.certificate);
  ASSERT_TRUE(cert) << cert.error().message;
  X509* x = cert->get();
  auto ca = crypto::read_certificate_pem(authority().certificate);
  ASSERT_TRUE(ca);
  EXPECT_EQ(X509_get_version(x), X509_VERSION_3);
  const X509_NAME* subject = X509_get_subject_name(x);
  ASSERT_EQ(X509_NAME_entry_count(subject), 1);
  char cn[128] = {};
  X509_NAME_get_text_by_NID(const_cast<X509_NAME*>(subject), NID_commonName, cn, sizeof cn);
  EXPECT_STREQ(cn, NODE);
  EXPECT_EQ(only_dns_name(x), NODE);
  EXPECT_EQ(X509_NAME_cmp(X509_get_issuer_name(x), X509_get_subject_name(ca->get())), 0);
  EXPECT_EQ(X509_get_signature_nid(x), NID_ecdsa_with_SHA256);
  EXPECT_EQ(X509_verify(x, X509_get0_pubkey(ca->get())), 1);
  EXPECT_EQ(seconds_of(X509_get0_notBefore(x)), c.valid_from.seconds);
  EXPECT_EQ(seconds_of(X509_get0_notAfter(x)), c.valid_to.seconds);
  for (int nid : {NID_basic_constraints, NID_key_usage, NID_ext_key_usage}) {
    EXPECT_EQ(extension_nids(x).count(nid), 0u) << OBJ_nid2sn(nid);
  }
  char group[32] = {};
  ASSERT_EQ(EVP_PKEY_get_group_name(X509_get0_pubkey(x), group, sizeof group, nullptr), 1);
  EXPECT_STREQ(group, "prime256v1");
  auto key = crypto::read_private_key_pem(c.private_key);
  ASSERT_TRUE(key) << key.error().message;
  EXPECT_EQ(X509_check_private_key(x, key->get()), 1);

  const auto stored = rows("SELECT * FROM client_certificate");
  ASSERT_EQ(stored.size(), 1u);
  const db::Row& row = stored[0];
  EXPECT_EQ(text(row, "uuid"), c.uuid);
  EXPECT_EQ(text(row, "authority_uuid"), authority().uuid);
  EXPECT_EQ(text(row, "common_name"), NODE);
  EXPECT_EQ(text(row, "algorithm"), "PKCS_ECDSA_P256_SHA256");
  EXPECT_EQ(text(row, "certificate"), c.certificate);
  EXPECT_EQ(text(row, "serial_number"), serial_of(x));
  EXPECT_NE(text(row, "serial_number"), serial_text(9999));
  EXPECT_EQ(text(row, "valid_from"), format_json(c.valid_from));
  EXPECT_EQ(text(row, "valid_to"), format_json(c.valid_to));
  EXPECT_EQ(text(row, "created_at"), format_json(c.created_at));
  EXPECT_EQ(*row.get("revoked"), db::Value{std::int64_t{0}});
  EXPECT_EQ(text(row, "created_by"), "login-user");
  EXPECT_EQ(*row.get("previous_uuid"), db::Value{db::Null{}});
  EXPECT_EQ(count("server_certificate"), 0);

  // The private key is returned and written nowhere. Its second base64 line
  // is key material (the first begins with the header all P-256 keys share).
  const std::size_t second_line = c.private_key.find("\r\n", c.private_key.find("\r\n") + 2) + 2;
  const std::string key_line = c.private_key.substr(second_line, 40);
  for (const char* table : {"client_certificate", "server_certificate", "authority", "end", "edge"}) {
    for (const db::Row& r : rows("SELECT * FROM " + std::string(table))) {
      for (const db::Value& v : r.values()) {
        if (const auto* s = std::get_if<std::string>(&v)) {
          EXPECT_EQ(s->find(key_line), std::string::npos) << table;
        }
      }
    }
  }
}

TEST_F(CertificateIssueTest, ServerVariantHasTheSameProfileInItsOwnTable) {
  auto client = test::await(manager_->create_client_certificate(authority(), NODE, SERVER_ACCOUNT, std::nullopt));
  auto server = test::await(manager_->create_server_certificate(authority(), NODE, SERVER_ACCOUNT, std::string("earlier")));
  ASSERT_TRUE(client && server);
  auto c = crypto::read_certificate_pem(client->certificate);
  auto s = crypto::read_certificate_pem(server->certificate);
  ASSERT_TRUE(c && s);
  EXPECT_EQ(extension_nids(c->get()), extension_nids(s->get()));
  EXPECT_EQ(count("client_certificate"), 1);
  const auto stored = rows("SELECT * FROM server_certificate");
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(text(stored[0], "uuid"), server->uuid);
  EXPECT_EQ(text(stored[0], "previous_uuid"), "earlier");
  EXPECT_EQ(server->previous_uuid, "earlier");
}

TEST_F(CertificateIssueTest, EachIssueAddsARowWithItsOwnSerial) {
  ASSERT_TRUE(test::await(manager_->create_client_certificate(authority(), NODE, SERVER_ACCOUNT, std::nullopt)));
  ASSERT_TRUE(test::await(manager_->create_client_certificate(authority(), NODE, SERVER_ACCOUNT, std::nullopt)));
  const auto stored = rows("SELECT * FROM client_certificate WHERE common_name = '" + std::string(NODE) + "'");
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_NE(text(stored[0], "uuid"), text(stored[1], "uuid"));
  EXPECT_NE(text(stored[0], "serial_number"), text(stored[1], "serial_number"));
  EXPECT_NE(text(stored[0], "certificate"), text(stored[1], "certificate"));
  for (const auto& r : stored) EXPECT_EQ(*r.get("revoked"), db::Value{std::int64_t{0}});
}

TEST_F(CertificateIssueTest, FullValidityEvenNearTheAuthorityEnd) {
  const DateTime late{authority().valid_to.seconds - DAY, 0};
  auto issued = issue_certificate(CertificateKind::Client, authority(), NODE, SERVER_ACCOUNT, std::nullopt, late);
  ASSERT_TRUE(issued) << issued.error().message;
  EXPECT_EQ(issued->certificate.valid_to.seconds, late.seconds + 365 * DAY);
  auto cert = crypto::read_certificate_pem(issued->certificate.certificate);
  ASSERT_TRUE(cert);
  EXPECT_EQ(seconds_of(X509_get0_notAfter(cert->get())), late.seconds + 365 * DAY);
}

TEST_F(CertificateIssueTest, RefusedInsertGivesItsTextAndWritesNothing) {
  refuse_inserts("client_certificate");
  refuse_inserts("server_certificate");
  auto client = test::await(manager_->create_client_certificate(authority(), NODE, SERVER_ACCOUNT, std::nullopt));
  auto server = test::await(manager_->create_server_certificate(authority(), NODE, SERVER_ACCOUNT, std::nullopt));
  ASSERT_FALSE(client);
  ASSERT_FALSE(server);
  EXPECT_TRUE(client.error().message.starts_with("Error storing client certificate in database: ")) << client.error().message;
  EXPECT_TRUE(server.error().message.starts_with("Error storing server certificate in database: ")) << server.error().message;
  EXPECT_NE(client.error().message.find("refused"), std::string::npos);
  EXPECT_EQ(count("client_certificate"), 0);
  EXPECT_EQ(count("server_certificate"), 0);
}

TEST_F(CertificateIssueTest, UnusableAuthorityFailsBeforeAnyWrite) {
  auto other = manager_->create_authority("Other CA", SERVER_ACCOUNT, std::nullopt);
  ASSERT_TRUE(other) << other.error().message;
  struct Case {
    const char* name;
    Authority authority;
  };
  Authority garbled = authority();
  garbled.certificate = "-----BEGIN CERTIFICATE-----\r\nAAAA\r\n-----END CERTIFICATE-----\r\n";
  Authority no_key = authority();
  no_key.private_key = "";
  Authority foreign_key = authority();
  foreign_key.private_key = other->private_key;
  for (const Case& c : {Case{"certificate", garbled}, Case{"key", no_key}, Case{"foreign key", foreign_key}}) {
    SCOPED_TRACE(c.name);
    auto issued = test::await(manager_->create_client_certificate(c.authority, NODE, SERVER_ACCOUNT, std::nullopt));
    ASSERT_FALSE(issued);
    EXPECT_FALSE(issued.error().message.empty());
  }
  EXPECT_EQ(count("client_certificate"), 0);
}

// Issuers are kept between calls by their texts: authorities taken in turn
// each sign with their own key, and a key that does not belong to the
// certificate is refused even right after that certificate signed.
TEST_F(CertificateIssueTest, AuthoritiesTakenInTurnEachSignWithTheirOwnKey) {
  auto other = manager_->create_authority("Other CA", SERVER_ACCOUNT, std::nullopt);
  ASSERT_TRUE(other) << other.error().message;
  Authority foreign_key = authority();
  foreign_key.private_key = other->private_key;
  const Authority first = authority();
  const Authority& second = *other;
  for (const Authority* a : {&first, &second, &first, &second}) {
    SCOPED_TRACE(a->certificate.substr(64, 16));
    auto issued = test::await(manager_->create_client_certificate(*a, NODE, SERVER_ACCOUNT, std::nullopt));
    ASSERT_TRUE(issued) << issued.error().message;
    auto x = crypto::read_certificate_pem(issued->certificate);
    auto ca = crypto::read_certificate_pem(a->certificate);
    ASSERT_TRUE(x && ca);
    EXPECT_EQ(X509_NAME_cmp(X509_get_issuer_name(x->get()), X509_get_subject_name(ca->get())), 0);
    EXPECT_EQ(X509_verify(x->get(), X509_get0_pubkey(ca->get())), 1);
    EXPECT_FALSE(test::await(manager_->create_client_certificate(foreign_key, NODE, SERVER_ACCOUNT, std::nullopt)));
  }
}

// The node row and its certificate row commit together or not at all.
TEST_F(CertificateIssueTest, NodeRowAndCertificateRowShareOneTransaction) {
  auto register_node = [&](const std::string& uuid) -> Status {
    auto issued = issue_certificate(CertificateKind::Client, authority(), uuid, SERVER_ACCOUNT, std::nullopt);
    if (!issued) return std::unexpected(issued.error());
    auto lease = pool_->acquire();
    if (!lease) return std::unexpected(lease.error());
    if (auto r = lease->execute("BEGIN IMMEDIATE"); !r) return std::unexpected(r.error());
    if (auto r = lease->execute("INSERT INTO end (uuid, end_name) VALUES (?, ?)", {db::bind(uuid), db::bind("gate")});
        !r) {
      return std::unexpected(r.error());
    }
    if (auto s = store_certificate(*lease, *issued); !s) return s;
    if (auto r = lease->execute("COMMIT"); !r) return std::unexpected(r.error());
    return {};
  };

  ASSERT_TRUE(register_node("first.end.orvane.local"));
  EXPECT_EQ(count("end"), 1);
  EXPECT_EQ(count("client_certificate"), 1);

  refuse_inserts("client_certificate");
  auto failed = register_node("second.end.orvane.local");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message.starts_with("Error storing client certificate in database: "));
  EXPECT_EQ(count("end"), 1);  // the second end row went with the rolled-back transaction
  EXPECT_EQ(count("client_certificate"), 1);
}

TEST_F(CertificateIssueTest, OpenSslVerifiesIssuedCertificatesAgainstTheBundle) {
  // A second active authority, so the bundle holds two certificates.
  ASSERT_TRUE(manager_->create_authority("Orvane Center CA 20990101", SERVER_ACCOUNT, std::nullopt));
  auto ca = load_or_create_authority(*pool_, *manager_);
  ASSERT_TRUE(ca);
  const std::string bundle_path = (dir_ / "ca.pem").string();
  test::write_file(bundle_path, ca->ca_bundle + "\n");

  auto client = test::await(manager_->create_client_certificate(authority(), NODE, SERVER_ACCOUNT, std::nullopt));
  auto server = test::await(manager_->create_server_certificate(ca->current_authority, NODE, SERVER_ACCOUNT, std::nullopt));
  ASSERT_TRUE(client && server);
  for (const auto& [name, pem] : {std::pair{"client.pem", client->certificate}, std::pair{"server.pem", server->certificate}}) {
    const std::string path = (dir_ / name).string();
    test::write_file(path, pem);
    test::Process openssl(
        {.program = "/usr/bin/openssl", .args = {"verify", "-x509_strict", "-CAfile", bundle_path, path}});
    EXPECT_EQ(openssl.wait_exit(std::chrono::seconds(30)), 0) << openssl.stdout_text() << openssl.stderr_text();
    EXPECT_EQ(openssl.stdout_text(), path + ": OK\n");
  }
}

}  // namespace
}  // namespace orvane::gatehouse
