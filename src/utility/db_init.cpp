/*
 * Answers the two setup questions against the authorization database. check_needs_setup counts
 * unrevoked users through the pool's awaited query. create_admin_user hands create_in_transaction
 * to the pool's transaction runner, which supplies the leased connection. Both read the count
 * through no_active_user, so they share one rule for "no user" and one error text.
 */
#include "utility/db_init.h"

#include <cstdint>
#include <optional>
#include <string>

#include "common/datetime.h"
#include "common/identifiers.h"

namespace orvane::utility::db_init {
namespace {

// Prefixes the database's own message; the lease, BEGIN and count failures all report through it.
std::unexpected<Error> query_error(const Error& error) { return fail("Database query error: " + error.message); }

// Whether the count's answer says that no active user exists.
Result<bool> no_active_user(const Result<std::optional<db::Row>>& row) {
  if (!row) return query_error(row.error());
  // A missing row is not read as zero: like a count of another type, it falls to the error below.
  // A row with count 0 gives true, count 2 gives false.
  const db::Value* count = *row ? (*row)->get("count") : nullptr;
  if (count == nullptr || !std::holds_alternative<std::int64_t>(*count)) {
    return fail("Database query error: the count has no integer column `count`");
  }
  return std::get<std::int64_t>(*count) == 0;
}

// The count and both inserts on one connection, on the write queue's thread.
Status create_in_transaction(Result<db::Pool::Lease>& leased, std::string_view login_id, std::string_view password) {
  // A failed lease is reported before any SQL runs, so there is nothing to roll back.
  if (!leased) return query_error(leased.error());
  db::Pool::Lease& lease = *leased;
  // Taking the write lock first makes the count and the inserts one step for
  // every other writer; leaving without COMMIT rolls everything back.
  if (auto begun = lease.execute("BEGIN IMMEDIATE"); !begun) return query_error(begun.error());
  auto needed = no_active_user(lease.query_optional(COUNT_ACTIVE_USERS_SQL));
  if (!needed) return std::unexpected(needed.error());
  if (!*needed) return fail("Users already exist. Initial setup is not needed.");

  // Identifiers are made only after the check passes, so a refused setup creates none; the hash
  // takes the user identifier, so it must exist first.
  auto new_user_id = new_entity_id("user");
  if (!new_user_id) return std::unexpected(new_user_id.error());
  const std::string& user_id = *new_user_id;
  const std::string hash = password_hash(user_id, password);
  // Zeroing the nanoseconds keeps the stored text to whole seconds. The one text fills the user's
  // created_at and valid_from and the membership's created_at.
  DateTime now = now_utc();
  now.nanos = 0;
  const std::string time_text = format_stored(now);

  // login_id is bound twice, as login_id and as user_name; valid_to and revoked are fixed in the
  // SQL itself.
  auto user = lease.execute(INSERT_USER_SQL, {db::bind(user_id), db::bind(login_id), db::bind(login_id),
                                              db::bind(hash), db::bind(INITIAL_ADMIN_DESCRIPTION),
                                              db::bind(time_text), db::bind(time_text)});
  if (!user) return fail("Failed to insert user: " + user.error().message);

  auto membership_id = new_entity_id("user-to-user-group");
  if (!membership_id) return std::unexpected(membership_id.error());
  auto membership = lease.execute(INSERT_MEMBERSHIP_SQL, {db::bind(*membership_id), db::bind(user_id),
                                                          db::bind(CONSOLE_ADMIN_USER_GROUP), db::bind(time_text)});
  if (!membership) return fail("Failed to map user to Console Admin group: " + membership.error().message);

  // Every return above this line skips COMMIT; a failed commit is reported under the user insert's
  // prefix.
  if (auto committed = lease.execute("COMMIT"); !committed) {
    return fail("Failed to insert user: " + committed.error().message);
  }
  return {};
}

}  // namespace

// Runs outside any transaction, so its answer can be stale by the time create_admin_user runs;
// that function counts again under the write lock.
db::Task<Result<bool>> check_needs_setup(db::Pool& pool) {
  auto row = co_await pool.co_query_optional(COUNT_ACTIVE_USERS_SQL);
  co_return no_active_user(row);
}

db::Task<Status> create_admin_user(db::Pool& pool, std::string_view login_id, std::string_view password) {
  // The lambda captures the two views only, so the texts they point to must outlive the co_await
  // below.
  auto create = [login_id, password](Result<db::Pool::Lease>& lease) {
    return create_in_transaction(lease, login_id, password);
  };
  co_return co_await pool.co_transaction(std::move(create));
}

}  // namespace orvane::utility::db_init
