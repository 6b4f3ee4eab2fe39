// The register manager: the authorization server's shared state, built once
// at start and read by every request handler.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "Gatehouse/certificate_manager.h"
#include "Gatehouse/query_compose.h"
#include "Gatehouse/records.h"
#include "Gatehouse/register_queries.h"
#include "common/sqlite_pool.h"

namespace orvane::gatehouse {

// The prefix of the error text of a failed read of one end.
inline constexpr std::string_view END_FETCH_ERROR = "Error fetching end: ";

// Every statement of the operations below is awaited (db::Pool's awaited
// API); arguments must stay alive until the await completes.
class Gatehouse {
 public:
  // Opens the main pool, creates the certificate manager (with a pool of its
  // own) and loads or creates the active certificate authority (blocking:
  // it runs before the server takes requests). Start-up
  // ends the process with AUTHORITY_STARTUP_EXIT_CODE on its failure.
  static Result<std::shared_ptr<const Gatehouse>> create(std::string_view database_address);

  Gatehouse(std::shared_ptr<db::Pool> pool, CertificateManager cert_manager, Authority current_authority,
            std::string ca_bundle)
      : pool(std::move(pool)),
        cert_manager(std::move(cert_manager)),
        current_authority(std::move(current_authority)),
        ca_bundle(std::move(ca_bundle)) {}

  // ---- Users.
  // The user list: filters, sorting and paging from the query parameters
  // (compose_user_list_query). Fails with "Error fetching Users count: {}" or
  // "Error fetching Users: {}".
  db::Task<Result<Page<User>>> listup_users(const QueryParams& params) const;
  // "SELECT * FROM user WHERE uuid = ?": the user, nullopt when no row has
  // that identifier, or "Error fetching user: {}".
  db::Task<Result<std::optional<User>>> get_user_by_uuid(std::string_view uuid) const;

  // ---- Ends.
  // "SELECT * FROM end WHERE uuid = ?": the end, nullopt when no row has that
  // identifier, or END_FETCH_ERROR with the database's text.
  db::Task<Result<std::optional<End>>> get_end_by_uuid(std::string_view uuid) const;
  // The console's change of an end: stamps `updated_at` with now and replaces
  // the row's name, confirmation, description, updated_at and validity (an
  // absent value as NULL) where uuid = `end.uuid`; gives the record as
  // written, also when no row has that identifier. Fails with
  // "Error storing end in database: {}".
  db::Task<Result<End>> update_end(End end) const;
  // Registration of a new end from the request's record: a fresh identifier,
  // valid_from and created_at now, revoked false (the caller's values of these
  // are replaced); issues its client certificate, then stores the end row and
  // the certificate row in one transaction, so a failure leaves neither.
  // Gives the record as built with the certificate, its key and ca_bundle.
  // Fails with "Failed to create client certificate for End: {name}. Error:
  // {text}" when the certificate cannot be made or stored, or with
  // "Error storing end in database: {}".
  db::Task<Result<CreateEndResponse>> create_end(End end) const;
  // Renewal of an end's certificate: stamps the row's updated_at with now
  // ("Error updating end: {}"), issues one more client certificate on the
  // certificate manager's pool ("Failed to renew client certificate: {}") and
  // reads the row back (END_FETCH_ERROR; a missing row fails too). Earlier
  // certificates stay valid.
  db::Task<Result<CreateEndResponse>> renew_end_certificate(std::string_view uuid) const;

  std::shared_ptr<db::Pool> pool;
  // Mutable: issuing certificates uses its own pool while the rest of the
  // register manager stays read-only.
  mutable CertificateManager cert_manager;
  Authority current_authority;
  std::string ca_bundle;
};

}  // namespace orvane::gatehouse
