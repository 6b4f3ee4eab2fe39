// The authorization server's HTTP application: the shared items every
// handler reads, and the route table.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "Gatehouse/access_log.h"
#include "Gatehouse/gatehouse.h"
#include "Gatehouse/oauth_login.h"
#include "Gatehouse/protection_code.h"
#include "Gatehouse/session.h"
#include "common/http_server.h"
#include "common/sqlite_pool.h"

namespace orvane::gatehouse {

// The four shared items, created once at start and alive until the end.
struct AppState {
  std::shared_ptr<const Gatehouse> gatehouse;
  VerificationKey session_key;
  std::shared_ptr<ProtectionCodeManager> protection_codes;
  std::shared_ptr<db::Pool> cert_auth_pool;
  // The console login and its pending logins, shared by every worker.
  std::shared_ptr<OAuthLogin> oauth;
  // Where access lines and error records go.
  std::shared_ptr<AccessLog> access_log;
};

// What the shared items are made from.
struct AppSettings {
  std::string database_address;  // "sqlite:<path>"
  std::string config_path;       // the shared configuration file (enrollment code)
  VerificationKey session_key;
  std::shared_ptr<db::Pool> cert_auth_pool;
  std::shared_ptr<AccessLog> access_log;
  // Nothing: OAuthSettings::from_environment(), read after the ".env" file was loaded.
  std::optional<OAuthSettings> oauth;
};

// The application state of start-up (and of handler tests): the register
// manager (Gatehouse::create, whose failure is this one's), then the
// enrollment-code manager, then the console login.
Result<std::shared_ptr<AppState>> make_app_state(AppSettings settings);

class RouteTable;

// The route table in registration order (route_table.h). Anything it does not
// list answers 404 with an empty body.
RouteTable build_route_table(std::shared_ptr<const AppState> state);
// The same as the HTTP server takes it.
http::Router build_router(std::shared_ptr<const AppState> state);

}  // namespace orvane::gatehouse
