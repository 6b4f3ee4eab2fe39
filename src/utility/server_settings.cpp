// Server settings: the configuration file's values, the certificate and its key.
#include <fmt/format.h>
#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <memory>
#include <system_error>

#include "common/crypto.h"
#include "common/datetime.h"
#include "common/file_read.h"
#include "common/shared_config.h"
#include "platform/file_replace.h"
#include "utility/handlers.h"
#include "utility/home_files.h"

namespace orvane::utility::handlers {
namespace {

// Both names are resolved by home_file. Only the key file is written owner-only.
constexpr std::string_view CERT_FILE = "server_cert.pem";
constexpr std::string_view KEY_FILE = "server_key.pem";

// A regular file (links followed) longer than 0 bytes; a directory counts as empty.
bool has_content(const std::filesystem::path& path) {
  // The non-throwing overloads turn a missing file or a stat error into false rather than an
  // exception.
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return false;
  auto size = std::filesystem::file_size(path, ec);
  return !ec && size > 0;
}

// The value of `key` in a mapping; an undefined node when `node` is not a
// mapping or has no such key. Keys compare exactly.
YAML::Node lookup(const YAML::Node& node, std::string_view key) {
  if (node.IsMap()) {
    for (const auto entry : node) {
      // Only scalar keys are compared. An undefined or non-map node falls through to Undefined, so
      // chained lookups such as lookup(lookup(root, "LogStorage"), ...) need no check for an
      // absent section.
      if (entry.first.IsScalar() && entry.first.Scalar() == key) return entry.second;
    }
  }
  return YAML::Node(YAML::NodeType::Undefined);
}

ServerConfigResponse read_settings(const YAML::Node& root, std::string_view source) {
  ServerConfigResponse out;
  const YAML::Node frontend = lookup(root, "Frontend");
  // When tree_unsigned yields nothing, out.port keeps its default.
  if (auto port = config::tree_unsigned(lookup(frontend, "PortNumber"), source)) {
    // For example, 70000 becomes 4464.
    out.port = static_cast<std::uint16_t>(*port);  // its low 16 bits
  }
  if (auto days = config::tree_unsigned(lookup(lookup(root, "LogStorage"), "RetentionPeriodDays"), source)) {
    // For example, 4294967301 becomes 5.
    out.retention_period_days = static_cast<std::uint32_t>(*days);  // its low 32 bits
  }
  const YAML::Node ips = lookup(frontend, "LoginAllowedSourceIps");
  // A non-sequence value gives an empty list. Items that tree_text rejects are skipped, and the
  // rest keep their order.
  if (ips.IsSequence()) {
    for (const YAML::Node& item : ips) {
      if (auto text = config::tree_text(item, source)) out.login_allowed_source_ips.push_back(std::move(*text));
    }
  }
  return out;
}

// Deleter that frees the decoded name stack on every return path of alternative_names.
struct GeneralNamesFree {
  void operator()(GENERAL_NAMES* names) const { GENERAL_NAMES_free(names); }
};

std::string bytes_text(const ASN1_STRING* value) {
  // Copies by length, so embedded NUL bytes are kept and no terminator is needed.
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                     static_cast<std::size_t>(ASN1_STRING_length(value)));
}

std::string general_name_text(const GENERAL_NAME* name) {
  if (name->type == GEN_DNS) return bytes_text(name->d.dNSName);
  if (name->type == GEN_IPADD) {
    const unsigned char* bytes = ASN1_STRING_get0_data(name->d.iPAddress);
    const int length = ASN1_STRING_length(name->d.iPAddress);
    if (length == 4) return fmt::format("{}.{}.{}.{}", bytes[0], bytes[1], bytes[2], bytes[3]);
    std::string out = "[";
    for (int i = 0; i < length; ++i) out += fmt::format("{}{}", i == 0 ? "" : ", ", bytes[i]);
    return out + "]";
  }
  // Other kinds (e-mail, URI, directory name, other name, registered
  // identifier) in OpenSSL's "<kind>:<value>" form.
  crypto::BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || GENERAL_NAME_print(bio.get(), const_cast<GENERAL_NAME*>(name)) <= 0) return "unknown name";
  char* data = nullptr;
  // The memory BIO's data is not NUL-terminated, so the returned size bounds the copy.
  long size = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(size));
}

std::optional<std::vector<std::string>> alternative_names(X509* cert) {
  // Walks every extension, so with several subject-alternative-name extensions the first that
  // decodes to at least one name wins. An undecodable or empty extension is skipped.
  for (int i = 0; i < X509_get_ext_count(cert); ++i) {
    X509_EXTENSION* extension = X509_get_ext(cert, i);
    if (OBJ_obj2nid(X509_EXTENSION_get_object(extension)) != NID_subject_alt_name) continue;
    std::unique_ptr<GENERAL_NAMES, GeneralNamesFree> names(static_cast<GENERAL_NAMES*>(X509V3_EXT_d2i(extension)));
    if (!names) continue;
    std::vector<std::string> out;
    for (int n = 0; n < sk_GENERAL_NAME_num(names.get()); ++n) {
      out.push_back(general_name_text(sk_GENERAL_NAME_value(names.get(), n)));
    }
    if (!out.empty()) return out;
  }
  // Nothing rather than an empty list, so to_json leaves out cert_san.
  return std::nullopt;
}

// RFC 2822 form with the offset "+0000": "Tue, 02 Jan 2024 03:04:05 +0000".
// Times before 1900 have no such form and are written as OpenSSL prints them.
std::optional<std::string> validity_text(const ASN1_TIME* time) {
  static constexpr std::string_view DAYS[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr std::string_view MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm tm{};
  // ASN1_TIME_to_tm fills tm in UTC, which is why the fixed "+0000" offset is correct.
  if (time == nullptr || ASN1_TIME_to_tm(time, &tm) != 1) return std::nullopt;
  const int year = tm.tm_year + 1900;
  if (year < 1900) {
    crypto::BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || ASN1_TIME_print(bio.get(), time) <= 0) return std::nullopt;
    char* data = nullptr;
    long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
  }
  auto civil = DateTime::from_civil(year, static_cast<unsigned>(tm.tm_mon + 1), static_cast<unsigned>(tm.tm_mday),
                                    static_cast<unsigned>(tm.tm_hour), static_cast<unsigned>(tm.tm_min),
                                    static_cast<unsigned>(tm.tm_sec));
  if (!civil) return std::nullopt;
  // Floor division gives whole days since the epoch, so -1 second falls on day -1, not day 0.
  std::int64_t days = civil->seconds / 86400 - (civil->seconds % 86400 < 0 ? 1 : 0);
  // For example, 2024-01-02 is day 19724, and (19724 + 4) % 7 = 2 gives "Tue".
  const auto weekday = static_cast<std::size_t>(((days + 4) % 7 + 7) % 7);  // 1970-01-01 was a Thursday
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} +0000", DAYS[weekday], tm.tm_mday, MONTHS[tm.tm_mon], year,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::optional<std::string> signature_algorithm(X509* cert) {
  const X509_ALGOR* algorithm = nullptr;
  X509_get0_signature(nullptr, &algorithm, cert);
  if (algorithm == nullptr) return std::nullopt;
  const ASN1_OBJECT* oid = nullptr;
  X509_ALGOR_get0(&oid, nullptr, nullptr, algorithm);
  char buffer[128];
  // The last argument 1 asks for the dotted numeric OID, never a short name.
  int length = OBJ_obj2txt(buffer, sizeof buffer, oid, 1);
  // A length at or past the buffer size means the text was cut off, so it is dropped rather than
  // returned truncated.
  if (length <= 0 || static_cast<std::size_t>(length) >= sizeof buffer) return std::nullopt;
  return std::string(buffer, static_cast<std::size_t>(length));
}

}  // namespace

CertInfo parse_cert_info(const std::filesystem::path& path) {
  auto bytes = read_whole_file(path);
  if (!bytes) return {};
  // The memory BIO reads the bytes without copying them; bytes is declared first, so it outlives
  // bio.
  crypto::BioPtr bio(BIO_new_mem_buf(bytes->data(), static_cast<int>(bytes->size())));
  char* label = nullptr;
  char* header = nullptr;
  unsigned char* der = nullptr;
  long length = 0;
  // The first PEM block, whatever its label.
  const bool read = bio && PEM_read_bio(bio.get(), &label, &header, &der, &length) == 1;
  // Label and header are not needed and are freed at once. OPENSSL_free of a null pointer after a
  // failed read does nothing.
  OPENSSL_free(label);
  OPENSSL_free(header);
  std::unique_ptr<unsigned char, decltype([](unsigned char* p) { OPENSSL_free(p); })> der_owner(der);
  // Clears this thread's OpenSSL error queue, so a failed PEM read does not show up in later error
  // reports.
  ERR_clear_error();
  if (!read) return {};
  const unsigned char* cursor = der;
  // d2i_X509 advances the pointer it is given, hence the separate cursor; der stays owned by
  // der_owner.
  crypto::X509Ptr cert(d2i_X509(nullptr, &cursor, length));
  if (!cert) {
    ERR_clear_error();
    return {};
  }
  CertInfo info;
  // Only the first common name counts, and only as one of the text types.
  if (auto names = crypto::subject_common_names(cert.get()); !names.empty()) info.cn = names.front();
  // Each field is optional on its own: one that cannot be read is left out of the JSON while the
  // others still show.
  info.san = alternative_names(cert.get());
  info.valid_from = validity_text(X509_get0_notBefore(cert.get()));
  info.valid_to = validity_text(X509_get0_notAfter(cert.get()));
  info.algorithm = signature_algorithm(cert.get());
  ERR_clear_error();
  return info;
}

// ordered_json keeps insertion order, so keys appear as written; the cert_* keys appear only when
// present.
nlohmann::ordered_json ServerConfigResponse::to_json() const {
  nlohmann::ordered_json out;
  out["port"] = port;
  out["has_cert"] = has_cert;
  out["has_key"] = has_key;
  out["retention_period_days"] = retention_period_days;
  if (cert.cn) out["cert_cn"] = *cert.cn;
  if (cert.san) out["cert_san"] = *cert.san;
  if (cert.valid_from) out["cert_valid_from"] = *cert.valid_from;
  if (cert.valid_to) out["cert_valid_to"] = *cert.valid_to;
  if (cert.algorithm) out["cert_algorithm"] = *cert.algorithm;
  out["login_allowed_source_ips"] = login_allowed_source_ips;
  return out;
}

http::Response get_server_config(const ConfigPaths& paths) {
  auto text = config::read_config_text(paths.config_path);
  // The prefixes tell reading apart from parsing, though both answer 500.
  if (!text) return error_response(500, "Failed to read config: " + text.error().message);
  auto tree = config::parse_config_tree(*text);
  if (!tree) return error_response(500, "Failed to parse config: " + tree.error().message);
  ServerConfigResponse settings = read_settings(*tree, *text);
  const auto cert_path = home_file(paths, CERT_FILE);
  // has_cert and has_key only report non-empty regular files; the key is never opened.
  settings.has_cert = has_content(cert_path);
  settings.has_key = has_content(home_file(paths, KEY_FILE));
  // A certificate that does not parse gives an empty CertInfo, so no cert_* keys appear while
  // has_cert stays true.
  if (settings.has_cert) settings.cert = parse_cert_info(cert_path);
  return http::Response::json(200, settings.to_json());
}

http::Response save_server_config(const ConfigPaths& paths, const http::Request& request) {
  auto body = read_body<SaveServerConfigRequest>(request);
  if (!body) return body.error();
  // Zero is the only port value refused here.
  if (body->port == 0) return error_response(400, "Port number must be between 1 and 65535");

  // An absent list is written as an empty sequence, so every save replaces the allowed source IPs.
  YAML::Node ips(YAML::NodeType::Sequence);
  for (const std::string& ip : body->login_allowed_source_ips.value_or(std::vector<std::string>{})) {
    ips.push_back(config::text_value(ip));
  }
  const std::vector<config::ConfigChange> changes = {
      {"Frontend", "PortNumber", YAML::Node(static_cast<unsigned>(body->port))},
      {"Frontend", "LoginAllowedSourceIps", ips},
      {"LogStorage", "RetentionPeriodDays", YAML::Node(static_cast<std::uint64_t>(body->retention_period_days))},
  };
  // All three settings go in one rewrite before any PEM file is written. A later PEM write failure
  // leaves this config change in place.
  if (auto rewritten = config::rewrite_config(paths.config_path, changes); !rewritten) {
    return error_response(500, rewritten.error().message);
  }
  // An empty field keeps the existing file; this route cannot delete a certificate or key.
  if (!body->server_cert.empty()) {
    if (auto written = platform::replace_file_contents(home_file(paths, CERT_FILE), body->server_cert); !written) {
      return error_response(500, "Failed to write server_cert.pem: " + written.error().message);
    }
  }
  if (!body->server_key.empty()) {
    // Only the key is written with owner-only access.
    if (auto written = platform::replace_file_contents(home_file(paths, KEY_FILE), body->server_key,
                                                       platform::FileAccess::owner_only);
        !written) {
      return error_response(500, "Failed to write server_key.pem: " + written.error().message);
    }
  }
  return success_response("Server configuration saved successfully");
}

}  // namespace orvane::utility::handlers
