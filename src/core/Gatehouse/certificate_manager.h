// The server's certificate authority: the `authority` row record, the
// manager that creates authorities and issues node certificates on a
// database pool of its own, and the start-up step that loads or creates the
// active authority.
//
// Issuing comes in two halves so that a caller can keep a node row and its
// certificate row together: issue_certificate() makes the key and the signed
// certificate without touching the database, store_certificate() inserts the
// certificate row on any connection (inside the caller's transaction, say).
// CertificateManager::create_client_certificate / create_server_certificate
// do both on the manager's own pool.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>

#include "base/error.h"
#include "Gatehouse/row_reader.h"
#include "common/crypto.h"
#include "common/datetime.h"
#include "common/record_fields.h"
#include "common/sqlite_pool.h"

namespace orvane::gatehouse {

// The algorithm name stored with every key and certificate we create.
inline constexpr std::string_view CERTIFICATE_ALGORITHM = "PKCS_ECDSA_P256_SHA256";
// `created_by` of the rows the server writes on its own account.
inline constexpr std::string_view SERVER_ACCOUNT = "login-user";
// Validity of a new authority certificate, in days.
inline constexpr int AUTHORITY_VALIDITY_DAYS = 3650;
// Validity of an issued node certificate, in days.
inline constexpr int ISSUED_VALIDITY_DAYS = 365;
// Exit status of the server when the authority cannot be loaded or created.
inline constexpr int AUTHORITY_STARTUP_EXIT_CODE = 101;

// One row of the `authority` table.
struct Authority {
  std::string uuid;
  std::string common_name;
  std::string algorithm;
  std::string private_key;  // PKCS#8 PEM
  std::string certificate;  // PEM
  DateTime valid_from;
  DateTime valid_to;
  bool revoked = false;
  DateTime created_at;
  std::string created_by;
  std::optional<DateTime> revoked_at;
  std::optional<std::string> revoked_by;
  std::optional<std::string> previous_uuid;
};
// Read from a "SELECT *" row with read_row<Authority> (row_reader.h): every
// column must be present; a NULL in one of the first ten fails.
constexpr auto describe_record(std::type_identity<Authority>) {
  using R = Authority;
  return description(
      "Authority",
      std::make_tuple(field("uuid", &R::uuid), field("common_name", &R::common_name),
                      field("algorithm", &R::algorithm), field("private_key", &R::private_key),
                      field("certificate", &R::certificate), field("valid_from", &R::valid_from),
                      field("valid_to", &R::valid_to), field("revoked", &R::revoked),
                      field("created_at", &R::created_at), field("created_by", &R::created_by),
                      field("revoked_at", &R::revoked_at), field("revoked_by", &R::revoked_by),
                      field("previous_uuid", &R::previous_uuid)));
}

// Which kind of node certificate: ends get client certificates (table
// `client_certificate`), edges server certificates (`server_certificate`).
// Both have the same profile.
enum class CertificateKind { Client, Server };

// An issued certificate as handed back to the caller: the values of its row
// (without the serial text) and the node's new private key. The key is
// returned this once and stored nowhere.
struct ClientCertificate {
  std::string uuid;
  std::string authority_uuid;
  std::string common_name;
  std::string private_key;  // PKCS#8 PEM, CR LF line ends
  std::string certificate;  // PEM, CR LF line ends
  std::string algorithm;
  DateTime valid_from;  // whole seconds, as stored
  DateTime valid_to;
  DateTime created_at;
  bool revoked = false;
  std::string created_by;
  std::optional<DateTime> revoked_at;
  std::optional<std::string> revoked_by;
  std::optional<std::string> previous_uuid;
};

// A certificate made and signed but not stored yet.
struct IssuedCertificate {
  CertificateKind kind = CertificateKind::Client;
  ClientCertificate certificate;
  std::string serial_number;  // the serial text of the row
};

// The authority as a signer: its certificate (whose subject becomes the
// issuer name) and its private key.
struct Issuer {
  crypto::X509Ptr certificate;
  crypto::PkeyPtr key;
};

// Makes a fresh P-256 key pair and a certificate for `common_name` signed by
// `authority`: version 3, one common name, one DNS alternative name equal to
// it, a fresh random serial, no basic constraints, key usage or extended key
// usage, valid from `now` (whole seconds) for ISSUED_VALIDITY_DAYS. Touches
// no database. Fails with the text of what could not be read or made.
Result<IssuedCertificate> issue_certificate(CertificateKind kind, const Authority& authority,
                                            std::string_view common_name, std::string_view created_by,
                                            std::optional<std::string> previous_uuid, const DateTime& now);
Result<IssuedCertificate> issue_certificate(CertificateKind kind, const Authority& authority,
                                            std::string_view common_name, std::string_view created_by,
                                            std::optional<std::string> previous_uuid);

// Inserts the row of an issued certificate into `client_certificate` or
// `server_certificate` (the private key is not stored). Fails with
// "Error storing client certificate in database: {}" (or "server") and the
// database's text. The lease form runs on the caller's connection, so the
// insert can share a transaction with the node's own row.
Status store_certificate(db::Pool& pool, const IssuedCertificate& issued);
Status store_certificate(db::Pool::Lease& connection, const IssuedCertificate& issued);
// The pieces of store_certificate, for a write that stores the row beside
// others: its INSERT, its values, and the error text of a failure.
std::string certificate_insert(const IssuedCertificate& issued);
std::vector<db::Value> certificate_values(const IssuedCertificate& issued);
Error storing_error(const IssuedCertificate& issued, const Error& error);

// "Orvane Center CA " followed by the UTC date of `now` as "%Y%m%d".
std::string authority_common_name(const DateTime& now);

// The serial text stored beside a certificate: the serial number's eight
// big-endian bytes as lower-case hex pairs joined with ":"
// (9999 → "00:00:00:00:00:00:27:0f").
std::string serial_text(std::uint64_t serial);
// A random positive serial number below 2^63, never 0.
Result<std::uint64_t> new_serial_number();

// The certificate authority's operations, on a database pool of its own.
class CertificateManager {
 public:
  // Opens a new pool on `database_address` ("sqlite:<path>"); fails with the
  // pool's error text.
  static Result<CertificateManager> create(std::string_view database_address);
  explicit CertificateManager(std::shared_ptr<db::Pool> pool) : pool_(std::move(pool)) {}

  // Makes a P-256 key and a self-signed CA certificate named `common_name`
  // (valid for AUTHORITY_VALIDITY_DAYS from now, a fresh random serial),
  // stores it as a new, non-revoked `authority` row and gives that row. Fails
  // with "Error storing authority in database: {}" when the insert fails, or
  // with the crypto error's text when the key or certificate cannot be made.
  Result<Authority> create_authority(std::string_view common_name, std::string_view created_by,
                                     std::optional<std::string> previous_uuid);

  // issue_certificate then store_certificate on the manager's own pool (its
  // write queue, awaited); a failed issue writes nothing.
  db::Task<Result<ClientCertificate>> create_client_certificate(const Authority& authority,
                                                                std::string_view common_name,
                                                                std::string_view created_by,
                                                                std::optional<std::string> previous_uuid) const;
  db::Task<Result<ClientCertificate>> create_server_certificate(const Authority& authority,
                                                                std::string_view common_name,
                                                                std::string_view created_by,
                                                                std::optional<std::string> previous_uuid) const;

  // The signer of an authority from its stored texts: the certificate must be
  // signed with ECDSA and SHA-256 and the key must be a P-256 key belonging to
  // it; anything else fails.
  static Result<Issuer> get_ca_cert(std::string_view ca_certificate_pem, std::string_view ca_private_key_pem);
  // get_ca_cert's reading of the texts, each time (get_ca_cert keeps the
  // last issuer read and gives it again for the same texts).
  static Result<Issuer> read_ca_cert(std::string_view ca_certificate_pem, std::string_view ca_private_key_pem);

  db::Pool& pool() { return *pool_; }

 private:
  std::shared_ptr<db::Pool> pool_;
};

// What start-up keeps of the certificate authority for the life of the process.
struct CaState {
  Authority current_authority;
  // The certificates of all active authorities, newest first, each trimmed,
  // joined with "\n".
  std::string ca_bundle;
};

struct CaStartupError {
  enum class Kind {
    Database,  // the active-authority query or its row read failed: `message` is the database's text
    Creation,  // "Failed to create CA certificate: {}"
  };
  Kind kind;
  std::string message;
};

// Start-up step of the register manager: reads the newest active authority on
// `main_pool`; only when that query succeeded and found no row, creates one
// through `manager` (named by authority_common_name, created by SERVER_ACCOUNT).
// Then builds the bundle from all active authorities; when that query fails
// the bundle is the current certificate as stored. Either error ends start-up
// with AUTHORITY_STARTUP_EXIT_CODE.
std::expected<CaState, CaStartupError> load_or_create_authority(db::Pool& main_pool, CertificateManager& manager);

}  // namespace orvane::gatehouse
