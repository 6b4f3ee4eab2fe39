/*
 * Tests how the utility reads and saves its server settings: the YAML config file, plus
 * server_cert.pem and server_key.pem in the home directory. Reading is lenient: a missing or
 * wrongly typed value falls back to port 443, 90 days and an empty address list. A document that
 * cannot be parsed makes both get_server_config and save_server_config answer 500 and change
 * nothing. Saving rewrites three keys in place and keeps every other key and its quoting.
 * Certificate details come from parse_cert_info, which the tests feed with certificates from the
 * openssl command line and from certificates built in memory.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <yaml-cpp/yaml.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>

#include "common/crypto.h"
#include "handler_fixtures.h"
#include "support/yaml_documents.h"
#include "utility/handlers.h"

using namespace orvane;
using namespace orvane::utility;
using test::body_of;
using test::json_request;
using test::read_file;
using test::write_file;

namespace {

// Each test has its own temporary directory, with the config file at its top and a home directory
// created in SetUp. ConfigPaths pairs the two, in that order.
class ServerSettings : public ::testing::Test {
 protected:
  std::filesystem::path config() const { return dir_ / "orvane-center.yaml"; }
  std::filesystem::path home() const { return dir_ / "home"; }
  handlers::ConfigPaths paths() const { return {config().string(), home().string()}; }
  void SetUp() override { std::filesystem::create_directory(home()); }

  http::Response get() { return handlers::get_server_config(paths()); }
  http::Response save(const std::string& body) { return handlers::save_server_config(paths(), json_request(body)); }

  // Runs a shell command line and fails the test when it does not succeed.
  static void run(const std::string& command) { ASSERT_EQ(std::system((command + " 2>/dev/null").c_str()), 0) << command; }

  test::TempDir dir_;
};

// Each document replaces the config file and must give exactly this answer. The expected answers
// show how values are read. Integers are taken in any YAML integer form and cut to their low bits:
// 70000 minus 65536 gives port 4464, and 4294967297, which is 2^32+1, gives 1 day. Quoted,
// negative, fractional, null, boolean and over-64-bit values fall back to the default. Unknown
// tags are ignored, while "!!str" forces a string. The address list keeps only string items, so a
// plain 42 is dropped while a quoted "123" stays. Aliases are followed, and a leading byte order
// mark is skipped.
TEST_F(ServerSettings, DocumentsReadLenientlyWithDefaults) {
  struct Case {
    std::string name;
    std::string yaml;
    std::string body;  // the whole answer without certificate files
  };
  // Builds the exact body for a home without certificate files: keys in fixed order and no cert_*
  // members.
  auto answer = [](std::string port, std::string days, std::string ips) {
    return R"({"port":)" + port + R"(,"has_cert":false,"has_key":false,"retention_period_days":)" + days +
           R"(,"login_allowed_source_ips":)" + ips + "}";
  };
  const Case cases[] = {
      {"empty document", "", answer("443", "90", "[]")},
      {"null root", "~\n", answer("443", "90", "[]")},
      {"no sections", "Directory:\n  HomeDirectory: /x\n", answer("443", "90", "[]")},
      {"values", "Frontend:\n  PortNumber: 8443\n  LoginAllowedSourceIps: [10.0.0.0/8, '192.0.2.1']\n"
                 "LogStorage:\n  RetentionPeriodDays: 30\n",
       answer("8443", "30", R"(["10.0.0.0/8","192.0.2.1"])")},
      {"low bits", "Frontend:\n  PortNumber: 70000\nLogStorage:\n  RetentionPeriodDays: 4294967297\n",
       answer("4464", "1", "[]")},
      {"other integer forms", "Frontend:\n  PortNumber: 0x1F90\nLogStorage:\n  RetentionPeriodDays: +7\n",
       answer("8080", "7", "[]")},
      {"quoted values", "Frontend:\n  PortNumber: \"8443\"\nLogStorage:\n  RetentionPeriodDays: '30'\n",
       answer("443", "90", "[]")},
      {"negative and fraction", "Frontend:\n  PortNumber: -1\nLogStorage:\n  RetentionPeriodDays: 30.5\n",
       answer("443", "90", "[]")},
      {"null and words", "Frontend:\n  PortNumber: ~\nLogStorage:\n  RetentionPeriodDays: true\n",
       answer("443", "90", "[]")},
      {"beyond 64 bits", "Frontend:\n  PortNumber: 18446744073709551616\n", answer("443", "90", "[]")},
      {"custom tags", "Frontend:\n  PortNumber: !port 8443\n  LoginAllowedSourceIps: [!ip 10.1.1.1, !ip 5]\n"
                      "LogStorage:\n  RetentionPeriodDays: !days \"30\"\n",
       answer("8443", "90", R"(["10.1.1.1"])")},
      {"string tag", "Frontend:\n  PortNumber: !!str 8443\n", answer("443", "90", "[]")},
      {"mixed list", "Frontend:\n  LoginAllowedSourceIps:\n    - 10.0.0.1\n    - 42\n    - [nested]\n    - ~\n"
                     "    - \"123\"\n    - true\n    - {a: b}\n",
       answer("443", "90", R"(["10.0.0.1","123"])")},
      {"list not a sequence", "Frontend:\n  LoginAllowedSourceIps: 10.0.0.1\n", answer("443", "90", "[]")},
      {"scalar section", "Frontend: 5\nLogStorage: [1]\n", answer("443", "90", "[]")},
      {"keys compare exactly", "frontend:\n  PortNumber: 1\nFrontend:\n  portnumber: 2\n", answer("443", "90", "[]")},
      {"aliases", "Base: &p 9443\nFrontend:\n  PortNumber: *p\n", answer("9443", "90", "[]")},
      {"byte order mark", "\xEF\xBB\xBF" "Frontend:\n  PortNumber: !p 8000\n", answer("8000", "90", "[]")},
  };
  // The same file is overwritten for every case, so each case is read on its own.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(config(), c.yaml);
    auto response = get();
    EXPECT_EQ(response.status, 200u);
    EXPECT_EQ(response.body, c.body);
  }
}

// Both routes must fail with the same message prefix. Saving must write no PEM file and must leave
// the config bytes untouched.
TEST_F(ServerSettings, UnreadableDocumentsFailBothRoutesAndChangeNothing) {
  const std::string save_body = R"({"port":8443,"server_cert":"CERT","server_key":"KEY","retention_period_days":1})";
  auto expect_failure = [&](const std::string& prefix) {
    for (auto response : {get(), save(save_body)}) {
      EXPECT_EQ(response.status, 500u);
      EXPECT_EQ(body_of(response)["success"], false);
      EXPECT_THAT(body_of(response)["error"].get<std::string>(), testing::StartsWith(prefix));
    }
    EXPECT_FALSE(std::filesystem::exists(home() / "server_cert.pem"));
  };
  // With no config file at all, the failure is a read error, not a parse error.
  expect_failure("Failed to read config: ");  // no file yet

  // Duplicate keys, an unclosed flow sequence, a second document and an alias expansion past the
  // parser's limit are all refused as parse errors.
  const std::string documents[] = {
      "Frontend:\n  PortNumber: 1\n  PortNumber: 2\n",
      "Frontend: {a: 1}\nFrontend: {b: 2}\n",
      "a: [1\n",
      "a: 1\n---\nb: 2\n",
      test::alias_bomb(7, 10),  // ten million words once its aliases are followed
  };
  for (const auto& yaml : documents) {
    SCOPED_TRACE(yaml);
    write_file(config(), yaml);
    expect_failure("Failed to parse config: ");
    EXPECT_EQ(read_file(config()), yaml);
  }
}

// The save sends the largest accepted values: port 65535 and 4294967295 days, the largest 32-bit
// unsigned number. Sections missing from the file are appended as Frontend, then LogStorage.
// Missing keys in Frontend are appended as PortNumber, then LoginAllowedSourceIps. Keys already
// present keep their position, and other keys such as ServerCertificatePath stay. Empty
// certificate and key texts write no files.
TEST_F(ServerSettings, SaveSetsThreeKeysInPlaceOrAppendsThem) {
  struct Case {
    std::string name;
    std::string yaml;
    std::vector<std::string> root_keys;      // in order after the save
    std::vector<std::string> frontend_keys;  // in order after the save
  };
  const Case cases[] = {
      {"empty document", "", {"Frontend", "LogStorage"}, {"PortNumber", "LoginAllowedSourceIps"}},
      {"null root", "null\n", {"Frontend", "LogStorage"}, {"PortNumber", "LoginAllowedSourceIps"}},
      {"null sections", "Frontend: ~\nLogStorage:\nOther: 1\n", {"Frontend", "LogStorage", "Other"},
       {"PortNumber", "LoginAllowedSourceIps"}},
      {"existing keys keep their place",
       "Directory:\n  HomeDirectory: \"012345\"\nFrontend:\n  LoginAllowedSourceIps: []\n  PortNumber: 1\n"
       "  ServerCertificatePath: server_cert.pem\nLogStorage:\n  Index: orvane\n  RetentionPeriodDays: 5\n"
       "ProtectionCode:\n  Code: \"000123\"\n  Flag: 'true'\n",
       {"Directory", "Frontend", "LogStorage", "ProtectionCode"},
       {"LoginAllowedSourceIps", "PortNumber", "ServerCertificatePath"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(config(), c.yaml);
    auto response = save(R"({"port":65535,"server_cert":"","server_key":"","retention_period_days":4294967295,)"
                         R"("login_allowed_source_ips":["10.0.0.0/8",""," true ","123","true"]})");
    ASSERT_EQ(response.status, 200u) << response.body;
    EXPECT_EQ(response.body, R"({"success":true,"message":"Server configuration saved successfully"})");

    const YAML::Node root = YAML::LoadFile(config().string());
    std::vector<std::string> root_keys, frontend_keys;
    for (const auto entry : root) root_keys.push_back(entry.first.Scalar());
    for (const auto entry : root["Frontend"]) frontend_keys.push_back(entry.first.Scalar());
    EXPECT_EQ(root_keys, c.root_keys);
    EXPECT_EQ(frontend_keys, c.frontend_keys);
    // yaml-cpp gives the tag "?" to a plain, untagged scalar, so the numbers are written bare. The
    // "!" expected below marks a quoted scalar.
    const YAML::Node port = root["Frontend"]["PortNumber"];
    EXPECT_EQ(port.Scalar(), "65535");
    EXPECT_EQ(port.Tag(), "?");  // a plain integer
    const YAML::Node days = root["LogStorage"]["RetentionPeriodDays"];
    EXPECT_EQ(days.Scalar(), "4294967295");
    EXPECT_EQ(days.Tag(), "?");
    const YAML::Node ips = root["Frontend"]["LoginAllowedSourceIps"];
    ASSERT_TRUE(ips.IsSequence());
    std::vector<std::string> written;
    // Every address is written quoted, even "123" and "true". Reading them back therefore yields
    // the same strings instead of a number or boolean that the lenient reader would drop.
    for (const YAML::Node& ip : ips) {
      EXPECT_EQ(ip.Tag(), "!");  // every item a quoted string
      written.push_back(ip.Scalar());
    }
    EXPECT_EQ(written, (std::vector<std::string>{"10.0.0.0/8", "", " true ", "123", "true"}));
    EXPECT_EQ(body_of(get())["login_allowed_source_ips"], nlohmann::json(written));
    // Only the case with existing keys has ProtectionCode. There, quoted values such as "000123"
    // and 'true' must keep their quotes, so a save cannot turn them into numbers or booleans.
    if (root["ProtectionCode"]) {
      EXPECT_EQ(root["Directory"]["HomeDirectory"].Tag(), "!");
      EXPECT_EQ(root["ProtectionCode"]["Code"].Scalar(), "000123");
      EXPECT_EQ(root["ProtectionCode"]["Code"].Tag(), "!");
      EXPECT_EQ(root["ProtectionCode"]["Flag"].Tag(), "!");
      EXPECT_EQ(root["LogStorage"]["Index"].Scalar(), "orvane");
    }
    EXPECT_FALSE(std::filesystem::exists(home() / "server_cert.pem"));
    EXPECT_FALSE(std::filesystem::exists(home() / "server_key.pem"));
  }
}

// A Frontend that names another key's section through an alias is saved on its
// own: the other key keeps its port and addresses.
TEST_F(ServerSettings, SaveLeavesTheSectionThatFrontendNamesAsItWas) {
  // Frontend is an alias of Template. The save must give Frontend its own copy, so Template keeps
  // 443 and its one address while get shows the new values.
  write_file(config(), "Template: &fe\n  PortNumber: 443\n  LoginAllowedSourceIps: [10.0.0.1]\nFrontend: *fe\n");
  auto response = save(R"({"port":8443,"server_cert":"","server_key":"","retention_period_days":7,)"
                       R"("login_allowed_source_ips":["192.0.2.0/24"]})");
  ASSERT_EQ(response.status, 200u) << response.body;

  const YAML::Node root = YAML::LoadFile(config().string());
  EXPECT_EQ(root["Template"]["PortNumber"].Scalar(), "443");
  ASSERT_EQ(root["Template"]["LoginAllowedSourceIps"].size(), 1u);
  EXPECT_EQ(root["Template"]["LoginAllowedSourceIps"][0].Scalar(), "10.0.0.1");
  auto settings = body_of(get());
  EXPECT_EQ(settings["port"], 8443);
  EXPECT_EQ(settings["login_allowed_source_ips"], nlohmann::json::array({"192.0.2.0/24"}));
}

// A scalar Frontend reads back as defaults, but save cannot put keys into it. The save is refused
// as a parse error before any PEM file is written, and the file keeps its bytes.
TEST_F(ServerSettings, SaveRefusesWhatItCannotWriteAndKeepsTheFile) {
  const std::string yaml = "Frontend: 5\n";
  write_file(config(), yaml);
  auto response = save(R"({"port":1,"server_cert":"C","server_key":"K","retention_period_days":0})");
  EXPECT_EQ(response.status, 500u);
  EXPECT_THAT(body_of(response)["error"].get<std::string>(), testing::StartsWith("Failed to parse config: "));
  EXPECT_EQ(read_file(config()), yaml);
  EXPECT_FALSE(std::filesystem::exists(home() / "server_cert.pem"));
}

// A port of 0 fails validation with a JSON 400 message. The bodies listed next cannot be decoded
// at all and get a plain-text 400. Their causes: port above 65535, a missing or null member, days
// above 4294967295 or negative, a port given as a string, a duplicate member, and a non-string
// address. None of them touches the files.
TEST_F(ServerSettings, RequestChecks) {
  const std::string yaml = "Frontend:\n  PortNumber: 443\n";
  write_file(config(), yaml);
  auto zero = save(R"({"port":0,"server_cert":"C","server_key":"K","retention_period_days":0})");
  EXPECT_EQ(zero.status, 400u);
  EXPECT_EQ(zero.body, R"({"success":false,"error":"Port number must be between 1 and 65535"})");

  const std::string unreadable[] = {
      R"({"port":65536,"server_cert":"","server_key":"","retention_period_days":0})",
      R"({"port":1,"server_cert":"","retention_period_days":0})",
      R"({"port":1,"server_cert":null,"server_key":"","retention_period_days":0})",
      R"({"port":1,"server_cert":"","server_key":"","retention_period_days":4294967296})",
      R"({"port":1,"server_cert":"","server_key":"","retention_period_days":-1})",
      R"({"port":"1","server_cert":"","server_key":"","retention_period_days":0})",
      R"({"port":1,"port":2,"server_cert":"","server_key":"","retention_period_days":0})",
      R"({"port":1,"server_cert":"","server_key":"","retention_period_days":0,"login_allowed_source_ips":[1]})",
  };
  for (const auto& body : unreadable) {
    auto response = save(body);
    EXPECT_EQ(response.status, 400u) << body;
    EXPECT_EQ(response.headers.get("Content-Type"), "text/plain; charset=utf-8") << body;
  }
  EXPECT_EQ(read_file(config()), yaml);
  EXPECT_FALSE(std::filesystem::exists(home() / "server_cert.pem"));

  // Unknown members are ignored and the list may be left out.
  auto minimal = save(R"({"retention_period_days":0,"server_key":"","x":1,"server_cert":"","port":1})");
  EXPECT_EQ(minimal.status, 200u) << minimal.body;
  EXPECT_EQ(body_of(get())["login_allowed_source_ips"], nlohmann::json::array());
}

// Certificate text is written byte for byte, so CRLF line ends are kept. An existing key file with
// mode 0644 is replaced, and the new file ends with mode 0600.
TEST_F(ServerSettings, PemFilesAreWrittenWholeAndTheKeyStaysPrivate) {
  write_file(config(), "Frontend:\n  PortNumber: 443\n");
  write_file(home() / "server_key.pem", "OLD KEY");
  ::chmod((home() / "server_key.pem").c_str(), 0644);
  auto response = save(R"({"port":8443,"server_cert":"CERT\r\nTEXT","server_key":"KEY","retention_period_days":1})");
  ASSERT_EQ(response.status, 200u) << response.body;
  EXPECT_EQ(read_file(home() / "server_cert.pem"), "CERT\r\nTEXT");
  EXPECT_EQ(read_file(home() / "server_key.pem"), "KEY");
  struct stat key {};
  ASSERT_EQ(::stat((home() / "server_key.pem").c_str(), &key), 0);
  EXPECT_EQ(key.st_mode & 0777, 0600u);

  // Empty texts leave both files as they are.
  const auto before = std::filesystem::last_write_time(home() / "server_cert.pem");
  ASSERT_EQ(save(R"({"port":8444,"server_cert":"","server_key":"","retention_period_days":1})").status, 200u);
  EXPECT_EQ(read_file(home() / "server_cert.pem"), "CERT\r\nTEXT");
  EXPECT_EQ(read_file(home() / "server_key.pem"), "KEY");
  EXPECT_EQ(std::filesystem::last_write_time(home() / "server_cert.pem"), before);

  auto settings = body_of(get());
  EXPECT_EQ(settings["port"], 8444);
  EXPECT_EQ(settings["has_cert"], true);  // garbage counts as present ...
  EXPECT_EQ(settings["has_key"], true);
  EXPECT_FALSE(settings.contains("cert_cn"));  // ... but describes nothing
  EXPECT_FALSE(settings.contains("cert_algorithm"));
}

// A save writes the config first, then the certificate, then the key, and stops at the first
// failure. The port is already 8443 when the certificate fails, and the key is never reached. When
// the key fails, the certificate from that same save stays written. The error names the file and
// gives the system's message.
TEST_F(ServerSettings, CertificateWriteFailureLeavesTheEarlierWrites) {
  write_file(config(), "Frontend:\n  PortNumber: 443\n");
  std::filesystem::create_directory(home() / "server_cert.pem");
  auto response = save(R"({"port":8443,"server_cert":"C","server_key":"K","retention_period_days":1})");
  EXPECT_EQ(response.status, 500u);
  EXPECT_EQ(body_of(response)["error"], "Failed to write server_cert.pem: Is a directory");
  EXPECT_EQ(body_of(get())["port"], 8443);
  EXPECT_FALSE(std::filesystem::exists(home() / "server_key.pem"));

  std::filesystem::remove(home() / "server_cert.pem");
  std::filesystem::create_directory(home() / "server_key.pem");
  response = save(R"({"port":8443,"server_cert":"C","server_key":"K","retention_period_days":1})");
  EXPECT_EQ(body_of(response)["error"], "Failed to write server_key.pem: Is a directory");
  EXPECT_EQ(read_file(home() / "server_cert.pem"), "C");
}

// An empty file and a directory both count as absent, and neither produces cert_* members.
TEST_F(ServerSettings, FilePresenceNeedsContent) {
  write_file(config(), "");
  write_file(home() / "server_cert.pem", "");
  std::filesystem::create_directory(home() / "server_key.pem");
  auto settings = body_of(get());
  EXPECT_EQ(settings["has_cert"], false);
  EXPECT_EQ(settings["has_key"], false);
  EXPECT_FALSE(settings.contains("cert_cn"));
}

// Uses an EC certificate made by the openssl command. The names in the alternative list keep the
// certificate's order. DNS names and the IPv4 address appear as text; the IPv6 address appears as
// a bracketed list of numbers, not in colon form. The algorithm is reported as a dotted
// identifier. Both dates must match RFC 2822 form with a +0000 offset.
TEST_F(ServerSettings, CertificatesMadeByOpensslAreDescribed) {
  write_file(config(), "");
  const auto cert = home() / "server_cert.pem";
  const std::string req = "openssl req -x509 -nodes -days 30 -keyout " + (dir_ / "key.pem").string() + " -out " +
                          cert.string();
  run(req + " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -subj /CN=portal.example/O=Orvane"
            " -addext subjectAltName=DNS:portal.example,IP:192.0.2.7,IP:2001:db8::1,DNS:*.example");
  auto settings = body_of(get());
  EXPECT_EQ(settings["cert_cn"], "portal.example");
  EXPECT_EQ(settings["cert_san"], nlohmann::json::parse(
                                      R"(["portal.example","192.0.2.7",
                                      "[32, 1, 13, 184, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1]","*.example"])"));
  EXPECT_EQ(settings["cert_algorithm"], "1.2.840.10045.4.3.2");
  const std::regex rfc2822(R"((Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) )"
                           R"(\d{4} \d\d:\d\d:\d\d \+0000)");
  EXPECT_TRUE(std::regex_match(settings["cert_valid_from"].get<std::string>(), rfc2822)) << settings.dump();
  EXPECT_TRUE(std::regex_match(settings["cert_valid_to"].get<std::string>(), rfc2822)) << settings.dump();
  // The keys keep the record's order.
  std::vector<std::string> keys;
  // ordered_json keeps the response's member order: cert_* members sit between the retention days
  // and the address list.
  for (const auto& [key, value] : settings.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"port", "has_cert", "has_key", "retention_period_days", "cert_cn",
                                            "cert_san", "cert_valid_from", "cert_valid_to", "cert_algorithm",
                                            "login_allowed_source_ips"}));

  // No alternative names and no common name: those keys are left out.
  run("openssl req -x509 -nodes -days 1 -newkey rsa:2048 -keyout " + (dir_ / "key.pem").string() + " -out " +
      cert.string() + " -subj /O=NoName");
  // An RSA certificate with neither common name nor alternative names leaves cn and san empty but
  // still reports an algorithm and validity dates.
  auto bare = handlers::parse_cert_info(cert);
  EXPECT_FALSE(bare.cn);
  EXPECT_FALSE(bare.san);
  EXPECT_EQ(bare.algorithm, "1.2.840.113549.1.1.11");
  EXPECT_TRUE(bare.valid_from);
}

// Text before the first PEM block is skipped, and only the first certificate is described; the
// second one is ignored.
TEST_F(ServerSettings, FirstPemBlockDescribesTheFile) {
  const auto first = dir_ / "first.pem";
  const auto second = dir_ / "second.pem";
  const std::string key = (dir_ / "key.pem").string();
  run("openssl req -x509 -nodes -days 1 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -keyout " + key +
      " -out " + first.string() + " -subj /CN=first");
  run("openssl req -x509 -nodes -days 1 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -keyout " + key +
      " -out " + second.string() + " -subj /CN=second");
  const auto both = dir_ / "both.pem";
  write_file(both, "leading text\n" + read_file(first) + read_file(second));
  EXPECT_EQ(handlers::parse_cert_info(both).cn, "first");

  // A key block first: the first block is not a certificate, so nothing is described.
  const auto key_first = dir_ / "key_first.pem";
  // A private key block ahead of the certificate leaves every field empty, and a missing file does
  // the same.
  write_file(key_first, read_file(key) + read_file(first));
  auto described = handlers::parse_cert_info(key_first);
  EXPECT_FALSE(described.cn || described.san || described.valid_from || described.valid_to || described.algorithm);
  EXPECT_FALSE(handlers::parse_cert_info(dir_ / "absent.pem").algorithm);
}

// A certificate built in memory with fixed validity times and a subject of
// the test's choosing.
crypto::X509Ptr certificate(const char* not_before, const char* not_after,
                            const std::function<void(X509_NAME*)>& subject) {
  // The certificate is self-signed: its issuer is set to its own subject, and it is signed with
  // SHA-256 by a fresh P-256 key. Version value 2 is X.509 v3, since versions count from zero.
  // Times use the ASN.1 form YYYYMMDDHHMMSSZ.
  auto key = crypto::generate_p256_key();
  crypto::X509Ptr cert(X509_new());
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  ASN1_TIME_set_string_X509(X509_getm_notBefore(cert.get()), not_before);
  ASN1_TIME_set_string_X509(X509_getm_notAfter(cert.get()), not_after);
  X509_NAME* name = X509_get_subject_name(cert.get());
  subject(name);
  X509_set_issuer_name(cert.get(), name);
  X509_set_pubkey(cert.get(), key->get());
  X509_sign(cert.get(), key->get(), EVP_sha256());
  return cert;
}

// Two common-name entries are added. The first one, in UTF-8, is the one reported as cn.
TEST_F(ServerSettings, ValidityAndCommonNameForms) {
  const auto path = dir_ / "cert.pem";
  auto entry = [](X509_NAME* name, int type, const std::string& value) {
    X509_NAME_add_entry_by_NID(name, NID_commonName, type, reinterpret_cast<const unsigned char*>(value.data()),
                               static_cast<int>(value.size()), -1, 0);
  };
  auto cert = certificate("20240102030405Z", "20991231235959Z", [&](X509_NAME* name) {
    entry(name, V_ASN1_UTF8STRING, "ポータル");
    entry(name, V_ASN1_UTF8STRING, "second");
  });
  write_file(path, *crypto::certificate_pem(cert.get()));
  auto info = handlers::parse_cert_info(path);
  EXPECT_EQ(info.valid_from, "Tue, 02 Jan 2024 03:04:05 +0000");
  EXPECT_EQ(info.valid_to, "Thu, 31 Dec 2099 23:59:59 +0000");
  EXPECT_EQ(info.cn, "ポータル");

  // Before 1900 there is no RFC 2822 form; a diagnostic text stands in.
  cert = certificate("18500101000000Z", "19000101000000Z", [&](X509_NAME* name) {
    entry(name, V_ASN1_BMPSTRING, std::string("\0a", 2));  // not a text type: no common name
    entry(name, V_ASN1_UTF8STRING, "later");
  });
  write_file(path, *crypto::certificate_pem(cert.get()));
  info = handlers::parse_cert_info(path);
  EXPECT_EQ(info.valid_to, "Mon, 01 Jan 1900 00:00:00 +0000");
  ASSERT_TRUE(info.valid_from);
  EXPECT_THAT(*info.valid_from, testing::HasSubstr("1850"));
  // cn stays empty even though a UTF-8 entry follows. Only the first common-name entry is
  // considered, and a BMPString there yields nothing.
  EXPECT_FALSE(info.cn);
}

}  // namespace
