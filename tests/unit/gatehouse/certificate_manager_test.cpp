// Loading or creating the certificate authority at start-up, against a
// database made from the installation's schema.
#include "Gatehouse/certificate_manager.h"

#include <gtest/gtest.h>
#include <openssl/x509v3.h>

#include <regex>

#include "certificate_authority_fixture.h"
#include "common/crypto.h"
#include "support/paths.h"

namespace orvane::gatehouse {
namespace {

class CertificateAuthorityTest : public testing::CertificateManagerFixture {
 protected:
  std::vector<db::Row> authority_rows() { return rows("SELECT * FROM authority ORDER BY created_at"); }

  CaState load() {
    auto state = load_or_create_authority(*pool_, *manager_);
    EXPECT_TRUE(state) << (state ? "" : state.error().message);
    return state ? *state : CaState{};
  }
};

std::string without_final_crlf(std::string s) {
  if (s.ends_with("\r\n")) s.resize(s.size() - 2);
  return s;
}

// Every line ends with CR LF, none is longer than 64 characters.
void expect_crlf_pem(const std::string& pem, std::string_view label) {
  EXPECT_TRUE(pem.starts_with("-----BEGIN " + std::string(label) + "-----\r\n")) << pem;
  EXPECT_TRUE(pem.ends_with("-----END " + std::string(label) + "-----\r\n")) << pem;
  std::size_t start = 0;
  while (start < pem.size()) {
    const std::size_t lf = pem.find('\n', start);
    ASSERT_NE(lf, std::string::npos);
    ASSERT_GT(lf, start);
    EXPECT_EQ(pem[lf - 1], '\r') << "line at " << start;
    EXPECT_LE(lf - 1 - start, 64u);
    start = lf + 1;
  }
}

TEST_F(CertificateAuthorityTest, EmptyTableGetsOneAuthorityThatLaterStartsKeep) {
  const CaState first = load();
  auto rows = authority_rows();
  ASSERT_EQ(rows.size(), 1u);
  const db::Row& row = rows[0];

  EXPECT_EQ(text(row, "uuid"), first.current_authority.uuid);
  EXPECT_TRUE(std::regex_match(text(row, "uuid"), std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  EXPECT_EQ(text(row, "algorithm"), "PKCS_ECDSA_P256_SHA256");
  EXPECT_EQ(text(row, "created_by"), "login-user");
  EXPECT_EQ(*row.get("previous_uuid"), db::Value{db::Null{}});
  EXPECT_EQ(*row.get("revoked"), db::Value{std::int64_t{0}});
  const std::regex stored_time("\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}");
  for (const char* column : {"valid_from", "valid_to", "created_at"}) {
    EXPECT_TRUE(std::regex_match(text(row, column), stored_time)) << column << ": " << text(row, column);
  }
  EXPECT_EQ(text(row, "valid_from"), text(row, "created_at"));
  expect_crlf_pem(text(row, "certificate"), "CERTIFICATE");
  expect_crlf_pem(text(row, "private_key"), "PRIVATE KEY");
  EXPECT_EQ(text(row, "certificate"), first.current_authority.certificate);

  // The serial text names the certificate's own serial, and it is not the fixed 9999.
  auto cert = crypto::read_certificate_pem(text(row, "certificate"));
  ASSERT_TRUE(cert);
  std::uint64_t serial = 0;
  ASSERT_EQ(ASN1_INTEGER_get_uint64(&serial, X509_get0_serialNumber(cert->get())), 1);
  EXPECT_EQ(text(row, "serial_number"), serial_text(serial));
  EXPECT_NE(text(row, "serial_number"), "00:00:00:00:00:00:27:0f");

  EXPECT_EQ(first.ca_bundle, without_final_crlf(first.current_authority.certificate));

  const CaState second = load();
  EXPECT_EQ(authority_rows().size(), 1u);
  EXPECT_EQ(second.current_authority.uuid, first.current_authority.uuid);
  EXPECT_EQ(second.ca_bundle, first.ca_bundle);
}

TEST_F(CertificateAuthorityTest, CertificateProfile) {
  const CaState state = load();
  const Authority& a = state.current_authority;
  auto cert = crypto::read_certificate_pem(a.certificate);
  ASSERT_TRUE(cert) << cert.error().message;
  X509* x = cert->get();

  EXPECT_EQ(X509_get_version(x), X509_VERSION_3);
  const std::string expected_cn = authority_common_name(a.created_at);
  EXPECT_TRUE(std::regex_match(expected_cn, std::regex("Orvane Center CA \\d{8}"))) << expected_cn;
  EXPECT_EQ(a.common_name, expected_cn);
  X509_NAME* subject = X509_get_subject_name(x);
  ASSERT_EQ(X509_NAME_entry_count(subject), 1);
  X509_NAME_ENTRY* entry = X509_NAME_get_entry(subject, 0);
  EXPECT_EQ(OBJ_obj2nid(X509_NAME_ENTRY_get_object(entry)), NID_commonName);
  const ASN1_STRING* cn = X509_NAME_ENTRY_get_data(entry);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(cn)), ASN1_STRING_length(cn)), expected_cn);
  EXPECT_EQ(X509_NAME_cmp(subject, X509_get_issuer_name(x)), 0);

  // Validity: exactly 3650 days, starting at the stored valid_from.
  int days = 0, seconds = 0;
  ASSERT_EQ(ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(x), X509_get0_notAfter(x)), 1);
  EXPECT_EQ(days, 3650);
  EXPECT_EQ(seconds, 0);
  EXPECT_EQ(ASN1_TIME_cmp_time_t(X509_get0_notBefore(x), static_cast<time_t>(a.valid_from.seconds)), 0);
  EXPECT_EQ(ASN1_TIME_cmp_time_t(X509_get0_notAfter(x), static_cast<time_t>(a.valid_to.seconds)), 0);

  // A CA without a path length limit; key usage keyCertSign and cRLSign,
  // critical; no extended key usage.
  int critical = -1;
  auto* bc = static_cast<BASIC_CONSTRAINTS*>(X509_get_ext_d2i(x, NID_basic_constraints, &critical, nullptr));
  ASSERT_NE(bc, nullptr);
  EXPECT_NE(bc->ca, 0);
  EXPECT_EQ(bc->pathlen, nullptr);
  EXPECT_EQ(critical, 1);
  BASIC_CONSTRAINTS_free(bc);
  ASSERT_NE(X509_get_ext_by_NID(x, NID_key_usage, -1), -1);
  EXPECT_EQ(X509_EXTENSION_get_critical(X509_get_ext(x, X509_get_ext_by_NID(x, NID_key_usage, -1))), 1);
  EXPECT_EQ(X509_get_key_usage(x), static_cast<std::uint32_t>(KU_KEY_CERT_SIGN | KU_CRL_SIGN));
  EXPECT_EQ(X509_get_ext_by_NID(x, NID_ext_key_usage, -1), -1);
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x, NID_subject_alt_name, nullptr, nullptr));
  ASSERT_NE(names, nullptr);
  ASSERT_EQ(sk_GENERAL_NAME_num(names), 1);
  int type = 0;
  auto* dns = static_cast<ASN1_IA5STRING*>(GENERAL_NAME_get0_value(sk_GENERAL_NAME_value(names, 0), &type));
  EXPECT_EQ(type, GEN_DNS);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(dns)), ASN1_STRING_length(dns)), expected_cn);
  GENERAL_NAMES_free(names);

  // ECDSA with SHA-256 over a P-256 key, self-signed with the stored key.
  EXPECT_EQ(X509_get_signature_nid(x), NID_ecdsa_with_SHA256);
  EVP_PKEY* public_key = X509_get0_pubkey(x);
  ASSERT_NE(public_key, nullptr);
  EXPECT_EQ(EVP_PKEY_get_base_id(public_key), EVP_PKEY_EC);
  char group[64] = {};
  ASSERT_EQ(EVP_PKEY_get_group_name(public_key, group, sizeof group, nullptr), 1);
  EXPECT_STREQ(group, "prime256v1");
  EXPECT_EQ(X509_verify(x, public_key), 1);
  auto key = crypto::read_private_key_pem(a.private_key);
  ASSERT_TRUE(key) << key.error().message;
  EXPECT_EQ(X509_check_private_key(x, key->get()), 1);
}

TEST_F(CertificateAuthorityTest, NewestActiveAuthorityIsCurrentAndBundleIsNewestFirst) {
  auto older = manager_->create_authority("Older CA", "login-user", std::nullopt);
  auto newer = manager_->create_authority("Newer CA", "login-user", std::nullopt);
  auto revoked = manager_->create_authority("Revoked CA", "login-user", std::nullopt);
  ASSERT_TRUE(older && newer && revoked);
  EXPECT_NE(older->certificate, newer->certificate);
  // Stored times in both text forms the register knows.
  exec("UPDATE authority SET created_at = '2024-01-01 08:00:00' WHERE common_name = 'Older CA'");
  exec("UPDATE authority SET created_at = '2025-06-30T14:05:09' WHERE common_name = 'Newer CA'");
  exec("UPDATE authority SET created_at = '2030-01-01T00:00:00', revoked = TRUE WHERE common_name = 'Revoked CA'");

  const CaState state = load();
  EXPECT_EQ(authority_rows().size(), 3u);
  EXPECT_EQ(state.current_authority.uuid, newer->uuid);
  EXPECT_EQ(state.current_authority.created_at, *DateTime::from_civil(2025, 6, 30, 14, 5, 9));
  EXPECT_EQ(state.ca_bundle,
            without_final_crlf(newer->certificate) + "\n" + without_final_crlf(older->certificate));
  EXPECT_EQ(state.ca_bundle.find(without_final_crlf(revoked->certificate)), std::string::npos);
  EXPECT_NE(state.ca_bundle.find("\r\n"), std::string::npos);  // inner line ends kept
}

TEST_F(CertificateAuthorityTest, OnlyRevokedAuthoritiesGetANewOne) {
  auto old = manager_->create_authority("Old CA", "login-user", std::nullopt);
  ASSERT_TRUE(old);
  exec("UPDATE authority SET revoked = TRUE");
  const CaState state = load();
  EXPECT_EQ(authority_rows().size(), 2u);
  EXPECT_NE(state.current_authority.uuid, old->uuid);
  EXPECT_EQ(state.ca_bundle, without_final_crlf(state.current_authority.certificate));
}

TEST_F(CertificateAuthorityTest, AuthoritiesGetDistinctSerials) {
  std::set<std::string> serials;
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(manager_->create_authority("CA", "login-user", std::nullopt));
  for (const db::Row& row : authority_rows()) serials.insert(text(row, "serial_number"));
  EXPECT_EQ(serials.size(), 4u);
}

// A database that cannot say whether an authority exists must never get a
// second one: start-up ends with the database's text instead.
TEST_F(CertificateAuthorityTest, DatabaseFailureEndsStartUpWithoutCreating) {
  struct Case {
    const char* name;
    const char* setup;
    const char* message_part;
  };
  const Case cases[] = {
      {"unreadable row", "UPDATE authority SET certificate = NULL", "certificate"},
      {"unreadable time", "UPDATE authority SET valid_to = 'someday'", "valid_to"},
      {"missing column", "ALTER TABLE authority DROP COLUMN created_by", "created_by"},
      {"missing table", "DROP TABLE authority", "no such table"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exec("DROP TABLE IF EXISTS authority");
    const std::string schema = test::read_file(test::source_dir() / "install/schema.sql");
    const auto begin = schema.find("CREATE TABLE authority");
    ASSERT_NE(begin, std::string::npos);
    exec(schema.substr(begin, schema.find(");", begin) + 2 - begin));
    ASSERT_TRUE(manager_->create_authority("Existing CA", "login-user", std::nullopt));
    exec(c.setup);

    auto state = load_or_create_authority(*pool_, *manager_);
    ASSERT_FALSE(state);
    EXPECT_EQ(state.error().kind, CaStartupError::Kind::Database);
    EXPECT_NE(state.error().message.find(c.message_part), std::string::npos) << state.error().message;
    if (std::string(c.name) != "missing table") {
      auto count = pool_->query("SELECT count(*) AS n FROM authority");
      ASSERT_TRUE(count);
      EXPECT_EQ(*(*count)[0].get("n"), db::Value{std::int64_t{1}});
    }
  }
}

TEST_F(CertificateAuthorityTest, FailedInsertEndsStartUpWithCreationText) {
  exec("CREATE TRIGGER refuse BEFORE INSERT ON authority BEGIN SELECT RAISE(ABORT, 'authority is read-only'); END");
  auto state = load_or_create_authority(*pool_, *manager_);
  ASSERT_FALSE(state);
  EXPECT_EQ(state.error().kind, CaStartupError::Kind::Creation);
  EXPECT_TRUE(state.error().message.starts_with("Failed to create CA certificate: Error storing authority in database: "))
      << state.error().message;
  EXPECT_NE(state.error().message.find("authority is read-only"), std::string::npos);
}

TEST(SerialText, EightColonSeparatedBytes) {
  EXPECT_EQ(serial_text(9999), "00:00:00:00:00:00:27:0f");
  EXPECT_EQ(serial_text(0x7fffffffffffffffULL), "7f:ff:ff:ff:ff:ff:ff:ff");
  for (int i = 0; i < 16; ++i) {
    auto serial = new_serial_number();
    ASSERT_TRUE(serial);
    EXPECT_GT(*serial, 0u);
    EXPECT_LT(*serial, 0x8000000000000000ULL);
  }
}

TEST(AuthorityCommonName, UtcDateWithoutSeparators) {
  EXPECT_EQ(authority_common_name(*DateTime::from_civil(2025, 6, 3, 23, 59, 59)), "Orvane Center CA 20250603");
}

}  // namespace
}  // namespace orvane::gatehouse
