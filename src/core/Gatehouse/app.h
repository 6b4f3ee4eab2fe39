// The authorization server's HTTP application: the shared items every
// handler reads, and the route table.
#pragma once

#include <memory>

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
};

// The route table in registration order. Anything it does not list answers
// 404 with an empty body.
http::Router build_router(std::shared_ptr<const AppState> state);

}  // namespace orvane::gatehouse
