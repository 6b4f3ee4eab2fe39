// The server's certificate authority: the `authority` row record, the
// manager that creates authorities (and later issues node certificates) on a
// database pool of its own, and the start-up step that loads or creates the
// active authority.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/datetime.h"
#include "common/error.h"
#include "common/sqlite_pool.h"

namespace orvane::gatehouse {

// The algorithm name stored with every key and certificate we create.
inline constexpr std::string_view CERTIFICATE_ALGORITHM = "PKCS_ECDSA_P256_SHA256";
// `created_by` of the rows the server writes on its own account.
inline constexpr std::string_view SERVER_ACCOUNT = "login-user";
// Validity of a new authority certificate, in days.
inline constexpr int AUTHORITY_VALIDITY_DAYS = 3650;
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

  // Reads the thirteen columns by name from a "SELECT *" row; other columns
  // are ignored. A missing column, or a NULL or unreadable value in a
  // required one, fails with a text naming the column.
  static Result<Authority> from_row(const db::Row& row);
};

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
