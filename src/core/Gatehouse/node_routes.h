// Routes whose callers are not (only) console sessions: node reads open to
// sessions with the role "edge" or "end", routes of a node authenticated by
// its own issued certificate, and the edge check that takes a console session
// or else a client certificate. Refusals of these checks write no access line.
//
// The handler gets a Call like a console route's; for a certificate caller
// its claims carry only `sub` (the caller identity) and no roles, and its
// reply names that identity.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Gatehouse/route_table.h"

namespace orvane::gatehouse {

// Roles of the nodes' session tokens.
inline constexpr std::string_view EDGE_ROLE = "edge";
inline constexpr std::string_view END_ROLE = "end";

// The 403 text of the node reads and of a console session that lacks the
// edge roles.
inline constexpr std::string_view INSUFFICIENT_ROLE_PERMISSIONS = "Insufficient role permissions";

// A check that may answer a request before its caller is looked at (the body
// reader's 400, for instance).
using RequestCheck = std::function<std::optional<http::Response>(const http::Request&)>;

// A session route open to a token that holds every role of at least one of
// `alternatives`; otherwise 403 "Insufficient role permissions" (the texts of
// check_role are not used).
void add_session_any_route(RouteTable& routes, std::string method, std::string pattern,
                           std::vector<Roles> alternatives, CallHandler handler, http::RouteOptions options = {});

// A route of a node itself: validate_client_cert with the bootstrap
// certificates refused; then the identity must be "cert:" followed by the
// {id} of the path byte for byte, else 403 with `mismatch`.
void add_certificate_route(RouteTable& routes, std::string method, std::string pattern, std::string_view mismatch,
                           CallHandler handler);

// A route behind validate_edge_auth with `allow_embedded`; `precheck` runs
// before it.
void add_edge_check_route(RouteTable& routes, std::string method, std::string pattern, bool allow_embedded,
                          CallHandler handler, RequestCheck precheck = {});

}  // namespace orvane::gatehouse
