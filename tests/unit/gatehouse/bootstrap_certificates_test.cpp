#include "Gatehouse/bootstrap_certificates.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>

#include "common/crypto.h"
#include "support/paths.h"

namespace orvane::gatehouse {
namespace {

TEST(BootstrapCertificates, FormAndMatchingFixtureKeys) {
  struct Case {
    std::string_view pem;
    std::size_t length;
    const char* key_fixture;
  };
  const Case cases[] = {
      {EMBEDDED_EDGE_CERTIFICATE, 488, "fixtures/bootstrap_edge_key.pem"},
      {EMBEDDED_END_CERTIFICATE, 492, "fixtures/bootstrap_end_key.pem"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key_fixture);
    EXPECT_EQ(c.pem.size(), c.length);
    EXPECT_EQ(std::count(c.pem.begin(), c.pem.end(), '\n'), 8);  // nine lines
    EXPECT_FALSE(c.pem.ends_with("\n"));
    EXPECT_EQ(c.pem.find('\r'), std::string_view::npos);
    EXPECT_TRUE(c.pem.starts_with("-----BEGIN CERTIFICATE-----\n"));
    EXPECT_TRUE(c.pem.ends_with("\n-----END CERTIFICATE-----"));

    auto cert = crypto::read_certificate_pem(c.pem);
    ASSERT_TRUE(cert) << cert.error().message;
    X509* x = cert->get();
    EXPECT_EQ(X509_get_version(x), X509_VERSION_3);
    EXPECT_EQ(X509_NAME_entry_count(X509_get_subject_name(x)), 1);
    EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(x), X509_get_issuer_name(x)), 0);
    EXPECT_EQ(X509_get_signature_nid(x), NID_ecdsa_with_SHA256);
    char group[64] = {};
    ASSERT_EQ(EVP_PKEY_get_group_name(X509_get0_pubkey(x), group, sizeof group, nullptr), 1);
    EXPECT_STREQ(group, "prime256v1");
    EXPECT_EQ(X509_verify(x, X509_get0_pubkey(x)), 1);

    auto key = crypto::read_private_key_pem(test::read_file(test::source_dir() / "tests" / c.key_fixture));
    ASSERT_TRUE(key) << key.error().message;
    EXPECT_EQ(X509_check_private_key(x, key->get()), 1);
  }
  EXPECT_NE(EMBEDDED_EDGE_CERTIFICATE, EMBEDDED_END_CERTIFICATE);
}

TEST(ClientCertTrust, BodyCarriesBundleAndBothCertificates) {
  const std::string bundle = "-----BEGIN CERTIFICATE-----\r\nNEW\r\n-----END CERTIFICATE-----\n"
                             "-----BEGIN CERTIFICATE-----\r\nOLD\r\n-----END CERTIFICATE-----";
  const std::string pinned = pinned_certificates();
  EXPECT_EQ(pinned.size(), 981u);
  EXPECT_EQ(pinned, std::string(EMBEDDED_EDGE_CERTIFICATE) + "\n" + std::string(EMBEDDED_END_CERTIFICATE));

  const std::string body = client_cert_trust_body(bundle);
  EXPECT_TRUE(body.starts_with("{\"ca_certificates\":\"-----BEGIN CERTIFICATE-----\\r\\nNEW")) << body;
  EXPECT_EQ(body.find('\n'), std::string::npos);  // compact
  const auto parsed = nlohmann::json::parse(body);
  EXPECT_EQ(parsed.size(), 2u);
  EXPECT_EQ(parsed.at("ca_certificates"), bundle);
  EXPECT_EQ(parsed.at("pinned_certificates"), pinned);
  EXPECT_LT(body.find("\"ca_certificates\""), body.find("\"pinned_certificates\""));
}

}  // namespace
}  // namespace orvane::gatehouse
