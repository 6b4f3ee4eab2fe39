// Authentication of nodes by the client certificate that the HTTPS front end
// passes on in the header X-Client-Certificate (standard base64 of the
// certificate's PEM text).
//
// A certificate issued by this server's authority names its caller
// "cert:<common name>"; one of the two built-in bootstrap certificates names
// it "embedded-client-cert" where the route allows those. A certificate is
// accepted only by a stored row of its common name that holds that very
// certificate (same DER), is not revoked, is within the row's and its own
// validity, and whose active authority signed it.
//
// Independent of the HTTP layer: callers pass the header's first value (or
// nullopt) and the certificate-authentication pool.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "base/error.h"
#include "Gatehouse/session.h"
#include "common/datetime.h"
#include "common/record_fields.h"
#include "common/sqlite_pool.h"

namespace orvane::gatehouse {

inline constexpr std::string_view CLIENT_CERTIFICATE_HEADER = "X-Client-Certificate";
// The caller identity of an accepted bootstrap certificate.
inline constexpr std::string_view EMBEDDED_CLIENT_IDENTITY = "embedded-client-cert";
// The caller identity of an issued certificate is this prefix and its common name.
inline constexpr std::string_view CERTIFICATE_IDENTITY_PREFIX = "cert:";

// Whether the identity came from a client certificate (issued or bootstrap):
// such callers must also present the enrollment code when they register.
bool is_certificate_identity(std::string_view identity);

// The body of a PEM text: its lines (split at "\n") without those that begin
// with "-----", joined, with every white-space character removed (Unicode
// white space included). Bootstrap certificates are recognised by it,
// whatever their line breaks.
std::string extract_cert_body(std::string_view pem);

// The subject's first common name whose value is a UTF8String,
// PrintableString, NumericString or IA5String holding UTF-8 text, from the
// first PEM block of `pem` (any label) read as a certificate; nullopt when
// there is none or the text does not parse.
std::optional<std::string> extract_cn_from_pem(std::string_view pem);

// What a stored certificate row says about the certificate it holds.
struct StoredCertificate {
  bool revoked = false;
  std::optional<DateTime> valid_from;
  std::optional<DateTime> valid_to;
  std::string ca_certificate;              // PEM of the issuing authority
  std::optional<std::string> certificate;  // PEM of the certificate the row was written for
};
constexpr auto describe_record(std::type_identity<StoredCertificate>) {
  using R = StoredCertificate;
  return description("StoredCertificate",
                     std::make_tuple(field("revoked", &R::revoked), field("valid_from", &R::valid_from),
                                     field("valid_to", &R::valid_to), field("ca_certificate", &R::ca_certificate),
                                     field("certificate", &R::certificate)));
}

// Checks a presented certificate against one row at `now`; the first failure
// gives its text: "Certificate has been revoked"; "Certificate is not yet
// valid (valid_from: <stored>)"; "Certificate has expired (valid_to:
// <stored>)"; "Failed to parse presented certificate PEM: {}"; "Failed to
// parse presented certificate: {}"; "Certificate is outside its validity
// period"; "Failed to parse CA certificate PEM: {}"; "Failed to parse CA
// certificate: {}"; "Certificate signature verification failed: {}"; and
// last "Certificate does not match the stored certificate" when the row
// holds another certificate.
Status verify_issued_certificate(std::string_view presented_pem, const StoredCertificate& row, const DateTime& now);

// The caller identity of the certificate in `header`, or the finished
// refusal, in this order: no header 401 "No valid session token or client
// certificate"; not strict base64 or not UTF-8 400 "Invalid certificate
// encoding" (a value with a byte other than tab or visible ASCII counts as
// empty); a bootstrap certificate "embedded-client-cert" when
// `allow_embedded`, else 403 "The embedded certificate is accepted only for
// initial registration"; no readable common name 400 "Failed to parse
// certificate CN"; then the rows of that common name in server_certificate
// and then client_certificate (of active authorities only) on `pool`: a
// database error prints "DB error during cert validation: {}" and gives 500
// "Internal server error"; a row that passes gives "cert:<common name>"; no
// row 401 "No matching certificate found for CN: <cn>"; every row failed
// prints "Client certificate validation failed for CN <cn>: <reason>" and
// gives 401 "Certificate validation failed: <reason>". The reason is that of
// the last row that holds the presented certificate, or else of the last
// row. Writes no access line or log record.
AuthResult<std::string> validate_client_cert(std::optional<std::string_view> header, bool allow_embedded,
                                             db::Pool& pool);
AuthResult<std::string> validate_client_cert(std::optional<std::string_view> header, bool allow_embedded,
                                             db::Pool& pool, const DateTime& now);

// The rows validate_client_cert reads for a header, read ahead by an awaited
// call so that the check itself needs no database (none when the header is
// refused or names a bootstrap certificate before the database is reached;
// the reads stop at the first failed one).
struct CertificateRows {
  std::vector<Result<std::vector<db::Row>>> rows;
};
db::Task<CertificateRows> read_certificate_rows(std::optional<std::string_view> header, db::Pool& pool);
// validate_client_cert on rows read ahead for the same header.
AuthResult<std::string> validate_client_cert(std::optional<std::string_view> header, bool allow_embedded,
                                             const CertificateRows& read);
// Both steps in one awaited call.
db::Task<AuthResult<std::string>> co_validate_client_cert(std::optional<std::string_view> header,
                                                          bool allow_embedded, db::Pool& pool);

// The certificate fallback of validate_edge_auth for one request, on rows
// read ahead: `header` and `read` must stay valid while the check is used.
ClientCertCheck client_cert_check(std::optional<std::string_view> header, const CertificateRows& read);

}  // namespace orvane::gatehouse
