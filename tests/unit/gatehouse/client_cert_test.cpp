// Client-certificate authentication: every outcome of validate_client_cert,
// the per-row checks, the bootstrap certificates, the certificate fallback of
// validate_edge_auth and the enrollment-code header check.
#include "Gatehouse/client_cert.h"

#include <gtest/gtest.h>
#include <openssl/x509v3.h>

#include "Gatehouse/bootstrap_certificates.h"
#include "Gatehouse/protection_code.h"
#include "certificate_authority_fixture.h"
#include "common/base64.h"
#include "common/crypto.h"
#include "support/client_certificate.h"
#include "support/token_minter.h"
#include "support/await.h"

// A namespace of its own, so the file compiles merged with the others of its folder.
namespace orvane::gatehouse::client_cert_tests {
namespace {

using testing::CertificateAuthorityFixture;

// Seconds in a day, used for certificate lifetimes and back-dated issue times.
constexpr std::int64_t DAY = 86400;
// Common name of the certificates issued in these tests.
constexpr const char* NODE = "3c9a7f12-8e4b-4d6a-a1c5-7b2e9f0d4c68.end.orvane.local";

// What validate_client_cert gave: the identity, or "<status> <error_reason>".
std::string outcome(const AuthResult<std::string>& r) {
  return r ? *r : std::to_string(r.error().status) + " " + r.error().error_reason;
}

// A self-signed certificate whose subject holds the given common-name
// entries (ASN.1 string type, bytes), in order.
std::string self_signed(const std::vector<std::pair<int, std::string>>& common_names) {
  auto key = crypto::generate_p256_key();
  crypto::X509Ptr cert(X509_new());
  X509* x = cert.get();
  X509_set_version(x, X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 7);
  X509_NAME* name = X509_get_subject_name(x);
  for (const auto& [type, bytes] : common_names) {
    X509_NAME_ENTRY* entry = X509_NAME_ENTRY_create_by_NID(
        nullptr, NID_commonName, type, reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    X509_NAME_add_entry(name, entry, -1, 0);
    // X509_NAME_add_entry stores a copy, so the local entry is freed here.
    X509_NAME_ENTRY_free(entry);
  }
  X509_set_issuer_name(x, name);
  X509_gmtime_adj(X509_getm_notBefore(x), 0);
  X509_gmtime_adj(X509_getm_notAfter(x), DAY);
  X509_set_pubkey(x, key->get());
  X509_sign(x, key->get(), EVP_sha256());
  return *crypto::certificate_pem(x);
}

// Opens a second pool on the fixture database for the certificate checks.
class ClientCertTest : public CertificateAuthorityFixture {
 protected:
  void SetUp() override {
    CertificateAuthorityFixture::SetUp();
    auth_pool_ = *db::Pool::open(address());
  }
  // The rows the certificate check reads for `header`, read ahead.
  CertificateRows read(std::optional<std::string_view> header) {
    return test::await(read_certificate_rows(header, *auth_pool_));
  }

  AuthResult<std::string> check(std::optional<std::string> header, bool allow_embedded = false,
                                const DateTime& now = now_utc()) {
    // The string_view points into header, which lives until validate_client_cert returns.
    return validate_client_cert(header ? std::optional<std::string_view>(*header) : std::nullopt, allow_embedded,
                                *auth_pool_, now);
  }
  AuthResult<std::string> present(std::string_view pem, bool allow_embedded = false) {
    // Wraps the PEM into the header value form before checking.
    return check(test::client_certificate_value(pem), allow_embedded);
  }
  // The outcome, and what was written to standard error meanwhile.
  std::pair<std::string, std::string> present_capturing(std::string_view pem) {
    ::testing::internal::CaptureStderr();
    auto result = present(pem);
    return {outcome(result), ::testing::internal::GetCapturedStderr()};
  }

  std::shared_ptr<db::Pool> auth_pool_;
};

TEST_F(ClientCertTest, HeaderEncodingAndBootstrapOutcomes) {
  std::string crlf_edge;
  // Builds the edge bootstrap certificate with CR LF line endings in place of LF.
  for (char c : EMBEDDED_EDGE_CERTIFICATE) crlf_edge += c == '\n' ? std::string("\r\n") : std::string(1, c);
  // The end certificate re-wrapped into 20-character lines with blanks and Unicode spaces around them.
  std::string rewrapped_end = "-----BEGIN CERTIFICATE-----\n";
  const std::string end_body = extract_cert_body(EMBEDDED_END_CERTIFICATE);
  // Each 20-character slice gets two leading spaces and a trailing no-break space.
  for (std::size_t i = 0; i < end_body.size(); i += 20) rewrapped_end += "  " + end_body.substr(i, 20) + "\xc2\xa0\n";
  rewrapped_end += "-----END CERTIFICATE-----";

  struct Case {
    const char* name;
    std::optional<std::string> header;
    bool allow_embedded;
    std::string expected;
  };
  // Absent gives 401. Empty input, or input with a trailing non-ASCII byte, is treated as empty
  // and gives 400 parse CN. Decoding errors (missing padding, a space, the URL alphabet, non-UTF-8
  // content) give 400 encoding. The bootstrap certificates match however their lines are broken or
  // padded, and only when allow_embedded is set. A certificate whose only CN is a BMPString has no
  // readable CN.
  const Case cases[] = {
      {"absent", std::nullopt, true, "401 No valid session token or client certificate"},
      {"empty", "", true, "400 Failed to parse certificate CN"},
      {"non-ASCII byte counts as empty", test::client_certificate_value(EMBEDDED_END_CERTIFICATE) + "\xc3\xa9", true,
       "400 Failed to parse certificate CN"},
      {"base64 of no certificate", "QUJD", true, "400 Failed to parse certificate CN"},
      {"missing padding", "QUI", true, "400 Invalid certificate encoding"},
      {"white space inside", "QUJDQUJ ", true, "400 Invalid certificate encoding"},
      {"url alphabet", "-_-_", true, "400 Invalid certificate encoding"},
      {"not UTF-8", base64_encode("\xff\xfe\xfd"), true, "400 Invalid certificate encoding"},
      {"end bootstrap allowed", test::client_certificate_value(EMBEDDED_END_CERTIFICATE), true, "embedded-client-cert"},
      {"edge bootstrap with CR LF allowed", test::client_certificate_value(crlf_edge), true, "embedded-client-cert"},
      {"re-wrapped end bootstrap allowed", test::client_certificate_value(rewrapped_end), true, "embedded-client-cert"},
      {"end bootstrap refused", test::client_certificate_value(EMBEDDED_END_CERTIFICATE), false,
       "403 The embedded certificate is accepted only for initial registration"},
      {"edge bootstrap refused", test::client_certificate_value(crlf_edge), false,
       "403 The embedded certificate is accepted only for initial registration"},
      {"PEM that is no certificate", test::client_certificate_value("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"),
       true, "400 Failed to parse certificate CN"},
      {"no PEM at all", test::client_certificate_value("hello"), true, "400 Failed to parse certificate CN"},
      {"only a BMPString common name", test::client_certificate_value(self_signed({{V_ASN1_BMPSTRING, std::string("\0A", 2)}})),
       true, "400 Failed to parse certificate CN"},
      {"no row for the name", test::client_certificate_value(self_signed({{V_ASN1_UTF8STRING, "nobody"}})), true,
       "401 No matching certificate found for CN: nobody"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(outcome(check(c.header, c.allow_embedded)), c.expected);
  }
}

TEST_F(ClientCertTest, CommonNameIsTheFirstReadableOne) {
  // The BMPString entry is skipped and the PrintableString is taken before the UTF8String.
  const std::string pem = self_signed({{V_ASN1_BMPSTRING, std::string("\0X", 2)},
                                       {V_ASN1_PRINTABLESTRING, "second"},
                                       {V_ASN1_UTF8STRING, "third"}});
  EXPECT_EQ(extract_cn_from_pem(pem), "second");
  // A name OpenSSL cannot decode gives none.
  EXPECT_EQ(extract_cn_from_pem(self_signed({{V_ASN1_UTF8STRING, "\xff"}, {V_ASN1_UTF8STRING, "next"}})), std::nullopt);
  EXPECT_EQ(extract_cn_from_pem("garbage"), std::nullopt);
}

TEST_F(ClientCertTest, IssuedCertificateGivesItsIdentity) {
  const IssuedCertificate issued = issue(NODE);
  EXPECT_EQ(outcome(present(issued.certificate.certificate)), std::string("cert:") + NODE);
  // allow_embedded makes no difference for a certificate that is not a bootstrap one.
  EXPECT_EQ(outcome(present(issued.certificate.certificate, true)), std::string("cert:") + NODE);

  // Rows without a stored validity rely on the certificate's own.
  exec("UPDATE client_certificate SET valid_from = NULL, valid_to = NULL");
  EXPECT_EQ(outcome(present(issued.certificate.certificate)), std::string("cert:") + NODE);

  // Having passed before does not let it pass once its row is revoked.
  exec("UPDATE client_certificate SET revoked = TRUE");
  EXPECT_EQ(present_capturing(issued.certificate.certificate).first,
            "401 Certificate validation failed: Certificate has been revoked");
}

// Each case resets the row and applies one change. The reason appears both in the 401 and in the
// stderr line that names the CN.
TEST_F(ClientCertTest, RowFailuresAreReportedWithTheirReason) {
  const IssuedCertificate issued = issue(NODE);
  const std::string& pem = issued.certificate.certificate;
  struct Case {
    const char* name;
    const char* update;
    std::string reason;
  };
  // Stored times are printed with a space separator; a half-second fraction prints as .500.
  const Case cases[] = {
      {"revoked row", "UPDATE client_certificate SET revoked = TRUE", "Certificate has been revoked"},
      {"stored start ahead", "UPDATE client_certificate SET valid_from = '2999-01-02T03:04:05'",
       "Certificate is not yet valid (valid_from: 2999-01-02 03:04:05)"},
      {"stored end passed", "UPDATE client_certificate SET valid_to = '2001-02-03 04:05:06.5'",
       "Certificate has expired (valid_to: 2001-02-03 04:05:06.500)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    exec("UPDATE client_certificate SET revoked = FALSE, valid_from = NULL, valid_to = NULL");
    exec(c.update);
    const auto [result, err] = present_capturing(pem);
    EXPECT_EQ(result, "401 Certificate validation failed: " + c.reason);
    EXPECT_NE(err.find(" ERROR Client certificate validation failed for CN " + std::string(NODE) + ": " + c.reason + "\n"),
              std::string::npos)
        << err;
  }
}

TEST_F(ClientCertTest, CertificateOutsideItsOwnValidity) {
  // Issued with a start 400 days back. Clearing the row's valid_to leaves only the certificate's
  // own dates to fail.
  const DateTime long_ago{now_utc().seconds - 400 * DAY, 0};
  const IssuedCertificate expired = issue(NODE, true, long_ago);
  exec("UPDATE client_certificate SET valid_to = NULL");
  EXPECT_EQ(present_capturing(expired.certificate.certificate).first,
            "401 Certificate validation failed: Certificate is outside its validity period");

  // Not valid yet by its own dates, while the row says nothing.
  const IssuedCertificate early = issue("early.end.orvane.local", true, DateTime{now_utc().seconds + DAY, 0});
  // Starts one DAY ahead; only the row's valid_from is cleared for this name.
  exec("UPDATE client_certificate SET valid_from = NULL WHERE common_name = 'early.end.orvane.local'");
  EXPECT_EQ(present_capturing(early.certificate.certificate).first,
            "401 Certificate validation failed: Certificate is outside its validity period");
}

TEST_F(ClientCertTest, OnlyTheStoredCertificateOfTheAuthorityPasses) {
  issue(NODE);
  auto other_ca = manager_->create_authority("Foreign CA", SERVER_ACCOUNT, std::nullopt);
  ASSERT_TRUE(other_ca) << other_ca.error().message;

  // The same name signed by another authority.
  const IssuedCertificate foreign = issue(NODE, false, now_utc(), &*other_ca);
  // Signed by another authority, the certificate fails signature verification against the stored
  // authority.
  const auto [signer, signer_err] = present_capturing(foreign.certificate.certificate);
  EXPECT_TRUE(signer.starts_with("401 Certificate validation failed: Certificate signature verification failed: "))
      << signer;

  // The same name and authority, another key: signed correctly, but not the certificate the row stores.
  const IssuedCertificate unstored = issue(NODE, false);
  EXPECT_EQ(present_capturing(unstored.certificate.certificate).first,
            "401 Certificate validation failed: Certificate does not match the stored certificate");
}

// After a renewal the old certificate is revoked; it must not pass through the new row.
TEST_F(ClientCertTest, RevokedCertificateDoesNotPassThroughALaterRow) {
  const IssuedCertificate old_cert = issue(NODE);
  // Revokes the first row before the renewal's row is issued.
  exec("UPDATE client_certificate SET revoked = TRUE");
  const IssuedCertificate new_cert = issue(NODE);

  EXPECT_EQ(outcome(present(new_cert.certificate.certificate)), std::string("cert:") + NODE);
  const auto [result, err] = present_capturing(old_cert.certificate.certificate);
  EXPECT_EQ(result, "401 Certificate validation failed: Certificate has been revoked");

  // Two rows that both hold the certificate and both fail: the later row's reason counts.
  exec("INSERT INTO client_certificate SELECT 'copy', authority_uuid, common_name, algorithm, certificate, "
       "serial_number, valid_from, '2001-01-01T00:00:00', FALSE, created_at, created_by, previous_uuid "
       "FROM client_certificate WHERE revoked = TRUE");
  EXPECT_EQ(present_capturing(old_cert.certificate.certificate).first,
            "401 Certificate validation failed: Certificate has expired (valid_to: 2001-01-01 00:00:00)");
}

TEST_F(ClientCertTest, RevokedAuthorityHidesItsRows) {
  const IssuedCertificate issued = issue(NODE);
  // With the authority revoked, its rows are not found at all, which gives 401 no match rather
  // than a validation failure.
  exec("UPDATE authority SET revoked = TRUE");
  EXPECT_EQ(outcome(present(issued.certificate.certificate)), std::string("401 No matching certificate found for CN: ") + NODE);
}

TEST_F(ClientCertTest, ServerRowsComeFirstAndDatabaseErrorsAnswer500) {
  // Stores a server certificate for NODE, then drops the client table.
  auto issued = issue_certificate(CertificateKind::Server, authority(), NODE, SERVER_ACCOUNT, std::nullopt);
  ASSERT_TRUE(issued);
  ASSERT_TRUE(store_certificate(*pool_, *issued));
  exec("DROP TABLE client_certificate");
  // A passing server_certificate row ends the search before the broken table is read.
  EXPECT_EQ(outcome(present(issued->certificate.certificate)), std::string("cert:") + NODE);

  // An unknown name reaches the dropped table, so the search answers 500 and stderr names the
  // table.
  const IssuedCertificate unknown = issue("other.end.orvane.local", false);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(outcome(present(unknown.certificate.certificate)), "500 Internal server error");
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find(" ERROR DB error during cert validation: "), std::string::npos) << err;
  EXPECT_NE(err.find("client_certificate"), std::string::npos) << err;
}

TEST_F(ClientCertTest, UnreadableRowAnswers500) {
  const IssuedCertificate issued = issue(NODE);
  // An unparseable stored time is a database error (500), not a validation failure.
  exec("UPDATE client_certificate SET valid_to = 'not a time'");
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(outcome(present(issued.certificate.certificate)), "500 Internal server error");
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("DB error during cert validation: "), std::string::npos);
}

TEST_F(ClientCertTest, StoredValidityBoundsAreInclusive) {
  const IssuedCertificate issued = issue(NODE);
  const DateTime now = now_utc();
  // valid_from and valid_to both equal now, and the check at now passes, so both bounds are
  // inclusive.
  StoredCertificate row{.revoked = false,
                        .valid_from = now,
                        .valid_to = now,
                        .ca_certificate = authority().certificate,
                        .certificate = issued.certificate.certificate};
  EXPECT_TRUE(verify_issued_certificate(issued.certificate.certificate, row, now));
  // One second past valid_to is expired, and the message formats the bound with format_stored.
  const DateTime later{now.seconds + 1, 0};
  EXPECT_EQ(verify_issued_certificate(issued.certificate.certificate, row, later).error().message,
            "Certificate has expired (valid_to: " + format_stored(now) + ")");

  row = StoredCertificate{.revoked = false,
                          .valid_from = std::nullopt,
                          .valid_to = std::nullopt,
                          .ca_certificate = "no pem",
                          .certificate = issued.certificate.certificate};
  EXPECT_TRUE(verify_issued_certificate(issued.certificate.certificate, row, now)
                  .error()
                  .message.starts_with("Failed to parse CA certificate PEM: "));
  // A PEM wrapper around a body that is no certificate fails after PEM parsing.
  row.ca_certificate = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
  EXPECT_TRUE(verify_issued_certificate(issued.certificate.certificate, row, now)
                  .error()
                  .message.starts_with("Failed to parse CA certificate: "));
  EXPECT_TRUE(verify_issued_certificate("no pem", row, now)
                  .error()
                  .message.starts_with("Failed to parse presented certificate PEM: "));
  // The same unparseable wrapper, presented as the certificate itself.
  EXPECT_TRUE(verify_issued_certificate(row.ca_certificate, row, now)
                  .error()
                  .message.starts_with("Failed to parse presented certificate: "));
}

TEST(ExtractCertBody, DropsMarkerLinesAndAllWhiteSpace) {
  // CR, LF, tab, a space and Unicode white space are all removed between the marker lines.
  EXPECT_EQ(extract_cert_body("-----BEGIN X-----\r\nAB C\r\n\tD\xe3\x80\x80" "E\xe2\x80\xa8\n-----END X-----"), "ABCDE");
  EXPECT_EQ(extract_cert_body("-----BEGIN X-----\n-----END X-----\n"), "");
  // Without marker lines, non-space letters are kept and the no-break space is removed.
  EXPECT_EQ(extract_cert_body("é\xc2\xa0ü"), "éü");
}

// The session or certificate check of the edge routes.
TEST_F(ClientCertTest, EdgeAuthFallsBackToTheCertificate) {
  auto key = load_verification_key(test::session_signing_cert_pem());
  ASSERT_TRUE(key) << key.error().message;
  const std::int64_t now = std::time(nullptr);
  // Issued an hour ago with exp two minutes past, so the session fails and the certificate is
  // tried.
  nlohmann::json expired = test::valid_claims(now - 3600, {"console-access", "edge-operation"});
  expired["exp"] = now - 120;
  const std::string expired_cookie = "orvane_session=" + test::mint_rs256(expired);
  const std::string lacking = "Bearer " + test::mint_rs256(test::valid_claims(now, {"console-access"}));

  const IssuedCertificate issued = issue(NODE);
  const std::string header = test::client_certificate_value(issued.certificate.certificate);
  const std::string bootstrap = test::client_certificate_value(EMBEDDED_EDGE_CERTIFICATE);

  // Every call precomputes the certificate rows with read() and passes them through
  // client_cert_check.
  EXPECT_EQ(outcome(validate_edge_auth(SessionRequest{{expired_cookie}, std::nullopt}, *key, false,
                                       client_cert_check(header, read(header)))),
            std::string("cert:") + NODE);
  EXPECT_EQ(outcome(validate_edge_auth(SessionRequest{}, *key, true, client_cert_check(bootstrap, read(bootstrap)))),
            "embedded-client-cert");
  EXPECT_EQ(outcome(validate_edge_auth(SessionRequest{}, *key, false, client_cert_check(bootstrap, read(bootstrap)))),
            "403 The embedded certificate is accepted only for initial registration");
  EXPECT_EQ(outcome(validate_edge_auth(SessionRequest{}, *key, false, client_cert_check(std::nullopt, read(std::nullopt)))),
            "401 No valid session token or client certificate");
  // A valid session without the roles is never retried with the certificate.
  EXPECT_EQ(outcome(validate_edge_auth(SessionRequest{{}, lacking}, *key, false, client_cert_check(header, read(header)))),
            "403 Insufficient role permissions");
}

// Only the exact "cert:" prefix or the embedded identity counts; the prefix is case-sensitive.
TEST(IsCertificateIdentity, CertificateCallersOnly) {
  EXPECT_TRUE(is_certificate_identity("cert:abc"));
  EXPECT_TRUE(is_certificate_identity("embedded-client-cert"));
  EXPECT_FALSE(is_certificate_identity("0b0e2c55.user.orvane.local"));
  EXPECT_FALSE(is_certificate_identity("Cert:abc"));
}

TEST(CheckProtectionCode, HeaderOutcomes) {
  test::TempDir dir;
  const std::string config = (dir / "orvane-center.yaml").string();
  // A minimal configuration from which the manager creates a current code.
  test::write_file(config, "Directory:\n  HomeDirectory: x\n");
  ProtectionCodeManager manager(config);
  const std::string code = manager.current_code().value();
  std::string other_case = code;
  // Flips the case of every letter to show that the comparison is case-sensitive.
  for (char& c : other_case) c = std::isupper(static_cast<unsigned char>(c)) ? std::tolower(c) : std::toupper(c);

  auto outcome_of = [&](ProtectionCodeManager* m, std::optional<std::string> header) {
    auto r = check_protection_code(m, header ? std::optional<std::string_view>(*header) : std::nullopt);
    return r ? std::string("ok") : std::to_string(r.error().status) + " " + r.error().error_reason;
  };
  // A missing manager answers 500 even when the code is correct.
  EXPECT_EQ(outcome_of(nullptr, code), "500 Protection code manager unavailable");
  EXPECT_EQ(outcome_of(&manager, std::nullopt), "401 X-Protection-Code header is required");
  EXPECT_EQ(outcome_of(&manager, ""), "401 X-Protection-Code header is required");
  // A trailing non-ASCII byte makes the header count as absent, not as wrong.
  EXPECT_EQ(outcome_of(&manager, code + "\xc3\xa9"), "401 X-Protection-Code header is required");
  // Any extra, missing or leading character, or a case change, fails the exact comparison.
  EXPECT_EQ(outcome_of(&manager, code + "x"), "401 Invalid X-Protection-Code");
  EXPECT_EQ(outcome_of(&manager, code.substr(1)), "401 Invalid X-Protection-Code");
  EXPECT_EQ(outcome_of(&manager, other_case), "401 Invalid X-Protection-Code");
  EXPECT_EQ(outcome_of(&manager, " " + code), "401 Invalid X-Protection-Code");
  EXPECT_EQ(outcome_of(&manager, code), "ok");
  // After regeneration the earlier code no longer passes.
  manager.regenerate().value();
  EXPECT_EQ(outcome_of(&manager, code), "401 Invalid X-Protection-Code");
}

}  // namespace
}  // namespace orvane::gatehouse::client_cert_tests
