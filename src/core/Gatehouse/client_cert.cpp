/*
 * Authenticates a node from the base64 PEM certificate in a request header. read_prelude decodes
 * the header, recognises the two bootstrap certificates by their white-space-free body and
 * extracts the subject common name. validate_against then walks the stored rows for that name,
 * statement by statement, and accepts the first row that holds the same DER and passes verify_row.
 * Decoded certificates are shared through two process-wide caches, each guarded by a mutex:
 * authorities keyed by their PEM text, and presented certificates keyed by DER but only after a
 * row accepted them. The rows can be queried live through a pool, or read ahead by an awaited
 * read_certificate_rows and then checked without the database, as long as both steps see the same
 * header.
 */
#include "Gatehouse/client_cert.h"

#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <array>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Gatehouse/bootstrap_certificates.h"
#include "Gatehouse/certificate_manager.h"
#include "Gatehouse/register_statements.h"
#include "common/base64.h"
#include "common/console.h"
#include "common/crypto.h"
#include "common/utf8.h"

namespace orvane::gatehouse {

namespace {

// Also the text verify_row gives for a row written for another certificate, once every other check
// on that row has passed.
constexpr std::string_view MISMATCH = "Certificate does not match the stored certificate";

AuthError refuse(int status, std::string reason) { return AuthError{status, std::move(reason)}; }

// The length of the white-space character that starts `text`, or 0. Covers
// the characters with the Unicode White_Space property.
std::size_t white_space_length(std::string_view text) {
  // Reads bytes as unsigned so the comparisons with 0x80 and above work; the caller must pass
  // non-empty text, since b(0) is read unconditionally.
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char c = b(0);
  // Space and the ASCII controls tab, line feed, vertical tab, form feed and carriage return.
  if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
  if (c == 0xc2 && text.size() >= 2 && (b(1) == 0x85 || b(1) == 0xa0)) return 2;  // U+0085, U+00A0
  // Every remaining case is a three-byte sequence, so shorter text cannot match.
  if (text.size() < 3) return 0;
  if (c == 0xe1 && b(1) == 0x9a && b(2) == 0x80) return 3;  // U+1680
  if (c == 0xe2 && b(1) == 0x80 &&
      ((b(2) >= 0x80 && b(2) <= 0x8a) || b(2) == 0xa8 || b(2) == 0xa9 || b(2) == 0xaf)) {
    return 3;  // U+2000..U+200A, U+2028, U+2029, U+202F
  }
  if (c == 0xe2 && b(1) == 0x81 && b(2) == 0x9f) return 3;  // U+205F
  if (c == 0xe3 && b(1) == 0x80 && b(2) == 0x80) return 3;  // U+3000
  return 0;
}

// The content bytes of the first PEM block of `pem`, whatever its label.
Result<std::string> pem_block_content(std::string_view pem) {
  // The memory BIO reads the view's bytes in place; the size is narrowed to int.
  crypto::BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return fail(crypto::last_error("cannot read the PEM text"));
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long length = 0;
  // Only the first block is read; on success OpenSSL allocates the label, headers and content,
  // which are copied and then freed on both paths below.
  const int read = PEM_read_bio(bio.get(), &name, &header, &data, &length);
  std::string content;
  if (read == 1) content.assign(reinterpret_cast<const char*>(data), static_cast<std::size_t>(length));
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  if (read != 1) return fail(crypto::last_error("no PEM block found"));
  return content;
}

Result<crypto::X509Ptr> decode_certificate(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  // d2i_X509 advances p past what it consumed; a null result leaves the OpenSSL error for
  // last_error to report.
  crypto::X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert) return fail(crypto::last_error("not an X.509 certificate"));
  return cert;
}

// Decoded certificates by a key of their text. Under OpenSSL 3.0 decoding a
// certificate (its public key above all) costs several signature checks, and
// the same few certificates come back with every request: the authorities'
// certificates, and the certificates of the nodes that call. The table is
// emptied when it is full.
class DecodedCertificates {
 public:
  explicit DecodedCertificates(std::size_t limit) : limit_(limit) {}

  // Returns a shared owner, so an entry cleared from the table stays alive for callers still
  // holding it.
  std::shared_ptr<X509> find(const std::string& key) const {
    std::lock_guard lock(mutex_);
    const auto it = decoded_.find(key);
    return it == decoded_.end() ? nullptr : it->second;
  }
  void keep(const std::string& key, std::shared_ptr<X509> cert) {
    std::lock_guard lock(mutex_);
    // The whole table is cleared rather than one entry evicted: with limit 64, the 65th distinct
    // key empties the table and leaves only itself. emplace does not replace an existing key.
    if (decoded_.size() >= limit_) decoded_.clear();
    decoded_.emplace(key, std::move(cert));
  }

 private:
  const std::size_t limit_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::shared_ptr<X509>> decoded_;
};

// Authority certificates by their PEM text.
DecodedCertificates& authority_certificates() {
  // A function-local static is built once, on first use, with thread-safe initialisation.
  static DecodedCertificates cache(64);
  return cache;
}
// Presented certificates that a row holding them accepted, by their DER
// bytes; nothing else gets in, so strangers cannot fill the table.
DecodedCertificates& accepted_certificates() {
  static DecodedCertificates cache(4096);
  return cache;
}

// Moves ownership out of the unique pointer into a shared one that frees with X509_free, so the
// caches and callers share one decoded copy.
std::shared_ptr<X509> share(crypto::X509Ptr cert) { return std::shared_ptr<X509>(cert.release(), X509_free); }

// Keyed by the exact PEM text, so the same authority written with other line breaks is decoded and
// stored again.
Result<std::shared_ptr<X509>> authority_certificate(const std::string& pem) {
  if (auto known = authority_certificates().find(pem)) return known;
  auto der = pem_block_content(pem);
  if (!der) return fail("Failed to parse CA certificate PEM: " + der.error().message);
  auto cert = decode_certificate(*der);
  if (!cert) return fail("Failed to parse CA certificate: " + cert.error().message);
  auto shared = share(std::move(*cert));
  authority_certificates().keep(pem, shared);
  return shared;
}

// The presented certificate, read once for all rows it is checked against.
struct Presented {
  Result<std::string> der;
  // Starts failed; the constructor replaces it whenever the DER was read, and verify_row tests der
  // before cert.
  Result<std::shared_ptr<X509>> cert = fail("");
  bool known = false;  // taken from accepted_certificates()

  // Looks up by DER, so the same certificate in any PEM wrapping hits the accepted cache.
  explicit Presented(std::string_view pem) : der(pem_block_content(pem)) {
    if (!der) return;
    if (auto accepted = accepted_certificates().find(*der)) {
      cert = std::move(accepted);
      known = true;
    } else if (auto decoded = decode_certificate(*der)) {
      cert = share(std::move(*decoded));
    } else {
      cert = std::unexpected(decoded.error());
    }
  }
};

bool holds_presented(const Presented& presented, const StoredCertificate& row) {
  // Compares decoded DER, not PEM text, so the label, headers and line wrapping of the stored text
  // do not matter; a row without a certificate never holds the presented one.
  if (!presented.der || !row.certificate) return false;
  auto stored = pem_block_content(*row.certificate);
  if (!stored) crypto::last_error();
  return stored && *stored == *presented.der;
}

// The row's own flags and dates are checked before the presented certificate has to parse, so a
// revoked row reports revocation even for unreadable input; own only decides the final step.
Status verify_row(const Presented& presented, const StoredCertificate& row, const DateTime& now, bool own) {
  if (row.revoked) return fail("Certificate has been revoked");
  if (row.valid_from && now < *row.valid_from) {
    return fail("Certificate is not yet valid (valid_from: " + format_stored(*row.valid_from) + ")");
  }
  if (row.valid_to && now > *row.valid_to) {
    return fail("Certificate has expired (valid_to: " + format_stored(*row.valid_to) + ")");
  }
  if (!presented.der) return fail("Failed to parse presented certificate PEM: " + presented.der.error().message);
  if (!presented.cert) return fail("Failed to parse presented certificate: " + presented.cert.error().message);
  X509* cert = presented.cert->get();
  // Comparisons give -1, 0 or 1 (earlier, same, later than now), -2 for an unreadable time.
  const auto t = static_cast<time_t>(now.seconds);
  const int not_before = ASN1_TIME_cmp_time_t(X509_get0_notBefore(cert), t);
  const int not_after = ASN1_TIME_cmp_time_t(X509_get0_notAfter(cert), t);
  // Example: a notBefore earlier than now gives -1 and passes, a later one gives 1 and fails; a
  // notAfter earlier than now gives -1 and fails, and -2 (unreadable) fails on either side.
  if (not_before < -1 || not_before > 0 || not_after < 0) {
    return fail("Certificate is outside its validity period");
  }

  // The authority comes from the row, cached by its PEM, and its errors pass through unchanged.
  auto ca = authority_certificate(row.ca_certificate);
  if (!ca) return std::unexpected(ca.error());
  // The key is borrowed from the cached certificate and is not freed here.
  EVP_PKEY* ca_key = X509_get0_pubkey(ca->get());
  if (ca_key == nullptr || X509_verify(cert, ca_key) != 1) {
    return fail("Certificate signature verification failed: " +
                crypto::last_error("the signature does not verify with the authority's key"));
  }
  // Reached only when the presented certificate is in date and signed by the row's authority.
  if (!own) return fail(std::string(MISMATCH));
  return {};
}

// The first common name of the subject that is one of the accepted string
// types and holds UTF-8 text.
std::optional<std::string> common_name_of(X509* cert) {
  // Entries that failed the type or UTF-8 rules come back empty and are skipped.
  for (auto& name : crypto::subject_common_names(cert)) {
    if (name) return std::move(name);
  }
  return std::nullopt;
}

const std::string& edge_bootstrap_body() {
  // Each bootstrap body is computed once, on first call, and kept for the life of the process.
  static const std::string body = extract_cert_body(EMBEDDED_EDGE_CERTIFICATE);
  return body;
}
const std::string& end_bootstrap_body() {
  static const std::string body = extract_cert_body(EMBEDDED_END_CERTIFICATE);
  return body;
}

// The database message goes only to the console; the caller sees the generic 500 text.
AuthError database_error(std::string_view message) {
  console_error("DB error during cert validation: " + std::string(message));
  return refuse(500, "Internal server error");
}

}  // namespace

bool is_certificate_identity(std::string_view identity) {
  return identity.starts_with(CERTIFICATE_IDENTITY_PREFIX) || identity == EMBEDDED_CLIENT_IDENTITY;
}

std::string extract_cert_body(std::string_view pem) {
  std::string joined;
  joined.reserve(pem.size());
  while (!pem.empty()) {
    const auto lf = pem.find('\n');
    std::string_view line = pem.substr(0, lf);
    // With no newline left, substr takes the rest and the view empties, ending the loop, so a
    // final line without a newline is still kept.
    pem = lf == std::string_view::npos ? std::string_view{} : pem.substr(lf + 1);
    // Drops only whole lines starting with five dashes, such as the BEGIN and END markers; a
    // carriage return left at a line end is removed by the next pass. Example: "-----BEGIN
    // X-----\nAB CD\r\n-----END X-----\n" joins to "AB CD\r" and yields "ABCD".
    if (!line.starts_with("-----")) joined += line;
  }
  std::string body;
  body.reserve(joined.size());
  std::string_view rest = joined;
  while (!rest.empty()) {
    // Multibyte white space is skipped as a unit; any other byte, including the lead byte of
    // another UTF-8 character, is copied one at a time.
    if (const std::size_t n = white_space_length(rest); n > 0) {
      rest.remove_prefix(n);
    } else {
      body += rest.front();
      rest.remove_prefix(1);
    }
  }
  return body;
}

std::optional<std::string> extract_cn_from_pem(std::string_view pem) {
  // Goes through Presented, so a certificate accepted earlier is taken from the cache instead of
  // being decoded.
  const Presented presented(pem);
  if (!presented.cert) return std::nullopt;
  return common_name_of(presented.cert->get());
}

Status verify_issued_certificate(std::string_view presented_pem, const StoredCertificate& row, const DateTime& now) {
  const Presented presented(presented_pem);
  // own is whether the row holds the same DER, so the mismatch is reported only after all the
  // other checks.
  return verify_row(presented, row, now, holds_presented(presented, row));
}

namespace {

// The rows of one statement of CERTIFICATE_ROWS_SQL, by its index.
using RowsOf = std::function<Result<std::vector<db::Row>>(std::size_t statement)>;

// What comes before the database: the refusal or the bootstrap identity
// (as `done`), or else the presented certificate and its common name.
struct Prelude {
  // Set when the answer is known before any database read: a refusal or the bootstrap identity.
  std::optional<AuthResult<std::string>> done;
  // The base64-decoded PEM text, parsed again by validate_against.
  std::string pem;
  std::string cn;
};

Prelude read_prelude(std::optional<std::string_view> header, bool allow_embedded) {
  if (!header) return {std::unexpected(refuse(401, "No valid session token or client certificate")), {}, {}};
  // A value that is not header text is replaced by an empty view before decoding.
  const std::string_view value = is_header_text(*header) ? *header : std::string_view{};
  auto pem = base64_decode(value);
  if (!pem || !is_valid_utf8(*pem)) return {std::unexpected(refuse(400, "Invalid certificate encoding")), {}, {}};

  const std::string body = extract_cert_body(*pem);
  // The non-empty test keeps a text with no body characters from matching; the bootstrap test runs
  // before any certificate parsing, so bootstrap certificates need no stored row.
  if (!body.empty() && (body == edge_bootstrap_body() || body == end_bootstrap_body())) {
    if (allow_embedded) return {std::string(EMBEDDED_CLIENT_IDENTITY), {}, {}};
    return {std::unexpected(refuse(403, "The embedded certificate is accepted only for initial registration")), {}, {}};
  }
  const Presented presented(*pem);
  const auto cn = presented.cert ? common_name_of(presented.cert->get()) : std::nullopt;
  if (!cn) return {std::unexpected(refuse(400, "Failed to parse certificate CN")), {}, {}};
  return {std::nullopt, std::move(*pem), *cn};
}

AuthResult<std::string> validate_against(const Prelude& prelude, const RowsOf& rows_of, const DateTime& now) {
  // A finished prelude returns before rows_of is called, so refusals and bootstrap certificates
  // cause no database work.
  if (prelude.done) return *prelude.done;
  const Presented presented(prelude.pem);
  const std::string& cn = prelude.cn;

  bool found = false;
  std::optional<std::string> own_failure;        // of the last row that holds this certificate
  std::optional<StoredCertificate> other_row;  // the last row that holds another one
  // Statements are read in order and only as far as needed: an accepted row returns at once, and
  // later statements are never queried.
  for (std::size_t i = 0; i < CERTIFICATE_ROWS_SQL.size(); ++i) {
    auto rows = rows_of(i);
    if (!rows) return std::unexpected(database_error(rows.error().message));
    for (const db::Row& row : *rows) {
      auto stored = read_row<StoredCertificate>(row);
      if (!stored) return std::unexpected(database_error(stored.error().message));
      // Set for every row, holding or not, so a row for another certificate turns the "no
      // matching" 401 into a validation failure.
      found = true;
      if (!holds_presented(presented, *stored)) {
        // Only the last such row is kept; its reason is used when no row held the presented
        // certificate.
        other_row = std::move(*stored);
        continue;
      }
      auto verified = verify_row(presented, *stored, now, true);
      if (verified) {
        // Only a certificate that passed a row enters the accepted cache, keyed by DER; a cache
        // hit is not stored again.
        if (!presented.known) accepted_certificates().keep(*presented.der, *presented.cert);
        return std::string(CERTIFICATE_IDENTITY_PREFIX) + cn;
      }
      // Overwritten by each failing row that holds the certificate, so the last one's reason wins.
      own_failure = verified.error().message;
    }
  }
  // Past this point every row has failed; when none held the certificate, other_row is the last
  // row read.
  if (!found) return std::unexpected(refuse(401, "No matching certificate found for CN: " + cn));

  // Rows that hold another certificate can never pass; their reason counts
  // only when no row holds the presented one.
  const std::string reason = own_failure ? *own_failure : verify_row(presented, *other_row, now, false).error().message;
  // Example: a revoked row holding the certificate, then a row for another certificate: the reason
  // is "Certificate has been revoked", because own_failure takes precedence.
  console_error("Client certificate validation failed for CN " + cn + ": " + reason);
  return std::unexpected(refuse(401, "Certificate validation failed: " + reason));
}

}  // namespace

AuthResult<std::string> validate_client_cert(std::optional<std::string_view> header, bool allow_embedded,
                                             db::Pool& pool, const DateTime& now) {
  const Prelude prelude = read_prelude(header, allow_embedded);
  // Each statement binds the common name as its only parameter; the lambda is called only for the
  // statements validate_against reaches.
  return validate_against(
      prelude, [&](std::size_t i) { return pool.query(CERTIFICATE_ROWS_SQL[i], {db::bind(prelude.cn)}); }, now);
}

AuthResult<std::string> validate_client_cert(std::optional<std::string_view> header, bool allow_embedded,
                                             db::Pool& pool) {
  return validate_client_cert(header, allow_embedded, pool, now_utc());
}

db::Task<CertificateRows> read_certificate_rows(std::optional<std::string_view> header, db::Pool& pool) {
  CertificateRows out;
  // Whether the bootstrap identity is allowed does not change whether the
  // database is reached.
  const Prelude prelude = read_prelude(header, /*allow_embedded=*/true);
  // Refused and bootstrap headers read nothing, matching validate_against returning before it
  // calls rows_of.
  if (prelude.done) co_return out;
  const std::vector<db::Value> cn = {db::bind(prelude.cn)};
  for (std::size_t i = 0; i < CERTIFICATE_ROWS_SQL.size(); ++i) {
    // Statements are awaited one after another, all of them unless one fails, even when the check
    // would accept a row from the first.
    auto rows = co_await pool.co_query(CERTIFICATE_ROWS_SQL[i], cn);
    const bool failed = !rows.has_value();
    // A failed read is stored too, so the later check reaches it and answers with the database
    // error.
    out.rows.push_back(std::move(rows));
    if (failed) break;  // the check stops at a failed read
  }
  co_return out;
}

AuthResult<std::string> validate_client_cert(std::optional<std::string_view> header, bool allow_embedded,
                                             const CertificateRows& read) {
  const Prelude prelude = read_prelude(header, allow_embedded);
  // read must come from the same header; rows.at throws std::out_of_range if the check reaches a
  // statement that was not read.
  return validate_against(prelude, [&](std::size_t i) { return read.rows.at(i); }, now_utc());
}

db::Task<AuthResult<std::string>> co_validate_client_cert(std::optional<std::string_view> header,
                                                          bool allow_embedded, db::Pool& pool) {
  const CertificateRows read = co_await read_certificate_rows(header, pool);
  co_return validate_client_cert(header, allow_embedded, read);
}

ClientCertCheck client_cert_check(std::optional<std::string_view> header, const CertificateRows& read) {
  // Captures the header view by value and the rows by reference, so neither the header's text nor
  // read is copied.
  return [header, &read](bool allow_embedded) { return validate_client_cert(header, allow_embedded, read); };
}

}  // namespace orvane::gatehouse
