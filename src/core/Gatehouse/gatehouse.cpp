/*
 * Implements the gatehouse service. create opens the database pool and the certificate manager and
 * loads or creates the current authority, in that order; the coroutine methods then read and write
 * users and ends through the shared pool. Creating an end issues its client certificate first and
 * stores the end row and the certificate row in one combined write. Renewal stamps the end, issues
 * a new certificate and reads the end back, so the answer carries the stored state. Every answer
 * with a certificate also carries the authority bundle.
 */
#include "Gatehouse/gatehouse.h"

#include <array>
#include <span>

#include <fmt/format.h>

#include "common/dotenv.h"
#include "common/identifiers.h"
#include "Gatehouse/register_statements.h"

namespace orvane::gatehouse {

namespace {

constexpr std::string_view STORE_END_ERROR = "Error storing end in database: ";

std::string certificate_error(const End& end, std::string_view text) {
  return fmt::format("Failed to create client certificate for End: {}. Error: {}", end.end_name.value_or(""), text);
}

}  // namespace

Result<std::shared_ptr<const Gatehouse>> Gatehouse::create(std::string_view database_address) {
  // Settings from a ".env" file never replace variables already set.
  load_dotenv();
  // Each step needs the previous one's result; the first failure is returned and nothing later is
  // opened.
  auto pool = db::Pool::open(database_address);
  if (!pool) return std::unexpected(pool.error());
  auto cert_manager = CertificateManager::create(database_address);
  if (!cert_manager) return std::unexpected(cert_manager.error());
  auto ca = load_or_create_authority(**pool, *cert_manager);
  // Only the message of the authority error is kept.
  if (!ca) return fail(ca.error().message);
  return std::make_shared<const Gatehouse>(std::move(*pool), std::move(*cert_manager),
                                           std::move(ca->current_authority), std::move(ca->ca_bundle));
}

db::Task<Result<Page<User>>> Gatehouse::listup_users(const QueryParams& params) const {
  const UserListQuery q = compose_user_list_query(params);
  // The row values are the filter values followed by the paging values, while the count statement
  // gets only the filter values.
  std::vector<db::Value> row_values = q.filter_values;
  row_values.insert(row_values.end(), q.page_values.begin(), q.page_values.end());
  const PageStatements statements{q.count_statement, q.filter_values, "Error fetching Users count: ",
                                  q.row_statement,   row_values,      "Error fetching Users: "};
  co_return co_await fetch_page<User>(*pool, statements);
}

db::Task<Result<std::optional<User>>> Gatehouse::get_user_by_uuid(std::string_view uuid) const {
  const std::vector<db::Value> values = {db::bind(uuid)};
  co_return co_await fetch_optional<User>(*pool, "Error fetching user: ", find_statement("user", "uuid"), values);
}

db::Task<Result<std::optional<End>>> Gatehouse::get_end_by_uuid(std::string_view uuid) const {
  const std::vector<db::Value> values = {db::bind(uuid)};
  co_return co_await fetch_optional<End>(*pool, END_FETCH_ERROR, find_statement("end", "uuid"), values);
}

db::Task<Result<End>> Gatehouse::update_end(End end) const {
  // The update time is set here, so the returned End carries the same value that was stored.
  end.updated_at = now_utc();
  const std::vector<db::Value> values = {db::bind(end.end_name),       db::bind(end.name_confirmed),
                                         db::bind(end.description),    bind_field(end.updated_at),
                                         bind_field(end.valid_from),   bind_field(end.valid_to),
                                         db::bind(end.uuid)};
  // Values bind in the order of UPDATE_END_SQL's placeholders, with the identifier last.
  auto done = co_await pool->co_execute(UPDATE_END_SQL, values);
  if (!done) co_return fail(std::string(STORE_END_ERROR) + done.error().message);
  co_return end;
}

db::Task<Result<CreateEndResponse>> Gatehouse::create_end(End end) const {
  auto id = new_entity_id("end");
  // A failed identifier stops creation before any certificate or row exists.
  if (!id) co_return std::unexpected(prefixed(STORE_END_ERROR, id.error()));
  end.uuid = std::move(*id);
  // valid_from, revoked and created_at are set by the server, whatever the caller sent.
  end.valid_from = now_utc();
  end.revoked = false;
  end.created_at = now_utc();
  // Issued before anything is stored: a failure here leaves no row behind.
  auto issued = issue_certificate(CertificateKind::Client, current_authority, *end.uuid, SERVER_ACCOUNT, std::nullopt);
  if (!issued) co_return fail(certificate_error(end, issued.error().message));
  // Both rows or neither, in one write (which may share its commit with
  // other requests' writes).
  const std::string insert_end = insert_statement("end", END_CREATE_COLUMNS);
  const std::vector<db::Value> end_values = bind_columns(end, END_CREATE_COLUMNS);
  const std::string insert_certificate = certificate_insert(*issued);
  const std::vector<db::Value> certificate_row = certificate_values(*issued);
  const std::array<db::Pool::Statement, 2> rows{
      {{.sql = insert_end, .params = &end_values}, {.sql = insert_certificate, .params = &certificate_row}}};
  const std::span<const db::Pool::Statement> both(rows);
  // Receives the index of the failing statement: 0 is the end row, 1 the certificate row.
  std::size_t failed_at = 0;
  auto stored = co_await pool->co_execute_all(both, &failed_at);
  // A failure on the certificate row is reported as a certificate error; any other failure as an
  // end storage error.
  if (!stored && failed_at == 1) co_return fail(certificate_error(end, storing_error(*issued, stored.error()).message));
  if (!stored) co_return fail(std::string(STORE_END_ERROR) + stored.error().message);
  co_return CreateEndResponse{std::move(end), std::move(issued->certificate.certificate),
                              std::move(issued->certificate.private_key), ca_bundle};
}

db::Task<Result<CreateEndResponse>> Gatehouse::renew_end_certificate(std::string_view uuid) const {
  // The stamp is written first, then the certificate is made, then the end is read back so the
  // answer shows the new stamp.
  const std::vector<db::Value> values = {db::bind(format_stored(now_utc())), db::bind(uuid)};
  auto stamped = co_await pool->co_execute(STAMP_END_SQL, values);
  if (!stamped) co_return fail("Error updating end: " + stamped.error().message);
  auto issued = co_await cert_manager.create_client_certificate(current_authority, uuid, SERVER_ACCOUNT, std::nullopt);
  if (!issued) co_return fail("Failed to renew client certificate: " + issued.error().message);
  auto end = co_await get_end_by_uuid(uuid);
  if (!end) co_return std::unexpected(end.error());
  // A missing row after a successful stamp is reported with the fetch error prefix.
  if (!*end) co_return fail(std::string(END_FETCH_ERROR) + "no row has that identifier");
  co_return CreateEndResponse{std::move(**end), std::move(issued->certificate), std::move(issued->private_key),
                              ca_bundle};
}

}  // namespace orvane::gatehouse
