// What every register handler shares besides its answers (reply.h) and
// field checks (field_checks.h): the caller's session read from the request
// and the query string as the list composers take it. The route table
// (route_table.h) runs the caller checks.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "Gatehouse/app.h"
#include "Gatehouse/field_checks.h"
#include "Gatehouse/query_compose.h"
#include "Gatehouse/reply.h"
#include "Gatehouse/session.h"
#include "common/http_types.h"

namespace orvane::gatehouse {

// The Cookie header values and the Authorization header of the request; the
// views point into `request`, which must outlive the result.
SessionRequest session_request(const http::Request& request);

// A console caller that passed the session and role checks.
struct Session {
  JwtClaims claims;
  Reply reply;  // names claims.sub
};

// validate_session_token, then check_role for each role in order; the first
// refusal comes back as the finished 401/403 answer (no access line).
std::expected<Session, http::Response> authorize(const http::Request& request, const AppState& state,
                                                 std::span<const std::string_view> roles);

// The query string as the list composers take it.
QueryParams query_params(const http::Request& request);

}  // namespace orvane::gatehouse
