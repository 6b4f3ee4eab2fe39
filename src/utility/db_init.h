// The utility's part in the authorization server's database: whether initial
// setup is needed, and the creation of the first console administrator. Both
// are awaited: the request's worker serves others while the database waits.
#pragma once

#include <string_view>

#include "base/error.h"
#include "common/sqlite_pool.h"

namespace orvane::utility::db_init {

inline constexpr std::string_view COUNT_ACTIVE_USERS_SQL = "SELECT count(*) as count FROM user WHERE revoked = FALSE";
inline constexpr std::string_view INSERT_USER_SQL =
    "INSERT INTO user (uuid, login_id, user_name, password_hash, description, created_at, valid_from, valid_to, "
    "revoked) VALUES (?, ?, ?, ?, ?, ?, ?, NULL, FALSE)";
inline constexpr std::string_view INSERT_MEMBERSHIP_SQL =
    "INSERT INTO user_to_user_group (uuid, user_uuid, user_group_uuid, created_at, revoked) VALUES (?, ?, ?, ?, "
    "FALSE)";
inline constexpr std::string_view INITIAL_ADMIN_DESCRIPTION = "Initial administrator";

// True when the user table holds no row that is not revoked. Error:
// "Database query error: <SQLite's text>".
db::Task<Result<bool>> check_needs_setup(db::Pool& pool);

// Creates the first administrator: a user row (identifier "<uuid>.user.<suffix>",
// user name = login, password hash = SHA-256 hex of identifier + password,
// description "Initial administrator", one UTC time text "%Y-%m-%d %H:%M:%S"
// for every time column) and its membership of the console administrators'
// group. The count and both inserts run in one BEGIN IMMEDIATE transaction on
// one connection: two simultaneous calls create one administrator, and any
// failure leaves no row behind. Errors, in the order of the steps:
//   "Database query error: {}"                     the transaction or the count failed
//   "Users already exist. Initial setup is not needed."
//   "Failed to insert user: {}"                    the user insert or the commit failed
//   "Failed to map user to Console Admin group: {}"
// The login and password are taken as given (their checks are the caller's);
// both are used until the await completes.
db::Task<Status> create_admin_user(db::Pool& pool, std::string_view login_id, std::string_view password);

}  // namespace orvane::utility::db_init
