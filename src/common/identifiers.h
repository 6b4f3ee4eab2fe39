// Identifier forms shared by the authorization server and the utility.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace orvane {

// The domain-like suffix fixed for the installation: "<uuid>.<kind>.orvane.local".
inline constexpr std::string_view IDENTIFIER_SUFFIX = "orvane.local";

// The console administrators' user group.
inline constexpr std::string_view CONSOLE_ADMIN_USER_GROUP = "console-admin.user-group.orvane.local";

// A random version-4 UUID in its lower-case text form; fails only when the
// system's random source does.
Result<std::string> new_uuid_v4();

// "<uuid>.<kind>.orvane.local" with a fresh random UUID.
Result<std::string> new_entity_id(std::string_view kind);

// The password hash rule: SHA-256 of the identifier's bytes immediately
// followed by the password's, as 64 lower-case hex digits.
std::string password_hash(std::string_view identifier, std::string_view password);

}  // namespace orvane
