#include "Gatehouse/gatehouse.h"

#include <fmt/format.h>

#include "common/dotenv.h"
#include "common/identifiers.h"
#include "Gatehouse/register_queries.h"

namespace orvane::gatehouse {

namespace {

constexpr std::string_view INSERT_END =
    "INSERT INTO end (uuid, end_name, description, created_at, revoked, valid_from, valid_to)\n"
    "                VALUES (?, ?, ?, ?, ?, ?, ?)";
constexpr std::string_view UPDATE_END =
    "UPDATE end set end_name = ?, name_confirmed = ?, description = ?, updated_at = ?, valid_from = ?, valid_to = ?\n"
    "                     WHERE uuid = ?";
constexpr std::string_view STORE_END_ERROR = "Error storing end in database: ";

std::string certificate_error(const End& end, std::string_view text) {
  return fmt::format("Failed to create client certificate for End: {}. Error: {}", end.end_name.value_or(""), text);
}

// The new end's row and its certificate's row, both or neither.
Status insert_end_with_certificate(db::Pool& pool, const End& end, const IssuedCertificate& issued) {
  auto lease = pool.acquire();
  if (!lease) return fail(std::string(STORE_END_ERROR) + lease.error().message);
  if (auto begun = lease->execute("BEGIN IMMEDIATE"); !begun) {
    return fail(std::string(STORE_END_ERROR) + begun.error().message);
  }
  // Any failure below leaves the transaction open; ending the lease rolls it back.
  auto inserted = lease->execute(
      INSERT_END, {db::bind(end.uuid), db::bind(end.end_name), db::bind(end.description), bind_field(end.created_at),
                   db::bind(end.revoked), bind_field(end.valid_from), bind_field(end.valid_to)});
  if (!inserted) return fail(std::string(STORE_END_ERROR) + inserted.error().message);
  if (auto stored = store_certificate(*lease, issued); !stored)
    return fail(certificate_error(end, stored.error().message));
  if (auto committed = lease->execute("COMMIT"); !committed) {
    return fail(std::string(STORE_END_ERROR) + committed.error().message);
  }
  return {};
}

}  // namespace

Result<std::shared_ptr<const Gatehouse>> Gatehouse::create(std::string_view database_address) {
  // Settings from a ".env" file never replace variables already set.
  load_dotenv();
  auto pool = db::Pool::open(database_address);
  if (!pool) return std::unexpected(pool.error());
  auto cert_manager = CertificateManager::create(database_address);
  if (!cert_manager) return std::unexpected(cert_manager.error());
  auto ca = load_or_create_authority(**pool, *cert_manager);
  if (!ca) return fail(ca.error().message);
  return std::make_shared<const Gatehouse>(std::move(*pool), std::move(*cert_manager),
                                           std::move(ca->current_authority), std::move(ca->ca_bundle));
}

Result<Page<User>> Gatehouse::listup_users(const QueryParams& params) const {
  const UserListQuery q = compose_user_list_query(params);
  std::vector<db::Value> row_values = q.filter_values;
  row_values.insert(row_values.end(), q.page_values.begin(), q.page_values.end());
  return fetch_page<User>(*pool, {q.count_statement, q.filter_values, "Error fetching Users count: ",
                                  q.row_statement, row_values, "Error fetching Users: "});
}

Result<std::optional<User>> Gatehouse::get_user_by_uuid(std::string_view uuid) const {
  return fetch_optional<User>(*pool, "Error fetching user: ", "SELECT * FROM user WHERE uuid = ?", {db::bind(uuid)});
}

Result<std::optional<End>> Gatehouse::get_end_by_uuid(std::string_view uuid) const {
  return fetch_optional<End>(*pool, END_FETCH_ERROR, "SELECT * FROM end WHERE uuid = ?", {db::bind(uuid)});
}

Result<End> Gatehouse::update_end(End end) const {
  end.updated_at = now_utc();
  auto done = pool->execute(
      UPDATE_END, {db::bind(end.end_name), db::bind(end.name_confirmed), db::bind(end.description),
                   bind_field(end.updated_at), bind_field(end.valid_from), bind_field(end.valid_to), db::bind(end.uuid)});
  if (!done) return fail(std::string(STORE_END_ERROR) + done.error().message);
  return end;
}

Result<CreateEndResponse> Gatehouse::create_end(End end) const {
  auto id = new_entity_id("end");
  if (!id) return std::unexpected(prefixed(STORE_END_ERROR, id.error()));
  end.uuid = std::move(*id);
  end.valid_from = now_utc();
  end.revoked = false;
  end.created_at = now_utc();
  // Issued before anything is stored: a failure here leaves no row behind.
  auto issued = issue_certificate(CertificateKind::Client, current_authority, *end.uuid, SERVER_ACCOUNT, std::nullopt);
  if (!issued) return fail(certificate_error(end, issued.error().message));
  if (auto stored = insert_end_with_certificate(*pool, end, *issued); !stored) return std::unexpected(stored.error());
  return CreateEndResponse{std::move(end), std::move(issued->certificate.certificate),
                           std::move(issued->certificate.private_key), ca_bundle};
}

Result<CreateEndResponse> Gatehouse::renew_end_certificate(std::string_view uuid) const {
  auto stamped = pool->execute("UPDATE end SET updated_at = ? WHERE uuid = ?",
                               {db::bind(format_stored(now_utc())), db::bind(uuid)});
  if (!stamped) return fail("Error updating end: " + stamped.error().message);
  auto issued = cert_manager.create_client_certificate(current_authority, uuid, SERVER_ACCOUNT, std::nullopt);
  if (!issued) return fail("Failed to renew client certificate: " + issued.error().message);
  auto end = get_end_by_uuid(uuid);
  if (!end) return std::unexpected(end.error());
  if (!*end) return fail(std::string(END_FETCH_ERROR) + "no row has that identifier");
  return CreateEndResponse{std::move(**end), std::move(issued->certificate), std::move(issued->private_key), ca_bundle};
}

}  // namespace orvane::gatehouse
