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

class Gatehouse {
 public:
  // Opens the main pool, creates the certificate manager (with a pool of its
  // own) and loads or creates the active certificate authority. Start-up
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
  Result<Page<User>> listup_users(const QueryParams& params) const;
  // "SELECT * FROM user WHERE uuid = ?": the user, nullopt when no row has
  // that identifier, or "Error fetching user: {}".
  Result<std::optional<User>> get_user_by_uuid(std::string_view uuid) const;

  std::shared_ptr<db::Pool> pool;
  // Mutable: issuing certificates uses its own pool while the rest of the
  // register manager stays read-only.
  mutable CertificateManager cert_manager;
  Authority current_authority;
  std::string ca_bundle;
};

}  // namespace orvane::gatehouse
