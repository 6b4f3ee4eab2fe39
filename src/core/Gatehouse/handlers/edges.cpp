/*
 * Keeps the register's edges and serves their console and node routes. Listing and single reads go
 * through the shared EDGES resource. Registration and restoration each run as one function on a
 * leased connection inside BEGIN IMMEDIATE, count active edges under the write lock and commit
 * only at the end, so any early return rolls back. Renewal and address changes are separate
 * awaited statements. Renewal issues through the certificate manager's own pool, while
 * registration issues synchronously inside the transaction.
 */
#include "Gatehouse/handlers/edges.h"

#include "Gatehouse/client_cert.h"
#include "common/identifiers.h"

namespace orvane::gatehouse {

namespace {

constexpr std::string_view CHECK_ERROR = "Error checking existing edges: ";

// "BEGIN IMMEDIATE" on the transaction's connection: the write lock is held
// from the first statement, so what the transaction counts stays true until
// it commits. Leaving the transaction without "COMMIT" rolls back.
Status begin_immediate(db::Pool::Lease& lease) {
  if (auto begun = lease.execute(BEGIN_IMMEDIATE); !begun) return std::unexpected(begun.error());
  return {};
}

// Gives the first row's count; no row at all counts as 0, and a row that does not read is an
// error.
Result<std::int64_t> count_in(db::Pool::Lease& lease, std::string_view sql, const std::vector<db::Value>& params) {
  auto row = lease.query_optional(sql, params);
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::int64_t{0};
  auto count = read_row<Count>(**row);
  if (!count) return std::unexpected(count.error());
  return count->count;
}

// Issues with the active authority for the server account, synchronously, so insert_edge can store
// the result before it commits.
Result<IssuedCertificate> issue_server_certificate(const Gatehouse& gatehouse, std::string_view id) {
  return issue_certificate(CertificateKind::Server, gatehouse.current_authority, id, SERVER_ACCOUNT, std::nullopt);
}

// The console's change checks only the name; the validity order is not checked here, unlike at
// registration.
std::optional<InputError> edge_name_error(const Edge& edge) { return check_length("edge_name", edge.edge_name, 4, 64); }

}  // namespace

db::Task<Result<Page<Edge>>> listup_edges(const Gatehouse& gatehouse, const QueryParams& params) {
  co_return co_await list(EDGES, *gatehouse.pool, params);
}

db::Task<Result<std::optional<Edge>>> get_edge_by_uuid(const Gatehouse& gatehouse, std::string_view id) {
  co_return co_await find(EDGES, *gatehouse.pool, id);
}

namespace {

// The transaction of create_edge, on the write queue.
Result<std::optional<CreateEdgeResponse>> insert_edge(const Gatehouse& gatehouse, Result<db::Pool::Lease>& tx,
                                                      Edge edge) {
  // A lease that could not be had is reported as a failed check, before anything is written.
  if (!tx) return std::unexpected(prefixed(CHECK_ERROR, tx.error()));
  if (auto begun = begin_immediate(*tx); !begun) return std::unexpected(prefixed(CHECK_ERROR, begun.error()));
  auto active = count_in(*tx, ACTIVE_EDGES_SQL, {});
  if (!active) return std::unexpected(prefixed(CHECK_ERROR, active.error()));
  // An active edge ends with nullopt; returning without COMMIT releases the lock with nothing
  // written.
  if (*active > 0) return std::optional<CreateEdgeResponse>{};

  auto id = new_entity_id("edge");
  if (!id) return std::unexpected(id.error());
  edge.uuid = std::move(*id);
  // The caller's uuid, revoked and created_at are replaced; its name, description, address, port
  // and validity are stored as sent.
  edge.revoked = false;
  edge.created_at = now_utc();
  auto inserted = tx->execute(
      INSERT_EDGE_SQL,
      {bind_field(edge.uuid), bind_field(edge.edge_name), bind_field(edge.description),
       bind_field(edge.edge_address_or_hostname), bind_field(edge.edge_port), bind_field(edge.created_at),
       bind_field(edge.revoked), bind_field(edge.valid_from), bind_field(edge.valid_to)});
  if (!inserted) return std::unexpected(prefixed("Error storing edge in database: ", inserted.error()));

  const std::string certificate_error =
      "Failed to create server certificate for Edge: " + edge.edge_name.value_or("") + ". Error: ";
  // Issued only after the row is in, inside the same transaction: a failed issue or store returns
  // without COMMIT, so the edge row is rolled back too.
  auto issued = issue_server_certificate(gatehouse, *edge.uuid);
  if (!issued) return std::unexpected(prefixed(certificate_error, issued.error()));
  if (auto stored = store_certificate(*tx, *issued); !stored) {
    return std::unexpected(prefixed(certificate_error, stored.error()));
  }
  if (auto committed = tx->execute(COMMIT); !committed) {
    return std::unexpected(prefixed("Error storing edge in database: ", committed.error()));
  }
  // The answer carries the edge as built here, not read back from the table.
  return CreateEdgeResponse{std::move(edge), std::move(issued->certificate.certificate),
                            std::move(issued->certificate.private_key), gatehouse.ca_bundle};
}

// The transaction of restore_edge, on the write queue.
Result<bool> set_edge_restored(Result<db::Pool::Lease>& tx, std::string_view id) {
  // Every failure carries the resource's unrevoke message as its prefix.
  const auto failed = [](const Error& e) { return std::unexpected(prefixed(EDGES.messages.unrevoke, e)); };
  if (!tx) return failed(tx.error());
  if (auto begun = begin_immediate(*tx); !begun) return failed(begun.error());
  auto exists = count_in(*tx, EDGE_COUNT_SQL, {db::bind(id)});
  if (!exists) return failed(exists.error());
  auto others = count_in(*tx, OTHER_ACTIVE_EDGES_SQL, {db::bind(id)});
  if (!others) return failed(others.error());
  // Refused only when the row exists and another edge is active: edge X with active edge Y gives 1
  // and 1, so false and a rollback. An unknown X gives 0, the update touches nothing and the
  // result is true.
  if (*exists > 0 && *others > 0) return false;
  if (auto done = tx->execute(set_one_statement("edge", "revoked", "uuid"), {db::bind(false), db::bind(id)}); !done) {
    return failed(done.error());
  }
  if (auto committed = tx->execute(COMMIT); !committed) return failed(committed.error());
  return true;
}

}  // namespace

db::Task<Result<std::optional<CreateEdgeResponse>>> create_edge(const Gatehouse& gatehouse, Edge edge) {
  // The lambda runs on the connection co_transaction leases; `edge` is moved into insert_edge
  // there.
  co_return co_await gatehouse.pool->co_transaction(
      [&](Result<db::Pool::Lease>& tx) { return insert_edge(gatehouse, tx, std::move(edge)); });
}

db::Task<Result<std::optional<Edge>>> update_edge_address_port(const Gatehouse& gatehouse, std::string_view id,
                                                               const EdgeAddressPortUpdate& update) {
  // Bound in the statement's order: address, port, updated_at as stored text, then the identifier.
  const std::vector<db::Value> values = {bind_field(update.edge_address_or_hostname), bind_field(update.edge_port),
                                         db::bind(format_stored(now_utc())), db::bind(id)};
  auto done = co_await gatehouse.pool->co_execute(UPDATE_EDGE_ADDRESS_PORT_SQL, values);
  if (!done) co_return std::unexpected(prefixed("Error updating edge address/port: ", done.error()));
  // The read-back is a separate statement, so a row missing after the update gives nullopt.
  co_return co_await get_edge_by_uuid(gatehouse, id);
}

db::Task<Result<std::optional<CreateEdgeResponse>>> renew_edge_certificate(const Gatehouse& gatehouse,
                                                                           std::string_view id) {
  const std::vector<db::Value> values = {db::bind(format_stored(now_utc())), db::bind(id)};
  // The stamp runs first; when it fails, no certificate is issued.
  auto done = co_await gatehouse.pool->co_execute(STAMP_EDGE_SQL, values);
  if (!done) co_return std::unexpected(prefixed("Error updating edge: ", done.error()));
  auto issued = co_await gatehouse.cert_manager.create_server_certificate(gatehouse.current_authority, id,
                                                                          SERVER_ACCOUNT, std::nullopt);
  if (!issued) co_return std::unexpected(prefixed("Failed to renew server certificate: ", issued.error()));
  auto edge = co_await get_edge_by_uuid(gatehouse, id);
  if (!edge) co_return std::unexpected(edge.error());
  if (!*edge) co_return std::optional<CreateEdgeResponse>{};
  co_return CreateEdgeResponse{std::move(**edge), std::move(issued->certificate), std::move(issued->private_key),
                               gatehouse.ca_bundle};
}

db::Task<Result<bool>> restore_edge(const Gatehouse& gatehouse, std::string_view id) {
  co_return co_await gatehouse.pool->co_transaction(
      [&](Result<db::Pool::Lease>& tx) { return set_edge_restored(tx, id); });
}

http::Task<http::Response> get_all_edges(Call& call) {
  const QueryParams params = query_params(call.request);
  auto page = co_await listup_edges(*call.state.gatehouse, params);
  co_return co_await list_answer(call.reply(), EDGES.plural, page);
}

http::Task<http::Response> get_edge_by_id(Call& call) {
  auto found = co_await get_edge_by_uuid(*call.state.gatehouse, call.id());
  co_return co_await call.reply().row(found, /*log_success=*/false);
}

http::Task<http::Response> update_edge_portal(Call& call, Edge body) {
  if (auto error = edge_name_error(body)) co_return Reply::unlogged(400, error->to_json());
  // A fresh record holds only the changed fields, the path's identifier and updated_at; the answer
  // echoes it, so other fields come back unset.
  Edge stored;
  stored.uuid = call.id();
  stored.edge_name = std::move(body.edge_name);
  stored.name_confirmed = body.name_confirmed;
  stored.description = std::move(body.description);
  stored.valid_from = body.valid_from;
  stored.valid_to = body.valid_to;
  stored.updated_at = now_utc();
  // Values follow EDGE_CHANGE's columns, with the identifier last for the WHERE clause.
  const std::vector<db::Value> values = bind_columns(stored, EDGE_CHANGE.columns, {db::bind(call.id())});
  const std::string sql = update_statement("edge", EDGE_CHANGE, "uuid");
  auto done = co_await call.state.gatehouse->pool->co_execute(sql, values);
  if (!done) {
    co_return co_await call.reply().server_error("Error updating edge in database: " + done.error().message,
                                                 call.session.claims.sub);
  }
  // The count of changed rows is not checked, so an identifier with no row still gets 200 with
  // `stored`.
  co_return co_await call.reply().logged(200, to_ordered_json(stored));
}

http::Task<http::Response> delete_edge(Call& call) {
  const std::string& caller = call.reply().caller();
  // A certificate caller must be the prefix followed by this edge's identifier, e.g. the prefix
  // plus "abc" for /edge/abc; other callers are not compared.
  if (is_certificate_identity(caller) && caller != std::string(CERTIFICATE_IDENTITY_PREFIX) + call.id()) {
    co_return refusal(AuthError{403, std::string(EDGE_CN_MISMATCH)});
  }
  co_return co_await set_revoked(EDGES, call, true);
}

http::Task<http::Response> unrevoke_edge(Call& call) {
  auto restored = co_await restore_edge(*call.state.gatehouse, call.id());
  if (!restored) co_return co_await call.reply().server_error(restored.error().message);
  // A database failure is a server error; false maps to 409, and true, also for an unknown
  // identifier, maps to 204.
  if (!*restored) co_return co_await call.reply().logged_plain_text(409, std::string(ONE_EDGE_ONLY));
  co_return co_await call.reply().no_content();
}

}  // namespace orvane::gatehouse
