// The register manager: the authorization server's shared state, built once
// at start and read by every request handler.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "Gatehouse/certificate_manager.h"
#include "common/sqlite_pool.h"

namespace orvane::gatehouse {

class Gatehouse {
 public:
  // Opens the main pool, creates the certificate manager (with a pool of its
  // own) and loads or creates the active certificate authority. Never returns
  // an error: a failure prints its text on standard error and ends the process
  // with AUTHORITY_STARTUP_EXIT_CODE.
  static std::shared_ptr<const Gatehouse> create(std::string_view database_address);

  Gatehouse(std::shared_ptr<db::Pool> pool, CertificateManager cert_manager, Authority current_authority,
            std::string ca_bundle)
      : pool(std::move(pool)),
        cert_manager(std::move(cert_manager)),
        current_authority(std::move(current_authority)),
        ca_bundle(std::move(ca_bundle)) {}

  std::shared_ptr<db::Pool> pool;
  // Mutable: issuing certificates uses its own pool while the rest of the
  // register manager stays read-only.
  mutable CertificateManager cert_manager;
  Authority current_authority;
  std::string ca_bundle;
};

}  // namespace orvane::gatehouse
